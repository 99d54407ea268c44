#include "inference/tokenizer/tokenizer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "core/os_error.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "inference/tokenizer/added_tokens.h"
#include "inference/tokenizer/bpe_model.h"
#include "inference/tokenizer/byte_level.h"
#include "inference/tokenizer/json_fields.h"
#include "inference/tokenizer/normalizer.h"
#include "inference/tokenizer/post_processor.h"
#include "inference/tokenizer/pre_tokenizer.h"

namespace kel::inference {
namespace {

constexpr uintmax_t kMaxFileSize = uintmax_t{512} << 20;

enum class DecoderKind { None, ByteLevel };

Result<DecoderKind> decoder_of(const json::Value& v) {
  if (v.is_null()) return DecoderKind::None;
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string())
    return Err(std::string("decoder without a type"));
  const std::string type = v["type"].get<std::string>();
  if (type == "ByteLevel") return DecoderKind::ByteLevel;
  if (type == "Sequence" && v.contains("decoders") && v["decoders"].is_array() &&
      v["decoders"].size() == 1) {
    return decoder_of(v["decoders"][0]);
  }
  return Err("unsupported decoder " + type);
}

const json::Value& member(const json::Value& root, const char* key) {
  static const auto* null_value = new json::Value();  // never destroyed
  auto it = root.find(key);
  return it == root.end() ? *null_value : *it;
}

}  // namespace

struct Tokenizer::Impl {
  AddedVocabulary added;
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  std::unique_ptr<BpeModel> model;
  PostProcessor post_processor;
  DecoderKind decoder = DecoderKind::None;

  // The ids of a text before post-processing.
  std::vector<uint32_t> encode_text(std::string_view input) const;

