// The records that the platform adapters read from JSON text.
#include "platform/mail.h"
#include "probe.h"

namespace kel::tools {

std::vector<ProbeEntry> platform_record_probes() {
  return {{"SendRequest", probe_record<platform::SendRequest>}};
}

}  // namespace kel::tools
