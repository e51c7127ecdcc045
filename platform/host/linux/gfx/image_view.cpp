// Images and views rendered into Cairo image surfaces, and written out as PNG files.
#include <cairo.h>

#include <cmath>

#include "platform/host/gfx/graphics.h"
#include "platform/host/linux/gfx/surface.h"

namespace melvar::host {

// Everything that can fail is checked in order, limits first, so no surface is made for a bad size
// and no file is written after a failed or refused painting.
bool renderToPNG(Size size, double scale, const std::string& path,
                 const std::function<bool(cairo_t*)>& paint) {
  // Written as negated comparisons so that NaN is refused together with zero and negative values.
  if (!(scale > 0) || !(size.width > 0) || !(size.height > 0)) return false;
  // Rounded up so a fractional last pixel is kept: 10.5 points at scale 1.5 come to 15.75, hence
  // 16 pixels.
  double pixelsWide = std::ceil(size.width * scale);
  double pixelsHigh = std::ceil(size.height * scale);
  // Cairo's own limit on image surfaces; anything larger is a mistake, not a picture.
  if (pixelsWide > 32767 || pixelsHigh > 32767) return false;
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixelsWide),
                                                static_cast<int>(pixelsHigh)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  CairoPtr cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), scale, scale);
  bool painted = paint(cr.get());
  // A Cairo context keeps its first error and ignores later drawing, so one check after painting
  // covers every call made in it.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
  cairo_surface_flush(surface.get());
  return painted && cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool Image::writePNG(const std::string& path, double scale) const {
  return renderToPNG(size_, scale, path, [&](cairo_t* cr) {
    GraphicsContext context(cr, size_.height, flipped_);
    return draw(context, Rect{{0, 0}, size_});
  });
}

bool View::writePNG(const std::string& path, double scale) {
  bool written = renderToPNG(frame_.size, scale, path, [&](cairo_t* cr) {
    GraphicsContext context(cr, frame_.size.height, isFlipped());
    drawRect(context, bounds());
    // drawRect reports nothing, so only Cairo or the file can make the result false.
    return true;
  });
  needsDisplay_ = false;
  return written;
}

}  // namespace melvar::host
