/*
 * Builds the probe table once, on the first call: the plain JSON value, then the engine, agent,
 * inference and platform entries in that order.
 */
#include "probe.h"

namespace kel::tools {

const std::vector<ProbeEntry>& probe_table() {
  static const std::vector<ProbeEntry> table = [] {
    std::vector<ProbeEntry> all = {{"Value", probe_record<json::Value>}};
    for (auto area : {engine_record_probes, agent_record_probes, inference_record_probes,
                      platform_record_probes}) {
      for (const auto& entry : area()) all.push_back(entry);
    }
    return all;
  }();
  return table;
}

}  // namespace kel::tools
