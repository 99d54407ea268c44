#include "probe.h"

namespace kel::tools {

const std::vector<ProbeEntry>& probe_table() {
  static const std::vector<ProbeEntry> table = {
      {"Value", probe_record<json::Value>},
  };
  return table;
}

}  // namespace kel::tools
