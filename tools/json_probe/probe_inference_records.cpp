#include "probe.h"

namespace kel::tools {

std::vector<ProbeEntry> inference_record_probes() {
  return {};
}

}  // namespace kel::tools
