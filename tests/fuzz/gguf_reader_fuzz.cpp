// Fuzz target of the GGUF reader: any bytes, read as a model file, must give an error text or a
// file whose every metadata value and tensor can be listed, never a crash, an abort, a hang or
// memory out of proportion to the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "inference/backend/gguf_file.h"

using kel::inference::GgufFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = GgufFile::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  for (const auto& entry : (*file)->metadata()) (void)entry.second.display();
  // Every tensor the reader accepts lies inside the input.
  for (const auto& tensor : (*file)->tensors()) {
    if (tensor.element_count() <= 0 ||
        tensor.offset + tensor.nbytes > size - (*file)->data_offset())
      __builtin_trap();
  }
  (void)(*file)->get_u32("general.alignment");
  (void)(*file)->get_string("general.architecture");
  return 0;
}
