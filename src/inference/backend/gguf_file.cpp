/*
 * Parses a GGUF header, from disk or from bytes in memory, into a metadata map and a tensor
 * directory, and reads tensor data on request. A Cursor walks the header front to back through
 * read_at while a MemoryBudget is charged for what is stored, and the first failed check ends the
 * parse with an error text. Metadata must come before the directory because it may set the
 * alignment that tensor offsets are checked against, and the data section's start is known once
 * both are read. After open, read_content has to succeed before lookups and tensor reads are
 * useful; load and from_bytes include that step.
 */
#include "inference/backend/gguf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/json/number_format.h"
#include "core/os_error.h"
#include "ggml.h"

namespace kel::inference {
namespace {

constexpr uint32_t kMaxDims = 4;       // GGML_MAX_DIMS
constexpr size_t kMaxTensorName = 63;  // GGML_MAX_NAME - 1

// Sane caps on what a header may declare, far above what real models use (keys of a few dozen
// bytes, chat templates of tens of kilobytes, vocabularies of a few hundred thousand entries,
// a few thousand tensors).
constexpr uint64_t kMaxKeyLength = 65535;
constexpr uint64_t kMaxStringLength = uint64_t{64} << 20;
constexpr uint64_t kMaxArrayLength = uint64_t{1} << 24;
constexpr uint64_t kMaxTensorCount = uint64_t{1} << 20;
// The parsed header may take the file's size plus 64 MiB of memory, and never more than 1 GiB.
constexpr uint64_t kHeaderMemoryFloor = uint64_t{64} << 20;
constexpr uint64_t kMaxHeaderMemory = uint64_t{1} << 30;
// What one map entry costs besides its key and value (tree node, allocator header).
constexpr uint64_t kEntryOverhead = 64;

std::string fmt_u64(uint64_t v) {
  return std::to_string(v);
}

// Accepts the codes up to F64, Array among them, so a caller that wants a scalar has to rule out
// Array itself.
bool valid_scalar_type(uint32_t t) {
  return t <= static_cast<uint32_t>(GgufType::F64);
}

// Bytes one value takes in the file, or 0 for String and Array, which have no fixed size. A caller
// that divides by the result must handle those two first.
size_t scalar_size(GgufType t) {
  switch (t) {
    case GgufType::U8:
    case GgufType::I8:
    case GgufType::Bool:
      return 1;
    case GgufType::U16:
    case GgufType::I16:
      return 2;
    case GgufType::U32:
    case GgufType::I32:
    case GgufType::F32:
      return 4;
    case GgufType::U64:
    case GgufType::I64:
    case GgufType::F64:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

namespace gguf_detail {

// The memory the parsed header may still take. Every value, entry and tensor is charged before
// it is allocated, so a header that would need more is refused instead of exhausting memory.
class MemoryBudget {
 public:
  // The file size is clamped before the addition, so the sum cannot overflow. A 10 MiB file gets
  // 74 MiB, and a file of 960 MiB or more gets the full 1 GiB.
  explicit MemoryBudget(uint64_t file_size)
      : left_(std::min(kMaxHeaderMemory,
                       kHeaderMemoryFloor + std::min(file_size, kMaxHeaderMemory))) {}

  // `count` items of `each` bytes.
  Status take(uint64_t count, uint64_t each, std::string_view what) {
    uint64_t bytes = 0;
    // The division rules out overflow before count * each is formed, so left_ is compared with the
    // true product. A refused request deducts nothing.
    if ((each != 0 && count > std::numeric_limits<uint64_t>::max() / each) ||
        (bytes = count * each) > left_) {
      return Err(std::string(what) + " needs more memory than the header of this file may take");
    }
    left_ -= bytes;
    return {};
  }

 private:
  // This can fall but not rise: memory freed during the parse is not credited back.
  uint64_t left_;
};

// Sequential reader over [0, size) of the file with bounds checks on every read.
class Cursor {
 public:
  Cursor(const GgufFile* file, uint64_t size,
         Status (*read)(const GgufFile*, uint64_t, void*, uint64_t))
      : file_(file), size_(size), read_(read) {}

  uint64_t pos() const { return pos_; }
  // Cannot wrap below zero, because pos_ starts at 0 and bytes moves it after checking the
  // distance to size_.
  uint64_t remaining() const { return size_ - pos_; }

  Status bytes(void* dst, uint64_t n, std::string_view what) {
    // Compared with what remains, not as pos_ + n against size_, since that sum could wrap for a
    // huge n.
    if (n > remaining()) {
      return Err("unexpected end of file reading " + std::string(what) + " at offset " +
                 fmt_u64(pos_));
    }
    auto st = read_(file_, pos_, dst, n);
    if (!st) return st;
    pos_ += n;
    return {};
  }
  template <class T>
  Result<T> scalar(std::string_view what) {
    // The file's bytes are copied straight into T, so numbers are taken in the host's byte order.
    T v{};
    auto st = bytes(&v, sizeof v, what);
    if (!st) return Err(st.error());
    return v;
  }
  // A length-prefixed string of at most `max_length` bytes, charged to `budget`.
  Result<std::string> string(std::string_view what, uint64_t max_length, MemoryBudget& budget) {
    auto len = scalar<uint64_t>(what);
    if (!len) return Err(len.error());
    // The length comes from the file, so it is held against the bytes left, the caller's limit and
    // the budget before the string is allocated. A declared length of 2^60 in a small file is
    // refused here without reserving anything.
    if (*len > remaining()) {
      return Err(std::string(what) + " length " + fmt_u64(*len) + " runs past the end of file");
    }
    if (*len > max_length) {
      return Err(std::string(what) + " length " + fmt_u64(*len) + " exceeds the limit of " +
                 fmt_u64(max_length) + " bytes");
    }
    if (auto st = budget.take(*len, 1, what); !st) return Err(st.error());
    std::string s(*len, '\0');
    auto st = bytes(s.data(), *len, what);
    if (!st) return Err(st.error());
    return s;
  }

 private:
  const GgufFile* file_;
  uint64_t size_;
  Status (*read_)(const GgufFile*, uint64_t, void*, uint64_t);
  uint64_t pos_ = 0;
};

}  // namespace gguf_detail

namespace {

using gguf_detail::Cursor;
using gguf_detail::MemoryBudget;

// Reads one value that is not an array. The caller has already charged the budget for the
// GgufValue itself, so just the contents of a string are charged here.
Result<GgufValue> read_scalar_value(Cursor& c, GgufType type, const std::string& key,
                                    MemoryBudget& budget) {
  GgufValue v;
  v.type = type;
  std::string what = "value of " + key;
  switch (type) {
// CT is the width in the file and HOLD the wider alternative kept in the variant: uint64_t,
// int64_t or double. An i8 of -3 is held as int64_t -3 while type still says I8, so readers test
// type before choosing the alternative to get.
#define KEL_GGUF_INT(T, CT, HOLD)    \
  case GgufType::T: {                \
    auto r = c.scalar<CT>(what);     \
    if (!r) return Err(r.error());   \
    v.value = static_cast<HOLD>(*r); \
    return v;                        \
  }
    KEL_GGUF_INT(U8, uint8_t, uint64_t)
    KEL_GGUF_INT(U16, uint16_t, uint64_t)
    KEL_GGUF_INT(U32, uint32_t, uint64_t)
    KEL_GGUF_INT(U64, uint64_t, uint64_t)
    KEL_GGUF_INT(I8, int8_t, int64_t)
    KEL_GGUF_INT(I16, int16_t, int64_t)
    KEL_GGUF_INT(I32, int32_t, int64_t)
    KEL_GGUF_INT(I64, int64_t, int64_t)
    KEL_GGUF_INT(F32, float, double)
    KEL_GGUF_INT(F64, double, double)
#undef KEL_GGUF_INT
    case GgufType::Bool: {
      // Read as a byte and tested before it becomes a bool, because a bool object holding a byte
      // other than 0 or 1 is undefined behaviour.
      auto r = c.scalar<uint8_t>(what);
      if (!r) return Err(r.error());
      if (*r > 1)
        return Err("metadata " + key + ": bool value " + std::to_string(*r) + " is not 0 or 1");
      v.value = *r == 1;
      return v;
    }
    case GgufType::String: {
      auto r = c.string(what, kMaxStringLength, budget);
      if (!r) return Err(r.error());
      v.value = std::move(*r);
      return v;
    }
    default:
      return Err("metadata " + key + ": invalid value type " +
                 std::to_string(static_cast<uint32_t>(type)));
  }
}

Result<GgufValue> read_value(Cursor& c, uint32_t raw_type, const std::string& key,
                             MemoryBudget& budget) {
  if (!valid_scalar_type(raw_type)) {
    return Err("metadata " + key + ": invalid value type " + std::to_string(raw_type));
  }
  auto type = static_cast<GgufType>(raw_type);
  if (type != GgufType::Array) return read_scalar_value(c, type, key, budget);

  // An array is stored as one element type, a count, and then the bare elements without a type of
  // their own.
  auto elem = c.scalar<uint32_t>("array type of " + key);
  if (!elem) return Err(elem.error());
  // Arrays of arrays are refused, so parsing does not recurse and the size used as a divisor below
  // is not zero.
  if (!valid_scalar_type(*elem) || *elem == static_cast<uint32_t>(GgufType::Array)) {
    return Err("metadata " + key + ": invalid array element type " + std::to_string(*elem));
  }
  auto n = c.scalar<uint64_t>("array length of " + key);
  if (!n) return Err(n.error());
  auto elem_type = static_cast<GgufType>(*elem);
  // Every element takes at least one byte (a string at least eight): bound the count first.
  uint64_t min_size = elem_type == GgufType::String ? 8 : scalar_size(elem_type);
  // Dividing the remaining bytes avoids the overflow that *n * min_size could have. With 100 bytes
  // left, at most 12 strings pass, since each needs its 8-byte length.
  if (*n > c.remaining() / min_size) {
    return Err("metadata " + key + ": array of " + fmt_u64(*n) +
               " elements runs past the end of file");
  }
  if (*n > kMaxArrayLength) {
    return Err("metadata " + key + ": array of " + fmt_u64(*n) + " elements exceeds the limit of " +
               fmt_u64(kMaxArrayLength));
  }
  // The file size alone does not bound the memory: a one-byte element becomes a whole GgufValue.
  // The full vector is therefore charged before reserve.
  if (auto st = budget.take(*n, sizeof(GgufValue), "metadata " + key); !st) return Err(st.error());
  GgufValue v;
  v.type = GgufType::Array;
  v.element_type = elem_type;
  std::vector<GgufValue> items;
  items.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto item = read_scalar_value(c, elem_type, key, budget);
    if (!item) return Err(item.error());
    items.push_back(std::move(*item));
  }
  v.value = std::move(items);
  return v;
}

// Multiplies when the product fits in 64 bits. On overflow it returns false and leaves *out as it
// was. A zero a skips the division and gives 0.
bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  *out = a * b;
  return true;
}

// One entry of the tensor directory, every field checked.
Result<GgufTensorInfo> read_tensor_info(Cursor& c, uint64_t alignment, MemoryBudget& budget) {
  GgufTensorInfo t;
  if (auto st = budget.take(1, sizeof(GgufTensorInfo) + 2 * kEntryOverhead, "tensor directory");
      !st)
    return Err(st.error());
  auto name = c.string("tensor name", kMaxKeyLength, budget);
  if (!name) return Err(name.error());
  t.name = std::move(*name);
  // The name was read under the wider key limit, so a name of 70 bytes reaches this test and gets
  // the message about tensor names.
  if (t.name.empty() || t.name.size() > kMaxTensorName) {
    return Err("tensor name of length " + std::to_string(t.name.size()) + " is not 1 to 63 bytes");
  }
  // ggml handles names as C strings, so a name with a NUL inside would be cut short there and
  // could pass for another one.
  if (t.name.find('\0') != std::string::npos) return Err("tensor name contains NUL: " + t.name);
  auto n_dims = c.scalar<uint32_t>("dimension count of " + t.name);
  if (!n_dims) return Err(n_dims.error());
  if (*n_dims == 0 || *n_dims > kMaxDims) {
    return Err("tensor " + t.name + " has " + std::to_string(*n_dims) +
               " dimensions (1 to 4 allowed)");
  }
  uint64_t elements = 1;
  for (uint32_t d = 0; d < *n_dims; ++d) {
    auto ne = c.scalar<uint64_t>("dimension of " + t.name);
    if (!ne) return Err(ne.error());
    // The running product is kept within int64_t because dimensions are stored as int64_t and
    // element_count multiplies them unchecked. Refusing zero also keeps the divisions by ne[0]
    // below valid.
    if (*ne == 0 || *ne > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        !checked_mul(elements, *ne, &elements) ||
        elements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err("tensor " + t.name + " has an invalid dimension " + fmt_u64(*ne));
    }
    t.ne.push_back(static_cast<int64_t>(*ne));
  }
  auto type = c.scalar<uint32_t>("type of " + t.name);
  if (!type) return Err(type.error());
  // The range test has to come first, since the ggml calls look the type up by its number. A
  // number in range can still have a block size of zero, which would break the division below.
  if (*type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(*type)) == 0 ||
      ggml_type_size(static_cast<ggml_type>(*type)) == 0) {
    return Err("tensor " + t.name + " has invalid type " + std::to_string(*type));
  }
  t.ggml_type = *type;
  auto gt = static_cast<ggml_type>(*type);
  uint64_t block = static_cast<uint64_t>(ggml_blck_size(gt));
  // Rows are stored in whole blocks. Q4_0 packs 32 elements to a block, so a row of 4096 passes
  // and one of 4100 is refused.
  if (static_cast<uint64_t>(t.ne[0]) % block != 0) {
    return Err("tensor " + t.name + " of type " + ggml_type_name(gt) + ": row length " +
               std::to_string(t.ne[0]) + " is not a multiple of the block size " + fmt_u64(block));
  }
  // Bytes are blocks per row, times bytes per block, times rows over the higher dimensions. A Q4_0
  // tensor of 64 x 10 has 2 blocks of 18 bytes in a row, so 36 bytes a row and 360 in all.
  uint64_t row_bytes = 0, nbytes = 0;
  if (!checked_mul(static_cast<uint64_t>(t.ne[0]) / block, ggml_type_size(gt), &row_bytes) ||
      !checked_mul(row_bytes, elements / static_cast<uint64_t>(t.ne[0]), &nbytes)) {
    return Err("tensor " + t.name + " is too large");
  }
  t.nbytes = nbytes;
  auto offset = c.scalar<uint64_t>("offset of " + t.name);
  if (!offset) return Err(offset.error());
  // The offset counts from the start of the data section, not of the file. The alignment is not
  // zero here if it came from the metadata, as read_metadata refuses that.
  if (*offset % alignment != 0) {
    return Err("tensor " + t.name + " offset " + fmt_u64(*offset) + " is not aligned to " +
               fmt_u64(alignment));
  }
  t.offset = *offset;
  return t;
}

// Every tensor lies inside the data section and no two overlap.
Status check_data_layout(const std::vector<GgufTensorInfo>& tensors, uint64_t data_size) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& t : tensors) {
    // Subtracting after the first test avoids a wrapping offset + nbytes. Once both tests pass,
    // the end computed below is at most data_size.
    if (t.offset > data_size || t.nbytes > data_size - t.offset) {
      return Err("tensor " + t.name + " (" + fmt_u64(t.nbytes) + " bytes at offset " +
                 fmt_u64(t.offset) + ") runs past the end of file");
    }
    spans.emplace_back(t.offset, t.offset + t.nbytes);
  }
  // Once the spans are sorted by start, comparing neighbours is enough, because any overlap shows
  // up in at least one adjacent pair. A span may begin exactly where the previous one ends, and
  // gaps are allowed.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second)
      return Err(std::string("tensor data regions overlap"));
  }
  return {};
}

}  // namespace

