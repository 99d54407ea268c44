/*
 * Rewrites text through a list of Unicode normalization and lowercasing steps. from_json flattens
 * the configuration into steps_, and apply runs them in order, each on the result of the one
 * before. ASCII text takes a short path that avoids converting to ICU's UTF-16 strings and back.
 */
#include "inference/tokenizer/normalizer.h"
#include "core/ascii.h"
#include "core/json/value.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace kel::inference {
namespace {

// Recurses depth first, so nested Sequences end up as one flat list in written order. The first
// bad entry stops the load.
Status add_steps(const json::Value& v, std::vector<Normalizer::Step>& steps) {
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string())
    return Err(std::string("normalizer without a type"));
  const std::string type = v["type"].get<std::string>();
  if (type == "Sequence") {
    if (!v.contains("normalizers") || !v["normalizers"].is_array())
      return Err(std::string("Sequence normalizer without normalizers"));
    for (const auto& n : v["normalizers"]) {
      if (auto st = add_steps(n, steps); !st) return st;
    }
    return {};
  }
  if (type == "NFC")
    steps.push_back(Normalizer::Step::Nfc);
  else if (type == "NFD")
    steps.push_back(Normalizer::Step::Nfd);
  else if (type == "NFKC")
    steps.push_back(Normalizer::Step::Nfkc);
  else if (type == "NFKD")
    steps.push_back(Normalizer::Step::Nfkd);
  else if (type == "Lowercase")
    steps.push_back(Normalizer::Step::Lowercase);
  else
    return Err("unsupported normalizer " + type);
  return {};
}

}  // namespace

Result<Normalizer> Normalizer::from_json(const json::Value& value) {
  Normalizer n;
  if (value.is_null()) return n;
  if (auto st = add_steps(value, n.steps_); !st) return Err(st.error());
  return n;
}

std::string Normalizer::apply(std::string_view text) const {
  std::string out(text);
  for (Step step : steps_) {
    // Tested again for each step because an earlier one can change the answer: NFKC turns the
    // full-width letter U+FF21 into "A", which Lowercase then handles as ASCII.
    const bool ascii = core::is_ascii(out);
    if (step == Step::Lowercase) {
      if (ascii) {
        for (char& c : out) c = core::ascii_lower(c);
        continue;
      }
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(out);
      // The root locale keeps the result independent of the machine's settings; Turkish rules
      // would lower "I" to a dotless i.
      u.toLower(icu::Locale::getRoot());
      // toUTF8String appends, so the old text has to go first.
      out.clear();
      u.toUTF8String(out);
      continue;
    }
    if (ascii) continue;  // every normal form leaves ASCII as it is
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (step) {
      case Step::Nfc:
        n = icu::Normalizer2::getNFCInstance(status);
        break;
      case Step::Nfd:
        n = icu::Normalizer2::getNFDInstance(status);
        break;
      case Step::Nfkc:
        n = icu::Normalizer2::getNFKCInstance(status);
        break;
      case Step::Nfkd:
        n = icu::Normalizer2::getNFKDInstance(status);
        break;
      case Step::Lowercase:
        break;
    }
    // When ICU reports a failure the step is skipped and the text goes on unchanged.
    if (!n || U_FAILURE(status)) continue;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(out);
    if (n->isNormalized(u, status) && U_SUCCESS(status)) continue;
    // ICU calls do nothing when handed a failed status, so an error from isNormalized must be
    // cleared before normalize.
    status = U_ZERO_ERROR;
    icu::UnicodeString result = n->normalize(u, status);
    if (U_FAILURE(status)) continue;
    out.clear();
    result.toUTF8String(out);
  }
  return out;
}

}  // namespace kel::inference
