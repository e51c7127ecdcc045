/*
 * Drives the status title, tooltip, details line, problem line and graph through the melvar_
 * functions and reads the results back from the app's own objects. The fixture replaces the
 * title-measuring function with one that logs each title and returns a width chosen by the test,
 * then launches the app. The log doubles as a record of renders, since a title is measured when
 * its picture is made. The last test runs without the fixture, to cover calls made while no
 * application exists.
 */
#include <cstring>
#include <memory>

#include "core/boundary.h"
#include "tests/platform/ui/ui_fixture.h"

namespace melvar::testing {
namespace {

constexpr const char* kSpeeds = "↓ 1.2 КБ/с\n↑ 20 Б/с";

class Display : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The lambda captures this, so a test changes the result just by assigning width before its
    // next call. It is installed before launch(), so a measurement made during launch would land
    // in the log too.
    titleWidth = [this](const melvar::host::AttributedString& title) {
      measured.push_back(title.string());
      return width;
    };
    launch();
  }
  melvar::host::StatusBarButton& button() { return app().status()->button(); }

  double width = 58;
  std::vector<std::string> measured;
};

TEST_F(Display, LaunchTitleIsNotRenderedAndStaysPlain) {
  // The button already has this title from launch, so it counts as unchanged: no picture is made
  // and the item keeps its variable length.
  melvar_display("↕ —", "Счётчики временно недоступны", "Нет счётчиков");
  EXPECT_TRUE(measured.empty());
  EXPECT_EQ(button().image(), nullptr);
  EXPECT_EQ(app().status()->length(), melvar::host::kVariableStatusItemLength);
  EXPECT_EQ(button().attributedTitle().attributes().font,
            melvar::host::Font::monospacedSystemFont(9));
  EXPECT_FALSE(button().attributedTitle().attributes().paragraph.has_value());
  // strlen counts bytes, not characters: the arrow and the dash take three each in UTF-8, so the
  // text part below is 7 * 5.0 = 35 before the padding.
  EXPECT_STREQ(melvar_status_title(), "↕ —");
  // Variable length: the plain title in the button's font plus the bar's padding.
  EXPECT_DOUBLE_EQ(melvar_status_width(),
                   std::strlen("↕ —") * 5.0 + melvar::host::kStatusItemPadding);
  EXPECT_EQ(app().details()->title(), "Счётчики временно недоступны");
  EXPECT_EQ(app().problem()->title(), "Нет счётчиков");
  EXPECT_FALSE(app().problem()->isHidden());
}

TEST_F(Display, NewTitleRendersARightAlignedTemplatePicture) {
  melvar_display(kSpeeds, "details", "");
  ASSERT_EQ(measured, std::vector<std::string>{kSpeeds});
  const melvar::host::AttributedString& title = button().attributedTitle();
  EXPECT_EQ(title.string(), kSpeeds);
  EXPECT_EQ(title.attributes().font, melvar::host::Font::monospacedSystemFont(9));
  EXPECT_EQ(title.attributes().color, melvar::host::Color::black());
  EXPECT_EQ(title.attributes().paragraph,
            (melvar::host::ParagraphStyle{melvar::host::TextAlignment::Right, 10, 10}));
  ASSERT_NE(button().image(), nullptr);
  EXPECT_EQ(button().image()->size(), (melvar::host::Size{58, 20}));
  EXPECT_FALSE(button().image()->isFlipped());
  EXPECT_TRUE(button().image()->isTemplate());
  EXPECT_EQ(button().imagePosition(), melvar::host::ImagePosition::ImageOnly);
  EXPECT_EQ(button().accessibilityLabel(), "vostrel");
  // The button shows only the picture, so the speeds have to be exposed as text here for assistive
  // tools.
  EXPECT_EQ(button().accessibilityValue(), kSpeeds);
  EXPECT_STREQ(melvar_status_title(), kSpeeds);
}

TEST_F(Display, WidthIsRaisedToAWholePointAndTheItemAddsSix) {
  // The picture takes the measured width rounded up and the item adds 6: 57.0001 gives 58 and 64,
  // 0.5 gives 1 and 7. A width that is already whole, such as 58, must not grow.
  const struct {
    double measured;
    double image;
    double length;
  } cases[] = {{58, 58, 64}, {57.2, 58, 64}, {57.0001, 58, 64}, {0.5, 1, 7}};
  int n = 0;
  for (const auto& c : cases) {
    width = c.measured;
    const std::string title = "↓ " + std::to_string(n++);  // a new title renders each time
    melvar_display(title.c_str(), "", "");
    EXPECT_DOUBLE_EQ(button().image()->size().width, c.image) << c.measured;
    EXPECT_DOUBLE_EQ(app().status()->length(), c.length);
    EXPECT_DOUBLE_EQ(melvar_status_width(), c.length);
  }
}