std::string_view gguf_type_name(GgufType type) {
  switch (type) {
    case GgufType::U8:
      return "u8";
    case GgufType::I8:
      return "i8";
    case GgufType::U16:
      return "u16";
    case GgufType::I16:
      return "i16";
    case GgufType::U32:
      return "u32";
    case GgufType::I32:
      return "i32";
    case GgufType::F32:
      return "f32";
    case GgufType::Bool:
      return "bool";
    case GgufType::String:
      return "string";
    case GgufType::Array:
      return "array";
    case GgufType::U64:
      return "u64";
    case GgufType::I64:
      return "i64";
    case GgufType::F64:
      return "f64";
  }
  return "?";
}

std::string GgufValue::display(size_t max_elements) const {
  if (auto* u = std::get_if<uint64_t>(&value)) return std::to_string(*u);
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value)) {
    // An f32 is held widened to double; narrowing it gives back the value from the file, which is
    // then formatted as a float.
    return type == GgufType::F32 ? json::format_f32(static_cast<float>(*d)) : json::format_f64(*d);
  }
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  // The other alternatives have returned by now, so the value is an array. Five items with
  // max_elements 2 give "[1, 2, ... (5 items)]".
  const auto& items = std::get<std::vector<GgufValue>>(value);
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < max_elements; ++i) {
    out += (i ? ", " : "") + items[i].display(max_elements);
  }
  if (items.size() > max_elements) out += ", ... (" + std::to_string(items.size()) + " items)";
  return out + "]";
}

