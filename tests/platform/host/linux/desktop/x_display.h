// An Xvfb display of the test's own, the X clients the tests run on it, and what xwd shows.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_X_DISPLAY_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_X_DISPLAY_H

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"

namespace melvar::desktop_test {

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

inline std::optional<Shot> parseXwd(const std::string& bytes) {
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

// A binary PPM (what grim writes for a Wayland output): 8-bit RGB.
inline std::optional<Shot> parsePpm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  if (!(in >> magic >> width >> height >> maximum) || magic != "P6" || maximum != 255 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  const size_t start = static_cast<size_t>(in.tellg()) + 1;  // one blank after the header
  if (bytes.size() < start + static_cast<size_t>(width) * height * 3) return std::nullopt;
  Shot shot;
  shot.width = width;
  shot.height = height;
  shot.rgb.reserve(static_cast<size_t>(width) * height);
  for (size_t i = start; i < start + static_cast<size_t>(width) * height * 3; i += 3) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
    shot.rgb.push_back((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
  }
  return shot;
}

inline int countColour(const Shot& shot, bool (*match)(int r, int g, int b)) {
  int n = 0;
  for (std::uint32_t p : shot.rgb) n += match((p >> 16) & 255, (p >> 8) & 255, p & 255);
  return n;
}

inline bool blue(int r, int g, int b) {
  return b > 150 && b > r + 80 && b > g + 30;
}
inline bool orange(int r, int g, int b) {
  return r > 150 && r > b + 100 && g > b + 20 && r > g + 30;
}

struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
  bool empty() const { return x1 < x0; }
  int pixels = 0;  // how many differ
};

// Where two shots of one screen differ, within rows [top, bottom).
inline Box changedBox(const Shot& a, const Shot& b, int top = 0, int bottom = -1) {
  Box box{a.width, a.height, -1, -1};
  if (bottom < 0) bottom = a.height;
  for (int y = top; y < bottom && y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (a.at(x, y) == b.at(x, y)) continue;
      box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
      ++box.pixels;
    }
  }
  return box;
}

// Writes the part of `shot` around `box` (with `margin`, up to the top edge and clipped).
inline bool writeAround(const Shot& shot, Box box, int margin, const fs::path& path) {
  const int x0 = std::max(0, box.x0 - margin), y0 = 0;
  const int x1 = std::min(shot.width - 1, box.x1 + margin);
  const int y1 = std::min(shot.height - 1, box.y1 + margin);
  return shot.writePNG(path, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// Xvfb on a display number of its own choosing, ended by PID with the test.
class XDisplay {
 public:
  XDisplay(const TempHome& home) : home_(home) {}

  bool start() {
    const fs::path file = home_.path() / "display";
    // -noreset: by default the server resets when its last client leaves, and drops every
    // connection still being set up; a probe (xdotool, xwininfo) that ends while the meter or
    // the panel is connecting would then leave that one without a display.
    if (!xvfb_.start({"sh", "-c",
                      "exec Xvfb -displayfd 3 -screen 0 1000x700x24 -nolisten tcp -noreset 3>" +
                          file.string()},
                     {}, home_.path() / "xvfb.log")) {
      return false;
    }
    if (!waitFor([&] { return readFile(file).find('\n') != std::string::npos; })) return false;
    const std::string number = readFile(file);
    name_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  const std::string& name() const { return name_; }
  // The X server goes away, as when it crashes.
  void kill() { xvfb_.kill(); }

  // Runs an X client to completion and returns what it printed.
  std::string run(const std::vector<std::string>& argv) {
    Child child;
    const fs::path out = home_.path() / "run.out";
    std::error_code ignored;
    fs::remove(out, ignored);
    if (!child.start(argv, {"DISPLAY=" + name_}, out)) return "";
    child.waitExit();
    return readFile(out);
  }

  // A window's pixels, or the whole screen's for "root".
  std::optional<Shot> shoot(const std::string& window) {
    const fs::path file = home_.path() / "shot.xwd";
    std::error_code ignored;
    fs::remove(file, ignored);
    if (window == "root") {
      run({"xwd", "-silent", "-root", "-screen", "-out", file.string()});
    } else {
      run({"xwd", "-silent", "-id", window, "-out", file.string()});
    }
    return parseXwd(readFile(file));
  }

 private:
  const TempHome& home_;
  Child xvfb_;
  std::string name_;
};

inline bool haveXTools() {
  for (const char* program : {"Xvfb", "xwd", "xdotool", "xwininfo"}) {
    if (!haveProgram(program)) return false;
  }
  return true;
}

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_X_DISPLAY_H
