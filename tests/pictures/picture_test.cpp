// The pictures of docs/ (menu.png, graph.png, status.png), made the way a user's screen is: the
// real core reads its tallies from a usage file, the refresh timer of the real delegate fires on
// the main loop and runs the real tick and formatting, and the real status item, menu and graph
// show the result. Only the counter sources are scripted (five minutes of socket totals with a
// burst and a wake in the middle), and every clock is one the test moves. The pictures land in the
// build folder; docs/ holds copies. A few golden facts of what is shown make any change of the menu
// fail here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/boundary.h"
#include "core/clock.h"
#include "core/usage_store.h"
#include "platform/host/app/defaults_store.h"
#include "platform/host/app/notification_center.h"
#include "platform/host/app/process_info.h"
#include "platform/host/app/run_loop.h"
#include "platform/host/app/status_bar.h"
#include "platform/host/app/user_defaults.h"
#include "platform/host/gfx/menu_picture.h"
#include "platform/ui/login.h"
#include "platform/ui/melvar_app.h"
#include "platform/ui/settings_rules.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

// The counter sources: one wired interface that carries the default route (so the flows are
// counted), and socket totals that start at zero whenever collection starts, as the real ones do.
struct Sources {
  bool collecting = false;
  unsigned long long received = 0;
  unsigned long long sent = 0;
} sources;

}  // namespace

extern "C" int melvar_counters(melvar_counter* records, int capacity) {
  if (capacity < 1) return -84;
  records[0] = melvar_counter{};
  std::snprintf(records[0].name, sizeof records[0].name, "en0");
  records[0].index = 4;
  return 1;
}

extern "C" int melvar_default_index(int family) {
  return family == 2 ? 4 : 0;
}

extern "C" int melvar_socket_counters(unsigned long long* received, unsigned long long* sent,
                                      unsigned long long* age) {
  if (!sources.collecting) sources = Sources{true, 0, 0};
  *received = sources.received;
  *sent = sources.sent;
  *age = 0;
  return 0;
}

extern "C" void melvar_socket_stop(void) {
  sources = Sources{};
}

namespace {

class DisabledLogin : public melvar::host::LoginService {
 public:
  bool available() const override { return true; }
  int status() override { return 0; }
  bool registerApp(std::string*) override { return false; }
  bool unregisterApp(std::string*) override { return false; }
  void openSystemSettingsLoginItems() override {}
};

// 2025-03-07 12:00:00 UTC.
constexpr std::int64_t kNoon = 1741348800;
constexpr double kInterval = 2;
constexpr int kTicks = 150;  // five minutes
constexpr int kWakeAt = 60;

melvar::host::MenuRow::State rowState(melvar::host::ControlState state) {
  switch (state) {
    case melvar::host::ControlState::On:
      return melvar::host::MenuRow::State::On;
    case melvar::host::ControlState::Mixed:
      return melvar::host::MenuRow::State::Mixed;
    case melvar::host::ControlState::Off:
      break;
  }
  return melvar::host::MenuRow::State::Off;
}

std::vector<melvar::host::MenuRow> rowsOf(const melvar::host::Menu& menu) {
  std::vector<melvar::host::MenuRow> rows;
  for (const auto& item : menu.items()) {
    rows.push_back(melvar::host::MenuRow{.title = item->title(),
                                         .enabled = item->isEnabled(),
                                         .state = rowState(item->state()),
                                         .separator = item->isSeparatorItem(),
                                         .hidden = item->isHidden(),
                                         .hasSubmenu = item->submenu() != nullptr,
                                         .keyEquivalent = item->keyEquivalent(),
                                         .view = item->view().get()});
  }
  return rows;
}

// One row as the golden list spells it: "-" a separator, "[graph]" the view, "(hidden)" a hidden
// row; then the title, and marks for a disabled row, a check mark, a submenu and a shortcut.
std::string describe(const melvar::host::MenuRow& row) {
  if (row.separator) return "-";
  if (row.view != nullptr) return "[graph]";
  std::string text = row.hidden ? "(hidden) " + row.title : row.title;
  if (!row.enabled) text += " [disabled]";
  if (row.state == melvar::host::MenuRow::State::On) text = "✓ " + text;
  if (row.hasSubmenu) text += " ›";
  if (!row.keyEquivalent.empty()) text += " ⌘" + row.keyEquivalent;
  return text;
}

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vostrel-pictures-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    saved = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("TZ", "UTC", 1);
    tzset();

