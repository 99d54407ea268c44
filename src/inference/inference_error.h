// InferenceError: the error value of the inference subsystems.
//
// The local backends use three variants, each carrying one text: inference ("inference failed:
// {}", also the sampler's tensor-operation failures), tokenization ("tokenization error: {}")
// and device ("device error: {}"). `display()` is the text the caller sees.
#pragma once

#include <string>

namespace kel::inference {

struct InferenceError {
  enum class Kind { Inference, Tokenization, Device };
  Kind kind = Kind::Inference;
  std::string message;

  static InferenceError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static InferenceError tokenization(std::string text) {
    return {Kind::Tokenization, std::move(text)};
  }
  static InferenceError device(std::string text) { return {Kind::Device, std::move(text)}; }

  std::string display() const {
    switch (kind) {
      case Kind::Inference:
        return "inference failed: " + message;
      case Kind::Tokenization:
        return "tokenization error: " + message;
      case Kind::Device:
        return "device error: " + message;
    }
    return message;
  }
};

}  // namespace kel::inference
