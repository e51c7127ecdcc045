/*
 * Encodes one refresh as a JSON object in a fixed key order, built up in a single string, and
 * hands it to the diagnostics file if one is open.
 */
#include "core/diagnostics.h"

#include <unistd.h>

#include "core/json_writer.h"
#include "core/usage_json.h"

namespace melvar::core {

std::string encodeDiagnostics(const DiagnosticsRecord& record) {
  std::string out = "{\"At\":";
  appendJsonString(out, rfc3339(record.at));
  out += ",\"Counters\":[";
  for (std::size_t i = 0; i < record.counters.size(); ++i) {
    const counter& c = record.counters[i];
    // The comma goes before every element but the first, so an empty list becomes [].
    if (i > 0) out += ',';
    out += "{\"Name\":";
    appendJsonString(out, c.Name);
    out += ",\"Index\":";
    appendJsonUnsigned(out, c.Index);
    out += ",\"Received\":";
    appendJsonUnsigned(out, c.Received);
    out += ",\"Sent\":";
    appendJsonUnsigned(out, c.Sent);
    out += '}';
  }
  out += "],\"Down\":";
  appendJsonDouble(out, record.down);
  out += ",\"Up\":";
  appendJsonDouble(out, record.up);
  out += ",\"Usage\":";
  appendUsage(out, record.usage);
  out += ",\"Title\":";
  appendJsonString(out, record.title);
  out += ",\"Width\":";
  appendJsonDouble(out, record.width);
  out += "}\n";
  return out;
}

void writeDiagnostics(const DiagnosticsRecord& record) {
  // Checked before encoding, so a run without diagnostics does not pay for building the line.
  if (diagnosticsFile < 0) return;
  std::string line = encodeDiagnostics(record);
  ssize_t ignored = write(diagnosticsFile, line.data(), line.size());
  (void)ignored;
}

}  // namespace melvar::core
