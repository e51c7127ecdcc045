#include "platform/host/linux/desktop/square_title.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace melvar::host::desktop {
namespace {

constexpr std::array<char, 7> kUnitLetters = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};

// From this size up the face's outlines read; below, glyphs made on the pixel grid.
constexpr int kSmallestOutlined = 20;
constexpr const char* kFaceFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The bold face, loaded once straight from its file: the square needs one face and no font
// configuration. Null when the file cannot be read; the square is then not offered.
cairo_font_face_t* squareFace() {
  static cairo_font_face_t* face = []() -> cairo_font_face_t* {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(library, kFaceFile, 0, &ft) != 0) return nullptr;
    cairo_font_face_t* made = cairo_ft_font_face_create_for_ft_face(ft, 0);
    if (cairo_font_face_status(made) != CAIRO_STATUS_SUCCESS) return nullptr;
    return made;  // kept, with its FreeType face, for the life of the process
  }();
  return face;
}

// A font of `size` pixels narrowed to `narrow` of its width, hinted to the pixel grid
// vertically only, so that narrowing keeps the strokes crisp.
cairo_scaled_font_t* squareFont(cairo_font_face_t* face, double size, double narrow) {
  cairo_matrix_t font;
  cairo_matrix_init_scale(&font, size * narrow, size);
  cairo_matrix_t identity;
  cairo_matrix_init_identity(&identity);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &font, &identity, options);
  cairo_font_options_destroy(options);
  return scaled;
}

double advance(cairo_scaled_font_t* font, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_scaled_font_text_extents(font, text.c_str(), &extents);
  return extents.x_bearing + extents.width;
}

// Below 20 pixels a face's outlines blur into each other; there the lines are drawn in glyphs
// made on the pixel grid. Each glyph has seven rows and its columns and rows are of two kinds,
// strokes and the room between them: a stroke is one pixel, the room takes what is left. Rows
// are stroke, room, room, stroke, room, room, stroke; a glyph's columns follow from its width
// (1: stroke; 3: stroke, room, stroke; 4: stroke, room, room, stroke; 5: alternating).
struct Glyph {
  char c;
  int columns;
  std::array<const char*, 7> rows;
};

