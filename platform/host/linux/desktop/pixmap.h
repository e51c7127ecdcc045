// The status picture in the forms a desktop takes: rendered by the meter into a Cairo surface,
// and re-packed as a StatusNotifierItem's IconPixmap bytes.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_PIXMAP_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_PIXMAP_H

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/linux/desktop/status_model.h"

namespace melvar::host::desktop {

struct Ink {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // Cairo's ARGB32: premultiplied, one native word a pixel
};

// The alpha of one pixel; 0 outside the picture.
std::uint32_t alphaAt(const Pixels& pixels, int x, int y);

// A Cairo surface holding a copy of `pixels`, `scale` pixels to a point; the caller owns it.
cairo_surface_t* surfaceOf(const Pixels& pixels, double scale);

// The model's status picture, of `size` points, at `scale` pixels per point (width and height
// rounded up); empty when the meter has none.
Pixels renderStatusPicture(ModelCalls& calls, Size size, double scale);

// What is known of the panel's colours. A dark panel takes light ink and a light one dark ink;
// an unknown panel gets light ink with a dark outline, which reads on either.
enum class PanelShade { Light, Dark, Unknown };

// IconPixmap bytes: ARGB32 in network byte order, not premultiplied. The picture is a template
// (black ink whose alpha carries the drawing), so with `ink` its colour is replaced and its
// alpha kept; without, the colours are only un-premultiplied.
std::vector<std::uint8_t> sniPixmapBytes(const Pixels& pixels, std::optional<Ink> ink);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_PIXMAP_H
