/*
 * Maps each protocol value to its shared handler and to its display name through two separate
 * switches, so a new value needs a case in both.
 */
#include "inference/remote/protocol_table.h"

#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/azure_protocol.h"
#include "inference/remote/gemini_protocol.h"
#include "inference/remote/openai_protocol.h"

namespace kel::inference::remote {

const ProtocolHandler& protocol_handler_for(formats::RemoteProtocol protocol) {
  switch (protocol) {
    case formats::RemoteProtocol::anthropic:
      return anthropic_protocol();
    case formats::RemoteProtocol::google:
      return gemini_protocol();
    case formats::RemoteProtocol::azure_open_ai:
      return azure_protocol();
    case formats::RemoteProtocol::open_ai_compat:
    case formats::RemoteProtocol::open_ai_responses:
      // Both values share the handler returned after the switch, which also serves a value outside
      // the enumerators; every call therefore yields a valid reference.
      break;
  }
  return openai_protocol();
}

std::string_view protocol_display_name(formats::RemoteProtocol protocol) {
  switch (protocol) {
    case formats::RemoteProtocol::open_ai_compat:
      return "OpenAiCompat";
    case formats::RemoteProtocol::open_ai_responses:
      return "OpenAiResponses";
    case formats::RemoteProtocol::anthropic:
      return "Anthropic";
    case formats::RemoteProtocol::google:
      return "Google";
    case formats::RemoteProtocol::azure_open_ai:
      return "AzureOpenAi";
  }
  // Reached only by a value that is no enumerator, and named to match the handler such a value
  // gets.
  return "OpenAiCompat";
}

}  // namespace kel::inference::remote
