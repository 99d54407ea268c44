// Azure OpenAI deployments: the OpenAI chat-completions dialect addressed as a named deployment
// with an API version in the query and the key in an "api-key" header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

inline constexpr std::string_view kDefaultAzureApiVersion = "2024-10-21";

const ProtocolHandler& azure_protocol();

// "{endpoint}/openai/deployments/{deployment}/chat/completions?api-version={version}", the
// endpoint without trailing '/', the deployment and version percent-encoded (plain names are
// unchanged), the version "2024-10-21" when none is given.
std::string azure_chat_url(std::string_view endpoint, std::string_view deployment,
                           const std::optional<std::string>& api_version);

}  // namespace kel::inference::remote
