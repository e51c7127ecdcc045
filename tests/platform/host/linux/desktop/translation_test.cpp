// From the model to what a desktop receives: an item's dbusmenu properties, and the status
// picture's pixels as IconPixmap bytes; and GLib's sources run by the main loop.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/app/run_loop.h"
#include "platform/host/linux/desktop/dbusmenu_layout.h"
#include "platform/host/linux/desktop/pixmap.h"
#include "platform/host/linux/desktop/presenter_switch.h"

namespace melvar::host::desktop {
namespace {

std::string printed(DbusmenuMenuitem* item, const char* name) {
  GVariant* value = dbusmenu_menuitem_property_get_variant(item, name);
  if (value == nullptr) return "-";
  gchar* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  return result;
}

std::shared_ptr<MenuItem> plain(const char* title) {
  return std::make_shared<MenuItem>(title);
}

TEST(DbusmenuTranslation, EachItemKindBecomesItsProperties) {
  auto on = plain("Показывать скорость в строке меню");
  on->setState(ControlState::On);
  auto off = plain("2 секунд");
  off->setState(ControlState::Off);
  auto mixed = plain("m");
  mixed->setState(ControlState::Mixed);
  auto disabled = plain("vostrel · Автовыбор сети / VPN");
  disabled->setEnabled(false);
  auto hidden = plain("");
  hidden->setHidden(true);
  auto separator = MenuItem::separatorItem();
  auto quit = plain("Завершить vostrel");
  quit->setKeyEquivalent("q");
  auto shifted = plain("s");
  shifted->setKeyEquivalent("s");
  shifted->setKeyEquivalentModifierMask(kModifierCommand | kModifierShift | kModifierOption);
  auto view = plain("");
  auto graph = std::make_shared<View>(Rect{{0, 0}, {330, 260}});
  graph->setAccessibilityLabel("История загрузки и отдачи за пять минут");
  view->setView(graph);
  view->setEnabled(false);  // as the menu's automatic enabling leaves an item without an action
  auto submenu = plain("Интервал обновления");
  submenu->setSubmenu(std::make_shared<Menu>());

  struct Case {
    std::shared_ptr<MenuItem> item;
    const char* property;
    std::string expected;
  } cases[] = {
      {plain("5 секунд"), "label", "'5 секунд'"},
      {plain("5 секунд"), "toggle-type", "-"},  // not a toggle
      {on, "toggle-type", "'checkmark'"},
      {on, "toggle-state", "1"},
      {off, "toggle-type", "'checkmark'"},  // a toggle while off too
      {off, "toggle-state", "0"},
      {mixed, "toggle-state", "-1"},
      {disabled, "enabled", "false"},
      {hidden, "visible", "false"},
      {plain("x"), "visible", "true"},
      {separator, "type", "'separator'"},
      {separator, "label", "-"},
      {quit, "shortcut", "-"},  // hosts cannot act on one
      {shifted, "shortcut", "-"},
      {view, "label", "'История загрузки и отдачи за пять минут'"},
      {view, "enabled", "true"},
      {submenu, "children-display", "'submenu'"},
      // An underscore in a label is an access key to hosts; ours are text, shown as they are.
      {plain("Интерфейсы: wg_0, br__lan"), "label", "'Интерфейсы: wg__0, br____lan'"},
      // What a reader says is the label, which hosts read without the doubled underscores.
      {plain("Интерфейсы: wg_0"), "accessible-desc", "-"},
      {view, "accessible-desc", "-"},
  };
  for (const Case& c : cases) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(1);
    applyDbusmenuProperties({item, {}}, *c.item);
    EXPECT_EQ(printed(item, c.property), c.expected) << c.item->title() << " " << c.property;
    g_object_unref(item);
  }
}

// Hosts build a row once: a toggle turned off keeps its kind, and nothing is sent again for a
// value that did not change.
TEST(DbusmenuTranslation, AToggleKeepsItsKindAndOnlyChangesAreSent) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(1);
  std::vector<std::string> sent;
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_PROPERTY_CHANGED,
                   G_CALLBACK(+[](DbusmenuMenuitem*, const char* name, GVariant*, gpointer out) {
                     static_cast<std::vector<std::string>*>(out)->push_back(name);
                   }),
                   &sent);
  auto model = plain("5 секунд");
  model->setState(ControlState::On);
  applyDbusmenuProperties({item, {}}, *model);
  sent.clear();
  applyDbusmenuProperties({item, {}}, *model);
  EXPECT_EQ(sent, std::vector<std::string>{});
  model->setState(ControlState::Off);
  applyDbusmenuProperties({item, {}}, *model);
  EXPECT_EQ(sent, std::vector<std::string>{"toggle-state"});
  EXPECT_EQ(printed(item, "toggle-type"), "'checkmark'");
  EXPECT_EQ(printed(item, "toggle-state"), "0");
  g_object_unref(item);
}

