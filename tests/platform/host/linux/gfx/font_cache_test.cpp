#include "platform/host/linux/gfx/font_cache.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/gfx/graphics.h"
#include "tests/support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using melvar::host::cachedFaces;
using melvar::testing::TempFolder;

const char* const kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Started with MELVAR_TEXT_PROBE in its environment, this binary is a fresh start of the meter's
// text: it measures lines as the title and the menu do, names the faces they come from, and ends
// before any test runs.
class TextProbe : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("MELVAR_TEXT_PROBE") == nullptr) return;
    using namespace melvar::host;
    auto width = [](const char* text, Font font) {
      return AttributedString(text, TextAttributes{font, Color::black(), std::nullopt})
          .size()
          .width;
    };
    std::printf("probe regular %a\n", width("↓ 1536.0 КиБ/с", Font::monospacedSystemFont(9)));
    std::printf("probe bold %a\n",
                width("↑ 12 Б/с", Font::monospacedSystemFont(9, FontWeight::Bold)));
    std::printf("probe sans %a\n", width("макс. 9.8 КиБ/с — ✓", Font::systemFont(10)));
    FcConfig* current = FcConfigGetCurrent();
    FcFontSet* own = FcConfigGetFonts(current, FcSetApplication);
    for (int i = 0; own != nullptr && i < own->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(own->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
        std::printf("probe face %s\n", fs::canonical(reinterpret_cast<char*>(file)).c_str());
      }
    }
    FcFontSet* system = FcConfigGetFonts(current, FcSetSystem);
    std::printf("probe system %d\n", system == nullptr ? 0 : system->nfont);
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kTextProbe =
    ::testing::AddGlobalTestEnvironment(new TextProbe);

struct Start {
  std::string probe;  // the probe's own lines
  std::string err;
  int status = -1;
};

// One start of text in a child process whose environment has `env` (an empty value: unset) in
// place of HOME and XDG_CACHE_HOME, as user nobody when `asNobody`.
Start startText(const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                const fs::path& errFile, bool asNobody = false) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=")) continue;
    entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  entries.push_back("MELVAR_TEXT_PROBE=1");
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Start start;
  int out[2];
  if (::pipe(out) != 0) return start;
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(126);
    }
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) all.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, &start.status, 0);
  for (std::size_t at = all.find("probe "); at != std::string::npos;
       at = all.find("probe ", at + 1)) {
    start.probe += all.substr(at, all.find('\n', at) + 1 - at);
  }
  start.err = melvar::testing::readFile(errFile);
  return start;
}

bool facesInstalled() {
  return ::access(kSans, R_OK) == 0 && ::access(kMono, R_OK) == 0;
}

// The regular cache files fontconfig wrote in the meter's cache folder.
std::vector<fs::path> cacheFiles(const fs::path& cacheHome) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cacheHome / "vostrel/fontconfig", error)) {
    if (entry.is_regular_file() &&
        entry.path().filename().string().find(".cache-") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

struct FileId {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId idOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

std::vector<std::string> families(FcConfig* config) {
  std::vector<std::string> names;
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family);
    names.emplace_back(family != nullptr ? reinterpret_cast<char*>(family) : "");
  }
  return names;
}

std::vector<std::string> faceFiles(FcConfig* config) {
  std::vector<std::string> files;
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file);
    std::error_code error;
    files.push_back(fs::canonical(reinterpret_cast<char*>(file), error).string());
  }
  return files;
}

// Every property of every face but the file it was read from, as fontconfig writes them out.
std::vector<std::string> descriptions(FcConfig* config) {
  std::vector<std::string> all;
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcPattern* copy = FcPatternDuplicate(fonts->fonts[i]);
    FcPatternDel(copy, FC_FILE);
    FcChar8* text = FcNameUnparse(copy);
    all.emplace_back(text != nullptr ? reinterpret_cast<char*>(text) : "");
    FcStrFree(text);
    FcPatternDestroy(copy);
  }
  return all;
}

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using ConfigPtr = std::unique_ptr<FcConfig, ConfigFree>;

ConfigPtr cached(const fs::path& folder, std::vector<const char*> faces) {
  return ConfigPtr(cachedFaces(folder.string(), faces));
}

std::vector<std::string> realFaces() {
  return {fs::canonical(kSans), fs::canonical(kMono)};
}

class FontCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!facesInstalled()) GTEST_SKIP() << "the DejaVu faces are not installed";
  }
  TempFolder temp_{"vostrel-fontcache"};
  fs::path home_ = temp_.path() / "cache";
};

