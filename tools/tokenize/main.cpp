// tokenize <tokenizer.json> <text file>: prints the ids of the file's text (special-token
// processing on, as the local models encode) as a JSON array.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/json/writer.h"
#include "inference/tokenizer/tokenizer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tokenize <tokenizer.json> <text file>\n");
    return 2;
  }
  auto tokenizer = kel::inference::Tokenizer::from_file(argv[1]);
  if (!tokenizer) {
    std::fprintf(stderr, "load tokenizer: %s\n", tokenizer.error().c_str());
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ids = (*tokenizer)->encode(text, true);
  if (!ids) {
    std::fprintf(stderr, "tokenization error: %s\n", ids.error().c_str());
    return 1;
  }
  std::printf("%s\n", kel::json::to_compact(kel::json::Value(*ids)).c_str());
  return 0;
}
