// The program's own faces through fontconfig's cache, so that only the first start of the meter
// reads them with FreeType and every later one maps the few kilobytes that start left behind.
#ifndef MELVAR_PLATFORM_HOST_LINUX_GFX_FONT_CACHE_H
#define MELVAR_PLATFORM_HOST_LINUX_GFX_FONT_CACHE_H

#include <fontconfig/fontconfig.h>

#include <span>
#include <string>

namespace melvar::host {

// A configuration that knows exactly `faces`, in that order, and nothing else: fontconfig's cache
// of them under `cacheFolder`/vostrel/fontconfig when it is current, else a scan of them that is
// cached there for the next start. Null when that folder cannot be made or written, a face is
// missing, or the result does not hold exactly the faces; the caller then scans the files as it
// would without a cache. Nothing is written outside that folder, nor through a link found in it.
FcConfig* cachedFaces(const std::string& cacheFolder, std::span<const char* const> faces);

}  // namespace melvar::host

#endif  // MELVAR_PLATFORM_HOST_LINUX_GFX_FONT_CACHE_H