// The first start scans and writes the cache; the next maps it and leaves it as it was, where a
// scan would have written a fresh file in its place.
TEST_F(FontCache, TheFirstStartWritesTheCacheAndLaterStartsReadIt) {
  fs::create_directory(home_);
  ConfigPtr first = cached(home_, {kSans, kMono});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(faceFiles(first.get()), realFaces());
  EXPECT_EQ(families(first.get()), (std::vector<std::string>{"DejaVu Sans", "DejaVu Sans Mono"}));
  std::vector<fs::path> files = cacheFiles(home_);
  ASSERT_EQ(files.size(), 1u);
  FileId written = idOf(files[0]);
  first.reset();

  // What the meter had before: the two files scanned.
  ConfigPtr scanned(FcConfigCreate());
  ASSERT_TRUE(FcConfigAppFontAddFile(scanned.get(), reinterpret_cast<const FcChar8*>(kSans)));
  ASSERT_TRUE(FcConfigAppFontAddFile(scanned.get(), reinterpret_cast<const FcChar8*>(kMono)));

  for (int start = 0; start < 2; ++start) {
    ConfigPtr later = cached(home_, {kSans, kMono});
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(faceFiles(later.get()), realFaces());
    EXPECT_EQ(descriptions(later.get()), descriptions(scanned.get()));
    EXPECT_EQ(cacheFiles(home_), files);
    EXPECT_TRUE(idOf(files[0]) == written) << "the cache was written again";
  }
}

// A package upgrade renames a new face into place with the packaged, older mtime; the folder of
// links does not change, yet the next start must see the new face, not the cached old one.
TEST_F(FontCache, AReplacedFaceIsScannedAgain) {
  fs::path fonts = temp_.path() / "fonts";
  fs::create_directories(fonts);
  fs::copy_file(kSans, fonts / "a.ttf");
  fs::copy_file(kMono, fonts / "b.ttf");
  const std::string a = (fonts / "a.ttf").string(), b = (fonts / "b.ttf").string();
  ASSERT_EQ(families(cached(home_, {a.c_str(), b.c_str()}).get()),
            (std::vector<std::string>{"DejaVu Sans", "DejaVu Sans Mono"}));

  fs::copy_file(kMono, fonts / "new.ttf");
  fs::last_write_time(fonts / "new.ttf",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  fs::rename(fonts / "new.ttf", fonts / "a.ttf");
  for (int start = 0; start < 2; ++start) {
    ConfigPtr later = cached(home_, {a.c_str(), b.c_str()});
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(families(later.get()),
              (std::vector<std::string>{"DejaVu Sans Mono", "DejaVu Sans Mono"}));
  }
}

// A damaged cache never gives other faces than the program's: fontconfig rejects it and scans,
// or it is refused (the caller scans) and removed, and the start after that is whole again.
TEST_F(FontCache, ADamagedCacheGivesTheFacesAndIsMadeAgain) {
  enum class Damage { Truncated, Zeroed, OtherFolders };
  for (Damage damage : {Damage::Truncated, Damage::Zeroed, Damage::OtherFolders}) {
    SCOPED_TRACE(static_cast<int>(damage));
    fs::remove_all(home_);
    fs::create_directory(home_);
    ASSERT_NE(cached(home_, {kSans, kMono}), nullptr);
    std::vector<fs::path> files = cacheFiles(home_);
    ASSERT_EQ(files.size(), 1u);
    const fs::path faces = home_ / "vostrel/fontconfig/faces";
    struct stat before {};
    ASSERT_EQ(::stat(faces.c_str(), &before), 0);
    std::string bytes = melvar::testing::readFile(files[0]);
    switch (damage) {
      case Damage::Truncated:
        melvar::testing::writeFile(files[0], bytes.substr(0, bytes.size() / 2));
        break;
      case Damage::Zeroed:
        melvar::testing::writeFile(files[0], std::string(bytes.size(), '\0'));
        break;
      case Damage::OtherFolders: {
        // A whole, valid cache of a folder holding only the monospaced face, taken for ours
        // with our folder's mtime made to match its folder's.
        fs::path other = temp_.path() / "other";
        fs::remove_all(other);
        fs::create_directory(other);
        ASSERT_NE(cached(other, {kMono}), nullptr);
        std::vector<fs::path> theirs = cacheFiles(other);
        ASSERT_EQ(theirs.size(), 1u);
        struct stat theirFolder {};
        ASSERT_EQ(::stat((other / "vostrel/fontconfig/faces").c_str(), &theirFolder), 0);
        melvar::testing::writeFile(files[0], melvar::testing::readFile(theirs[0]));
        before = theirFolder;
        break;
      }
    }
    // The folder's mtime as the cache recorded it, so that only the damage can tell.
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, faces.c_str(), times, 0), 0);

    ConfigPtr damaged = cached(home_, {kSans, kMono});
    if (damaged != nullptr) {
      EXPECT_EQ(faceFiles(damaged.get()), realFaces());
    }
    damaged.reset();
    ConfigPtr after = cached(home_, {kSans, kMono});
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(faceFiles(after.get()), realFaces());
    files = cacheFiles(home_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(melvar::testing::readFile(files[0]).find("DejaVuSans.ttf"), std::string::npos);
  }
}

