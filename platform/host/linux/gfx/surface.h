// Owning handles for Cairo objects and the one routine that turns a painting into a PNG file.
#ifndef MELVAR_PLATFORM_HOST_LINUX_GFX_SURFACE_H
#define MELVAR_PLATFORM_HOST_LINUX_GFX_SURFACE_H

#include <cairo.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/host/gfx/graphics.h"

namespace melvar::host {

// The Cairo context a graphics context of this host draws into.
inline cairo_t* cairoOf(const GraphicsContext& context) {
  return static_cast<cairo_t*>(context.native());
}

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDestroy>;

// Paints `size` points at `scale` pixels per point on a transparent ARGB surface (Cairo scaled so
// that the painting works in points, origin top left) and writes it to `path`. False when the
// size is empty or too large, the painting answers false, or the file cannot be written.
bool renderToPNG(Size size, double scale, const std::string& path,
                 const std::function<bool(cairo_t*)>& paint);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_GFX_SURFACE_H
