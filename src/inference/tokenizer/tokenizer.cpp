#include "inference/tokenizer/tokenizer.h"
namespace kel::inference {
struct Tokenizer::Impl {};
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;
Result<std::unique_ptr<Tokenizer>> Tokenizer::from_file(const std::string&) { return Err(std::string("todo")); }
Result<std::unique_ptr<Tokenizer>> Tokenizer::from_json_text(std::string_view) { return Err(std::string("todo")); }
Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view, bool) const { return Err(std::string("todo")); }
Result<std::string> Tokenizer::decode(std::span<const uint32_t>, bool) const { return Err(std::string("todo")); }
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view) const { return {}; }
}  // namespace kel::inference
