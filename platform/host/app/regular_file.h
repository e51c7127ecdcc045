// Reading a file of ours that may have been replaced by something else: a FIFO would hold the
// open until a writer comes, a device may never end. Both would hang the start.
#pragma once

#include <optional>
#include <string>

namespace host {

// The whole of the regular file at `path`, or none: absent, unreadable, or not a regular file
// (FIFO, device, socket, directory), which is refused before a byte is read. The open never
// waits. `missing`, when given, tells "absent" (also below a non-folder) apart from the rest.
std::optional<std::string> readRegularFile(const std::string& path, bool* missing = nullptr);

}  // namespace host
