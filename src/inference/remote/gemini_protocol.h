// The Gemini generateContent protocol: the only one that carries video and audio natively, with
// the key in the request address and no streaming.
#pragma once

#include <string>
#include <string_view>

#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

const ProtocolHandler& gemini_protocol();

// "{endpoint}/v1beta/models/{model}:generateContent?key={key}": the endpoint without trailing
// '/', the model name and the key percent-encoded (plain names and keys are unchanged).
std::string gemini_generate_content_url(std::string_view endpoint, std::string_view model,
                                        std::string_view api_key);

// The same address as it may be shown: the key's value left out ("...?key=").
std::string gemini_display_url(std::string_view endpoint, std::string_view model);

// The media type of an image given by URL, from its lower-cased ending; "image/jpeg" otherwise.
std::string_view gemini_image_media_type(std::string_view url);

}  // namespace kel::inference::remote
