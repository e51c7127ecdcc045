// The status title for a square slot. Most panels give an item a 16–48 pixel square, into which
// the two-line title (some 66 points wide) shrinks to an unreadable smear; this layout keeps the
// two values only, in at most four characters each ("2.4M", "256K", "0"), drawn in glyphs made
// for the pixel grid so that even 16 pixels read. Down is the upper line, as in the title, and
// each line has the graph's colour of its direction, lightened or darkened for the panel.
#ifndef MELVAR_PLATFORM_HOST_LINUX_DESKTOP_SQUARE_TITLE_H
#define MELVAR_PLATFORM_HOST_LINUX_DESKTOP_SQUARE_TITLE_H

#include <string>
#include <string_view>

#include "platform/host/linux/desktop/pixmap.h"

namespace melvar::host::desktop {

// `bytes` (a speed or a volume) as the value's first digits and a one-letter binary unit, at
// most four characters: "0", "0.5K", "9.9K", "256K", "1.0M" (1000 K and up already count in
// the next unit, so three digits always suffice).
std::string squareValue(double bytes);

struct SquareLines {
  std::string down;
  std::string up;
  bool operator==(const SquareLines&) const = default;
};

// The two values of a two-line title, speeds ("↓  1.50 KB/s") or volumes ("↓ 117.7 МиБ"); a
// title that holds no two values (the counters failed: "↕ —") gives a dash on each line.
SquareLines squareLines(std::string_view title);

// The inks of the two lines: the graph's blue and orange, light for a dark panel and dark for a
// light one, so that each keeps 3:1 with the panel, and with a mid-tone one (an item never
// learns the colour behind it: waybar's tray is mid-blue whatever the desktop's shade).
struct SquareInks {
  Ink down;
  Ink up;
};
SquareInks squareInks(bool lightInk);

// The picture of `size` × `size` pixels: both lines right-aligned, each in its ink, on
// transparency (Cairo's ARGB32, premultiplied). Empty for a size below 8 or above 512.
Pixels renderSquareTitle(const SquareLines& lines, int size, const SquareInks& inks);

// The same drawing with a dark ring of one pixel around every stroke, for a panel of unknown
// shade: light ink on a dark outline reads on either.
Pixels outlined(const Pixels& pixels);

// The square an item sends where the desktop says its panels are `shade`: light inks for dark
// ones, dark for light ones, and light inks in the dark ring where it says neither.
Pixels squareForPanel(const SquareLines& lines, int size, PanelShade shade);

}  // namespace melvar::host::desktop

#endif  // MELVAR_PLATFORM_HOST_LINUX_DESKTOP_SQUARE_TITLE_H
