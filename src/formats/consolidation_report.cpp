/*
 * Turns a finished ConsolidationReport into JSON, either as compact text or as a generic value.
 */
#include "formats/consolidation_report.h"

namespace kel::formats {

std::string write_consolidation_report_json(const ConsolidationReport& report) { return json::write_compact(report); }

json::Value consolidation_report_to_value(const ConsolidationReport& report) { return json::to_value(report); }

}  // namespace kel::formats
