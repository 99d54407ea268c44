// gguf_info <file>: prints a GGUF file's metadata and tensor table, or the loader's error text
// ("open model: {}" / "read gguf: {}") with exit status 1.
#include <cstdio>

#include "ggml.h"
#include "inference/backend/gguf_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gguf_info <file>\n");
    return 2;
  }
  auto file = kel::inference::GgufFile::load(argv[1]);
  if (!file) {
    // The load error goes to standard output, where the listing would have gone; only the usage
    // text goes to standard error.
    std::printf("%s\n", file.error().c_str());
    return 1;
  }
  // The first dereference opens the result, the second the pointer it holds. `file` must outlive
  // `f`, which only refers to it.
  const auto& f = **file;
  std::printf("version %u, alignment %llu, data at %llu\n", f.version(),
              static_cast<unsigned long long>(f.alignment()),
              static_cast<unsigned long long>(f.data_offset()));
  std::printf("metadata (%zu):\n", f.metadata().size());
  for (const auto& [key, value] : f.metadata()) {
    std::string type(kel::inference::gguf_type_name(value.type));
    // An array's own type name says nothing about its contents, so the element type's name follows
    // in angle brackets.
    if (value.type == kel::inference::GgufType::Array)
      type.append("<").append(kel::inference::gguf_type_name(value.element_type)).append(">");
    std::printf("  %s: %s = %s\n", key.c_str(), type.c_str(), value.display().c_str());
  }
  std::printf("tensors (%zu):\n", f.tensors().size());
  for (const auto& t : f.tensors()) {
    std::string shape;
    // The separator precedes every dimension but the first: {64, 32} becomes "64 x 32", and no
    // dimensions leave the brackets empty.
    for (size_t i = 0; i < t.ne.size(); ++i) shape += (i ? " x " : "") + std::to_string(t.ne[i]);
    std::printf("  %-32s %-6s [%s] offset %llu, %llu bytes\n", t.name.c_str(),
                ggml_type_name(static_cast<ggml_type>(t.ggml_type)), shape.c_str(),
                static_cast<unsigned long long>(t.offset),
                static_cast<unsigned long long>(t.nbytes));
  }
  return 0;
}
