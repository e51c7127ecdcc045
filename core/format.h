// Texts for amounts and speeds: binary units (1024), locale-free, correctly rounded.
#ifndef MELVAR_CORE_FORMAT_H
#define MELVAR_CORE_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/tracker.h"

namespace melvar::core {

// "1.5 КиБ": whole bytes below 1024, else one decimal in the first unit below 1024 (up to ЭиБ).
std::string units(double bytes);
// units(...) + "/с".
std::string rate(double bytesPerSecond);
// units of a byte count.
std::string amount(std::uint64_t bytes);
// " 1.50 KB/s": the fixed-width speed of the status title.
std::string compactRate(double bytesPerSecond);
// The counters' names joined by ", ", or "нет активной сети".
std::string interfaceNames(const std::vector<counter>& counters);

// `value` with exactly `decimals` decimals, ties to even, '.' as separator.
std::string fixedDecimals(double value, int decimals);

}  // namespace melvar::core

#endif  // MELVAR_CORE_FORMAT_H
