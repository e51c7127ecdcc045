// The meter docked in a real XEmbed tray (trayer) on an Xvfb display: the docked window shows
// the model's picture pixel for pixel, a synthesized click opens the menu with the graph drawn
// in it, and Ctrl+Q from the open menu ends the meter in order.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"
#include "tests/platform/host/linux/desktop/model_picture.h"

namespace desktop_test {
namespace {

// An xwd dump: 32-bit pixels, 0xRRGGBB.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }

  bool writePNG(const fs::path& path, int x0, int y0, int w, int h) const {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) data[y * stride + x] = at(x0 + x, y0 + y);
    }
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
  }
};

std::optional<Shot> parseXwd(const std::string& bytes) {
  auto field = [&](size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i * 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
  };
  if (bytes.size() < 100) return std::nullopt;
  const std::uint32_t headerSize = field(0), width = field(4), height = field(5), order = field(7),
                      bpp = field(11), bpl = field(12), colors = field(19);
  if ((bpp != 32 && bpp != 24) || bpl < width * (bpp / 8)) return std::nullopt;
  const size_t start = headerSize + static_cast<size_t>(colors) * 12;
  if (bytes.size() < start + static_cast<size_t>(bpl) * height) return std::nullopt;
  Shot shot;
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  const std::uint32_t step = bpp / 8;  // a 24-bit root image is packed, three bytes a pixel
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p =
          reinterpret_cast<const unsigned char*>(bytes.data()) + start + y * bpl + x * step;
      std::uint32_t v = 0;
      for (std::uint32_t k = 0; k < step; ++k) {
        const std::uint32_t byte = p[order == 0 ? k : step - 1 - k];
        v |= byte << (8 * k);
      }
      shot.rgb.push_back(v & 0xffffff);
    }
  }
  return shot;
}

class XembedTray : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "trayer", "xwd", "xdotool", "xwininfo"}) {
      if (!haveProgram(program)) {
        GTEST_SKIP() << program
                     << " is not installed (scripts/setup installs xvfb, trayer, "
                        "x11-apps, xdotool, x11-utils)";
      }
    }
    const fs::path displayFile = home_.path() / "display";
    ASSERT_TRUE(xvfb_.start(
        {"sh", "-c",
         "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>" + displayFile.string()},
        {}, home_.log()));
    ASSERT_TRUE(waitFor([&] { return readFile(displayFile).find('\n') != std::string::npos; }))
        << readFile(home_.log());
    std::string number = readFile(displayFile);
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  void TearDown() override {
    meter_.kill();
    tray_.kill();
    xvfb_.kill();
  }

  // Runs an X client to completion and returns what it printed.
  std::string run(const std::vector<std::string>& argv) {
    Child child;
    const fs::path out = home_.path() / "run.out";
    std::error_code ignored;
    fs::remove(out, ignored);
    if (!child.start(argv, {"DISPLAY=" + display_}, out)) return "";
    child.waitExit();
    return readFile(out);
  }

  std::optional<Shot> shoot(const std::string& window) {
    const fs::path file = home_.path() / "shot.xwd";
    std::error_code ignored;
    fs::remove(file, ignored);
    run({"xwd", "-silent", window == "root" ? "-root" : "-id",
         window == "root" ? "-screen" : window, "-out", file.string()});
    return parseXwd(readFile(file));
  }

  // The meter's window in the tray: the mapped one of its windows named "vostrel".
  std::string dockedWindow() {
    std::istringstream ids(run({"xdotool", "search", "--name", "^vostrel$"}));
    for (std::string id; std::getline(ids, id);) {
      const std::string info = run({"xwininfo", "-id", id});
      if (info.find("IsViewable") != std::string::npos) return id;
    }
    return "";
  }

  fs::path meterLog() const { return home_.path() / "meter.log"; }

  TempHome home_;
  Child xvfb_;
  Child tray_;
  Child meter_;
  std::string display_;
};

int countColour(const Shot& shot, bool (*match)(int r, int g, int b)) {
  int n = 0;
  for (std::uint32_t p : shot.rgb) n += match((p >> 16) & 255, (p >> 8) & 255, p & 255);
  return n;
}

bool blue(int r, int g, int b) {
  return b > 150 && b > r + 80 && b > g + 30;
}
bool orange(int r, int g, int b) {
  return r > 150 && r > b + 100 && g > b + 20 && r > g + 30;
}

