// The table of wire protocols: the handler that serves each `RemoteProtocol` value and the name
// messages give it. Adding a provider is its handler's file, a row here and the enum value.
#pragma once

#include <string_view>

#include "formats/model_schema.h"
#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

// The shared handler of `protocol`; a lookup that allocates nothing.
const ProtocolHandler& protocol_handler_for(formats::RemoteProtocol protocol);

// The protocol as messages name it: "OpenAiCompat", "Google", ...
std::string_view protocol_display_name(formats::RemoteProtocol protocol);

}  // namespace kel::inference::remote