// The product is not checked here; for tensors from the directory, read_tensor_info has made sure
// that it fits. No dimensions give 1.
int64_t GgufTensorInfo::element_count() const {
  int64_t n = 1;
  for (auto d : ne) n *= d;
  return n;
}

GgufFile::~GgufFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the descriptor and the size and parses nothing. On an early return the destructor closes
// the descriptor.
Result<std::unique_ptr<GgufFile>> GgufFile::open(const std::string& path) {
  std::unique_ptr<GgufFile> f(new GgufFile());
  f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd_ < 0) return Err(core::os_error_text(errno));
  struct stat st {};
  if (::fstat(f->fd_, &st) != 0) return Err(core::os_error_text(errno));
  // The size from fstat bounds every later read and pread needs a seekable file, which a pipe or a
  // directory does not offer.
  if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));
  f->size_ = static_cast<uint64_t>(st.st_size);
  return f;
}

// Runs open and read_content in one call, with a prefix on the error that tells which of them
// failed.
Result<std::unique_ptr<GgufFile>> GgufFile::load(const std::string& path) {
  auto f = open(path);
  if (!f) return Err("open model: " + f.error());
  if (auto st = (*f)->read_content(); !st) return Err("read gguf: " + st.error());
  return std::move(*f);
}

Result<std::unique_ptr<GgufFile>> GgufFile::from_bytes(std::string bytes) {
  std::unique_ptr<GgufFile> f(new GgufFile());
  f->bytes_ = std::move(bytes);
  // The size is taken from bytes_, since the parameter has just been moved from. No descriptor is
  // set, which makes read_at copy from memory.
  f->size_ = f->bytes_.size();
  auto parsed = f->read_content();
  if (!parsed) return Err(parsed.error());
  return f;
}

