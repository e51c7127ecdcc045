// How the status item shows the core's title: a right-aligned two-line picture.
#ifndef MELVAR_PLATFORM_UI_STATUS_DISPLAY_H
#define MELVAR_PLATFORM_UI_STATUS_DISPLAY_H

#include "platform/host/gfx/graphics.h"

namespace melvar::platform {

inline constexpr double kStatusPictureHeight = 20;
inline constexpr double kStatusLineHeight = 10;
inline constexpr double kStatusItemMargin = 6;

// The attributes of a status title in `font`.
host::TextAttributes statusTitleAttributes(const host::Font& font);

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_UI_STATUS_DISPLAY_H
