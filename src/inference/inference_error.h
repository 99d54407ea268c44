// InferenceError: the error value of the inference subsystems.
//
// Seven variants, each with the display text the caller sees (`display()`):
//   ModelNotFound  "model not found: {}"          the id or name asked for
//   Download       "model download failed: {}"    what failed while fetching model files
//   Inference      "inference failed: {}"         the failure description
//   Unsupported    "mode {} not implemented on backend {}: {}"   three fixed texts
//   Tokenization   "tokenization error: {}"
//   Device         "device error: {}"
//   Io             "io error: {}"                 the system's "<reason> (os error N)"
// Payloads are inserted unchanged (a name asked for is cut to a few hundred
// bytes first); nothing follows them.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/os_error.h"
#include "core/quoted_input.h"

namespace kel::inference {

struct InferenceError {
  enum class Kind { ModelNotFound, Download, Inference, Unsupported, Tokenization, Device, Io };
  Kind kind = Kind::Inference;
  std::string message;
  // Unsupported only: texts built into the program.
  std::string_view mode;
  std::string_view backend;
  std::string_view detail;

  // The name as asked for, cut as `core::quoted_input` cuts what a caller gave.
  static InferenceError model_not_found(std::string_view name) {
    return of(Kind::ModelNotFound, core::quoted_input(name));
  }
  static InferenceError download(std::string text) { return of(Kind::Download, std::move(text)); }
  static InferenceError inference(std::string text) { return of(Kind::Inference, std::move(text)); }
  static InferenceError unsupported(std::string_view mode, std::string_view backend,
                                    std::string_view detail) {
    InferenceError e = of(Kind::Unsupported, {});
    e.mode = mode;
    e.backend = backend;
    e.detail = detail;
    return e;
  }
  static InferenceError tokenization(std::string text) {
    return of(Kind::Tokenization, std::move(text));
  }
  static InferenceError device(std::string text) { return of(Kind::Device, std::move(text)); }
  // An operating-system error number (errno, or a std::error_code's value).
  static InferenceError io(int os_error) { return of(Kind::Io, core::os_error_text(os_error)); }
  static InferenceError io(const std::error_code& error) { return io(error.value()); }

  static InferenceError of(Kind kind, std::string text) {
    InferenceError e;
    e.kind = kind;
    e.message = std::move(text);
    return e;
  }

  std::string display() const {
    switch (kind) {
      case Kind::ModelNotFound:
        return "model not found: " + message;
      case Kind::Download:
        return "model download failed: " + message;
      case Kind::Inference:
        return "inference failed: " + message;
      case Kind::Unsupported:
        return "mode " + std::string(mode) + " not implemented on backend " + std::string(backend) +
               ": " + std::string(detail);
      case Kind::Tokenization:
        return "tokenization error: " + message;
      case Kind::Device:
        return "device error: " + message;
      case Kind::Io:
        return "io error: " + message;
    }
    return message;
  }
};

}  // namespace kel::inference
