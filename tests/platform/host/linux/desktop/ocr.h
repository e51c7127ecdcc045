// Reading a picture back as text, as a person would read the panel: the picture is laid on the
// panel's colour, blown up so that an OCR engine sees letters of its usual size, and read by
// tesseract-ocr as lines of the characters a value can hold.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_OCR_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_OCR_H

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/host/linux/desktop/desktop_fixture.h"

namespace melvar::desktop_test {

inline bool haveOcr() {
  return haveProgram("tesseract");
}

// Pixels as rows of 0xRRGGBB, already on their background.
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
};

// `argb`: Cairo's premultiplied ARGB32, laid over `background` (0xRRGGBB).
inline Screen over(int width, int height, const std::vector<std::uint32_t>& argb,
                   std::uint32_t background) {
  Screen screen{width, height, {}};
  screen.rgb.reserve(argb.size());
  for (std::uint32_t p : argb) {
    const std::uint32_t a = p >> 24;
    std::uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
      const std::uint32_t fg = (p >> shift) & 0xff;
      const std::uint32_t bg = (background >> shift) & 0xff;
      out |= std::min<std::uint32_t>(255, fg + bg * (255 - a) / 255) << shift;
    }
    screen.rgb.push_back(out);
  }
  return screen;
}

// `screen` as an OCR engine reads best, written to `file`: dark text on a light ground (OCR
// engines are trained on print), enlarged `zoom` times with smoothing, framed with `kOcrMargin`.
inline constexpr int kOcrMargin = 24;
inline void writeForOcr(const Screen& screen, int zoom, const fs::path& file) {
  // Grey, and inverted when the ground (the corner pixel) is dark.
  auto luma = [](std::uint32_t p) {
    return (299 * ((p >> 16) & 255) + 587 * ((p >> 8) & 255) + 114 * (p & 255)) / 1000;
  };
  const bool invert = luma(screen.rgb.empty() ? 0 : screen.rgb[0]) < 128;
  cairo_surface_t* small =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, screen.width, screen.height);
  auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(small));
  const int stride = cairo_image_surface_get_stride(small) / 4;
  for (int y = 0; y < screen.height; ++y) {
    for (int x = 0; x < screen.width; ++x) {
      std::uint32_t g = luma(screen.rgb[static_cast<size_t>(y) * screen.width + x]);
      if (invert) g = 255 - g;
      data[y * stride + x] = (g << 16) | (g << 8) | g;
    }
  }
  cairo_surface_mark_dirty(small);
  const int w = screen.width * zoom + 2 * kOcrMargin;
  const int h = screen.height * zoom + 2 * kOcrMargin;
  cairo_surface_t* big = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(big);
  const double ground = (data[0] & 255) / 255.0;
  cairo_set_source_rgb(cr, ground, ground, ground);
  cairo_paint(cr);
  cairo_translate(cr, kOcrMargin, kOcrMargin);
  cairo_scale(cr, zoom, zoom);
  cairo_set_source_surface(cr, small, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(big, file.c_str());
  cairo_surface_destroy(big);
  cairo_surface_destroy(small);
}

// What tesseract prints for the picture in `file` with `options`; `file` with ".txt" keeps it.
inline std::string runOcr(const fs::path& file, const std::vector<std::string>& options) {
  Child tesseract;
  const fs::path out = fs::path(file).replace_extension(".txt");
  std::error_code ignored;
  fs::remove(out, ignored);
  std::vector<std::string> command = {"tesseract", file.string(), "stdout"};
  command.insert(command.end(), options.begin(), options.end());
  if (!tesseract.start(command, {"OMP_THREAD_LIMIT=1"}, out)) return "";
  tesseract.waitExit();
  return readFile(out);
}

// What tesseract reads in `screen`, one line per text line, spaces dropped, as the characters a
// value can hold; `file` keeps the picture read.
inline std::string readText(const Screen& screen, int zoom, const fs::path& file) {
  writeForOcr(screen, zoom, file);
  std::string text;
  for (char c : runOcr(file, {"--psm", "6", "-c", "tessedit_char_whitelist=0123456789.KMGTPEB-"})) {
    if (c == ' ' || c == '\f') continue;
    text += c;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether tesseract can read Russian (the menus' labels).
inline bool haveRussianOcr() {
  return haveOcr() && fs::exists("/usr/share/tesseract-ocr/5/tessdata/rus.traineddata");
}

// A word the engine read, where it stands in the screen read (in its pixels, inclusive), and the
// line of text it belongs to.
struct Word {
  std::string text;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int line = 0;
};

// The words of Russian text in `screen`, as tesseract reads them, in reading order.
inline std::vector<Word> readWords(const Screen& screen, int zoom, const fs::path& file) {
  writeForOcr(screen, zoom, file);
  std::vector<Word> words;
  // Tab-separated: level, page, block, paragraph, line, word, left, top, width, height,
  // confidence, text; a word's level is 5.
  std::istringstream rows(runOcr(file, {"-l", "rus", "--psm", "4", "tsv"}));
  std::map<std::string, int> lines;
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> fields;
    std::istringstream cells(row);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() < 12 || fields[0] != "5" ||
        fields[11].find_first_not_of(' ') == std::string::npos) {
      continue;
    }
    const std::string key = fields[2] + "." + fields[3] + "." + fields[4];
    const int line = lines.emplace(key, static_cast<int>(lines.size())).first->second;
    const int left = std::stoi(fields[6]) - kOcrMargin, top = std::stoi(fields[7]) - kOcrMargin;
    const int width = std::stoi(fields[8]), height = std::stoi(fields[9]);
    words.push_back(Word{fields[11], left / zoom, top / zoom, (left + width - 1) / zoom,
                         (top + height - 1) / zoom, line});
  }
  return words;
}

// What was read, as the values a person who knows their form reads: a value that is not "0"
// ends in its unit letter, so a final 6 (the engine's reading of a small G) is a G.
inline std::string asValues(std::string text) {
  for (size_t end = text.find('\n');; end = text.find('\n', end + 1)) {
    const size_t last = (end == std::string::npos ? text.size() : end);
    if (last >= 2 && text[last - 1] == '6') text[last - 1] = 'G';
    if (end == std::string::npos) break;
  }
  return text;
}

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_OCR_H