  // The token text of an id for decoding, or null when it contributes nothing.
  const std::string* token_text(uint32_t id, bool skip_special) const {
    if (const AddedToken* a = added.by_id(id))
      return skip_special && a->special ? nullptr : &a->content;
    return model->id_to_token(id);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_file(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Err(core::os_error_text(ec.value()));
  if (size > kMaxFileSize) return Err(std::string("tokenizer file is larger than 512 MiB"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string("cannot open ") + path);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  if (static_cast<uintmax_t>(in.gcount()) != size) return Err(std::string("cannot read ") + path);
  return from_json_text(text);
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_json_text(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return Err(parsed.error().display());
  const json::Value& root = *parsed;
  if (!root.is_object()) return Err(std::string("tokenizer file is not a JSON object"));
  auto impl = std::make_unique<Impl>();
  const uint32_t id_limit = token_id_limit(root);
  auto added = AddedVocabulary::from_json(member(root, "added_tokens"), id_limit);
  if (!added) return Err(added.error());
  impl->added = std::move(*added);
  auto normalizer = Normalizer::from_json(member(root, "normalizer"));
  if (!normalizer) return Err(normalizer.error());
  impl->normalizer = std::move(*normalizer);
  auto pre = PreTokenizer::from_json(member(root, "pre_tokenizer"));
  if (!pre) return Err(pre.error());
  impl->pre_tokenizer = std::move(*pre);
  auto model =
      BpeModel::from_json(member(root, "model"), impl->pre_tokenizer.byte_level(), id_limit);
  if (!model) return Err(model.error());
  impl->model = std::move(*model);
  auto post = PostProcessor::from_json(member(root, "post_processor"));
  if (!post) return Err(post.error());
  impl->post_processor = std::move(*post);
  auto decoder = decoder_of(member(root, "decoder"));
  if (!decoder) return Err(decoder.error());
  impl->decoder = *decoder;
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<uint32_t> Tokenizer::Impl::encode_text(std::string_view input) const {
  std::string repaired;
  if (!core::is_valid_utf8(input)) {
    repaired = core::decode_utf8_lossy(input);
    input = repaired;
  }
  std::vector<InputPiece> raw, pieces;
  added.split(input, false, raw);
  for (InputPiece& piece : raw) {
    if (piece.token) {
      pieces.push_back(std::move(piece));
      continue;
    }
    std::string normalized =
        normalizer.empty() ? std::move(piece.text) : normalizer.apply(piece.text);
    if (added.has_normalized())
      added.split(normalized, true, pieces);
    else
      pieces.push_back({std::move(normalized), std::nullopt});
  }
  std::vector<uint32_t> ids;
  std::vector<std::string> words;
  for (const InputPiece& piece : pieces) {
    if (piece.token) {
      ids.push_back(*piece.token);
      continue;
    }
    words.clear();
    pre_tokenizer.split(piece.text, words);
    for (const std::string& w : words) model->tokenize(w, ids);
  }
  return ids;
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view input,
                                                bool add_special_tokens) const {
  std::vector<uint32_t> ids = impl_->encode_text(input);
  if (add_special_tokens) ids = impl_->post_processor.apply(std::move(ids));
  return ids;
}

namespace {

// The first tail is this many bytes per id wanted (more than most texts
// need), and a tail must give this many ids beyond those wanted, so that the
// words at its cut stay out of the ids kept.
constexpr size_t kTailBytesPerId = 6;
constexpr size_t kTailSpareIds = 64;

// Where the encoding of a text's end may start at `from` or after: just after
// a line feed and before a character that is not white space, which no split
// pattern of the supported tokenizers joins into one word and no normaliser
// composes, so the ids after it are those of the whole text. Such a line start
// is looked for only in the first half of the tail, so that the tail keeps at
// least half its bytes: the line breaks of a text that has them only near its
// end (a one-line prompt in its chat template) would otherwise give a few ids
// at each doubling, until the whole text was encoded. Without one there, the
// first character boundary.
size_t tail_start(std::string_view text, size_t from) {
  const size_t half = from + (text.size() - from) / 2;
  for (size_t at = std::max<size_t>(from, 1); at < half; ++at) {
    if (text[at - 1] != '\n') continue;
    const core::Utf8Step step = core::decode_utf8_at(text, at);
    if (step.valid && !core::is_white_space(step.code_point)) return at;
  }
  size_t at = from;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

void keep_last(std::vector<uint32_t>& ids, size_t limit) {
  if (ids.size() > limit) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace

Result<Tokenizer::Tail> Tokenizer::encode_tail(std::string_view text, bool add_special_tokens,
                                               size_t limit) const {
  for (size_t bytes = (limit + kTailSpareIds) * kTailBytesPerId;; bytes *= 2) {
    if (bytes >= text.size()) {
      auto ids = encode(text, add_special_tokens);
      if (!ids) return Err(ids.error());
      Tail tail{std::move(*ids), 0, true};
      tail.total = tail.ids.size();
      keep_last(tail.ids, limit);
      return tail;
    }
    std::vector<uint32_t> ids =
        impl_->encode_text(text.substr(tail_start(text, text.size() - bytes)));
    if (ids.size() < limit + kTailSpareIds) continue;
    if (add_special_tokens) ids = impl_->post_processor.apply(std::move(ids));
    keep_last(ids, limit);
    return Tail{std::move(ids), 0, false};
  }
}

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids,
                                      bool skip_special_tokens) const {
  const Impl& im = *impl_;
  std::string out;
  if (im.decoder == DecoderKind::ByteLevel) {
    for (uint32_t id : ids) out += token_bytes(id, skip_special_tokens);
    return core::decode_utf8_lossy(out);
  }
  bool first = true;
  for (uint32_t id : ids) {
    const std::string* t = im.token_text(id, skip_special_tokens);
    if (!t) continue;
    if (!first) out.push_back(' ');
    out += *t;
    first = false;
  }
  return out;
}

std::string Tokenizer::token_bytes(uint32_t id, bool skip_special_tokens) const {
  const std::string* t = impl_->token_text(id, skip_special_tokens);
  if (!t) return {};
  return impl_->decoder == DecoderKind::ByteLevel ? byte_level_decode_token(*t) : *t;
}

bool Tokenizer::decodes_by_concatenation() const {
  return impl_->decoder == DecoderKind::ByteLevel;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const AddedToken* a = impl_->added.by_content(token)) return a->id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const AddedToken* a = impl_->added.by_id(id)) return a->content;
  if (const std::string* t = impl_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const {
  return std::max<size_t>(impl_->model->vocab_size(), impl_->added.max_id_plus_one());
}

StreamDecoder::StreamDecoder(const Tokenizer& tokenizer, bool skip_special_tokens)
    : tokenizer_(tokenizer), skip_special_(skip_special_tokens) {}

Result<std::string> StreamDecoder::push(uint32_t id) {
  if (!tokenizer_.decodes_by_concatenation()) {
    ids_.push_back(id);
    auto all = tokenizer_.decode(ids_, skip_special_);
    if (!all) return Err(all.error());
    std::string fresh = all->size() >= text_.size() && all->compare(0, text_.size(), text_) == 0
                            ? all->substr(text_.size())
                            : *all;
    text_ = std::move(*all);
    return fresh;
  }
  pending_ += tokenizer_.token_bytes(id, skip_special_);
  // Emit every complete character; keep a trailing sequence that may still complete.
  size_t pos = 0, complete = 0;
  while (pos < pending_.size()) {
    const core::Utf8Step step = core::decode_utf8_at(pending_, pos);
    if (!step.valid && pos + step.length == pending_.size()) {
      // An ill-formed tail that a later byte could still make whole: hold it back.
      const unsigned char lead = static_cast<unsigned char>(pending_[pos]);
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && pending_.size() - pos < need) break;
    }
    pos += step.length;
    complete = pos;
  }
  std::string fresh = core::decode_utf8_lossy(std::string_view(pending_).substr(0, complete));
  pending_.erase(0, complete);
  text_ += fresh;
  return fresh;
}

std::string StreamDecoder::finish() {
  std::string rest = core::decode_utf8_lossy(pending_);
  pending_.clear();
  text_ += rest;
  return rest;
}

}  // namespace kel::inference
