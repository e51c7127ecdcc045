/*
 * Draws the status picture into an array of premultiplied 32-bit pixels, alpha in the top byte and
 * rows without padding, and turns such an array into a cairo surface or into the bytes of an SNI
 * pixmap. An empty array stands for no picture.
 */
#include "platform/host/linux/desktop/pixmap.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace melvar::host::desktop {

std::uint32_t alphaAt(const Pixels& pixels, int x, int y) {
  if (x < 0 || y < 0 || x >= pixels.width || y >= pixels.height) return 0;
  return pixels.argb[static_cast<size_t>(y) * static_cast<size_t>(pixels.width) +
                     static_cast<size_t>(x)] >>
         24;
}

cairo_surface_t* surfaceOf(const Pixels& pixels, double scale) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < pixels.height; ++row) {
    // Copied row by row because cairo's stride, counted in bytes, may be wider than the row.
    std::copy_n(pixels.argb.data() + static_cast<size_t>(row) * pixels.width, pixels.width,
                reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(row) * stride));
  }
  cairo_surface_mark_dirty(surface);
  cairo_surface_set_device_scale(surface, scale, scale);
  return surface;
}

Pixels renderStatusPicture(ModelCalls& calls, Size size, double scale) {
  Pixels pixels;
  // Written as negations so that NaN is turned away as well.
  if (!(scale > 0) || !(size.width > 0) || !(size.height > 0)) return pixels;
  const double w = std::ceil(size.width * scale);
  const double h = std::ceil(size.height * scale);
  // Checked while still doubles, since converting a value too large for int is undefined.
  if (w > 4096 || h > 4096) return pixels;
  pixels.width = static_cast<int>(w);
  pixels.height = static_cast<int>(h);
  pixels.argb.assign(static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height), 0);
  // The surface draws straight into argb, so the vector must stay put until the surface is
  // destroyed.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels.argb.data()), CAIRO_FORMAT_ARGB32, pixels.width,
      pixels.height, pixels.width * 4);
  cairo_t* cr = cairo_create(surface);
  const bool drawn = calls.drawPicture(cr, scale);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  if (!drawn) pixels = Pixels{};
  return pixels;
}

std::vector<std::uint8_t> sniPixmapBytes(const Pixels& pixels, std::optional<Ink> ink) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(pixels.argb.size() * 4);
  for (std::uint32_t p : pixels.argb) {
    const std::uint8_t a = static_cast<std::uint8_t>(p >> 24);
    std::uint8_t r = 0, g = 0, b = 0;
    if (a != 0) {
      if (ink) {
        r = ink->red;
        g = ink->green;
        b = ink->blue;
      } else {
        // Undoes the premultiplication, rounding to nearest: c = 64 with a = 128 gives (16320 +
        // 64) / 128 = 128.
        auto straight = [a](std::uint32_t c) {
          return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        };
        r = straight((p >> 16) & 0xff);
        g = straight((p >> 8) & 0xff);
        b = straight(p & 0xff);
      }
    }
    // Added byte by byte, so alpha comes first whatever the machine's byte order.
    bytes.insert(bytes.end(), {a, r, g, b});
  }
  return bytes;
}

}  // namespace melvar::host::desktop
