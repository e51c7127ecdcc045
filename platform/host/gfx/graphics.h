// Drawing and text for the platform layer: geometry, colours, fonts, attributed text, paths,
// images with a drawing handler, and views. 1 unit is 1 point. The host lays text out and puts
// pixels down; the UI code only ever sees these types, never the host's drawing library.
#ifndef MELVAR_PLATFORM_HOST_GFX_GRAPHICS_H
#define MELVAR_PLATFORM_HOST_GFX_GRAPHICS_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace melvar::host {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
};

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static Color black();
  static Color systemBlue();
  static Color systemOrange();
  static Color secondaryLabel();
  static Color separator();
  Color withAlpha(double alpha) const;
  bool operator==(const Color&) const = default;
};

enum class FontWeight { Regular, Bold };

class Font {
 public:
  // The host's system font at `size` points.
  static Font systemFont(double size);
  // The host's monospaced system font at `size` points.
  static Font monospacedSystemFont(double size, FontWeight weight = FontWeight::Regular);

  const std::string& family() const { return family_; }
  double pointSize() const { return size_; }
  FontWeight weight() const { return weight_; }
  bool isMonospaced() const { return monospaced_; }
  bool operator==(const Font&) const = default;

 private:
  Font(std::string family, double size, FontWeight weight, bool monospaced);
  std::string family_;
  double size_ = 0;
  FontWeight weight_ = FontWeight::Regular;
  bool monospaced_ = false;
};

enum class TextAlignment { Natural, Left, Right, Center };

struct ParagraphStyle {
  TextAlignment alignment = TextAlignment::Natural;
  double minimumLineHeight = 0;  // 0: no minimum
  double maximumLineHeight = 0;  // 0: no maximum
  bool operator==(const ParagraphStyle&) const = default;
};

struct TextAttributes {
  Font font = Font::systemFont(13);
  Color color = Color::black();
  std::optional<ParagraphStyle> paragraph;
  bool operator==(const TextAttributes&) const = default;
};

class GraphicsContext;

// Text with one set of attributes over its whole length; may hold line breaks.
class AttributedString {
 public:
  AttributedString(std::string text, TextAttributes attributes);

  const std::string& string() const { return text_; }
  const TextAttributes& attributes() const { return attributes_; }
  // The laid-out size in points (line heights follow the paragraph style when there is one).
  Size size() const;
  // Draws the text with its top-left corner at `point` (in a flipped context), or at the
  // corresponding corner of an unflipped one.
  void drawAtPoint(GraphicsContext& context, Point point) const;
  // Lays the text out in `rect`, honouring the alignment of the paragraph style.
  void drawInRect(GraphicsContext& context, Rect rect) const;

 private:
  std::string text_;
  TextAttributes attributes_;
};

// A drawing destination. Flipped contexts have the origin at the top left, y growing downwards.
class GraphicsContext {
 public:
  // `native` is the host's drawing destination (the host's own type); `height` in points.
  GraphicsContext(void* native, double height, bool flipped);

  void* native() const { return native_; }
  bool isFlipped() const { return flipped_; }
  double height() const { return height_; }

  void saveState();
  void restoreState();
  void clip(Rect rect);
  void setStrokeColor(Color color);
  Color strokeColor() const { return stroke_; }
  // Paints `rect` with `color`, whatever the stroke colour is.
  void fillRect(Rect rect, Color color);

  // Where a point of this context lies on the device (origin top left).
  Point toDevice(Point point) const;
  // The top-left corner of `rect` on the device.
  Point deviceTopLeft(Rect rect) const;

 private:
  void* native_;
  double height_;
  bool flipped_;
  Color stroke_;
  std::vector<Color> saved_;
};

class BezierPath {
 public:
  struct Element {
    enum class Kind { Move, Line } kind;
    Point point;
    bool operator==(const Element&) const = default;
  };

  void moveTo(Point point);
  void lineTo(Point point);
  void setLineWidth(double width) { lineWidth_ = width; }
  double lineWidth() const { return lineWidth_; }
  const std::vector<Element>& elements() const { return elements_; }
  // Strokes with the context's current stroke colour.
  void stroke(GraphicsContext& context) const;

 private:
  std::vector<Element> elements_;
  double lineWidth_ = 1;
};

// A picture whose content a drawing handler produces on demand.
class Image {
 public:
  using DrawingHandler = std::function<bool(GraphicsContext&, Rect)>;

  Image(Size size, bool flipped, DrawingHandler handler);

  Size size() const { return size_; }
  bool isFlipped() const { return flipped_; }
  bool isTemplate() const { return template_; }
  void setTemplate(bool value) { template_ = value; }
  // Runs the drawing handler into `context` over `rect`; the handler's answer.
  bool draw(GraphicsContext& context, Rect rect) const;
  // Renders at `scale` pixels per point into an ARGB PNG file; false when it cannot.
  bool writePNG(const std::string& path, double scale = 1) const;

 private:
  Size size_;
  bool flipped_;
  bool template_ = false;
  DrawingHandler handler_;
};

// The window a view sits in; for a menu's views, visible while the menu is open.
struct Window {
  bool visible = false;
};

class View {
 public:
  explicit View(Rect frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  Rect bounds() const { return Rect{{0, 0}, frame_.size}; }
  virtual bool isFlipped() const { return false; }
  virtual void drawRect(GraphicsContext& context, Rect dirty);

  void setNeedsDisplay(bool value) { needsDisplay_ = value; }
  bool needsDisplay() const { return needsDisplay_; }
  Window* window() const { return window_; }
  void setWindow(Window* window) { window_ = window; }

  void setAccessibilityElement(bool value) { accessibilityElement_ = value; }
  bool isAccessibilityElement() const { return accessibilityElement_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }

  // Draws the whole view at `scale` pixels per point into an ARGB PNG file; clears needsDisplay.
  bool writePNG(const std::string& path, double scale = 1);

 private:
  Rect frame_;
  bool needsDisplay_ = false;
  Window* window_ = nullptr;
  bool accessibilityElement_ = false;
  std::string accessibilityLabel_;
};

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_GFX_GRAPHICS_H
