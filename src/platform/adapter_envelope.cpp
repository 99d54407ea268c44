/*
 * Writes the error object's text with the JSON writer, code before message; a writer failure takes
 * the same path under a fixed code.
 */
#include "platform/adapter_envelope.h"

#include "core/json/writer.h"

namespace kel::platform {

std::string error_object_json(std::string_view code, std::string_view message) {
  json::Writer writer;
  writer.begin_object().key("code").string(code).key("message").string(message).end_object();
  return writer.take();
}

std::string serialize_error_json(std::string_view writer_error) {
  return error_object_json("backend", writer_error);
}

}  // namespace kel::platform
