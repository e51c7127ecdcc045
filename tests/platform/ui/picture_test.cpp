// Renders what a user sees, from a fixture of samples: the status picture and the open menu
// with the graph, as PNG files in the build folder.
#include <cmath>
#include <fstream>

#include "core/boundary.h"
#include "platform/host/gfx/menu_picture.h"
#include "tests/platform/ui/ui_fixture.h"

namespace ui_test {
namespace {

host::MenuRow::State rowState(host::ControlState state) {
  switch (state) {
    case host::ControlState::On:
      return host::MenuRow::State::On;
    case host::ControlState::Mixed:
      return host::MenuRow::State::Mixed;
    case host::ControlState::Off:
      break;
  }
  return host::MenuRow::State::Off;
}

std::vector<host::MenuRow> rowsOf(const host::Menu& menu) {
  std::vector<host::MenuRow> rows;
  for (const auto& item : menu.items()) {
    host::MenuRow row;
    row.title = item->title();
    row.enabled = item->isEnabled();
    row.state = rowState(item->state());
    row.separator = item->isSeparatorItem();
    row.hidden = item->isHidden();
    row.hasSubmenu = item->submenu() != nullptr;
    row.keyEquivalent = item->keyEquivalent();
    row.view = item->view().get();
    rows.push_back(row);
  }
  return rows;
}

bool isPNG(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char signature[8] = {};
  file.read(signature, sizeof signature);
  return file && std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
}

TEST_F(AppTest, RendersTheStatusPictureAndTheOpenMenuWithTheGraph) {
  now = 5000;
  launch();
  // Five minutes of samples every 2.5 s: a download that swells to a burst, a steady upload,
  // and a reset reading (a wake) that breaks both lines.
  for (int i = 0; i < 120; ++i) {
    now = 5000 + 2.5 * i;
    const double down = 40000 + 30000 * std::sin(i / 9.0) + (i > 80 && i < 95 ? 350000 : 0);
    const double up = 6000 + 2500 * std::cos(i / 5.0);
    melvar_graph(down, up, i == 60 ? 0 : 1);
  }
  // The texts the core makes for the newest sample.
  melvar_display("↓  56.9 KB/s\n↑  6.40 KB/s",
                 "Скорость: ↓ 56.9 КиБ/с  ↑ 6.4 КиБ/с\nСегодня: ↓ 1.4 ГиБ  ↑ 96 МиБ\n"
                 "Всего: ↓ 38 ГиБ  ↑ 2.9 ГиБ\nЗа сеанс: ↓ 210 МиБ  ↑ 11 МиБ\nИнтерфейсы: TCP/UDP",
                 "");
  ASSERT_TRUE(app().status()->openMenu());

  const std::string status = std::string(UI_PICTURE_DIR) + "/status.png";
  const std::string menuPicture = std::string(UI_PICTURE_DIR) + "/menu.png";
  ASSERT_NE(app().status()->button().image(), nullptr);
  ASSERT_TRUE(app().status()->button().image()->writePNG(status, 4));
  ASSERT_TRUE(host::renderMenuPNG(rowsOf(menu()), ui::kGraphWidth, menuPicture, 2));
  EXPECT_TRUE(isPNG(status));
  EXPECT_TRUE(isPNG(menuPicture));
}

}  // namespace
}  // namespace ui_test