constexpr Glyph kGlyphs[] = {
    {'0', 3, {"###", "#.#", "#.#", "#.#", "#.#", "#.#", "###"}},
    {'1', 3, {".#.", "##.", ".#.", ".#.", ".#.", ".#.", "###"}},
    {'2', 3, {"###", "..#", "..#", "###", "#..", "#..", "###"}},
    {'3', 3, {"###", "..#", "..#", "###", "..#", "..#", "###"}},
    {'4', 3, {"#.#", "#.#", "#.#", "###", "..#", "..#", "..#"}},
    {'5', 3, {"###", "#..", "#..", "###", "..#", "..#", "###"}},
    {'6', 3, {"###", "#..", "#..", "###", "#.#", "#.#", "###"}},
    {'7', 3, {"###", "..#", "..#", "..#", "..#", "..#", "..#"}},
    {'8', 3, {"###", "#.#", "#.#", "###", "#.#", "#.#", "###"}},
    {'9', 3, {"###", "#.#", "#.#", "###", "..#", "..#", "###"}},
    {'.', 1, {".", ".", ".", ".", ".", ".", "#"}},
    {'-', 3, {"...", "...", "...", "###", "...", "...", "..."}},
    {'K', 4, {"#..#", "#..#", "#.#.", "##..", "#.#.", "#..#", "#..#"}},
    {'M', 5, {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'G', 4, {".###", "#...", "#...", "#.##", "#..#", "#..#", ".###"}},
    {'T', 3, {"###", ".#.", ".#.", ".#.", ".#.", ".#.", ".#."}},
    {'P', 3, {"###", "#.#", "#.#", "###", "#..", "#..", "#.."}},
    {'E', 3, {"###", "#..", "#..", "###", "#..", "#..", "###"}},
};
// Where five columns do not fit (three digits and M in 16 pixels), an M of four.
constexpr Glyph kNarrowM = {'M', 4, {"#..#", "####", "####", "#..#", "#..#", "#..#", "#..#"}};

constexpr bool kStrokeRow[7] = {true, false, false, true, false, false, true};

const Glyph* glyphFor(char c, bool narrow) {
  if (c == 'M' && narrow) return &kNarrowM;
  for (const Glyph& glyph : kGlyphs) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;
}

bool strokeColumn(int columns, int column) {
  if (columns == 4) return column == 0 || column == 3;
  return column % 2 == 0;
}

// The width of `text` with room columns `room` wide and a pixel between glyphs.
int pixelWidth(const std::string& text, bool narrow, int room) {
  int width = 0;
  int glyphs = 0;
  for (char c : text) {
    const Glyph* glyph = glyphFor(c, narrow);
    if (glyph == nullptr) continue;
    for (int column = 0; column < glyph->columns; ++column) {
      width += strokeColumn(glyph->columns, column) ? 1 : room;
    }
    ++glyphs;
  }
  return width + std::max(0, glyphs - 1);
}

void fillRect(Pixels& pixels, int x, int y, int w, int h, std::uint32_t argb) {
  for (int row = std::max(0, y); row < std::min(pixels.height, y + h); ++row) {
    for (int column = std::max(0, x); column < std::min(pixels.width, x + w); ++column) {
      pixels.argb[static_cast<size_t>(row) * static_cast<size_t>(pixels.width) +
                  static_cast<size_t>(column)] = argb;
    }
  }
}

// Draws `text` with its right edge at `right` and its top at `top`.
void drawPixelLine(Pixels& pixels, const std::string& text, bool narrow, int right, int top,
                   int room, const std::array<int, 7>& rowHeights, std::uint32_t argb) {
  int x = right - pixelWidth(text, narrow, room);
  for (char c : text) {
    const Glyph* glyph = glyphFor(c, narrow);
    if (glyph == nullptr) continue;
    int y = top;
    for (size_t row = 0; row < 7; ++row) {
      int cx = x;
      for (int column = 0; column < glyph->columns; ++column) {
        const int w = strokeColumn(glyph->columns, column) ? 1 : room;
        if (glyph->rows[row][column] == '#') fillRect(pixels, cx, y, w, rowHeights[row], argb);
        cx += w;
      }
      y += rowHeights[row];
    }
    x += pixelWidth(std::string(1, c), narrow, room) + 1;
  }
}

std::uint32_t opaque(const Ink& ink) {
  return 0xff000000u | (std::uint32_t{ink.red} << 16) | (std::uint32_t{ink.green} << 8) |
         std::uint32_t{ink.blue};
}

void drawPixelLines(Pixels& pixels, const SquareLines& lines, const SquareInks& inks) {
  const int size = pixels.width;
  const int glyphHeight = (size - 1) / 2;
  const int roomRows = glyphHeight - 3;
  bool narrow = false;
  int room = 1;
  if (std::max(pixelWidth(lines.down, false, 1), pixelWidth(lines.up, false, 1)) > size) {
    narrow = true;
  } else {
    while (room < 2 && std::max(pixelWidth(lines.down, false, room + 1),
                                pixelWidth(lines.up, false, room + 1)) <= size) {
      ++room;
    }
  }
  std::array<int, 7> rowHeights{};
  const int base = std::max(1, roomRows / 4);
  int extra = std::max(0, roomRows - 4 * base);
  for (size_t row = 0; row < 7; ++row) rowHeights[row] = kStrokeRow[row] ? 1 : base;
  // What does not divide evenly goes to the lower half first, as digits carry their weight low.
  for (size_t row : {4, 1, 5}) {
    if (extra-- > 0) ++rowHeights[row];
  }
  int height = 0;
  for (int h : rowHeights) height += h;
  const int half = size / 2;
  drawPixelLine(pixels, lines.down, narrow, size, (half - height) / 2, room, rowHeights,
                opaque(inks.down));
  drawPixelLine(pixels, lines.up, narrow, size, size - half + (half - height + 1) / 2, room,
                rowHeights, opaque(inks.up));
}

// The number at the start of `text` after anything that is not a digit, and the first letter
// of the unit after it as an index into kUnitLetters.
std::optional<double> lineValue(std::string_view line) {
  const size_t start = line.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  double number = 0;
  const char* end = line.data() + line.size();
  const auto [next, error] = std::from_chars(line.data() + start, end, number);
  if (error != std::errc{}) return std::nullopt;
  std::string_view unit(next, static_cast<size_t>(end - next));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  // Latin (the speeds) or Cyrillic (the volumes) initials of B, K, M, G, T, P, E.
  constexpr std::string_view kInitials[7][2] = {{"B", "Б"}, {"K", "К"}, {"M", "М"}, {"G", "Г"},
                                                {"T", "Т"}, {"P", "П"}, {"E", "Э"}};
  for (size_t i = 0; i < 7; ++i) {
    for (std::string_view initial : kInitials[i]) {
      if (unit.substr(0, initial.size()) == initial) return std::ldexp(number, 10 * int(i));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string squareValue(double bytes) {
  // Bytes count in kilobytes: at these sizes a B reads as an 8, and what is below 1 K shows as
  // its tenths ("0.5K") or, below a twentieth, as nothing at all.
  double v = bytes / 1024;
  for (size_t unit = 1; unit < kUnitLetters.size(); ++unit, v /= 1024) {
    char text[32];
    std::snprintf(text, sizeof text, v < 9.95 ? "%.1f" : "%.0f", v);
    const std::string number = text;
    if (number == "0.0" || !(v >= 0)) return "0";  // also NaN
    // Three digits, or one and a decimal; a fourth digit counts in the next unit.
    if (number.size() <= 3 || unit + 1 == kUnitLetters.size()) return number + kUnitLetters[unit];
  }
  return "0";
}

SquareLines squareLines(std::string_view title) {
  const size_t newline = title.find('\n');
  if (newline != std::string_view::npos) {
    const std::optional<double> down = lineValue(title.substr(0, newline));
    const std::optional<double> up = lineValue(title.substr(newline + 1));
    if (down && up) return SquareLines{squareValue(*down), squareValue(*up)};
  }
  return SquareLines{"-", "-"};
}

SquareInks squareInks(bool lightInk) {
  if (lightInk) return SquareInks{Ink{200, 230, 255}, Ink{255, 222, 185}};
  return SquareInks{Ink{0, 36, 100}, Ink{80, 26, 0}};
}

Pixels renderSquareTitle(const SquareLines& lines, int size, const SquareInks& inks) {
  Pixels pixels;
  cairo_font_face_t* face = squareFace();
  if (size < 8 || size > 512) return pixels;
  pixels.width = size;
  pixels.height = size;
  pixels.argb.assign(static_cast<size_t>(size) * static_cast<size_t>(size), 0);
  if (size < kSmallestOutlined || face == nullptr) {
    drawPixelLines(pixels, lines, inks);
    return pixels;
  }
  // Each line has half the square, less a pixel between them; its digits fill that height.
  const int gap = std::max(1, size / 16);
  const int digitHeight = (size - gap) / 2;
  // The digits' height is 0.73 of the size in this face; the font is the largest whose
  // widest line fits the width narrowed to no less than `kNarrowest` of its own.
  constexpr double kNarrowest = 0.72;
  double fontSize = digitHeight / 0.73;
  double shared = 1;
  for (;; fontSize -= 0.25) {
    cairo_scaled_font_t* font = squareFont(face, fontSize, 1);
    const double widest = std::max(advance(font, lines.down), advance(font, lines.up));
    cairo_scaled_font_destroy(font);
    shared = widest > size ? size / widest : 1;
    if (shared >= kNarrowest || fontSize < 4) break;
  }
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.argb.data()),
                                          CAIRO_FORMAT_ARGB32, size, size, size * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_scaled_font_t* full = squareFont(face, fontSize, 1);
  cairo_text_extents_t zero;
  cairo_scaled_font_text_extents(full, "0", &zero);
  const double inkHeight = -zero.y_bearing;
  // Baselines on whole pixels, each line centred in its half, right edges at the square's.
  const int half = size / 2;
  const double baselines[2] = {std::round((half + inkHeight) / 2),
                               std::round(size - half + (half + inkHeight) / 2)};
  const std::string* texts[2] = {&lines.down, &lines.up};
  const Ink* colours[2] = {&inks.down, &inks.up};
  for (int line = 0; line < 2; ++line) {
    // Each line narrowed about as much as the widest, so that both have one shape, but a short
    // one a little less, which keeps its points and ones apart ("1.1M" read as "11M").
    const double width = advance(full, *texts[line]);
    const double narrow = std::min({1.0, size / width, shared * 1.15});
    cairo_scaled_font_t* font = squareFont(face, fontSize, narrow);
    cairo_set_scaled_font(cr, font);
    cairo_set_source_rgb(cr, colours[line]->red / 255.0, colours[line]->green / 255.0,
                         colours[line]->blue / 255.0);
    cairo_move_to(cr, size - advance(font, *texts[line]), baselines[line]);
    cairo_show_text(cr, texts[line]->c_str());
    cairo_scaled_font_destroy(font);
  }
  cairo_scaled_font_destroy(full);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return pixels;
}

Pixels squareForPanel(const SquareLines& lines, int size, PanelShade shade) {
  const Pixels pixels = renderSquareTitle(lines, size, squareInks(shade != PanelShade::Light));
  return shade == PanelShade::Unknown ? outlined(pixels) : pixels;
}

Pixels outlined(const Pixels& pixels) {
  Pixels result = pixels;
  const int w = pixels.width;
  const int h = pixels.height;
  auto alpha = [&](int x, int y) { return alphaAt(pixels, x, y); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The ring is the drawing grown by a pixel each way, in black under the ink: in
      // premultiplied pixels that adds to the alpha only.
      std::uint32_t ring = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) ring = std::max(ring, alpha(x + dx, y + dy));
      }
      std::uint32_t& p =
          result.argb[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
      const std::uint32_t a = p >> 24;
      const std::uint32_t total = std::min<std::uint32_t>(255, a + ring * (255 - a) / 255);
      p = (total << 24) | (p & 0xffffffu);
    }
  }
  return result;
}

}  // namespace melvar::host::desktop