Status GgufFile::read_at(uint64_t offset, void* dst, uint64_t size) const {
  // Tested in two steps so that offset + size is not formed and cannot wrap.
  if (offset > size_ || size > size_ - offset) {
    return Err("read of " + fmt_u64(size) + " bytes at offset " + fmt_u64(offset) +
               " runs past the end of file");
  }
  if (fd_ < 0) {
    std::memcpy(dst, bytes_.data() + offset, size);
    return {};
  }
  auto* out = static_cast<char*>(dst);
  // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped, and a
  // call interrupted by a signal is repeated. Zero bytes inside the checked range means the file
  // has shrunk since open. pread leaves the descriptor's own position alone, so one read does not
  // disturb another.
  while (size > 0) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(core::os_error_text(errno));
    if (n == 0) return Err(std::string("unexpected end of file"));
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return {};
}

// Meant to run once per object: a second run would meet its own metadata keys and tensor names as
// duplicates. After a failure, the entries stored so far stay in the object.
Status GgufFile::read_content() {
  // Every size is bounded before it is allocated; should memory still run out, the file is
  // refused like any other bad header instead of ending the process.
  try {
    return read_header();
  } catch (const std::bad_alloc&) {
    return Err(std::string("out of memory reading the header"));
  }
}

Status GgufFile::read_header() {
  // The lambda captures nothing, so it converts to the plain function pointer Cursor takes; the
  // file is passed as its first argument.
  Cursor c(this, size_, [](const GgufFile* f, uint64_t off, void* dst, uint64_t n) {
    return f->read_at(off, dst, n);
  });
  MemoryBudget budget(size_);
  char magic[4];
  if (auto st = c.bytes(magic, 4, "magic"); !st) return st;
  if (std::memcmp(magic, "GGUF", 4) != 0) return Err(std::string("invalid magic: not a GGUF file"));
  auto version = c.scalar<uint32_t>("version");
  if (!version) return Err(version.error());
  // Both versions use the 64-bit counts and lengths read below, whereas version 1 had 32-bit ones.
  if (*version != 2 && *version != 3) {
    return Err("unsupported GGUF version " + std::to_string(*version));
  }
  version_ = *version;
  auto n_tensors = c.scalar<uint64_t>("tensor count");
  if (!n_tensors) return Err(n_tensors.error());
  auto n_kv = c.scalar<uint64_t>("metadata count");
  if (!n_kv) return Err(n_kv.error());
  // A metadata entry takes at least 12 bytes, a tensor entry at least 28.
  if (*n_kv > c.remaining() / 12)
    return Err("metadata count " + fmt_u64(*n_kv) + " exceeds the file size");
  if (*n_tensors > c.remaining() / 28) {
    return Err("tensor count " + fmt_u64(*n_tensors) + " exceeds the file size");
  }
  if (*n_tensors > kMaxTensorCount) {
    return Err("tensor count " + fmt_u64(*n_tensors) + " exceeds the limit of " +
               fmt_u64(kMaxTensorCount));
  }
  if (auto st = read_metadata(c, *n_kv, budget); !st) return st;
  if (auto st = read_tensor_directory(c, *n_tensors, budget); !st) return st;

  uint64_t header_end = c.pos();
  // Rounds the header's end up to the next multiple of the alignment: 1000 with alignment 32 gives
  // 1031 / 32 = 32, so 1024.
  data_offset_ = (header_end + alignment_ - 1) / alignment_ * alignment_;
  // A result below header_end means the rounding wrapped. A file without tensors may end right
  // after its header with no padding, so it gets an empty data section at the end of the file
  // instead of an error.
  if (data_offset_ < header_end || data_offset_ > size_) {
    if (!tensors_.empty()) return Err(std::string("data section starts past the end of file"));
    data_offset_ = size_;
  }
  // data_offset_ is at most size_ by now, so the subtraction cannot wrap.
  return check_data_layout(tensors_, size_ - data_offset_);
}

