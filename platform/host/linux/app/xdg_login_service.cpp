/*
 * Manages the autostart entry that launches the program at login. Registering builds the entry's
 * text and puts it in the autostart folder; status and unregistering read the entry back and
 * compare its Exec value with the one built for the current executable. Both sides get that value
 * from desktopExecValue, so the comparison is between escaped strings and nothing is ever
 * unescaped. A change to the quoting therefore makes entries written earlier look foreign wherever
 * the result differs.
 */
#include "platform/host/linux/app/xdg_login_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/files.h"

namespace melvar::host {
namespace {

const char kEntryName[] = "vostrel.desktop";

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string failure(const std::string& what, const std::string& path, int code) {
  return what + " " + path + ": " + std::strerror(code);
}

// Structure only: lead byte, the right number of continuation bytes, no overlong or surrogate
// forms, nothing above U+10FFFF.
bool validUtf8(const std::string& s) {
  // The smallest code point that needs 0, 1, 2 or 3 continuation bytes; a lower one is an overlong
  // form. C0 80 decodes to 0, below 0x80, and is refused.
  static const unsigned long kMinimum[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    unsigned long code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      extra = 1, code = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      extra = 2, code = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // Keeps the reads below inside the string: a lone E2 at the end needs 2 more bytes, but only 1
    // is left in all.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next >> 6) != 0x2) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      code = (code << 6) | (next & 0x3f);
    }
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// An absent key stays apart from one with an empty value.
struct EntryKeys {
  std::optional<std::string> exec, hidden, autostartEnabled;
};

// The keys that decide whether the entry starts us, from its [Desktop Entry] group.
// Anything but a small regular file in the entry's place (a FIFO would hold the open for ever) is
// not ours.
EntryKeys readEntry(const std::string& path) {
  EntryKeys keys;
  const std::string text = files::readRegularFile(path).text;
  bool inMain = false;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline ends at the text's end, since find then gives npos.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Any other group header switches this off, so an Exec in an action's group is not mistaken
      // for the main one.
      inMain = line == "[Desktop Entry]";
      continue;
    }
    // The first equals sign splits the line, so a value may contain more of them.
    std::size_t eq = line.find('=');
    if (!inMain || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      // For a blank string this erases everything, and the next line then wraps npos + 1 to 0 and
      // erases nothing more.
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // When a key is repeated within the group, the last value wins.
    if (key == "Exec") keys.exec = value;
    if (key == "Hidden") keys.hidden = value;
    if (key == "X-GNOME-Autostart-enabled") keys.autostartEnabled = value;
  }
  return keys;
}

}  // namespace

std::optional<std::string> desktopExecValue(const std::string& path) {
  if (path.empty() || !validUtf8(path)) return std::nullopt;
  // Two layers: the argument is quoted for the Exec rules (", `, $ and \ escaped; % doubled so it
  // is never a field code), then the whole value is escaped as a string value (\ doubled).
  std::string quoted = "\"";
  // For /a$b%c this loop gives "/a\$b%%c" with its quotes, and the second one "/a\\$b%%c". A
  // single backslash in the path ends up as four.
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    // A newline, for one, would end the Exec line and let the rest of the path be read as further
    // keys.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

XdgLoginService::XdgLoginService(std::string executable) : executable_(std::move(executable)) {}

std::optional<std::string> XdgLoginService::autostartFolder(std::string* error) const {
  std::optional<std::string> config = files::configFolder();
  if (!config) {
    setError(error, files::kNoHomeText);
    return std::nullopt;
  }
  return *config + "/autostart";
}

std::optional<std::string> XdgLoginService::executablePath(std::string* error) const {
  if (!executable_.empty()) return executable_;
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer is
  // treated as too long.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    setError(error, failure("Не удалось узнать путь к программе", "/proc/self/exe",
                            n < 0 ? errno : ENAMETOOLONG));
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::string> XdgLoginService::entryText(std::string* error) const {
  std::optional<std::string> path = executablePath(error);
  if (!path) return std::nullopt;
  std::optional<std::string> exec = desktopExecValue(*path);
  if (!exec) {
    setError(error, "Путь к программе нельзя записать в ярлык автозапуска: " + *path);
    return std::nullopt;
  }
  return "[Desktop Entry]\nType=Application\nName=vostrel\nExec=" + *exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Errors are not reported: without a folder or a writable path the answer is 0.
int XdgLoginService::status() {
  std::optional<std::string> folder = autostartFolder(nullptr);
  std::optional<std::string> path = executablePath(nullptr);
  std::optional<std::string> exec = path ? desktopExecValue(*path) : std::nullopt;
  if (!folder || !exec) return 0;
  EntryKeys keys = readEntry(*folder + "/" + kEntryName);
  // exec holds a value here, so an entry without an Exec key compares unequal.
  bool ours = keys.exec == exec;
  // Only these exact spellings disable the entry; a missing key or another value leaves it
  // enabled.
  bool disabled = keys.hidden == "true" || keys.autostartEnabled == "false";
  return ours && !disabled ? 1 : 0;
}

// Does not look at an existing entry first, so one that was disabled or starts something else gets
// replaced too.
bool XdgLoginService::registerApp(std::string* error) {
  std::optional<std::string> folder = autostartFolder(error);
  if (!folder) return false;
  // Built before the disk is touched, so a path that cannot be written into an entry leaves no new
  // folder behind.
  std::optional<std::string> text = entryText(error);
  if (!text) return false;
  if (std::optional<files::Failure> failed = files::makeFolders(*folder)) {
    setError(error, failure("Не удалось создать папку", failed->path, failed->code));
    return false;
  }
  // Written under a hidden name that does not end in .desktop: no session picks up a half-written
  // entry.
  const files::Replacement how{0644, true, std::string(".") + kEntryName + "-", {}};
  if (std::optional<files::Failure> failed = files::replaceFile(*folder, kEntryName, *text, how)) {
    setError(error, failure("Не удалось записать", *folder + "/" + kEntryName, failed->code));
    return false;
  }
  return true;
}

bool XdgLoginService::unregisterApp(std::string* error) {
  std::optional<std::string> folder = autostartFolder(error);
  if (!folder) return false;
  const std::string target = *folder + "/" + kEntryName;
  std::optional<std::string> path = executablePath(error);
  if (!path) return false;
  // An entry of that name that starts another program is not ours to delete.
  EntryKeys keys = readEntry(target);
  // Leaving a foreign entry alone is success, as it does not start us. An entry without an Exec
  // key does not stop here and is deleted.
  if (keys.exec && keys.exec != desktopExecValue(*path)) return true;
  // An entry that is already absent counts as removed, so calling this twice succeeds.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    setError(error, failure("Не удалось удалить", target, errno));
    return false;
  }
  return true;
}

}  // namespace melvar::host
