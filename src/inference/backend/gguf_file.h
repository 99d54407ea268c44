// GGUF reading layer of the local backends.
//
// Model files are untrusted input (downloaded from a hub). This reader parses the GGUF header,
// the metadata map and the tensor directory itself and checks every field before anything is
// handed to ggml: magic and version, counts against the file size, string and array lengths,
// value and tensor types, dimensions and their products, alignment, and that every tensor's
// data lies inside the file without overlapping another. Every count and length is also bounded
// by a cap (keys, strings, array elements, tensors) and charged to a memory budget of the file's
// size plus 64 MiB (1 GiB at most) before anything is allocated for it. A truncated or crafted
// file yields an error text (the loaders wrap it as "read gguf: {}"), never an abort, an
// out-of-bounds read or an allocation out of proportion to the file.
//
// A `GgufFile` keeps the file open until it is dropped, so that tensor data can be read by
// offset; the loaders drop it when loading ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace kel::inference {

namespace gguf_detail {
class Cursor;
class MemoryBudget;
}  // namespace gguf_detail

enum class GgufType : uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

std::string_view gguf_type_name(GgufType type);

// One metadata value. Scalars of every integer width are held widened; `type` tells the stored
// GGUF type, which the typed accessors check exactly.
struct GgufValue {
  GgufType type = GgufType::U8;
  std::variant<uint64_t, int64_t, double, bool, std::string, std::vector<GgufValue>> value;
  GgufType element_type = GgufType::U8;  // for arrays

  std::string display(size_t max_elements = 8) const;
};

struct GgufTensorInfo {
  std::string name;
  uint32_t ggml_type = 0;   // a valid ggml_type with a nonzero block size
  std::vector<int64_t> ne;  // ggml order: ne[0] innermost; 1..4 entries, each >= 1
  uint64_t offset = 0;      // relative to the data section
  uint64_t nbytes = 0;

  int64_t dim(size_t i) const { return i < ne.size() ? ne[i] : 1; }
  int64_t element_count() const;
};

class GgufFile {
 public:
  // Opens `path` for reading (the error is the system's I/O text). Nothing is read yet.
  static Result<std::unique_ptr<GgufFile>> open(const std::string& path);
  // Reads and validates the header, metadata and tensor directory (the loaders wrap a failure
  // as "read gguf: {}"). Must succeed before anything else is asked of the file.
  Status read_content();
  // open + read_content, each error prefixed as the loaders do ("open model: " / "read gguf: ").
  static Result<std::unique_ptr<GgufFile>> load(const std::string& path);
  // Parses an in-memory image (used by the corruption tests).
  static Result<std::unique_ptr<GgufFile>> from_bytes(std::string bytes);

  ~GgufFile();
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;

  uint32_t version() const { return version_; }
  uint64_t alignment() const { return alignment_; }
  uint64_t data_offset() const { return data_offset_; }
  const std::map<std::string, GgufValue>& metadata() const { return metadata_; }
  const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }

  const GgufValue* find(std::string_view key) const;
  const GgufTensorInfo* find_tensor(std::string_view name) const;

  // Typed metadata lookups: a missing key gives "cannot find {} in metadata"; a value stored
  // with another GGUF type gives "metadata {}: expected {}, found {}".
  Result<uint32_t> get_u32(std::string_view key) const;
  Result<float> get_f32(std::string_view key) const;
  Result<std::string> get_string(std::string_view key) const;

  // Reads the whole data of `info` into `dst` (info.nbytes bytes).
  Status read_tensor_data(const GgufTensorInfo& info, void* dst) const;

 private:
  GgufFile() = default;
  Status read_at(uint64_t offset, void* dst, uint64_t size) const;
  Status read_header();
  Status read_metadata(gguf_detail::Cursor& c, uint64_t count, gguf_detail::MemoryBudget& budget);
  Status read_tensor_directory(gguf_detail::Cursor& c, uint64_t count,
                               gguf_detail::MemoryBudget& budget);

  int fd_ = -1;
  std::string bytes_;  // in-memory image when fd_ < 0
  uint64_t size_ = 0;
  uint32_t version_ = 0;
  uint64_t alignment_ = 32;
  uint64_t data_offset_ = 0;
  std::map<std::string, GgufValue> metadata_;
  std::vector<GgufTensorInfo> tensors_;
  std::map<std::string, size_t, std::less<>> tensor_index_;
};

}  // namespace kel::inference
