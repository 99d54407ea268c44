// The two network exchanges behind RemoteBackend: one whole provider request with a leased key,
// and the start of a streamed one with the task that reads its events.
#pragma once

#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/http/http_client.h"
#include "inference/remote/remote_backend.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

// One whole generation (`RemoteBackend::execute_request`): the schema's endpoint and handler, the
// refusal of media the handler cannot carry, the prompt fitted to the context window, then one
// POST (key lease, URL, headers and body through the handler, the head and body deadlines, the
// key's statistics) and the decoded reply (its usage's `context_window` set to the model's, its
// "done" calls repaired).
async::Task<Result<ProtocolReply, InferenceError>> remote_protocol_request(
    RemoteBackend& backend, const formats::ModelSchema& schema, RemoteRequest request);

// Starts a stream: on a 2xx head the reader task is spawned and the channel returned.
async::Task<Result<async::Receiver<StreamItem>, InferenceError>> remote_execute_stream(
    RemoteBackend& backend, const formats::ModelSchema& schema, RemoteStreamRequest request);

// Reads the body of a streamed reply into events until the body ends, fails, carries the
// provider's error event or ends without any event (each of these three ends the stream with
// one error item, after the events before it), or the receiver is gone (seen at its next send,
// or after the next piece of the body); the lease is given back at the end.
async::Task<void> remote_stream_reader(http::HttpStream response, async::Sender<StreamItem> sender,
                                       bool anthropic, KeyLease lease);

// Where a request goes, and the same address as it may be shown (no key in it) where the two
// differ.
struct RequestAddress {
  std::string url;
  std::optional<std::string> shown;  // none: shown as sent

  const std::string& display() const { return shown ? *shown : url; }
};
RequestAddress request_address(formats::RemoteProtocol protocol, std::string_view endpoint,
                               std::string_view model, std::string_view api_key,
                               const std::optional<std::string>& api_version,
                               std::string_view chat_path);

}  // namespace kel::inference::remote
