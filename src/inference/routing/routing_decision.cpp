/*
 * Writes a decision as JSON from the field list in RecordTraits.
 */
#include "inference/routing/routing_decision.h"

namespace kel::inference {

std::string write_routing_decision_json(const RoutingDecision& decision) {
  return json::write_compact(decision);
}

}  // namespace kel::inference
