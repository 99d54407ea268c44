// The display texts of the seven inference error variants.
#include "inference/inference_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace kel::inference {
namespace {

// These strings are compared whole, so prefixes, separators and spaces are part of what callers
// see.
TEST(InferenceError, DisplayTexts) {
  struct Case {
    InferenceError error;
    std::string text;
  };
  // The empty inference message keeps its prefix and trailing space. The io variant is built once
  // from a plain errno value and once from a std::error_code. Both end in the system's number, 2
  // for ENOENT and 13 for permission denied.
  const Case cases[] = {
      {InferenceError::model_not_found("Qwen3-9B"), "model not found: Qwen3-9B"},
      {InferenceError::download("model.gguf: 404"), "model download failed: model.gguf: 404"},
      {InferenceError::inference(""), "inference failed: "},
      {InferenceError::unsupported("video-content-block", "anthropic", "no video"),
       "mode video-content-block not implemented on backend anthropic: no video"},
      {InferenceError::tokenization("load tokenizer: bad"),
       "tokenization error: load tokenizer: bad"},
      {InferenceError::device("cuda feature not enabled"),
       "device error: cuda feature not enabled"},
      {InferenceError::io(ENOENT), "io error: No such file or directory (os error 2)"},
      {InferenceError::io(std::make_error_code(std::errc::permission_denied)),
       "io error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace kel::inference
