// fontconfig caches whole folders, keyed by the folder's path and trusted while the folder's mtime
// is unchanged, and the folder of the system's faces holds more than the program's two (a bold
// face among them, which would end the bold synthesized from the regular face). So the faces are
// given to it as a private folder of links to them, whose cache fontconfig keeps beside it:
//   <cache>/vostrel/fontconfig/           the cache files, written by fontconfig
//   <cache>/vostrel/fontconfig/faces/     00-DejaVuSans.ttf -> /usr/share/fonts/..., ...
// The numbers keep the faces in the order given, as fontconfig scans a folder in name order.
#include "platform/host/linux/gfx/font_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>  // free
#include <ctime>
#include <string_view>
#include <vector>

namespace melvar::host {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder `name` in `parent`, made when missing. A link or anything else in its place is
// refused rather than followed, so nothing is ever written where a planted link points.
Descriptor ownFolder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Descriptor(-1);
  return Descriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool pointsAt(int folder, const std::string& name, const std::string& target, bool* absent) {
  char text[PATH_MAX];
  ssize_t length = ::readlinkat(folder, name.c_str(), text, sizeof text);
  *absent = length < 0 && errno == ENOENT;
  return length >= 0 && static_cast<std::size_t>(length) < sizeof text &&
         std::string_view(text, static_cast<std::size_t>(length)) == target;
}

// Makes `name` in `folder` a link to `target`, replacing whatever else has that name. symlinkat
// and unlinkat act on the name itself, never on what a link there points to.
bool linkFace(int folder, const std::string& name, const std::string& target) {
  bool absent = false;
  if (pointsAt(folder, name, target, &absent)) return true;
  if (!absent && ::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  if (::symlinkat(target.c_str(), folder, name.c_str()) == 0) return true;
  // Another start of the meter may have made it in between.
  return errno == EEXIST && pointsAt(folder, name, target, &absent);
}

// fontconfig scans everything in the folder, so anything but the links (left by a meter that
// had other faces, say) would make every start fall back to scanning.
bool removeOthers(int folder, const std::vector<std::string>& names) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  bool removed = true;
  while (const struct dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || std::find(names.begin(), names.end(), name) != names.end()) {
      continue;
    }
    removed = removed && ::unlinkat(folder, entry->d_name, 0) == 0;
  }
  ::closedir(listing);
  return removed;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A replaced face keeps its link, and so the links' folder keeps the mtime its cache was checked
// against; a package upgrade even gives the new file the packaged, older mtime. Its change time is
// set by the rename or write that replaced it, so a face (or a link on its path) changed since the
// folder last was moves the folder's mtime past that change, and fontconfig scans the faces
// afresh. Past it even when that is ahead of the clock, or every start would scan again.
bool noticeChangedFaces(int folder, std::span<const char* const> faces) {
  struct stat own {};
  if (::fstat(folder, &own) != 0) return false;
  timespec newest{};
  for (const char* face : faces) {
    struct stat file {
    }, link{};
    if (::stat(face, &file) != 0 || !S_ISREG(file.st_mode) || ::lstat(face, &link) != 0) {
      return false;  // a missing face is the caller's to handle, as without a cache
    }
    for (const timespec& changed : {file.st_ctim, link.st_ctim}) {
      if (before(newest, changed)) newest = changed;
    }
  }
  if (before(newest, own.st_mtim)) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec past = newest;
  if (++past.tv_nsec == 1'000'000'000) {
    past.tv_nsec = 0;
    ++past.tv_sec;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, before(now, past) ? past : now};
  return ::futimens(folder, times) == 0;
}

std::string markupEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// fontconfig is told where its cache goes in its XML, which holds only UTF-8 text and no control
// characters but tab and line breaks; any other path makes it print a parse error, and it then
// has no cache folder at all (a second complaint). Such a folder is not used.
bool markupCanHold(const std::string& path) {
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
  });
}

bool holdsExactly(FcConfig* config, const std::vector<std::string>& links) {
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
  if (fonts == nullptr || fonts->nfont != static_cast<int>(links.size())) return false;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
        links[static_cast<std::size_t>(i)] != reinterpret_cast<const char*>(file)) {
      return false;
    }
  }
  return true;
}

}  // namespace

FcConfig* cachedFaces(const std::string& cacheFolder, std::span<const char* const> faces) {
  if (cacheFolder.empty() || cacheFolder[0] != '/' || faces.empty() || faces.size() > 100 ||
      !markupCanHold(cacheFolder)) {
    return nullptr;
  }
  // The user's cache folder itself may be missing on a fresh account, but not its parent.
  ::mkdir(cacheFolder.c_str(), 0700);
  // Its own path may well lead through links (a cache moved to another disk): those are the
  // user's. fontconfig is given the resolved path, which it does not rewrite.
  char* resolved = ::realpath(cacheFolder.c_str(), nullptr);
  if (resolved == nullptr) return nullptr;
  const std::string root(resolved);
  std::free(resolved);
  if (!markupCanHold(root)) return nullptr;

  Descriptor base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return nullptr;
  Descriptor program = ownFolder(base.get(), "vostrel");
  if (!program.valid()) return nullptr;
  Descriptor cache = ownFolder(program.get(), "fontconfig");
  // fontconfig, finding its cache folder unwritable, would try to chmod it and complain on
  // stderr; a meter that cannot write its cache scans as it always did, silently.
  if (!cache.valid() || ::faccessat(cache.get(), ".", W_OK, 0) != 0) return nullptr;
  Descriptor folder = ownFolder(cache.get(), "faces");
  if (!folder.valid()) return nullptr;

  const std::string cachePath = root + "/vostrel/fontconfig";
  const std::string folderPath = cachePath + "/faces";
  std::vector<std::string> names, links;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    std::string target(faces[i]);
    if (target.empty() || target[0] != '/') return nullptr;
    names.push_back((i < 10 ? "0" : "") + std::to_string(i) + "-" +
                    target.substr(target.rfind('/') + 1));
    if (!linkFace(folder.get(), names.back(), target)) return nullptr;
    links.push_back(folderPath + "/" + names.back());
  }
  if (!removeOthers(folder.get(), names) || !noticeChangedFaces(folder.get(), faces)) {
    return nullptr;
  }

  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return nullptr;
  const std::string markup =
      "<fontconfig><cachedir>" + markupEscaped(cachePath) + "</cachedir></fontconfig>";
  const auto* folderName = reinterpret_cast<const FcChar8*>(folderPath.c_str());
  bool made = FcConfigParseAndLoadFromMemory(
                  config, reinterpret_cast<const FcChar8*>(markup.c_str()), FcFalse) &&
              FcConfigAppFontAddDir(config, folderName);
  if (made && holdsExactly(config, links)) return config;
  // Whatever was read, or just written, is not the faces: the next start scans them again.
  FcDirCacheUnlink(folderName, config);
  FcConfigDestroy(config);
  return nullptr;
}

}  // namespace melvar::host
