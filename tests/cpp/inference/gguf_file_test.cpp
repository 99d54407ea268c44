// The GGUF reading layer: hand-made headers with one fault each give their error text; a real
// fixture cut at every header offset, and thousands of seeded byte mutations of it, fail
// cleanly or load (and then run) without an abort or an out-of-bounds read. The ctest suite
// also runs this program under AddressSanitizer when the project is built with
// -DKEL_SANITIZE=address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "inference/backend/dense_model.h"
#include "inference/backend/gguf_file.h"
#include "temp_dir.h"
#include "tiny_qwen3.h"

namespace kel::inference {
namespace {

// Little-endian GGUF image builder.
struct Image {
  // The bytes built so far. Builder calls return the image itself and can be chained; a chain that
  // ends in `.b` copies the bytes out before the temporary image dies.
  std::string b;
  Image& raw(std::string_view s) { return b.append(s), *this; }
  // Appends the value as it lies in memory, so the image is little-endian only on a little-endian
  // host. The type sets the width: `put<uint8_t>(2)` adds one byte, while a plain 2 would add
  // four.
  template <class T>
  Image& put(T v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Image& u32(uint32_t v) { return put(v); }
  Image& u64(uint64_t v) { return put(v); }
  // A GGUF string is a 64-bit length followed by the bytes, without a terminator. Cases that need
  // a false length write the two parts separately.
  Image& str(std::string_view s) { return u64(s.size()).raw(s); }
  // Takes 24 bytes: magic 4, version 4, and two counts of 8, tensors first. The counts are written
  // as given and are not checked against what follows, which lets a case claim more entries than
  // it has.
  Image& header(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
    return raw("GGUF").u32(version).u64(tensors).u64(kvs);
  }
  // The 4 between key and value is GGUF's type number for u32.
  Image& kv_u32(std::string_view key, uint32_t v) { return str(key).u32(4).u32(v); }
  // The dimension count comes from the list's length, so an empty or five-entry list gives a
  // faulty header by itself. The offset counts from the start of the data section, not from the
  // start of the file.
  Image& tensor(std::string_view name, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
    str(name).u32(static_cast<uint32_t>(ne.size()));
    for (uint64_t d : ne) u64(d);
    return u32(type).u64(offset);
  }
  Image& pad_to(size_t alignment) {
    // Rounds the length up to the next multiple and leaves an aligned one alone: 70 bytes with
    // alignment 32 become (70 + 31) / 32 * 32 = 96.
    b.resize((b.size() + alignment - 1) / alignment * alignment, '\0');
    return *this;
  }
  // The filler is nonzero, which sets it apart from the zero padding before it.
  Image& data(size_t n) { return b.append(n, '\x01'), *this; }
};

// Gives success a text as well, so good and faulty images fit the same table. Errors from
// `from_bytes` carry no prefix, unlike those from `load`.
std::string read_error(const std::string& bytes) {
  auto f = GgufFile::from_bytes(bytes);
  return f.ok() ? "ok" : f.error();
}

TEST(GgufFile, HeaderFaultsGiveTheirErrorTexts) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // GGUF tensor type numbers. A q8_0 block packs 32 values into 34 bytes, so a row of 33 is
  // refused, and one row of 32 needs the 34 bytes that the good case adds.
  const uint32_t f32 = 0, q8_0 = 8;
  // Expected texts follow from the sizes written. "truncated counts" stops at offset 8 because
  // magic and version take 4 bytes each and just 4 of the next 8 are there. In "overlap", tensor a
  // covers bytes 0 to 63 while b starts at 32; the good case puts b at 64, right where a ends.
  // "dimension overflow" uses two sizes of 2^32, each valid on its own, whose product does not fit
  // in 64 bits.
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of file reading magic at offset 0"},
      {"magic", Image().raw("GGUX").u32(3).u64(0).u64(0).b, "invalid magic: not a GGUF file"},
      {"version", Image().header(0, 0, 1).b, "unsupported GGUF version 1"},
      {"truncated counts", Image().raw("GGUF").u32(3).u32(0).b,
       "unexpected end of file reading tensor count at offset 8"},
      {"tensor count", Image().header(1ull << 40, 0).b,
       "tensor count 1099511627776 exceeds the file size"},
      {"metadata count", Image().header(0, 1ull << 60).b,
       "metadata count 1152921504606846976 exceeds the file size"},
      {"key length", Image().header(0, 1).u64(1ull << 62).data(8).b,
       "metadata key length 4611686018427387904 runs past the end of file"},
      {"value type", Image().header(0, 1).str("k").u32(13).u32(0).b,
       "metadata k: invalid value type 13"},
      {"bool", Image().header(0, 1).str("k").u32(7).put<uint8_t>(2).b,
       "metadata k: bool value 2 is not 0 or 1"},
      {"nested array", Image().header(0, 1).str("k").u32(9).u32(9).u64(0).b,
       "metadata k: invalid array element type 9"},
      {"array length", Image().header(0, 1).str("k").u32(9).u32(4).u64(1ull << 50).b,
       "metadata k: array of 1125899906842624 elements runs past the end of file"},
      {"string value", Image().header(0, 1).str("k").u32(8).u64(100).raw("short").b,
       "value of k length 100 runs past the end of file"},
      {"duplicate key", Image().header(0, 2).kv_u32("k", 1).kv_u32("k", 2).b,
       "duplicate metadata key k"},
      {"alignment type", Image().header(0, 1).str("general.alignment").u32(8).str("32").b,
       "general.alignment is not a u32"},
      {"alignment value", Image().header(0, 1).kv_u32("general.alignment", 3).b,
       "general.alignment 3 is not a power of two"},
      {"alignment zero", Image().header(0, 1).kv_u32("general.alignment", 0).b,
       "general.alignment 0 is not a power of two"},
      {"dimensions", Image().header(1, 0).tensor("t", {1, 1, 1, 1, 1}, f32, 0).b,
       "tensor t has 5 dimensions (1 to 4 allowed)"},
      {"no dimensions", Image().header(1, 0).tensor("t", {}, f32, 0).data(8).b,
       "tensor t has 0 dimensions (1 to 4 allowed)"},
      {"zero dimension", Image().header(1, 0).tensor("t", {4, 0}, f32, 0).b,
       "tensor t has an invalid dimension 0"},
      {"dimension overflow", Image().header(1, 0).tensor("t", {1ull << 32, 1ull << 32}, f32, 0).b,
       "tensor t has an invalid dimension 4294967296"},
      {"type", Image().header(1, 0).tensor("t", {4}, 1000, 0).b, "tensor t has invalid type 1000"},
      {"removed type", Image().header(1, 0).tensor("t", {4}, 4, 0).b,
       "tensor t has invalid type 4"},
      {"block size", Image().header(1, 0).tensor("t", {33}, q8_0, 0).b,
       "tensor t of type q8_0: row length 33 is not a multiple of the block size 32"},
      {"unaligned", Image().header(1, 0).tensor("t", {4}, f32, 4).b,
       "tensor t offset 4 is not aligned to 32"},
      {"past the end", Image().header(1, 0).tensor("t", {64}, f32, 0).pad_to(32).data(100).b,
       "tensor t (256 bytes at offset 0) runs past the end of file"},
      {"far past the end",
       Image().header(1, 0).tensor("t", {4}, f32, 1ull << 62).pad_to(32).data(16).b,
       "tensor t (16 bytes at offset 4611686018427387904) runs past the end of file"},
      {"duplicate tensor",
       Image()
           .header(2, 0)
           .tensor("t", {4}, f32, 0)
           .tensor("t", {4}, f32, 32)
           .pad_to(32)
           .data(64)
           .b,
       "duplicate tensor name t"},
      {"overlap",
       Image()
           .header(2, 0)
           .tensor("a", {16}, f32, 0)
           .tensor("b", {16}, f32, 32)
           .pad_to(32)
           .data(128)
           .b,
       "tensor data regions overlap"},
      {"long name", Image().header(1, 0).tensor(std::string(64, 'n'), {4}, f32, 0).b,
       "tensor name of length 64 is not 1 to 63 bytes"},
      {"good",
       Image()
           .header(2, 1)
           .kv_u32("general.alignment", 64)
           .tensor("a", {16}, f32, 0)
           .tensor("b", {32}, q8_0, 64)
           .pad_to(64)
           .data(64 + 34)
           .b,
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.name;
}

// A header followed by a hole: the file is as large as `size` on disk without taking space.
std::string sparse_file(const testing::TempDir& dir, const std::string& header, uint64_t size) {
  const std::string path = dir.file("sparse.gguf");
  // The stream is a temporary and closes at the end of this statement, so the header is written
  // out before the file is resized. Truncating matters because the cases share one path, and a
  // longer earlier header would otherwise leave bytes behind.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << header;
  // The added part reads as zeros, so a parser that went past the header would find zeros and not
  // the end of the file.
  std::filesystem::resize_file(path, size);
  return path;
}

TEST(GgufFile, HostileSizesAreRefusedBeforeAllocating) {
  struct Case {
    std::string name;
    std::string header;
    uint64_t file_size;
    std::string error;
  };
  // The claimed sizes fit inside these files, so a check against the file size alone would let
  // them through: 2^39 is below 2^40, and 60000000 is below the 67108864 bytes of 64 MiB. What has
  // to refuse them are the fixed limits. The array of 16000000 passes even its limit of 16777216
  // elements and is stopped by the memory budget.
  const uint64_t tb = 1ull << 40, mb = 1ull << 20;
  // GGUF metadata type numbers, first for a value and then, inside an array, for its elements.
  const uint32_t u8 = 0, string = 8, array = 9;
  const std::vector<Case> cases = {
      {"key of 2^39 bytes", Image().header(0, 1).u64(1ull << 39).b, tb,
       "metadata key length 549755813888 exceeds the limit of 65535 bytes"},
      {"string of 2^39 bytes", Image().header(0, 1).str("k").u32(string).u64(1ull << 39).b, tb,
       "value of k length 549755813888 exceeds the limit of 67108864 bytes"},
      {"array of 60 million u8", Image().header(0, 1).str("k").u32(array).u32(u8).u64(60000000).b,
       64 * mb, "metadata k: array of 60000000 elements exceeds the limit of 16777216"},
      {"array past the memory budget",
       Image().header(0, 1).str("k").u32(array).u32(u8).u64(16000000).b, 64 * mb,
       "metadata k needs more memory than the header of this file may take"},
      {"array of 2^30 strings",
       Image().header(0, 1).str("k").u32(array).u32(string).u64(1u << 30).b, tb,
       "metadata k: array of 1073741824 elements exceeds the limit of 16777216"},
      {"2^30 tensors", Image().header(1ull << 30, 0).b, tb,
       "tensor count 1073741824 exceeds the limit of 1048576"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    auto f = GgufFile::load(sparse_file(dir, c.header, c.file_size));
    ASSERT_FALSE(f.ok()) << c.name;
    // `load` puts "read gguf: " in front of the parser's own text.
    EXPECT_EQ(f.error(), "read gguf: " + c.error) << c.name;
  }
}

TEST(GgufFile, NonFiniteFloatsHaveADisplayText) {
  // Types 6 and 12 are GGUF's f32 and f64. The values are given as bit patterns: an exponent of
  // all ones is an infinity when the fraction is zero, with the top bit as its sign, and NaN when
  // the fraction is anything else.
  const struct {
    uint32_t type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {6, Image().u32(0x7f800000).b, "inf"},
      {6, Image().u32(0xff800000).b, "-inf"},
      {6, Image().u32(0x7fc00000).b, "NaN"},
      {12, Image().u64(0x7ff0000000000000ull).b, "inf"},
      {12, Image().u64(0x7ff8000000000001ull).b, "NaN"},
  };
  for (const auto& c : cases) {
    auto f = GgufFile::from_bytes(Image().header(0, 1).str("k").u32(c.type).raw(c.bytes).b);
    // Such values are valid metadata: reading succeeds, and what is checked is how they are
    // displayed.
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ((*f)->find("k")->display(), c.text);
  }
}

TEST(GgufFile, ReadsTheFixturesTable) {
  testing::TempDir dir;
  fixtures::TinyQwen3Spec spec;
  spec.weight_type = fixtures::WeightType::Q8_0;
  ASSERT_TRUE(fixtures::write_tiny_qwen3(spec, dir.file("m.gguf")).ok());
  auto f = GgufFile::load(dir.file("m.gguf"));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ((*f)->version(), 3u);
  EXPECT_EQ(*(*f)->get_u32("qwen3.block_count"), 2u);
  EXPECT_EQ(*(*f)->get_string("general.architecture"), "qwen3");
  // A key that exists with another type and a key that is missing give different errors, so a
  // caller can tell the two apart.
  EXPECT_EQ((*f)->get_u32("general.architecture").error(),
            "metadata general.architecture: expected u32, found string");
  EXPECT_EQ((*f)->get_f32("nope").error(), "cannot find nope in metadata");
  const GgufTensorInfo* q = (*f)->find_tensor("blk.1.attn_q.weight");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ne, (std::vector<int64_t>{256, 256}));
  // 256 * 256 values make 2048 blocks of 32, at 34 bytes each: 69632 bytes.
  EXPECT_EQ(q->nbytes, 256u * 256 / 32 * 34);
  // 11 tensors for each of the two blocks and 3 outside them, 25 in total. A change to the
  // fixture's layout has to be followed here.
  EXPECT_EQ((*f)->tensors().size(), 1u + 11 * 2 + 2);
}

// Returns the file's contents by value, since the directory it was written to lasts no longer than
// this call.
std::string fixture_bytes() {
  testing::TempDir dir;
  fixtures::TinyQwen3Spec spec;
  spec.block_count = 1;
  spec.weight_type = fixtures::WeightType::Q4_K;
  EXPECT_TRUE(fixtures::write_tiny_qwen3(spec, dir.file("m.gguf")).ok());
  std::ifstream in(dir.file("m.gguf"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loading what reads, and running it, must never abort.
void load_and_run(const std::string& bytes) {
  auto f = GgufFile::from_bytes(bytes);
  // A refusal is a good outcome here, so both early returns are silent. What this function can
  // reveal is a crash or a sanitizer report.
  if (!f) return;
  auto model = DenseQwen3::load(**f, 1);
  if (!model) return;
  // Short, small ids: a mutated header may describe a smaller model, and whatever `forward`
  // returns, error or logits, is dropped.
  const uint32_t ids[] = {1, 2, 3};
  (void)(*model)->forward(ids, 0);
}

TEST(GgufFile, EveryTruncationFailsCleanly) {
  const std::string bytes = fixture_bytes();
  auto whole = GgufFile::from_bytes(bytes);
  ASSERT_TRUE(whole.ok()) << whole.error();
  const size_t header = (*whole)->data_offset();
  // Cuts at each byte through the header and 64 bytes beyond it, then in steps of 4099 to keep the
  // number of parses down. As 4099 is 3 more than a multiple of 32, the later cuts fall at
  // changing distances from an alignment boundary. The bound leaves out the uncut file, which was
  // shown to load above.
  for (size_t cut = 0; cut < bytes.size(); cut += cut < header + 64 ? 1 : 4099) {
    auto f = GgufFile::from_bytes(bytes.substr(0, cut));
    EXPECT_FALSE(f.ok()) << "cut at " << cut;
  }
}

TEST(GgufFile, MutatedFilesFailCleanlyOrRun) {
  const std::string bytes = fixture_bytes();
  const size_t header = (*GgufFile::from_bytes(bytes))->data_offset();
  // The fixed seed gives the same mutations on each run, so a round that crashes can be repeated.
  std::mt19937_64 rng(12345);
  size_t loaded = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string m = bytes;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Changes stay in front of the tensor data, where the counts, lengths, types and offsets
      // are. The same position can be drawn twice, so a round may differ in fewer places than
      // `flips`, or in none.
      const size_t at = rng() % header;
      switch (rng() % 3) {
        case 0:
          m[at] = static_cast<char>(rng());
          break;  // a random byte
        case 1:
          m[at] ^= static_cast<char>(1u << (rng() % 8));
          break;  // one bit
        case 2:
          m[at] = static_cast<char>(rng() % 2 ? 0xFF : 0x00);
          break;  // extremes
      }
    }
    // Parses once more just for the count, because `load_and_run` does not report how far it got.
    if (GgufFile::from_bytes(m).ok()) ++loaded;
    load_and_run(m);
  }
  // The count goes into the test report and is not asserted. The test passes by getting through
  // the rounds without an abort.
  RecordProperty("still_readable", static_cast<int>(loaded));
}

TEST(GgufFile, OpenErrorsAreTheSystemsText) {
  auto f = GgufFile::load("/nonexistent/model.gguf");
  ASSERT_FALSE(f.ok());
  // The text must match exactly, with the system's message and error number 2. A file that cannot
  // be opened gets the prefix "open model: " and not "read gguf: ".
  EXPECT_EQ(f.error(), "open model: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kel::inference