// While no host shows the menu its labels wait, on every line of a row, and say that they do;
// a mark, the enabling and a change of lines do not wait.
TEST(DbusmenuTranslation, HeldLabelsWaitAndTheRestGoesOut) {
  const std::vector<StatusModel::Row> rows = {{plain("Загрузка: 1 КиБ/с\nОтдача: 2 КиБ/с")}};
  MenuItem& details = *rows[0].item;
  std::vector<DbusmenuRows> made;
  DbusmenuMenuitem* root = buildDbusmenu(rows, made);
  struct Step {
    std::string title;
    bool enabled;
    bool held;                  // what the held apply says
    std::string first, second;  // the rows' labels after it
  } steps[] = {
      {"Загрузка: 1 КиБ/с\nОтдача: 2 КиБ/с", true, false, "'Загрузка: 1 КиБ/с'",
       "'Отдача: 2 КиБ/с'"},
      {"Загрузка: 1 КиБ/с\nОтдача: 9 КиБ/с", true, true, "'Загрузка: 1 КиБ/с'",
       "'Отдача: 2 КиБ/с'"},
      {"Загрузка: 5 КиБ/с\nОтдача: 2 КиБ/с", false, true, "'Загрузка: 1 КиБ/с'",
       "'Отдача: 2 КиБ/с'"},
  };
  for (const Step& step : steps) {
    details.setTitle(step.title);
    details.setEnabled(step.enabled);
    bool held = false;
    EXPECT_TRUE(applyDbusmenuProperties(made[0], details, &held)) << step.title;
    EXPECT_EQ(held, step.held) << step.title;
    EXPECT_EQ(printed(made[0].item, "label"), step.first) << step.title;
    EXPECT_EQ(printed(made[0].lines[0], "label"), step.second) << step.title;
    EXPECT_EQ(printed(made[0].item, "enabled"), step.enabled ? "true" : "false") << step.title;
    EXPECT_EQ(printed(made[0].lines[0], "enabled"), step.enabled ? "true" : "false");
  }
  // Let go, they show the item as it is.
  EXPECT_TRUE(applyDbusmenuProperties(made[0], details));
  EXPECT_EQ(printed(made[0].item, "label"), "'Загрузка: 5 КиБ/с'");
  EXPECT_EQ(printed(made[0].lines[0], "label"), "'Отдача: 2 КиБ/с'");
  bool held = false;
  details.setTitle("one line");
  EXPECT_FALSE(applyDbusmenuProperties(made[0], details, &held));
  g_object_unref(root);
}

// Qt hosts draw a label on one line: a text of several lines is a row per line, in order.
TEST(DbusmenuTranslation, EachLineOfATextIsARowOfItsOwn) {
  const std::vector<StatusModel::Row> rows = {
      {plain("Загрузка: 1 КиБ/с\nОтдача: 2 КиБ/с\nСегодня: 3 МиБ")}, {plain("b")}};
  MenuItem& details = *rows[0].item;
  details.setEnabled(false);
  std::vector<DbusmenuRows> made;
  DbusmenuMenuitem* root = buildDbusmenu(rows, made);
  std::vector<std::string> labels;
  for (GList* child = dbusmenu_menuitem_get_children(root); child; child = child->next) {
    auto* row = static_cast<DbusmenuMenuitem*>(child->data);
    labels.push_back(printed(row, "label") + (printed(row, "enabled") == "false" ? " off" : ""));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"'Загрузка: 1 КиБ/с' off", "'Отдача: 2 КиБ/с' off",
                                              "'Сегодня: 3 МиБ' off", "'b'"}));
  // The same number of lines is an update of the rows; another number asks for new rows.
  details.setTitle("Загрузка: 5 КиБ/с\nОтдача: 6 КиБ/с\nСегодня: 7 МиБ");
  EXPECT_TRUE(applyDbusmenuProperties(made[0], details));
  EXPECT_EQ(printed(made[0].lines[1], "label"), "'Сегодня: 7 МиБ'");
  details.setTitle("Загрузка: 5 КиБ/с\nОтдача: 6 КиБ/с\nИнтерфейсы: wg_0");
  EXPECT_TRUE(applyDbusmenuProperties(made[0], details));
  EXPECT_EQ(printed(made[0].lines[1], "label"), "'Интерфейсы: wg__0'");
  details.setTitle("one line");
  EXPECT_FALSE(applyDbusmenuProperties(made[0], details));
  g_object_unref(root);
}

