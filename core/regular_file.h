// Reading a file of ours that someone may have replaced with something else: a FIFO would block
// the open until a writer comes, and a device may never end.
#ifndef MELVAR_CORE_REGULAR_FILE_H
#define MELVAR_CORE_REGULAR_FILE_H

#include <string>

#include "core/result.h"

namespace melvar::core {

struct FileContents {
  std::string text;
  bool missing = false;  // nothing of that name: not an error in itself, the caller decides
  Status failure;        // "open PATH: ...", "read PATH: ...", or not a regular file
};

// The whole of the regular file at `path`. The open never waits, and anything but a regular file
// (a FIFO, a device, a socket, a directory) is refused before a byte is read.
FileContents readRegularFile(const std::string& path);

}  // namespace melvar::core

#endif  // MELVAR_CORE_REGULAR_FILE_H
