/*
 * Gives the events of one server-sent event as a new list; the StreamSign of the appending
 * overload is dropped here.
 */
#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

std::vector<StreamEvent> ProtocolHandler::parse_stream_chunk(std::string_view event,
                                                             std::string_view data) const {
  std::vector<StreamEvent> events;
  parse_stream_chunk(event, data, events);
  return events;
}

}  // namespace kel::inference::remote
