// Renders straight into a Cairo image surface so tests can look at the pixels.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_GFX_PIXELS_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_GFX_PIXELS_H

#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/host/gfx/graphics.h"

namespace melvar::testing {

class Pixels {
 public:
  Pixels(melvar::host::Size size, bool flipped, double scale,
         const std::function<void(melvar::host::GraphicsContext&)>& paint)
      : scale_(scale) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(size.width * scale),
                                          int(size.height * scale));
    cairo_t* cr = cairo_create(surface_);
    cairo_scale(cr, scale, scale);
    melvar::host::GraphicsContext context(cr, size.height, flipped);
    paint(context);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  ~Pixels() { cairo_surface_destroy(surface_); }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // The alpha of device pixel (x, y), counted from the top left.
  int alpha(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<const uint32_t*>(row)[x] >> 24;
  }
  bool inked(int x, int y) const { return alpha(x, y) > 64; }

  // Leftmost / rightmost inked column within device rows [top, bottom), or nothing.
  std::optional<int> leftmost(int top, int bottom) const { return scan(top, bottom, true); }
  std::optional<int> rightmost(int top, int bottom) const { return scan(top, bottom, false); }
  // Whether any pixel in device rows [top, bottom) is inked.
  bool anyInk(int top, int bottom) const { return leftmost(top, bottom).has_value(); }

 private:
  std::optional<int> scan(int top, int bottom, bool fromLeft) const {
    std::optional<int> found;
    for (int y = top; y < bottom; ++y) {
      for (int x = 0; x < width(); ++x) {
        if (!inked(x, y)) continue;
        if (!found || (fromLeft ? x < *found : x > *found)) found = x;
      }
    }
    return found;
  }

  double scale_;
  cairo_surface_t* surface_;
};

}  // namespace melvar::testing

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_GFX_PIXELS_H