TEST_F(Display, SameTitleAgainRendersNothingButUpdatesTooltipAndProblem) {
  melvar_display(kSpeeds, "first", "");
  const auto image = button().image();
  width = 99;  // would change the length if it were measured again
  melvar_display(kSpeeds, "second", "Не удалось сохранить");
  EXPECT_EQ(measured.size(), 1u);
  // Compares pointers, so a newly made picture with identical content would fail as well.
  EXPECT_EQ(button().image(), image);
  EXPECT_DOUBLE_EQ(app().status()->length(), 64);
  EXPECT_EQ(button().accessibilityValue(), kSpeeds);
  EXPECT_EQ(button().toolTip(), "second");
  EXPECT_EQ(app().details()->title(), "second");
  EXPECT_EQ(app().problem()->title(), "Не удалось сохранить");
  EXPECT_FALSE(app().problem()->isHidden());

  melvar_display(kSpeeds, "second", "");
  EXPECT_EQ(app().problem()->title(), "");
  // An empty problem text hides the menu item as well as clearing it, even when title and details
  // are unchanged.
  EXPECT_TRUE(app().problem()->isHidden());
  EXPECT_EQ(button().toolTip(), "second");
}

TEST_F(Display, ShownTextsOutliveTheCallersBuffers) {
  auto copy = [](const char* text) {
    auto buffer = std::make_unique<char[]>(std::strlen(text) + 1);
    std::strcpy(buffer.get(), text);
    return buffer;
  };
  auto title = copy(kSpeeds);
  auto details = copy("details");
  auto problem = copy("problem");
  melvar_display(title.get(), details.get(), problem.get());
  // Overwrites the text but not its terminator, so a kept pointer would read a row of x's here;
  // the releases below then end the life of all three buffers.
  std::memset(title.get(), 'x', std::strlen(kSpeeds));
  problem.reset();
  details.reset();
  title.reset();
  EXPECT_STREQ(melvar_status_title(), kSpeeds);
  EXPECT_EQ(app().details()->title(), "details");
  EXPECT_EQ(app().problem()->title(), "problem");
}

TEST_F(Display, StatusTitleStaysReadableUntilTheLoopRunsAgain) {
  melvar_display("↓ 1\n↑ 2", "", "");
  const char* first = melvar_status_title();
  melvar_display("↓ 3\n↑ 4", "", "");  // a second reading in the same event
  const char* second = melvar_status_title();
  // The first pointer is read only after the second display call, so replacing the title must not
  // free or overwrite the earlier text yet. Past runOnce the test asks for the title afresh and
  // leaves the old pointers alone.
  EXPECT_STREQ(first, "↓ 1\n↑ 2");
  EXPECT_STREQ(second, "↓ 3\n↑ 4");
  melvar::host::RunLoop::main().runOnce(0);
  EXPECT_STREQ(melvar_status_title(), "↓ 3\n↑ 4");
}

TEST_F(Display, GraphReceivesEachSampleWithItsFlag) {
  now = 50;
  melvar_graph(100, 200, 1);
  now = 55;
  melvar_graph(-1, 3, 0);
  // An invalid sample is stored with its time like a valid one; dropping it would hide the gap
  // from the layout.
  const auto samples = app().graph()->samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].time, 50);
  EXPECT_EQ(samples[0].down, 100);
  EXPECT_EQ(samples[0].up, 200);
  EXPECT_TRUE(samples[0].valid);
  EXPECT_EQ(samples[1].time, 55);
  EXPECT_FALSE(samples[1].valid);
}

// A plain TEST, because the fixture's SetUp would launch the app. The assertion on the delegate
// guards against an application left behind by an earlier test.
TEST(DisplayBeforeLaunch, CallsWithoutAnApplicationDoNothing) {
  ASSERT_EQ(melvar::platform::appDelegate, nullptr);
  melvar_display("t", "d", "p");
  melvar_graph(1, 2, 1);
  EXPECT_STREQ(melvar_status_title(), "");
  EXPECT_EQ(melvar_status_width(), 0);
}

}  // namespace
}  // namespace melvar::testing
