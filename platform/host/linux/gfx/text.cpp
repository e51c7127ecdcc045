// Attributed text through Pango. One font map and one measuring context serve the whole process,
// and font descriptions are made once per font, so an always-running meter keeps its text memory
// flat. Metrics are unhinted at 72 dpi: a point is a unit and widths keep their fractions.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/gfx/surface.h"

namespace melvar::host {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;

constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
};

class TextSystem {
 public:
  static TextSystem& shared() {
    static TextSystem system;
    return system;
  }

  const PangoFontDescription* description(const Font& font) {
    auto key = std::make_tuple(font.family(), font.pointSize(), font.weight());
    auto found = descriptions_.find(key);
    if (found != descriptions_.end()) return found->second.get();
    PangoFontDescription* made = pango_font_description_new();
    pango_font_description_set_family(made, font.family().c_str());
    pango_font_description_set_absolute_size(made, font.pointSize() * PANGO_SCALE);
    pango_font_description_set_weight(
        made, font.weight() == FontWeight::Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    return descriptions_.emplace(key, DescriptionPtr(made)).first->second.get();
  }

  // A layout in the measuring context, which never sees a device transform.
  LayoutPtr measuringLayout() { return LayoutPtr(pango_layout_new(measuring_)); }

  // What lines measured alone came to, by font and text: while bytes move, the title changes at
  // every refresh, but one of its lines at a time, and among a few figures.
  struct LineMeasure {
    double width = 0;
    double natural = 0;  // the heights of its line boxes before a paragraph's limits
  };
  using LineKey = std::pair<const PangoFontDescription*, std::string>;
  std::map<LineKey, LineMeasure>& measuredLines() { return lines_; }

  // A layout for drawing on `cr`, laid out exactly as the measuring one would be.
  LayoutPtr drawingLayout(cairo_t* cr) {
    pango_cairo_update_context(cr, drawing_);
    return LayoutPtr(pango_layout_new(drawing_));
  }

 private:
  struct DescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
  };
  using DescriptionPtr = std::unique_ptr<PangoFontDescription, DescriptionFree>;

  TextSystem() {
    fontMap_ = ownFontMap();
    if (!fontMap_) fontMap_ = pango_cairo_font_map_new();
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap_), 72);
    measuring_ = makeContext();
    drawing_ = makeContext();
  }

  // A font map that knows only the program's two faces. The system's font configuration and
  // caches cost an always-running meter megabytes of memory for faces it never draws with, and
  // these two cover every character it shows. Null when either file is missing: the system's
  // configuration then decides.
  static PangoFontMap* ownFontMap() {
    // The two files are scanned at every start (about 2 ms), from a configuration with no cache
    // folder: no cache, whoever wrote it and whatever became of it, can stop a start.
    FcConfig* config = scannedFaces();
    PangoFontMap* map = nullptr;
    // Made current as well, before anything else asks fontconfig: Cairo resolves its font
    // options against the current configuration, which would otherwise be the system's, read
    // in full on first use.
    if (config && FcConfigSetCurrent(config)) {
      map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
      if (map) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    }
    if (config) FcConfigDestroy(config);  // the font map holds its own reference
    return map;
  }

  static FcConfig* scannedFaces() {
    FcConfig* config = FcConfigCreate();
    if (!config) return nullptr;
    bool added = true;
    for (const char* file : kFontFiles) {
      added = added && FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file));
    }
    if (added) return config;
    FcConfigDestroy(config);
    return nullptr;
  }

  PangoContext* makeContext() {
    PangoContext* context = pango_font_map_create_context(fontMap_);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 72);
    pango_context_set_round_glyph_positions(context, FALSE);
    return context;
  }

  PangoFontMap* fontMap_ = nullptr;
  PangoContext* measuring_ = nullptr;
  PangoContext* drawing_ = nullptr;
  std::map<std::tuple<std::string, double, FontWeight>, DescriptionPtr> descriptions_;
  std::map<LineKey, LineMeasure> lines_;
};

PangoAlignment pangoAlignment(const std::optional<ParagraphStyle>& paragraph) {
  if (!paragraph) return PANGO_ALIGN_LEFT;
  switch (paragraph->alignment) {
    case TextAlignment::Right:
      return PANGO_ALIGN_RIGHT;
    case TextAlignment::Center:
      return PANGO_ALIGN_CENTER;
    case TextAlignment::Natural:
    case TextAlignment::Left:
      break;
  }
  return PANGO_ALIGN_LEFT;
}

