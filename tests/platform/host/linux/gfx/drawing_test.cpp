/*
 * Checks vector drawing and PNG output by their results: which pixels carry ink, which path
 * elements are kept, and which bytes land in a file. The path tests draw through a callback into a
 * small pixel buffer and then probe single points on both sides of an expected edge. The PNG tests
 * write into a folder of their own, read the size from the file header, and compare it with the
 * size in points times the scale.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/host/gfx/graphics.h"
#include "tests/platform/host/linux/gfx/pixels.h"

namespace {

using melvar::host::BezierPath;
using melvar::host::Color;
using melvar::host::GraphicsContext;
using melvar::host::Rect;

// The stroke is 2 wide and centred on y, so it covers one unit on either side: y = 4 inks rows 3
// and 4.
BezierPath horizontal(double y, double width) {
  BezierPath path;
  path.moveTo({0, y});
  path.lineTo({width, y});
  path.setLineWidth(2);
  return path;
}

TEST(Paths, UnflippedContextsCountFromTheBottom) {
  for (bool flipped : {true, false}) {
    melvar::testing::Pixels pixels({20, 20}, flipped, 1, [](GraphicsContext& c) {
      c.setStrokeColor(Color::black());
      horizontal(4, 20).stroke(c);
    });
    // In the 20-high buffer, y = 4 counted from the bottom lies 16 below the top, so the unflipped
    // stroke inks rows 15 and 16 and leaves row 3 blank.
    EXPECT_EQ(pixels.inked(10, 3), flipped);
    EXPECT_EQ(pixels.inked(10, 16), !flipped);
  }
}

TEST(Paths, ClipEndsWithRestoreAndStrokeColourIsRestored) {
  melvar::testing::Pixels pixels({40, 20}, true, 1, [](GraphicsContext& c) {
    c.setStrokeColor(Color::black());
    c.saveState();
    c.clip(Rect{{0, 0}, {10, 20}});
    c.setStrokeColor(Color::systemBlue());
    horizontal(5, 40).stroke(c);
    c.restoreState();
    EXPECT_EQ(c.strokeColor(), Color::black());
    horizontal(15, 40).stroke(c);
    c.restoreState();  // one restore too many must not disturb anything
  });
  EXPECT_TRUE(pixels.inked(5, 5));
  EXPECT_FALSE(pixels.inked(30, 5));  // clipped away
  EXPECT_TRUE(pixels.inked(30, 15));  // drawn after the clip ended
}

TEST(Paths, ElementsAreKeptInOrder) {
  BezierPath path;
  path.moveTo({1, 2});
  path.lineTo({3, 4});
  path.moveTo({5, 6});
  using Kind = BezierPath::Element::Kind;
  std::vector<BezierPath::Element> expected{
      {Kind::Move, {1, 2}}, {Kind::Line, {3, 4}}, {Kind::Move, {5, 6}}};
  EXPECT_EQ(path.elements(), expected);
}

class PngFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("gfx_png_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Width and height from the file's IHDR chunk, after checking the PNG signature.
  static std::pair<int, int> pngSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // 24 bytes reach just past the size: 8 of signature, 4 of chunk length, the type at 12, width
    // at 16 and height at 20.
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A file shorter than 24 bytes fails the read and also gives {-1, -1}, which equals no
    // expected size.
    if (!in || std::memcmp(head, signature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) {
      return {-1, -1};
    }
    // PNG stores numbers with the high byte first: 0, 0, 0, 66 gives 66.
    auto be = [&](int at) {
      return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    return {be(16), be(20)};
  }

  std::filesystem::path dir_;
};

TEST_F(PngFiles, ImageIsWrittenAtItsScale) {
  Rect seen;
  bool flippedSeen = true;
  melvar::host::Image image({33, 20}, /*flipped=*/false, [&](GraphicsContext& c, Rect r) {
    seen = r;
    flippedSeen = c.isFlipped();
    c.fillRect({{0, 0}, {33, 10}}, Color::black());  // the lower half: unflipped
    return true;
  });
  std::string path = dir_ / "image.png";
  ASSERT_TRUE(image.writePNG(path, 2));
  EXPECT_EQ(pngSize(path), std::make_pair(66, 40));
  // The callback works in points; the scale of 2 shows only in the file's 66 by 40 pixels.
  EXPECT_EQ(seen, (Rect{{0, 0}, {33, 20}}));
  EXPECT_FALSE(flippedSeen);

  // Cairo reads it back, and the filled half is the bottom one.
  cairo_surface_t* back = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a failed load through the surface's status, not a null pointer, so this comes
  // before any pixel is read.
  ASSERT_EQ(cairo_surface_status(back), CAIRO_STATUS_SUCCESS);
  // Rows are stepped by the stride in bytes, since they may be padded; alpha is the top byte of
  // each 32-bit pixel.
  auto alphaAt = [&](int x, int y) {
    auto* row = cairo_image_surface_get_data(back) + y * cairo_image_surface_get_stride(back);
    return reinterpret_cast<const uint32_t*>(row)[x] >> 24;
  };
  // Ten points at scale 2 fill rows 20 to 39, so row 5 stays transparent and row 35 is opaque.
  EXPECT_EQ(alphaAt(10, 5), 0u);
  EXPECT_EQ(alphaAt(10, 35), 255u);
  cairo_surface_destroy(back);
}

TEST_F(PngFiles, FailuresAreReportedAndLeaveNoFile) {
  melvar::host::Image refuses({10, 10}, true, [](GraphicsContext&, Rect) { return false; });
  melvar::host::Image fine({10, 10}, true, [](GraphicsContext&, Rect) { return true; });
  melvar::host::Image empty({0, 10}, true, [](GraphicsContext&, Rect) { return true; });
  EXPECT_FALSE(refuses.writePNG(dir_ / "refused.png"));
  EXPECT_FALSE(empty.writePNG(dir_ / "empty.png"));
  // A scale of 0 fails even though the image itself draws.
  EXPECT_FALSE(fine.writePNG(dir_ / "fine.png", 0));
  EXPECT_FALSE(fine.writePNG(dir_ / "missing" / "folder.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

class Marker : public melvar::host::View {
 public:
  using View::View;
  bool isFlipped() const override { return true; }
  void drawRect(GraphicsContext& c, Rect dirty) override {
    dirty_ = dirty;
    c.fillRect({{0, 0}, {4, 4}}, Color::black());
  }
  Rect dirty_;
};

TEST_F(PngFiles, ViewDrawsItsBoundsAndIsNoLongerDirty) {
  Marker view(Rect{{50, 60}, {30, 12}});
  view.setNeedsDisplay(true);
  std::string path = dir_ / "view.png";
  ASSERT_TRUE(view.writePNG(path, 2));
  EXPECT_EQ(pngSize(path), std::make_pair(60, 24));
  // The frame's origin (50, 60) must not reach the drawing: the view is handed its bounds,
  // starting at zero.
  EXPECT_EQ(view.dirty_, (Rect{{0, 0}, {30, 12}}));
  EXPECT_FALSE(view.needsDisplay());
}

}  // namespace
