// The user's files on this host: where the configuration folder is, how a file in it is read
// without hanging on whatever took its place, and how it is replaced so that a reader only ever
// sees the old or the new text, even across a crash.
#ifndef MELVAR_PLATFORM_HOST_LINUX_APP_USER_FILES_H
#define MELVAR_PLATFORM_HOST_LINUX_APP_USER_FILES_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace melvar::host {

inline constexpr char kNoHomeText[] = "$HOME is not defined";

// $XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config. None when HOME is unset,
// empty or relative: a relative value would put the files wherever the program was started.
std::optional<std::string> userConfigFolder();

// The whole of the regular file at `path`, or none: absent, unreadable, or not a regular file
// (FIFO, device, socket, directory), which is refused before a byte is read, since a FIFO would
// hold the open until a writer comes and a device may never end. The open never waits.
// `missing`, when given, tells "absent" (also below a non-folder) apart from the rest.
std::optional<std::string> readRegularFile(const std::string& path, bool* missing = nullptr);

// Creates `path` and every missing parent with mode 0700, as the user's configuration folders
// are. 0, or the errno with the folder that failed in `failed`.
int makeFolders(const std::string& path, std::string* failed = nullptr);

// Replaces `folder`/`name` with `data`, readable as `mode`: a fresh temporary beside it (created
// exclusively, so a link planted under its name is refused, never followed), written and synced,
// renamed over the target, then the folder synced so the rename survives a crash. On failure the
// temporary is gone and the target untouched. 0, or the errno.
int replaceFile(const std::string& folder, const std::string& name, std::string_view data,
                mode_t mode);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_APP_USER_FILES_H
