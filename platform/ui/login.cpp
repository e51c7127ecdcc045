#include "platform/ui/login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/host/app/regular_file.h"

namespace ui {
namespace {

const char kTitle[] = "Запускать при входе в систему";
const char kApprovalTitle[] = "Запускать при входе · требуется разрешение";
const char kUnavailableTitle[] = "Автозапуск доступен с macOS 13";
const char kAlertMessage[] = "Не удалось изменить автозапуск";
const char kAlertFallback[] = "Повторите попытку после установки vostrel в Программы.";
const char kEntryName[] = "vostrel.desktop";

LoginService* replacement = nullptr;

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string failure(const std::string& what, const std::string& path, int code) {
  return what + " " + path + ": " + std::strerror(code);
}

// Structure only: lead byte, the right number of continuation bytes, no overlong or surrogate
// forms, nothing above U+10FFFF.
bool validUtf8(const std::string& s) {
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
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates `path` and any missing parent with mode 0700, as the user's configuration folders are.
bool makeFolders(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      setError(error, failure("Не удалось создать папку", part, errno));
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  bool found = ::stat(path.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    int code = found ? ENOTDIR : errno;
    setError(error, failure("Не удалось создать папку", path, code));
    return false;
  }
  return true;
}

struct EntryKeys {
  std::optional<std::string> exec, hidden, autostartEnabled;
};

// The keys that decide whether the entry starts us, from its [Desktop Entry] group.
// Anything but a regular file in the entry's place (a FIFO would hold the open for ever) is
// not ours.
EntryKeys readEntry(const std::string& path) {
  EntryKeys keys;
  std::istringstream in(host::readRegularFile(path).value_or(""));
  std::string line;
  bool inMain = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    std::size_t eq = line.find('=');
    if (!inMain || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Exec") keys.exec = value;
    if (key == "Hidden") keys.hidden = value;
    if (key == "X-GNOME-Autostart-enabled") keys.autostartEnabled = value;
  }
  return keys;
}

}  // namespace

LoginItemLook loginItemLook(bool serviceAvailable, int status) {
  if (!serviceAvailable) return {false, std::nullopt, kUnavailableTitle};
  if (status == 1) return {true, ItemState::On, kTitle};
  if (status == 2) return {true, ItemState::Mixed, kApprovalTitle};
  return {true, ItemState::Off, kTitle};
}

LoginService::~LoginService() = default;

LoginService& loginService() {
  static XdgLoginService autostart;
  return replacement != nullptr ? *replacement : autostart;
}

void setLoginService(LoginService* service) {
  replacement = service;
}

ToggleOutcome toggleLogin(LoginService& service, const std::function<void()>& updateLoginStatus) {
  ToggleOutcome outcome;
  if (!service.available()) return outcome;
  int status = service.status();
  std::string error;
  bool done =
      (status == 1 || status == 2) ? service.unregisterApp(&error) : service.registerApp(&error);
  if (updateLoginStatus) updateLoginStatus();
  if (!done) {
    outcome.alert = AlertText{kAlertMessage, error.empty() ? kAlertFallback : error};
    return outcome;
  }
  if (service.status() == 2) {
    service.openSystemSettingsLoginItems();
    outcome.openedSettings = true;
  }
  return outcome;
}

std::optional<std::string> desktopExecValue(const std::string& path) {
  if (path.empty() || !validUtf8(path)) return std::nullopt;
  // Two layers: the argument is quoted for the Exec rules (", `, $ and \ escaped; % doubled so it
  // is never a field code), then the whole value is escaped as a string value (\ doubled).
  std::string quoted = "\"";
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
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
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    setError(error, "$HOME is not defined");
    return std::nullopt;
  }
  return std::string(home) + "/.config/autostart";
}

std::optional<std::string> XdgLoginService::executablePath(std::string* error) const {
  if (!executable_.empty()) return executable_;
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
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

int XdgLoginService::status() {
  std::optional<std::string> folder = autostartFolder(nullptr);
  std::optional<std::string> path = executablePath(nullptr);
  std::optional<std::string> exec = path ? desktopExecValue(*path) : std::nullopt;
  if (!folder || !exec) return 0;
  EntryKeys keys = readEntry(*folder + "/" + kEntryName);
  bool ours = keys.exec == exec;
  bool disabled = keys.hidden == "true" || keys.autostartEnabled == "false";
  return ours && !disabled ? 1 : 0;
}

bool XdgLoginService::registerApp(std::string* error) {
  std::optional<std::string> folder = autostartFolder(error);
  if (!folder) return false;
  std::optional<std::string> text = entryText(error);
  if (!text || !makeFolders(*folder, error)) return false;

  const std::string target = *folder + "/" + kEntryName;
  // A hidden name that does not end in .desktop: no session picks up a half-written entry.
  std::string temp = *folder + "/.vostrel.desktop.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, failure("Не удалось записать", target, errno));
    return false;
  }
  bool written = writeAll(fd, *text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  int code = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    code = errno;
  }
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = false;
    code = errno;
  }
  if (!written) {
    ::unlink(temp.c_str());
    setError(error, failure("Не удалось записать", target, code));
    return false;
  }
  // The rename is durable only once the folder itself is on disk.
  int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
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
  if (keys.exec && keys.exec != desktopExecValue(*path)) return true;
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    setError(error, failure("Не удалось удалить", target, errno));
    return false;
  }
  return true;
}

}  // namespace ui

extern "C" int melvar_login_status(void) {
  ui::LoginService& service = ui::loginService();
  return service.available() ? service.status() : -1;
}