Status GgufFile::read_metadata(Cursor& c, uint64_t count, MemoryBudget& budget) {
  for (uint64_t i = 0; i < count; ++i) {
    if (auto st = budget.take(1, sizeof(GgufValue) + kEntryOverhead, "metadata"); !st) return st;
    auto key = c.string("metadata key", kMaxKeyLength, budget);
    if (!key) return Err(key.error());
    auto type = c.scalar<uint32_t>("value type of " + *key);
    if (!type) return Err(type.error());
    auto value = read_value(c, *type, *key, budget);
    if (!value) return Err(value.error());
    // emplace keeps the first entry and reports false for a repeated key, which is treated as an
    // error instead of letting one value win silently.
    if (!metadata_.emplace(*key, std::move(*value)).second) {
      return Err("duplicate metadata key " + *key);
    }
  }
  // Looked up after the loop, so the key may stand anywhere in the metadata. Without it,
  // alignment_ keeps its initial value.
  if (const GgufValue* align = find("general.alignment")) {
    if (align->type != GgufType::U32) return Err(std::string("general.alignment is not a u32"));
    uint64_t a = std::get<uint64_t>(align->value);
    // A power of two shares no bit with the number below it: 32 & 31 is 0, but 48 & 47 is 32. Zero
    // would pass that test and later be a divisor, so it is refused separately.
    if (a == 0 || (a & (a - 1)) != 0) {
      return Err("general.alignment " + fmt_u64(a) + " is not a power of two");
    }
    alignment_ = a;
  }
  return {};
}

