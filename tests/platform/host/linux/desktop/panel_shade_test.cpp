// The GTK theme's shade, read by the item from GTK's settings file when the desktop states no
// preference: found by the rule of the meter's own files, and read as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/files.h"
#include "platform/host/linux/desktop/sni_presenter.h"
#include "tests/support/fifo_writer.h"
#include "tests/support/files.h"

namespace melvar::host::desktop {
namespace {

namespace fs = std::filesystem;
using melvar::testing::TempFolder;
using melvar::testing::writeFile;

const std::string kDark = "[Settings]\ngtk-application-prefer-dark-theme=true\n";

class SettingsShade : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }
  TempFolder root_{"vostrel-shade"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsShade, FollowsTheConfigFolderRuleAndReadsOnlyASmallFile) {
  struct Case {
    const char* what;
    std::optional<std::string> home, config;    // relative to the root, or absent
    std::function<void(const fs::path&)> make;  // given the settings file's path
    PanelShade shade;
  };
  const Case cases[] = {
      {"under HOME", "home", std::nullopt, [](const fs::path& p) { writeFile(p, kDark); },
       PanelShade::Dark},
      {"a relative XDG_CONFIG_HOME counts for nothing", "home", "relative",
       [](const fs::path& p) { writeFile(p, kDark); }, PanelShade::Dark},
      {"an absolute one counts without a HOME", std::nullopt, "/config",
       [](const fs::path& p) { writeFile(p, kDark); }, PanelShade::Dark},
      {"larger than any settings file", "home", std::nullopt,
       [](const fs::path& p) { writeFile(p, kDark + "#" + std::string(1 << 20, 'x') + "\n"); },
       PanelShade::Unknown},
      {"no home at all", std::nullopt, std::nullopt, [](const fs::path&) {}, PanelShade::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_.path() / c.what;
    const std::string home = c.home ? (base / *c.home).string() : "";
    const std::string config = !c.config                  ? ""
                               : c.config->front() == '/' ? base.string() + *c.config
                                                          : *c.config;
    c.home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
    c.config ? setenv("XDG_CONFIG_HOME", config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    const std::optional<std::string> folder = files::configFolder();
    if (folder) {
      fs::create_directories(fs::path(*folder) / "gtk-3.0");
      c.make(fs::path(*folder) / "gtk-3.0" / "settings.ini");
    }
    EXPECT_EQ(panelShade(0), c.shade);
  }
}

// A FIFO would hold the open until some writer came, and this runs on the item's main loop.
TEST_F(SettingsShade, AFifoInPlaceOfTheFileIsNotWaitedOn) {
  const fs::path folder = root_.path() / "config" / "gtk-3.0";
  fs::create_directories(folder);
  setenv("XDG_CONFIG_HOME", (root_.path() / "config").c_str(), 1);
  melvar::testing::FifoWriter fifo((folder / "settings.ini").string(), kDark);
  ASSERT_TRUE(fifo.made());
  // Waited on, the open would have had the writer's text, a dark theme.
  EXPECT_EQ(panelShade(0), PanelShade::Unknown);
}

}  // namespace
}  // namespace melvar::host::desktop
