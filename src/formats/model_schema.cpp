/*
 * Supplies the default Ollama address, tells local model sources from others, and converts schemas
 * to and from JSON text through the shared codec.
 */
#include "formats/model_schema.h"

namespace kel::formats {

std::string default_ollama_host() {
  return "http://localhost:11434";
}

bool is_local_source(const ModelSource& source) {
  // Looks only at the variant's alternative, so an OllamaSource gives false even when its host is
  // localhost.
  return std::holds_alternative<LocalSource>(source) || std::holds_alternative<MlxSource>(source) ||
         std::holds_alternative<VllmMlxSource>(source);
}

SchemaRead parse_model_schema_json(std::string_view text) {
  return json::read_text<ModelSchema>(text);
}

SchemaListRead parse_model_schema_list_json(std::string_view text) {
  return json::read_text<std::vector<ModelSchema>>(text);
}

std::string write_model_schema_list_json(const std::vector<ModelSchema>& schemas) {
  return json::write_pretty(schemas);
}

}  // namespace kel::formats
