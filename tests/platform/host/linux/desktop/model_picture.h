// The status picture as the meter's model renders a title: the same attributes, the same
// drawing code, at `scale` pixels per point; Cairo's premultiplied ARGB32 words.
#ifndef MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_MODEL_PICTURE_H
#define MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_MODEL_PICTURE_H

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/gfx/graphics.h"
#include "platform/ui/status_display.h"

namespace melvar::desktop_test {

// Pixels lie row by row with no padding, so argb holds width * height words and pixel (x, y) is at
// y * width + x.
struct ModelPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
  // The top byte is the alpha: 0x80400000 gives 128. Nothing checks the range, so x must be in [0,
  // width) and y in [0, height).
  std::uint8_t alpha(int x, int y) const {
    return static_cast<std::uint8_t>(argb[static_cast<size_t>(y) * width + x] >> 24);
  }
};

inline ModelPicture modelPicture(const std::string& title, double scale) {
  host::AttributedString text(title,
                              platform::statusTitleAttributes(
                                  host::Font::monospacedSystemFont(9, host::FontWeight::Regular)));
  // Rounded up to whole points first, then to pixels: 40.2 points at scale 1.5 become 41, then
  // 61.5, then 62 pixels.
  const double w = std::ceil(text.size().width);
  ModelPicture picture;
  picture.width = static_cast<int>(std::ceil(w * scale));
  picture.height = static_cast<int>(std::ceil(platform::kStatusPictureHeight * scale));
  // Zero words are fully transparent. Cairo draws straight into this buffer, so it must not be
  // resized until the surface is destroyed.
  picture.argb.assign(static_cast<size_t>(picture.width) * picture.height, 0);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(picture.argb.data()), CAIRO_FORMAT_ARGB32, picture.width,
      picture.height, picture.width * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  host::GraphicsContext context(cr, platform::kStatusPictureHeight, false);
  text.drawInRect(context, host::Rect{{0, 0}, {w, platform::kStatusPictureHeight}});
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace melvar::desktop_test

#endif  // MELVAR_TESTS_PLATFORM_HOST_LINUX_DESKTOP_MODEL_PICTURE_H
