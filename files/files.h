// The few things both halves of the program do with the user's files: find the user's folders,
// read a small file of ours without waiting on whatever took its place, make folders, and replace
// a file so that a reader only ever sees the old or the new text, even across a crash. The core
// keeps the usage file with these and the Linux host its settings and autostart entry. This is
// plain POSIX and part of neither half: both link it, as they link the C library, and still
// share nothing of each other's but the boundary.
#ifndef MELVAR_FILES_FILES_H
#define MELVAR_FILES_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace melvar::files {

inline constexpr char kNoHomeText[] = "$HOME is not defined";

// HOME when it is set and absolute. A relative HOME would put the files wherever the program was
// started, so it counts as none, as an empty one does.
std::optional<std::string> homeFolder();
// The XDG rule for one of the user's folders: $`variable` when it is set and absolute, else
// $HOME/`underHome`; none without a home.
std::optional<std::string> userFolder(const char* variable, const char* underHome);
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::string> configFolder();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::string> cacheFolder();

// What failed: the call, the path it was given, and why.
struct Failure {
  std::string operation;  // "open", "stat", "read", "mkdir", "write", "sync", "close", "rename"
  std::string path;
  int code = 0;        // the errno
  std::string reason;  // instead of the errno's text, where the system gave none
  // "read PATH: Is a directory".
  std::string text() const;
};

// Our files are small: one larger than this is not one we wrote, and is not read.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

struct Contents {
  std::string text;
  std::optional<Failure> failure;
  // Nothing of that name: a first start, not damage. Only that: a path through something that is
  // not a folder is in the way of the file, and a save over it would fail or replace it.
  bool missing() const;
};

// The whole of the regular file at `path`. The open never waits, and anything but a regular file
// (a FIFO, a device, a socket, a directory) is refused before a byte is read, since a FIFO would
// hold the open until a writer comes and a device may never end; so is a file of more than
// `limit` bytes (a sparse one would cost its whole size in memory).
Contents readRegularFile(const std::string& path, std::size_t limit = kMaxFileSize);

// Creates `path` and every missing parent with `mode`; folders that exist are left as they are.
// Something else in the way of one is ENOTDIR.
std::optional<Failure> makeFolders(const std::string& path, mode_t mode = 0700);

struct Replacement {
  mode_t mode = 0600;
  // The mode exactly, whatever the process's file-creation mask would take away.
  bool exactMode = false;
  // The temporary is this name and a random decimal number, beside the target.
  std::string temporaryPrefix;
  // The random numbers; empty: a random generator of its own.
  std::function<std::uint64_t()> random;
};

// Replaces `folder`/`name` with `data`: a fresh temporary beside it (created exclusively, so a
// link planted under its name is refused, never followed; a name in use makes it try another),
// written and synced, renamed over the target, then the folder synced so that the rename survives
// a crash. On failure the temporary is gone and the target untouched.
std::optional<Failure> replaceFile(const std::string& folder, const std::string& name,
                                   std::string_view data, const Replacement& how);

}  // namespace melvar::files

#endif  // MELVAR_FILES_FILES_H
