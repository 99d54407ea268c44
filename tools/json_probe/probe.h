// One entry of json_probe: reads a JSON text as a named record and answers
// "ok <the record written back compactly>" or "error <the exact error text>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"

namespace kel::tools {

struct ProbeEntry {
  std::string_view record;
  std::string (*probe)(std::string_view text);
};

template <class T>
std::string probe_record(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (!read) return "error " + read.error().display();
  return "ok " + json::write_compact(*read);
}

// Every record the codec knows, plus "Value" (any JSON).
const std::vector<ProbeEntry>& probe_table();

// The records of each area, one file each.
std::vector<ProbeEntry> engine_record_probes();
std::vector<ProbeEntry> agent_record_probes();
std::vector<ProbeEntry> inference_record_probes();
std::vector<ProbeEntry> platform_record_probes();

}  // namespace kel::tools
