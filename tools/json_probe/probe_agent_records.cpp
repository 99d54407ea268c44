#include "probe.h"

namespace kel::tools {

std::vector<ProbeEntry> agent_record_probes() {
  return {};
}

}  // namespace kel::tools
