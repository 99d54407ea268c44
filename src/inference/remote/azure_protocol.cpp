/*
 * Turns requests into calls on a named Azure deployment while reusing the OpenAI conversions. The
 * address comes from `azure_chat_url` and the key goes into a header; plain bodies, replies,
 * stream chunks, messages and tools are passed to the handler from `openai_protocol()`, and
 * streamed bodies to `openai_stream_body`. The class has no fields, so one shared instance serves
 * every caller.
 */
#include "inference/remote/azure_protocol.h"

#include "core/http/http_client.h"
#include "inference/remote/openai_protocol.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

namespace {

// Path, address, headers and name of its own; every conversion and decoding is the OpenAI one,
// and so is the streamed body, less the model it names in the address.
class AzureProtocol final : public ProtocolHandler {
 public:
  // Only the fixed start of the path; the deployment and the version are added in
  // `azure_chat_url`.
  std::string_view chat_path() const override { return "/openai/deployments"; }

  RequestAddress request_address(std::string_view endpoint, std::string_view deployment,
                                 std::string_view,
                                 const std::optional<std::string>& api_version) const override {
    // The second member stays empty because the key is not in this address; Gemini, whose address
    // holds the key, fills it with one that leaves the key out.
    return {azure_chat_url(endpoint, deployment, api_version), std::nullopt};
  }

  HeaderList headers(std::string_view api_key) const override {
    return header_list(http::HttpHeader{"api-key", std::string(api_key)},
                       http::HttpHeader{"Content-Type", "application/json"});
  }

  ProtocolBody build_body(const ProtocolRequest& request) const override {
    return openai().build_body(request);
  }
  std::string build_stream_body(const ProtocolStreamRequest& request) const override {
    return openai_stream_body(request, false);
  }
  Result<ProtocolReply, InferenceError> parse_response(std::string_view body) const override {
    return openai().parse_response(body);
  }
  StreamSign parse_stream_chunk(std::string_view event, std::string_view data,
                                std::vector<StreamEvent>& out) const override {
    return openai().parse_stream_chunk(event, data, out);
  }
  ProviderMessages build_messages(const Conversation& conversation) const override {
    return openai().build_messages(conversation);
  }
  std::vector<json::Value> build_tools(const std::vector<json::Value>& tools) const override {
    return openai().build_tools(tools);
  }

  bool supports_streaming() const override { return true; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view name() const override { return "azure-openai"; }

 private:
  // Asked for at each use instead of being kept in a field, so nothing here depends on the order
  // in which statics are built.
  static const ProtocolHandler& openai() { return openai_protocol(); }
};

}  // namespace

const ProtocolHandler& azure_protocol() {
  // Built on the first call, which the language makes thread-safe for a local static; the
  // reference stays valid until the program ends.
  static const AzureProtocol instance;
  return instance;
}

std::string azure_chat_url(std::string_view endpoint, std::string_view deployment,
                           const std::optional<std::string>& api_version) {
  std::string url(trim_trailing_slashes(endpoint));
  url += "/openai/deployments/";
  url += http::percent_encode(deployment);
  url += "/chat/completions?api-version=";
  // Only an absent version takes the default; one that is present but empty is used as it is.
  url += http::percent_encode(api_version ? *api_version : kDefaultAzureApiVersion);
  return url;
}

}  // namespace kel::inference::remote