// Where the folders are not the meter's own to write, nothing is made and nothing is written
// through a link: the caller scans the faces instead.
TEST_F(FontCache, RefusesWhatItCannotOwn) {
  struct Case {
    const char* name;
    std::string folder;  // relative to the temporary folder unless absolute
    const char* link;    // made a link to "elsewhere" before the start, if any
    bool missingFace;
  } cases[] = {
      {"relative folder", "relative/cache", nullptr, false},
      {"folder is a file", "/file", nullptr, false},
      {"parent missing", "/no/such/cache", nullptr, false},
      {"program folder is a link", "/cache", "cache/vostrel", false},
      {"cache folder is a link", "/cache", "cache/vostrel/fontconfig", false},
      {"faces folder is a link", "/cache", "cache/vostrel/fontconfig/faces", false},
      {"a face is missing", "/cache", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp("vostrel-fontcache");
    fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    melvar::testing::writeFile(temp.path() / "file", "not a folder");
    fs::create_directories(temp.path() / "cache");
    if (c.link != nullptr) {
      fs::create_directories((temp.path() / c.link).parent_path());
      fs::create_directory_symlink(elsewhere, temp.path() / c.link);
    }
    std::string folder = c.folder[0] == '/' ? (temp.path().string() + c.folder) : c.folder;
    std::string missing = (temp.path() / "missing.ttf").string();
    std::vector<const char*> faces = {kSans, c.missingFace ? missing.c_str() : kMono};

    EXPECT_EQ(cached(folder, faces), nullptr);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_TRUE(cacheFiles(temp.path() / "cache").empty());
  }
}

// The faces folder ends up holding the two links and nothing else, whatever was in it: what stood
// under a face's name is replaced, what a planted link points to is left as it was, leftovers
// are removed rather than scanned as faces.
TEST_F(FontCache, TheFacesFolderHoldsOnlyTheLinks) {
  enum class Found { LinkToAnotherFace, FileUnderTheName, Leftovers };
  for (Found found : {Found::LinkToAnotherFace, Found::FileUnderTheName, Found::Leftovers}) {
    SCOPED_TRACE(static_cast<int>(found));
    fs::remove_all(home_);
    fs::path faces = home_ / "vostrel/fontconfig/faces";
    fs::create_directories(faces);
    fs::path decoy = temp_.path() / "decoy.ttf";
    fs::remove(decoy);
    fs::copy_file(kMono, decoy);
    std::string decoyBytes = melvar::testing::readFile(decoy);
    switch (found) {
      case Found::LinkToAnotherFace:
        fs::create_symlink(decoy, faces / "00-DejaVuSans.ttf");
        break;
      case Found::FileUnderTheName:
        fs::copy_file(kMono, faces / "00-DejaVuSans.ttf");
        break;
      case Found::Leftovers:
        fs::create_symlink(decoy, faces / "DejaVuSansMono-Bold.ttf");
        melvar::testing::writeFile(faces / ".uuid", "left over");
        break;
    }

    ConfigPtr config = cached(home_, {kSans, kMono});
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(faceFiles(config.get()), realFaces());
    std::vector<std::string> inFolder;
    for (const auto& entry : fs::directory_iterator(faces)) {
      inFolder.push_back(entry.path().filename().string() + " -> " +
                         fs::read_symlink(entry.path()).string());
    }
    std::sort(inFolder.begin(), inFolder.end());
    EXPECT_EQ(inFolder,
              (std::vector<std::string>{"00-DejaVuSans.ttf -> " + std::string(kSans),
                                        "01-DejaVuSansMono.ttf -> " + std::string(kMono)}));
    EXPECT_EQ(melvar::testing::readFile(decoy), decoyBytes);
  }
}

std::string line(const std::string& probe, const std::string& key) {
  std::size_t at = probe.find("probe " + key + " ");
  if (at == std::string::npos) return "";
  at += 7 + key.size();
  return probe.substr(at, probe.find('\n', at) - at);
}

class TextStart : public FontCache {
 protected:
  // A start that cannot keep a cache: it scans the faces, as the meter always did.
  Start scanning() { return startText({{"HOME", std::nullopt}}, temp_.path() / "err"); }
  std::string expectedFaces() {
    return "probe face " + realFaces()[0] + "\nprobe face " + realFaces()[1] + "\n";
  }
};

// The meter's text in fresh processes: the first start with a cache folder writes the cache,
// later ones read it without writing, and all lay text out exactly as a scanning start does.
TEST_F(TextStart, LaterStartsReadTheFirstStartsCacheAndMeasureAlike) {
  Start reference = scanning();
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_FALSE(line(reference.probe, "regular").empty()) << reference.probe;
  EXPECT_NE(reference.probe.find(expectedFaces()), std::string::npos) << reference.probe;

  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", "/nonexistent"}, {"XDG_CACHE_HOME", home_.string()}};
  Start first = startText(env, temp_.path() / "err");
  std::vector<fs::path> files = cacheFiles(home_);
  ASSERT_EQ(files.size(), 1u);
  FileId written = idOf(files[0]);
  Start second = startText(env, temp_.path() / "err");
  EXPECT_TRUE(idOf(files[0]) == written) << "the second start wrote the cache again";
  for (const Start* start : {&first, &second}) {
    EXPECT_EQ(start->status, 0);
    EXPECT_EQ(start->err, "");
    EXPECT_EQ(start->probe, reference.probe);
  }

  // HOME alone gives its .cache.
  TempFolder home("vostrel-fontcache-home");
  Start fromHome = startText({{"HOME", home.path().string()}}, temp_.path() / "err");
  EXPECT_EQ(fromHome.probe, reference.probe);
  EXPECT_EQ(cacheFiles(home.path() / ".cache").size(), 1u);
}

// Where no cache can be kept the meter scans, silently, and its text is the same.
TEST_F(TextStart, WithoutAUsableCacheFolderTextIsTheSameAndNothingIsSaid) {
  Start reference = scanning();
  ASSERT_EQ(reference.status, 0) << reference.err;
  fs::permissions(temp_.path(), fs::perms(0755));  // for the start as nobody
  fs::path file = temp_.path() / "file";
  melvar::testing::writeFile(file, "");
  fs::path readOnly = temp_.path() / "read-only";
  fs::create_directory(readOnly);
  fs::permissions(readOnly, fs::perms(0555));
  // A cache folder a start made earlier and that is now read-only.
  fs::path earlier = temp_.path() / "earlier";
  startText({{"XDG_CACHE_HOME", earlier.string()}}, temp_.path() / "err");
  ASSERT_EQ(cacheFiles(earlier).size(), 1u);
  const FileId earlierCache = idOf(cacheFiles(earlier)[0]);
  // ... and out of date: a start that used it would scan and try to write it again.
  timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (earlier / "vostrel/fontconfig/faces").c_str(), later, 0), 0);
  for (const char* folder : {"", "/vostrel", "/vostrel/fontconfig", "/vostrel/fontconfig/faces"}) {
    fs::permissions(earlier.string() + folder, fs::perms(0555));
  }
  const bool root = ::geteuid() == 0;
  const fs::path notUtf8 = temp_.path() / "cache-\xff\xfe";
  const fs::path viaLink = temp_.path() / "link";
  fs::create_directory(temp_.path() / "target-\xc0");
  fs::create_directory_symlink(temp_.path() / "target-\xc0", viaLink);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool asNobody;
  } cases[] = {
      {"no HOME", {{"HOME", std::nullopt}}, false},
      {"relative HOME and cache", {{"HOME", "home"}, {"XDG_CACHE_HOME", "cache"}}, false},
      {"cache is a file", {{"XDG_CACHE_HOME", file.string()}}, false},
      {"cache folder read-only", {{"XDG_CACHE_HOME", readOnly.string()}}, root},
      {"earlier cache read-only", {{"XDG_CACHE_HOME", earlier.string()}}, root},
      // fontconfig takes the folder in XML, which cannot hold it.
      {"cache path not UTF-8", {{"XDG_CACHE_HOME", notUtf8.string()}}, false},
      {"cache path through a link not UTF-8", {{"XDG_CACHE_HOME", viaLink.string()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start start = startText(c.env, temp_.path() / "err", c.asNobody);
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.err, "");
    EXPECT_EQ(start.probe, reference.probe);
  }
  EXPECT_TRUE(fs::is_empty(readOnly));
  EXPECT_FALSE(fs::exists(notUtf8));
  EXPECT_TRUE(fs::is_empty(temp_.path() / "target-\xc0"));
  EXPECT_TRUE(idOf(cacheFiles(earlier)[0]) == earlierCache);
  EXPECT_FALSE(fs::exists("home") || fs::exists("cache"));
  for (const char* folder : {"", "/vostrel", "/vostrel/fontconfig", "/vostrel/fontconfig/faces"}) {
    fs::permissions(earlier.string() + folder, fs::perms(0700));
  }
}

}  // namespace