void prepare(PangoLayout* layout, const std::string& text, const TextAttributes& attributes,
             std::optional<double> width) {
  pango_layout_set_font_description(layout, TextSystem::shared().description(attributes.font));
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_alignment(layout, pangoAlignment(attributes.paragraph));
  if (width) {
    pango_layout_set_width(layout, static_cast<int>(std::lround(*width * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
}

// One laid-out line: its logical box in points and where its baseline falls inside its own
// line box, whose height follows the paragraph's minimum and maximum.
struct LineBox {
  PangoLayoutLine* line;
  double x;
  double width;
  double height;
  double baseline;  // from the top of the line box
};

double lineHeight(double natural, const std::optional<ParagraphStyle>& paragraph) {
  double height = natural;
  if (paragraph) {
    if (paragraph->minimumLineHeight > 0 && height < paragraph->minimumLineHeight) {
      height = paragraph->minimumLineHeight;
    }
    if (paragraph->maximumLineHeight > 0 && height > paragraph->maximumLineHeight) {
      height = paragraph->maximumLineHeight;
    }
  }
  return height;
}

template <typename Visit>
void forEachLine(PangoLayout* layout, const std::optional<ParagraphStyle>& paragraph, Visit visit) {
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    double top = static_cast<double>(logical.y) / PANGO_SCALE;
    double natural = static_cast<double>(logical.height) / PANGO_SCALE;
    double ascent = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE - top;
    double descent = natural - ascent;
    double height = lineHeight(natural, paragraph);
    // A line box that grows or shrinks keeps the glyphs on its bottom, as text systems that
    // clamp line height do: the descent stays whole and the room above changes.
    visit(LineBox{pango_layout_iter_get_line_readonly(iter),
                  static_cast<double>(logical.x) / PANGO_SCALE,
                  static_cast<double>(logical.width) / PANGO_SCALE, height, height - descent});
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
}

void setSource(cairo_t* cr, const Color& c) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// Draws the lines of `layout` with the first line box's top at device `top`, each line at
// device x `left` plus its own offset inside the layout.
void showLines(cairo_t* cr, PangoLayout* layout, const TextAttributes& attributes, double left,
               double top) {
  double lineTop = top;
  forEachLine(layout, attributes.paragraph, [&](const LineBox& box) {
    cairo_move_to(cr, left + box.x, lineTop + box.baseline);
    pango_cairo_show_layout_line(cr, box.line);
    lineTop += box.height;
  });
}

// Enough for the figures a title shows in a busy hour; the table starts again when full.
constexpr std::size_t kMeasuredLinesKept = 256;

TextSystem::LineMeasure measureLine(const PangoFontDescription* font, std::string_view line) {
  auto& lines = TextSystem::shared().measuredLines();
  TextSystem::LineKey key(font, line);
  if (const auto found = lines.find(key); found != lines.end()) return found->second;
  LayoutPtr layout = TextSystem::shared().measuringLayout();
  pango_layout_set_font_description(layout.get(), font);
  pango_layout_set_text(layout.get(), line.data(), static_cast<int>(line.size()));
  TextSystem::LineMeasure measure;
  forEachLine(layout.get(), std::nullopt, [&](const LineBox& box) {
    measure.width = std::max(measure.width, box.x + box.width);
    measure.natural += box.height;
  });
  if (lines.size() >= kMeasuredLinesKept) lines.clear();
  lines.emplace(std::move(key), measure);
  return measure;
}

}  // namespace

Size AttributedString::size() const {
  Size size;
  // Pango also breaks paragraphs at a carriage return and at U+2029; such text is laid out whole.
  if (text_.find('\r') != std::string::npos || text_.find("\u2029") != std::string::npos) {
    LayoutPtr layout = TextSystem::shared().measuringLayout();
    prepare(layout.get(), text_, attributes_, std::nullopt);
    forEachLine(layout.get(), attributes_.paragraph, [&](const LineBox& box) {
      size.width = std::max(size.width, box.x + box.width);
      size.height += box.height;
    });
    return size;
  }
  // Each line is a paragraph of its own, shaped apart from the others, and aligned within the
  // widest: the whole is as wide as its widest line and as tall as its line boxes.
  const PangoFontDescription* font = TextSystem::shared().description(attributes_.font);
  const std::string_view text(text_);
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const TextSystem::LineMeasure line = measureLine(font, text.substr(start, end - start));
    size.width = std::max(size.width, line.width);
    size.height += lineHeight(line.natural, attributes_.paragraph);
    if (end == text.size()) break;
    start = end + 1;
  }
  return size;
}

void AttributedString::drawAtPoint(GraphicsContext& context, Point point) const {
  cairo_t* cr = cairoOf(context);
  cairo_save(cr);
  LayoutPtr layout = TextSystem::shared().drawingLayout(cr);
  prepare(layout.get(), text_, attributes_, std::nullopt);
  Point topLeft = point;
  if (!context.isFlipped()) {
    // In an unflipped context the point is the text's bottom-left corner.
    topLeft = context.deviceTopLeft(Rect{point, size()});
  }
  setSource(cr, attributes_.color);
  showLines(cr, layout.get(), attributes_, topLeft.x, topLeft.y);
  cairo_restore(cr);
}

void AttributedString::drawInRect(GraphicsContext& context, Rect rect) const {
  cairo_t* cr = cairoOf(context);
  cairo_save(cr);
  Point topLeft = context.deviceTopLeft(rect);
  cairo_new_path(cr);
  cairo_rectangle(cr, topLeft.x, topLeft.y, rect.size.width, rect.size.height);
  cairo_clip(cr);
  LayoutPtr layout = TextSystem::shared().drawingLayout(cr);
  prepare(layout.get(), text_, attributes_, rect.size.width);
  setSource(cr, attributes_.color);
  showLines(cr, layout.get(), attributes_, topLeft.x, topLeft.y);
  cairo_restore(cr);
}

}  // namespace melvar::host
