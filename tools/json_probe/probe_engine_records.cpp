/*
 * Pairs the names of three engine records with probe_record instantiated for their types, as one
 * area's share of probe_table.
 */
#include "formats/proposal_json.h"
#include "probe.h"

namespace kel::tools {

std::vector<ProbeEntry> engine_record_probes() {
  return {
      {"ActionProposal", probe_record<ir::ActionProposal>},
      {"Action", probe_record<ir::Action>},
      {"Precondition", probe_record<ir::Precondition>},
  };
}

}  // namespace kel::tools