    // Known tallies from earlier today and before, in the usage file the core opens.
    fs::create_directories(home / ".config" / "Melvar");
    std::ofstream(home / ".config" / "Melvar" / "usage.json")
        << R"({"day":"2025-03-07","day_received":1503238553,"day_sent":100663296,)"
           R"("total_received":40802189312,"total_sent":3113851289})";

    melvar::core::setClock([this] {
      const auto nanos = static_cast<std::int64_t>(std::llround(seconds * 1e9));
      return melvar::core::Instant{kNoon + nanos / 1'000'000'000,
                                   static_cast<std::int32_t>(nanos % 1'000'000'000), nanos};
    });
    // The host's own services but for these: the test's clock, no Low Power Mode, settings in
    // memory and a login service that has nothing registered.
    installed = melvar::testing::replaceServices([this](melvar::host::Services& services) {
      services.uptime = [this] { return seconds; };
      services.lowPowerMode = [] { return false; };
      services.defaultsStore = &settings;
      services.loginService = &login;
    });
    melvar::host::UserDefaults::standard(melvar::platform::kSettingsDomain)
        .setInteger(static_cast<long>(kInterval), melvar::platform::kIntervalKey);
  }

  void TearDown() override {
    if (melvar::platform::appDelegate && melvar::platform::appDelegate->status()) {
      melvar::host::StatusBar::system().removeStatusItem(melvar::platform::appDelegate->status());
    }
    melvar::platform::appDelegate.reset();
    installed.reset();
    melvar::core::setClock({});
    melvar_socket_stop();
    if (saved) setenv("HOME", saved->c_str(), 1);
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  // Opens the store, launches the delegate and lets its timer run five minutes of refreshes,
  // with a system sleep and wake (two reset readings) in the middle.
  void runFiveMinutes() {
    melvar::core::openStore();
    ASSERT_EQ(melvar::core::problemText, "");
    melvar::platform::appDelegate =
        std::make_unique<melvar::platform::MelvarApp>([this] { return seconds; });
    melvar::platform::appDelegate->applicationDidFinishLaunching(
        melvar::host::Application::shared());
    for (int i = 1; i <= kTicks; ++i) {
      // Speeds in bytes per second over the next interval: a download with a burst and a steady
      // upload; the totals move by exactly that much.
      if (i == kWakeAt) {
        melvar::host::NotificationCenter& workspace =
            melvar::host::Workspace::shared().notificationCenter();
        workspace.post(melvar::host::kWorkspaceWillSleepNotification);
        workspace.post(melvar::host::kWorkspaceDidWakeNotification);
      }
      const double down = 40000 + 30000 * std::sin(i / 9.0) + (i > 80 && i < 95 ? 350000 : 0);
      const double up = 6000 + 2500 * std::cos(i / 5.0);
      sources.received += static_cast<unsigned long long>(down * kInterval);
      sources.sent += static_cast<unsigned long long>(up * kInterval);
      seconds += kInterval;
      melvar::host::RunLoop::main().runOnce(0);
    }
  }

  melvar::platform::MelvarApp& app() { return *melvar::platform::appDelegate; }
  std::string picture(const char* name) const { return std::string(PICTURE_DIR) + "/" + name; }

  fs::path home;
  std::optional<std::string> saved;
  double seconds = 1000;
  DisabledLogin login;
  melvar::host::MemoryDefaultsStore settings;
  std::unique_ptr<melvar::host::ServicesOverride> installed;
};

TEST_F(Pictures, TheOpenMenuTheGraphAndTheStatusTitle) {
  runFiveMinutes();
  ASSERT_TRUE(app().status()->openMenu());

  // The menu, row by row, as the last refresh left it.
  std::vector<melvar::host::MenuRow> rows = rowsOf(*app().status()->menu());
  std::vector<std::string> shown;
  for (const melvar::host::MenuRow& row : rows) shown.push_back(describe(row));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "vostrel · Автовыбор сети / VPN [disabled]",
                       "[graph]",
                       // an item without an action is greyed, as a real menu shows it
                       "Скорость: ↓ 15.1 КиБ/с  ↑ 6.2 КиБ/с\n"
                       "Сегодня: ↓ 1.4 ГиБ  ↑ 97.7 МиБ\n"
                       "Всего: ↓ 38.0 ГиБ  ↑ 2.9 ГиБ\n"
                       "За сеанс: ↓ 21.6 МиБ  ↑ 1.7 МиБ\n"
                       "Интерфейсы: TCP/UDP [disabled]",
                       "(hidden)  [disabled]",
                       "-",
                       "✓ Показывать скорость в строке меню",
                       "Интервал обновления ›",
                       "Энергосбережение: минимум 10 с [disabled]",
                       "-",
                       "Запускать при входе в систему",
                       "-",
                       "Завершить vostrel ⌘q",
                   }));
  std::vector<std::string> intervals;
  for (const auto& item : app().intervalItems()) {
    intervals.push_back((item->state() == melvar::host::ControlState::On ? "✓ " : "") +
                        item->title());
  }
  EXPECT_EQ(intervals,
            (std::vector<std::string>{"✓ 2 секунд", "5 секунд", "10 секунд", "30 секунд"}));

  // The status title: the two speeds of the last refresh.
  const melvar::host::StatusBarButton& button = app().status()->button();
  EXPECT_EQ(button.attributedTitle().string(), "↓  15.1 KB/s\n↑  6.24 KB/s");
  EXPECT_EQ(button.toolTip(), rows[2].title);

  // The graph: five minutes of samples, its texts, and a line broken by the wake.
  const melvar::platform::TrafficGraph& graph = *app().graph();
  EXPECT_EQ(graph.count(), kTicks + 3u);  // the launch, every timer firing, sleep and wake
  const melvar::platform::GraphLayout layout = graph.currentLayout();
  EXPECT_EQ(layout.title.text, "АКТИВНОСТЬ СЕТИ · 5 МИНУТ");
  EXPECT_EQ(layout.panels[0].label.text, "↓ Загрузка  15.1 КиБ/с");
  EXPECT_EQ(layout.panels[0].peak.text, "макс. 392.9 КиБ/с");
  EXPECT_EQ(layout.panels[1].label.text, "↑ Отдача  6.2 КиБ/с");
  EXPECT_EQ(layout.panels[1].peak.text, "макс. 8.3 КиБ/с");
  EXPECT_EQ(layout.captions[0].text, "−5 мин");
  EXPECT_EQ(layout.captions[1].text, "сейчас");
  int stretches = 0;
  for (const auto& element : layout.panels[0].plot) {
    stretches += element.kind == melvar::host::BezierPath::Element::Kind::Move ? 1 : 0;
  }
  EXPECT_EQ(stretches, 2);

  // The pictures; the menu widens to its widest row.
  const melvar::host::Size menuSize =
      melvar::host::menuPictureSize(rows, melvar::platform::kGraphWidth);
  EXPECT_GE(menuSize.width, melvar::platform::kGraphWidth);
  ASSERT_TRUE(
      melvar::host::renderMenuPNG(rows, melvar::platform::kGraphWidth, picture("menu.png"), 2));
  ASSERT_TRUE(app().graph()->writePNG(picture("graph.png"), 2));
  ASSERT_NE(button.image(), nullptr);
  ASSERT_TRUE(button.image()->writePNG(picture("status.png"), 4));
}

}  // namespace