TEST_F(XembedTray, DocksShowsThePictureAndOpensTheMenuWithTheGraph) {
  // The meter comes first: the tray that appears later is picked up.
  ASSERT_TRUE(meter_.start({VOSTREL_BINARY, "-diagnostics", home_.diagnostics().string()},
                           {"HOME=" + home_.path().string(), "DISPLAY=" + display_,
                            "VOSTREL_FRONT=xembed", "NO_AT_BRIDGE=1"},
                           meterLog(),
                           {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}));
  ASSERT_TRUE(waitFor([&] { return !home_.records().empty(); })) << readFile(meterLog());
  ASSERT_TRUE(tray_.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "24", "--transparent", "false", "--SetDockType", "true"},
                          {"DISPLAY=" + display_}, home_.log()));
  std::string window;
  ASSERT_TRUE(waitFor([&] { return !(window = dockedWindow()).empty(); })) << readFile(home_.log());

  // Pixel for pixel the model's picture, centred in a window W + 6 wide, in the tray's colours.
  bool compared = false;
  for (int attempt = 0; attempt < 10 && !compared; ++attempt) {
    const std::string before = home_.records().back()["Title"];
    std::optional<Shot> shot = shoot(window);
    ASSERT_TRUE(shot) << "xwd gave no picture";
    if (home_.records().back()["Title"] != before) continue;  // the title moved under us
    const ModelPicture expected = modelPicture(before, 1);
    ASSERT_EQ(shot->width, expected.width + 6);
    ASSERT_GE(shot->height, expected.height);
    const int x0 = (shot->width - expected.width) / 2;
    const int y0 = (shot->height - expected.height) / 2;
    const std::uint32_t background = shot->at(0, 0);
    // The ink, from the most opaque pixel of the drawing.
    int ax = 0, ay = 0;
    for (int y = 0; y < expected.height; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        if (expected.alpha(x, y) > expected.alpha(ax, ay)) ax = x, ay = y;
      }
    }
    const int amax = expected.alpha(ax, ay);
    ASSERT_GT(amax, 200) << "the title has no solid pixel";
    std::optional<std::uint32_t> ink = 0;
    for (int shift : {16, 8, 0}) {
      const int bg = (background >> shift) & 255;
      const int seen = (shot->at(x0 + ax, y0 + ay) >> shift) & 255;
      const int fg = std::clamp(bg + ((seen - bg) * 255 + amax / 2) / amax, 0, 255);
      *ink |= static_cast<std::uint32_t>(fg) << shift;
    }
    ASSERT_NE(*ink, background);
    int worst = 0;
    for (int y = 0; y < expected.height; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        const int a = expected.alpha(x, y);
        for (int shift : {16, 8, 0}) {
          const int bg = (background >> shift) & 255, fg = (*ink >> shift) & 255;
          const int want = (bg * (255 - a) + fg * a + 127) / 255;
          const int got = (shot->at(x0 + x, y0 + y) >> shift) & 255;
          worst = std::max(worst, std::abs(want - got));
        }
      }
    }
    EXPECT_LE(worst, 3) << "the docked picture differs from the model's rendering";
    compared = true;
  }
  ASSERT_TRUE(compared) << "the title never stood still";

  // A click opens the menu: the graph, in the panels' blue and orange, appears.
  std::optional<Shot> closed = shoot("root");
  ASSERT_TRUE(closed);
  const int blueBefore = countColour(*closed, blue);
  const int orangeBefore = countColour(*closed, orange);
  run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"});
  std::optional<Shot> open;
  ASSERT_TRUE(waitFor([&] {
    open = shoot("root");
    return open && countColour(*open, blue) > blueBefore + 30 &&
           countColour(*open, orange) > orangeBefore + 30;
  })) << "no graph on screen after the click";
  // For people: the tray and the open menu, as they were.
  const fs::path pictures = fs::path(XEMBED_PICTURE_DIR);
  open->writePNG(pictures / "xembed_menu.png", 260, 0, 540, 560);

  // Ctrl+Q, shown beside the quit item, works from the open menu.
  run({"xdotool", "key", "ctrl+q"});
  EXPECT_EQ(meter_.waitExit(), 0) << readFile(meterLog());
  EXPECT_TRUE(fs::exists(home_.usageFile()));
  // GTK was never handed anything it had to refuse.
  EXPECT_EQ(readFile(meterLog()).find("CRITICAL"), std::string::npos) << readFile(meterLog());
}

}  // namespace
}  // namespace desktop_test
