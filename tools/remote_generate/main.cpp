// remote_generate <model id> <prompt file> [--stream] [--temperature T]: runs one generation on a
// remote model of HOME's registry (~/.kel/models.json and the built-in catalogue), its key taken
// from the variables the model names. Prints the reply as JSON ({"text", "tool_calls", "usage"}),
// or with --stream one JSON object per event, then exits 0; a failure prints its text on stderr
// and exits 1.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/json/writer.h"
#include "inference/registry/model_registry.h"
#include "inference/remote/remote_backend.h"

namespace {

using namespace kel;
using namespace kel::inference;
using remote::StreamEvent;

struct Options {
  std::string model_id;
  std::string prompt_file;
  bool stream = false;
  // Stays -1 when --temperature is absent; parse_temperature refuses negatives, so a given value
  // cannot be mistaken for it.
  double temperature = -1;
};

int usage() {
  std::cerr << "usage: remote_generate <model id> <prompt file> [--stream] [--temperature T]\n";
  return 2;
}

// The whole word must be a number: "0.7" gives 0.7, while "0.7x" stops at the x and an empty word
// reads nothing, so both are refused. Writing the range test as !(value >= 0) also turns away NaN,
// which value < 0 would let through.
std::optional<double> parse_temperature(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0)) return std::nullopt;
  return value;
}

// Options may stand anywhere among the words; the first plain word is the model id, the second the
// prompt file, and a third is refused. A --temperature with no word after it falls through to the
// unknown-option branch and is refused too.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stream") {
      options.stream = true;
    } else if (arg == "--temperature" && i + 1 < argc) {
      // Steps past the value, so the loop does not take it for a plain word.
      auto t = parse_temperature(argv[++i]);
      if (!t) return std::nullopt;
      options.temperature = *t;
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else if (options.model_id.empty()) {
      options.model_id = std::string(arg);
    } else if (options.prompt_file.empty()) {
      options.prompt_file = std::string(arg);
    } else {
      return std::nullopt;
    }
  }
  // The prompt file is filled only once the model id is set, so this one test covers both.
  if (options.prompt_file.empty()) return std::nullopt;
  return options;
}

// Visitor for std::visit in print_stream: the overload picked by the event's type builds its JSON
// object. An alternative added to the event variant needs an overload here, or the visit does not
// compile.
struct EventJson {
  json::Value operator()(const remote::TextDelta& e) const {
    return {{"type", "text_delta"}, {"text", e.text}};
  }
  json::Value operator()(const remote::ToolCallStart& e) const {
    json::Value v = {{"type", "tool_call_start"}, {"index", e.index}, {"name", e.name}};
    // Without an id the key is left out.
    if (e.id) v["id"] = *e.id;
    return v;
  }
  json::Value operator()(const remote::ToolCallDelta& e) const {
    return {{"type", "tool_call_delta"}, {"index", e.index}, {"arguments", e.arguments}};
  }
  json::Value operator()(const remote::Usage& e) const {
    return {
        {"type", "usage"}, {"input_tokens", e.input_tokens}, {"output_tokens", e.output_tokens}};
  }
  json::Value operator()(const remote::Done& e) const {
    return {{"type", "done"},
            {"text", e.text},
            {"tool_calls", formats::tool_calls_to_value(e.tool_calls)}};
  }
};

// Failure comes in two layers: the outer result is that of block_on, the inner one the backend's
// own. Both must be checked before the reply is dereferenced.
int run_whole(remote::RemoteBackend& backend, const formats::ModelSchema& schema,
              const Options& options, std::string prompt) {
  remote::RemoteRequest request;
  request.prompt = std::move(prompt);
  request.temperature = options.temperature;
  request.max_tokens = 1024;
  auto reply = async::block_on(backend.execute_request(schema, std::move(request)));
  if (!reply) {
    std::cerr << "remote_generate: " << reply.error() << '\n';
    return 1;
  }
  if (!reply.value()) {
    std::cerr << reply.value().error().display() << '\n';
    return 1;
  }
  const remote::ProtocolReply& r = *reply.value();
  json::Value out = {{"text", r.text}, {"tool_calls", formats::tool_calls_to_value(r.tool_calls)}};
  // The key is written even when the reply carries no usage, so readers can count on it.
  out["usage"] = r.usage ? json::to_value(*r.usage) : json::Value();
  std::cout << json::to_compact(out) << '\n';
  return 0;
}

// Takes the receiver by value, so the coroutine frame owns it across every suspension. The loop
// ends with status 0 when recv gives no item; an error item ends it with 1, after the earlier
// events have already been printed.
async::Task<int> print_stream(async::Receiver<remote::StreamItem> events) {
  while (auto item = co_await events.recv()) {
    if (!*item) {
      std::cerr << "stream error: " << item->error().display() << '\n';
      co_return 1;
    }
    std::cout << json::to_compact(std::visit(EventJson{}, item->value())) << '\n';
  }
  co_return 0;
}

int run_stream(remote::RemoteBackend& backend, const formats::ModelSchema& schema,
               const Options& options, std::string prompt) {
  remote::RemoteStreamRequest request;
  request.prompt = std::move(prompt);
  request.temperature = options.temperature;
  request.max_tokens = 1024;
  auto started =
      async::block_on(remote::remote_execute_stream(backend, schema, std::move(request)));
  // The order matters: the inner result exists only if the outer one succeeded, and the message
  // below is picked by the same test.
  if (!started || !started.value()) {
    std::cerr << (started ? started.value().error().display() : started.error()) << '\n';
    return 1;
  }
  // A second block_on drains the events, since the first only waits for the stream to be started.
  auto printed = async::block_on(print_stream(std::move(started.value().value())));
  return printed ? printed.value() : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage();
  auto prompt = read_file_if_exists(options->prompt_file);
  // A read error and an absent file both stop here; an existing but empty file passes, as only the
  // presence of the text is tested.
  if (!prompt || !*prompt) {
    std::cerr << "remote_generate: cannot read " << options->prompt_file << '\n';
    return 1;
  }
  const UnifiedRegistry registry = load_unified_registry(default_models_dir());
  // A registry load error is only a warning: the lookup still runs on what the registry holds.
  if (registry.load_error) {
    std::cerr << "remote_generate: models.json not used: " << *registry.load_error << '\n';
  }
  const formats::ModelSchema* schema = get_model_by_id(registry, options->model_id);
  if (schema == nullptr) {
    std::cerr << "model not found: " << options->model_id << '\n';
    return 1;
  }
  remote::RemoteBackend backend;
  return options->stream ? run_stream(backend, *schema, *options, **prompt)
                         : run_whole(backend, *schema, *options, **prompt);
}
