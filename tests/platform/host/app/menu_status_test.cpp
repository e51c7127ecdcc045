/*
 * Checks the menu, status item and alert models through their state. Choosing an item sends its
 * action to the target, and opening a status item's menu tells the delegate before items are
 * enabled and view windows shown. The button's width follows its text, font and image unless the
 * item has a fixed length. Alerts leave a shared record of what was shown, which has to be cleared
 * before counting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/host/app/alert.h"
#include "platform/host/app/menu.h"
#include "platform/host/app/status_bar.h"

namespace melvar::host {
namespace {

// Both methods must accept the same selector: one carries out the action, the other says whether
// it would be.
struct Target : Responder {
  std::vector<std::string> got;
  bool perform(std::string_view selector, Object*) override {
    if (selector != "act:") return false;
    got.emplace_back(selector);
    return true;
  }
  bool respondsTo(std::string_view selector) const override { return selector == "act:"; }
};

// Notes whether the menu was already open at the moment of the call.
struct OpenRecorder : MenuDelegate {
  std::vector<bool> visibleWhenTold;
  void menuWillOpen(Menu& menu) override { visibleWhenTold.push_back(menu.isOpen()); }
};

TEST(MenuModel, InsertKeepsOrderAndChoosingSendsTheAction) {
  Target target;
  Menu menu("m");
  auto a = std::make_shared<MenuItem>("a", "act:");
  a->setTarget(&target);
  auto b = std::make_shared<MenuItem>("b");
  menu.addItem(a);
  menu.addItem(MenuItem::separatorItem());
  // Index 1 pushes the separator to 2; the next insertion, at 99, is past the end and simply
  // appends.
  menu.insertItem(b, 1);
  menu.insertItem(std::make_shared<MenuItem>("end"), 99);
  ASSERT_EQ(menu.numberOfItems(), 4u);
  EXPECT_EQ(menu.itemAt(1)->title(), "b");
  EXPECT_TRUE(menu.itemAt(2)->isSeparatorItem());
  EXPECT_EQ(menu.itemAt(3)->title(), "end");
  EXPECT_EQ(menu.itemAt(4), nullptr);
  EXPECT_EQ(a->menu(), &menu);
  // Command is the default modifier, as nothing here sets one.
  EXPECT_EQ(a->keyEquivalentModifierMask(), kModifierCommand);

  EXPECT_TRUE(a->choose());
  EXPECT_FALSE(b->choose());  // no action
  a->setHidden(true);
  // A hidden item refuses to be chosen, so the target still has a single entry.
  EXPECT_FALSE(a->choose());
  EXPECT_EQ(target.got, std::vector<std::string>{"act:"});
}

TEST(MenuModel, OpeningTellsTheDelegateFirstThenEnablesAndShowsViews) {
  Target target;
  OpenRecorder delegate;
  auto menu = std::make_shared<Menu>("m");
  menu->setDelegate(&delegate);
  auto live = std::make_shared<MenuItem>("live", "act:");
  live->setTarget(&target);
  // Opening works out the enabled state afresh and overrides this, because the target responds to
  // the action. The inert item has no action and ends up disabled.
  live->setEnabled(false);
  auto inert = std::make_shared<MenuItem>("inert");
  auto viewItem = std::make_shared<MenuItem>("");
  auto view = std::make_shared<View>(Rect{{0, 0}, {10, 10}});
  menu->addItem(live);
  menu->addItem(inert);
  menu->addItem(viewItem);
  viewItem->setView(view);  // after insertion: still placed in the menu's window

  StatusItem item(kVariableStatusItemLength, nullptr);
  // Without a menu there is nothing to open.
  EXPECT_FALSE(item.openMenu());
  item.setMenu(menu);
  // The view already has a window before the first opening, only not a visible one.
  ASSERT_NE(view->window(), nullptr);
  EXPECT_FALSE(view->window()->visible);
  EXPECT_TRUE(item.openMenu());
  EXPECT_EQ(delegate.visibleWhenTold, std::vector<bool>{false});
  EXPECT_TRUE(view->window()->visible);
  EXPECT_TRUE(live->isEnabled());
  EXPECT_FALSE(inert->isEnabled());
  item.closeMenu();
  EXPECT_FALSE(view->window()->visible);
}

TEST(StatusItemModel, ButtonWidthFollowsLengthOrContent) {
  StatusItem item(kVariableStatusItemLength, [](const std::string& text, const Font& font) {
    return static_cast<double>(text.size()) * font.pointSize();
  });
  StatusBarButton& button = item.button();
  button.setFont(Font::monospacedSystemFont(9));
  button.setTitle("abcd");
  EXPECT_DOUBLE_EQ(button.frame().size.width, 36 + kStatusItemPadding);
  EXPECT_EQ(button.attributedTitle().string(), "abcd");
  EXPECT_EQ(button.attributedTitle().attributes().font, Font::monospacedSystemFont(9));

  button.setImage(std::make_shared<Image>(Size{50, 20}, false, nullptr));
  // With ImageOnly the 50-point image alone sets the width and the title no longer counts.
  button.setImagePosition(ImagePosition::ImageOnly);
  EXPECT_DOUBLE_EQ(button.frame().size.width, 50 + kStatusItemPadding);

  item.setLength(64);
  // A fixed length is the whole width, with no padding added.
  EXPECT_DOUBLE_EQ(button.frame().size.width, 64);
}

TEST(StatusItemModel, AttributedTitleSurvivesAFontChange) {
  StatusItem item(kVariableStatusItemLength, nullptr);
  StatusBarButton& button = item.button();
  TextAttributes attributes{Font::monospacedSystemFont(9), Color::black(),
                            ParagraphStyle{TextAlignment::Right, 10, 10}};
  button.setAttributedTitle(AttributedString("x\ny", attributes));
  // A plain font change must not replace the attributes given with the title, so the 9-point font
  // stays.
  button.setFont(Font::systemFont(12));
  EXPECT_EQ(button.attributedTitle().attributes(), attributes);
  EXPECT_EQ(button.title(), "x\ny");
}

TEST(AlertModel, RunningRecordsBothTexts) {
  // The record is shared by all alerts, so an earlier run would otherwise spoil the count of 1.
  Alert::clearShownAlerts();
  Alert alert;
  alert.setMessageText("m");
  alert.setInformativeText("i");
  EXPECT_EQ(alert.runModal(), Alert::kFirstButtonReturn);
  EXPECT_EQ(Alert::showing(), (Alert::Shown{"m", "i"}));
  EXPECT_EQ(Alert::runCount(), 1u);
}

}  // namespace
}  // namespace melvar::host