TEST(DbusmenuTranslation, SubmenuItemsNestUnderTheirItem) {
  const std::vector<StatusModel::Row> rows = {
      {plain("a")}, {plain("Интервал")}, {plain("2 секунд"), 1}, {plain("b")}};
  rows[1].item->setSubmenu(std::make_shared<Menu>());
  std::vector<DbusmenuRows> made;
  DbusmenuMenuitem* root = buildDbusmenu(rows, made);
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(g_list_length(dbusmenu_menuitem_get_children(root)), 3u);
  EXPECT_EQ(dbusmenu_menuitem_get_parent(made[2].item), made[1].item);
  EXPECT_EQ(dbusmenu_menuitem_get_id(made[3].item), dbusmenuId(3));
  g_object_unref(root);
}

TEST(PixmapBytes, PremultipliedWordsBecomeNetworkOrderStraightColour) {
  struct Case {
    std::uint32_t cairo;
    std::optional<Ink> ink;
    std::array<std::uint8_t, 4> bytes;  // A, R, G, B
  } cases[] = {
      {0x00000000, std::nullopt, {0, 0, 0, 0}},
      {0xff000000, std::nullopt, {255, 0, 0, 0}},
      {0xff102030, std::nullopt, {255, 0x10, 0x20, 0x30}},
      {0x80400000, std::nullopt, {0x80, 0x80, 0, 0}},  // half-covered red, un-premultiplied
      {0x80000000, Ink{255, 255, 255}, {0x80, 255, 255, 255}},
      {0x00000000, Ink{255, 255, 255}, {0, 0, 0, 0}},  // no ink where nothing is drawn
      {0x01010101, std::nullopt, {1, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    Pixels pixels{1, 1, {c.cairo}};
    const auto bytes = sniPixmapBytes(pixels, c.ink);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}), c.bytes)
        << std::hex << c.cairo;
  }
}

// Which front a session gets: VOSTREL_FRONT forces one by its exact name; otherwise a desktop is
// looked for when the session names a display or a session bus, and headless is chosen without.
TEST(FrontChoice, TheVariableForcesAFrontElseTheSessionDecides) {
  struct Case {
    std::optional<std::string_view> variable;
    bool display;
    bool bus;
    FrontChoice chosen;
  };
  const Case cases[] = {
      {std::nullopt, false, false, FrontChoice::Headless},
      {std::nullopt, true, false, FrontChoice::Auto},
      {std::nullopt, false, true, FrontChoice::Auto},
      {std::nullopt, true, true, FrontChoice::Auto},
      {"headless", true, true, FrontChoice::Headless},
      {"sni", false, false, FrontChoice::Sni},
      {"sni", true, true, FrontChoice::Sni},
      {"xembed", false, false, FrontChoice::XEmbed},
      {"xembed", true, true, FrontChoice::XEmbed},
      // Not a front's name (set but empty, another spelling, anything else): the session decides.
      {"", true, false, FrontChoice::Auto},
      {"", false, false, FrontChoice::Headless},
      {"SNI", false, true, FrontChoice::Auto},
      {"tray", false, false, FrontChoice::Headless},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseFront(c.variable, c.display, c.bus), c.chosen)
        << (c.variable ? std::string(*c.variable) : "(unset)") << " display " << c.display
        << " bus " << c.bus;
  }
}

// GLib's sources (GDBus's and GTK's are such) run inside the main loop's own wait: a timeout ends
// it, and an idle added from another thread wakes it.
TEST(MainLoop, GlibSourcesRunInsideItsWait) {
  RunLoop& loop = RunLoop::main();
  int fired = 0;
  g_timeout_add(
      20,
      +[](gpointer n) {
        ++*static_cast<int*>(n);
        return G_SOURCE_REMOVE;
      },
      &fired);
  for (int i = 0; i < 10 && fired == 0; ++i) loop.runOnce(60);
  EXPECT_EQ(fired, 1);
  int idled = 0;
  std::thread([&] {
    g_idle_add(
        +[](gpointer n) {
          ++*static_cast<int*>(n);
          return G_SOURCE_REMOVE;
        },
        &idled);
  }).join();
  for (int i = 0; i < 10 && idled == 0; ++i) loop.runOnce(60);
  EXPECT_EQ(idled, 1);
}

}  // namespace
}  // namespace melvar::host::desktop
