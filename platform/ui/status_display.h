// How the status item shows the core's title: a right-aligned two-line picture.
#pragma once

#include <functional>

#include "platform/host/gfx/graphics.h"

namespace ui {

inline constexpr double kStatusPictureHeight = 20;
inline constexpr double kStatusLineHeight = 10;
inline constexpr double kStatusItemMargin = 6;

// Width of the rendered title; tests replace it, the default lays the text out.
using TitleMeasure = std::function<double(const host::AttributedString&)>;
void setTitleMeasure(TitleMeasure measure);

// The attributes of a status title in `font`.
host::TextAttributes statusTitleAttributes(const host::Font& font);

}  // namespace ui
