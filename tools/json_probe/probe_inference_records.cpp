// The inference-side records. Records that the system reads from JSON text
// (schemas, statistics) are probed from the text itself; requests, messages
// and content blocks are read from an already parsed value, and the records
// that only ever stand inside a tagged record (tool calls, proprietary
// authentication, remote protocols) from held content, as the system reads
// them. Each is shown with the codec's compact writer.
#include "formats/inference_request.h"
#include "formats/inference_stats.h"
#include "formats/model_schema.h"
#include "probe.h"

namespace kel::tools {
namespace {

template <class T>
std::string probe_from_value(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return "error " + value.error().display();
  auto read = json::read_value<T>(std::move(*value));
  if (!read) return "error " + read.error().display();
  return "ok " + json::write_compact(*read);
}

template <class T>
std::string probe_from_content(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return "error " + value.error().display();
  json::ValueDeserializer from_value(std::move(*value));
  json::Content held;
  if (auto s = json::read_content(from_value, held); !s) return "error " + s.error().display();
  json::ContentDeserializer from_content(std::move(held));
  T out{};
  if (auto s = json::Codec<T>::read(from_content, out); !s) return "error " + s.error().display();
  return "ok " + json::write_compact(out);
}

}  // namespace

std::vector<ProbeEntry> inference_record_probes() {
  return {
      {"ModelSchema", probe_record<formats::ModelSchema>},
      {"ModelSchemaList", probe_record<std::vector<formats::ModelSchema>>},
      {"ModelSource", probe_record<formats::ModelSource>},
      {"PerformanceEnvelope", probe_record<formats::PerformanceEnvelope>},
      {"CostModel", probe_record<formats::CostModel>},
      {"ModelCapability", probe_record<formats::ModelCapability>},
      {"SupportedParam", probe_record<formats::SupportedParam>},
      {"ProprietaryProtocol", probe_record<formats::ProprietaryProtocol>},
      {"ModelProfile", probe_record<formats::ModelProfile>},
      {"ModelProfileList", probe_record<std::vector<formats::ModelProfile>>},
      {"TaskStats", probe_record<formats::TaskStats>},
      {"GenerateRequest", probe_from_value<formats::GenerateRequest>},
      {"GenerateParams", probe_from_value<formats::GenerateParams>},
      {"EmbedRequest", probe_from_value<formats::EmbedRequest>},
      {"ClassifyRequest", probe_from_value<formats::ClassifyRequest>},
      {"TranscribeRequest", probe_from_value<formats::TranscribeRequest>},
      {"SynthesizeRequest", probe_from_value<formats::SynthesizeRequest>},
      {"GenerateImageRequest", probe_from_value<formats::GenerateImageRequest>},
      {"GenerateVideoRequest", probe_from_value<formats::GenerateVideoRequest>},
      {"ThinkingMode", probe_from_value<formats::ThinkingMode>},
      {"RoutingWorkload", probe_from_value<formats::RoutingWorkload>},
      {"VideoMode", probe_from_value<formats::VideoMode>},
      {"Message", probe_from_value<formats::Message>},
      {"ContentBlock", probe_from_value<formats::ContentBlock>},
      {"ToolCall", probe_from_content<formats::ToolCall>},
      {"ProprietaryAuth", probe_from_content<formats::ProprietaryAuth>},
      {"RemoteProtocol", probe_from_content<formats::RemoteProtocol>},
  };
}

}  // namespace kel::tools
