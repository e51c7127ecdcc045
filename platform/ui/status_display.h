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

// The user interface's side of the core's display calls (melvar_display, melvar_graph,
// melvar_status_title, melvar_status_width), with the same rules.
void showStatus(const char* title, const char* details, const char* problem);
void addGraphSample(double down, double up, bool valid);
const char* statusTitle();
double statusWidth();

}  // namespace melvar::platform

#endif  // MELVAR_PLATFORM_UI_STATUS_DISPLAY_H