Status GgufFile::read_tensor_directory(Cursor& c, uint64_t count, MemoryBudget& budget) {
  for (uint64_t i = 0; i < count; ++i) {
    auto info = read_tensor_info(c, alignment_, budget);
    if (!info) return Err(info.error());
    GgufTensorInfo& t = *info;
    // The index stores a position, which stays valid while the vector grows; a pointer would not.
    // It is taken before push_back, when size() is the slot the tensor is about to fill, and the
    // name is used before t is moved.
    if (!tensor_index_.emplace(t.name, tensors_.size()).second) {
      return Err("duplicate tensor name " + t.name);
    }
    tensors_.push_back(std::move(t));
  }
  return {};
}

const GgufValue* GgufFile::find(std::string_view key) const {
  auto it = metadata_.find(std::string(key));
  return it == metadata_.end() ? nullptr : &it->second;
}

const GgufTensorInfo* GgufFile::find_tensor(std::string_view name) const {
  auto it = tensor_index_.find(name);
  // The pointer leads into tensors_, so it must not outlive the file object. An unknown name gives
  // null.
  return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

namespace {
std::string type_mismatch(std::string_view key, std::string_view want, const GgufValue& v) {
  return "metadata " + std::string(key) + ": expected " + std::string(want) + ", found " +
         std::string(gguf_type_name(v.type));
}
}  // namespace

// The stored type must match exactly: a u64 or i32 is refused even if its value would fit. The
// cast loses nothing, as a U32 entry was read from four bytes.
Result<uint32_t> GgufFile::get_u32(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return Err("cannot find " + std::string(key) + " in metadata");
  if (v->type != GgufType::U32) return Err(type_mismatch(key, "u32", *v));
  return static_cast<uint32_t>(std::get<uint64_t>(v->value));
}

Result<float> GgufFile::get_f32(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return Err("cannot find " + std::string(key) + " in metadata");
  if (v->type != GgufType::F32) return Err(type_mismatch(key, "f32", *v));
  // The double was widened from a float, so narrowing it returns the same number.
  return static_cast<float>(std::get<double>(v->value));
}

Result<std::string> GgufFile::get_string(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return Err("cannot find " + std::string(key) + " in metadata");
  if (v->type != GgufType::String) return Err(type_mismatch(key, "string", *v));
  return std::get<std::string>(v->value);
}

Status GgufFile::read_tensor_data(const GgufTensorInfo& info, void* dst) const {
  // dst must have room for info.nbytes bytes. The data arrives in the tensor's own ggml type, with
  // no conversion. For entries of this file's directory, the layout check has already shown that
  // the range lies within the file.
  return read_at(data_offset_ + info.offset, dst, info.nbytes);
}

}  // namespace kel::inference
