// The usage file's text form: one compact object with the five keys in a fixed order.
#ifndef MELVAR_CORE_USAGE_JSON_H
#define MELVAR_CORE_USAGE_JSON_H

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/tracker.h"

namespace melvar::core {

void appendUsage(std::string& out, const usage& record);
std::string encodeUsage(const usage& record);

// Reads a usage file written by anyone: keys matched exactly or else without regard to case,
// later duplicates win, null leaves a field alone. A malformed text changes nothing; a value of
// the wrong type is an error but the object's other keys are still applied.
Status decodeUsage(std::string_view text, usage& record);

}  // namespace melvar::core

#endif  // MELVAR_CORE_USAGE_JSON_H
