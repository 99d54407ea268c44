#include "inference/backend/qwen3_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "inference/backend/expert_routing.h"
#include "inference/backend/ggml_runtime.h"

namespace kel::inference {
namespace {

// Bounds that keep a crafted header from asking for absurd allocations.
constexpr uint32_t kMaxBlocks = 1024;
constexpr uint64_t kMaxRotaryEntries = uint64_t{1} << 28;
// A decoded token's attention reads the cache in spans of this many positions (those past its
// own masked), so that the graph of one token serves the next ones until the span fills.
constexpr int64_t kDecodeSpan = 256;

struct LayerTensors {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* gate = nullptr;  // dense feed-forward
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* router = nullptr;     // expert block: [hidden, R] in 32-bit floats
  ggml_tensor* gate_exps = nullptr;  // [hidden, expert width, E]
  ggml_tensor* up_exps = nullptr;    // [hidden, expert width, E]
  ggml_tensor* down_exps = nullptr;  // [expert width, hidden, E]
};

// How a tensor is held: a matrix keeps its GGUF block type; a norm (and, when asked, the
// embedding table) is dequantised to 32-bit floats at load.
enum class Hold { Matrix, Float };
// Whether a tensor is the tied head's own copy of the embedding table, and when it is made.
enum class HeadCopy { No, IfRepacked, Always };

struct PendingTensor {
  const GgufTensorInfo* info;
  ggml_tensor* tensor;
  Hold hold;
};

// Four 32-bit floats operated on lane by lane (the GCC/Clang vector extension): each lane's
// result is the one the scalar expression gives, rounded the same way.
using FloatLanes = float __attribute__((vector_size(16)));
constexpr int64_t kLanes = sizeof(FloatLanes) / sizeof(float);

FloatLanes load_lanes(const float* p) {
  FloatLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_lanes(float* p, FloatLanes v) {
  std::memcpy(p, &v, sizeof v);
}

// One pair of the rotary step: (a, b) turned by the angle of cosine c and sine s.
template <class T>
void rotate_pair(T a, T b, T c, T s, T& first, T& second) {
  first = a * c - b * s;
  second = b * c + a * s;
}

// The rotary step on one row of width 2m, its first half paired with its second, from the
// table row (c, s); four pairs at a time, then one at a time.
void rotate_row(const float* in, float* out, const float* c, const float* s, int64_t m) {
  int64_t i = 0;
  for (; i + kLanes <= m; i += kLanes) {
    FloatLanes first, second;
    rotate_pair(load_lanes(in + i), load_lanes(in + i + m), load_lanes(c + i), load_lanes(s + i),
                first, second);
    store_lanes(out + i, first);
    store_lanes(out + i + m, second);
  }
  for (; i < m; ++i) rotate_pair(in[i], in[i + m], c[i], s[i], out[i], out[i + m]);
}

// Rotary step on x = [D, heads, L] (contiguous) with positions pos = [L] (i32), from the table.
void rotary_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* pos, int ith, int nth,
               void* userdata) {
  const auto* table = static_cast<const RotaryTable*>(userdata);
  const int64_t d = x->ne[0], heads = x->ne[1], len = x->ne[2];
  const int64_t m = d / 2;
  const int64_t rows = heads * len;
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t begin = per * ith, end = std::min(rows, begin + per);
  const auto* positions = static_cast<const int32_t*>(pos->data);
  for (int64_t r = begin; r < end; ++r) {
    const int64_t head = r % heads, l = r / heads;
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) +
                                                    l * x->nb[2] + head * x->nb[1]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + l * dst->nb[2] +
                                         head * dst->nb[1]);
    const size_t row = static_cast<size_t>(positions[l]) * table->width;
    rotate_row(in, out, table->cos.data() + row, table->sin.data() + row, m);
    if (d % 2 != 0) out[d - 1] = in[d - 1];
  }
}

// The CPU backend's weight buffer that repacks quantised matrices into the interleaved layouts
// of its fastest kernels (on x86 with AVX2: Q4_0, Q4_K, IQ4_NL), as llama.cpp uses it.
ggml_backend_buffer_type_t repack_buffer_type(ggml_backend_t backend) {
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  auto get_extra =
      reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(ggml_backend_reg_get_proc_address(
          ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts"));
  if (!get_extra) return nullptr;
  for (ggml_backend_buffer_type_t* p = get_extra(dev); p && *p; ++p) {
    if (std::string_view(ggml_backend_buft_name(*p)) == "CPU_REPACK") return *p;
  }
  return nullptr;
}

// Whether a matrix of this type and shape (or a stack of `experts` of them, multiplied by
// ggml_mul_mat_id) multiplies from the repacking buffer (asked of the backend with a dummy
// product, the way llama.cpp places its weights).
bool repack_supports(ggml_backend_t backend, ggml_backend_buffer_type_t buft, ggml_type type,
                     int64_t in, int64_t out, int64_t experts) {
  ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context_ptr ctx(ggml_init(params));
  if (!ctx) return false;
  ggml_context* c = ctx.get();
  ggml_tensor* w = nullptr;
  ggml_tensor* op = nullptr;
  if (experts > 1) {
    w = ggml_new_tensor_3d(c, type, in, out, experts);
    op = ggml_mul_mat_id(c, w, ggml_new_tensor_3d(c, GGML_TYPE_F32, in, 1, 512),
                         ggml_new_tensor_2d(c, GGML_TYPE_I32, 1, 512));
  } else {
    w = ggml_new_tensor_2d(c, type, in, out);
    op = ggml_mul_mat(c, w, ggml_new_tensor_2d(c, GGML_TYPE_F32, in, 512));
  }
  w->buffer = ggml_backend_buft_alloc_buffer(buft, 0);
  const bool ok = w->buffer && ggml_backend_dev_supports_op(ggml_backend_get_device(backend), op);
  if (w->buffer) ggml_backend_buffer_free(w->buffer);
  w->buffer = nullptr;
  return ok;
}

// The last column of a [width, L] tensor, as [width, 1].
ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* t) {
  return ggml_view_2d(ctx, t, t->ne[0], 1, t->nb[1], static_cast<size_t>(t->ne[1] - 1) * t->nb[1]);
}

Status check_shape(const GgufTensorInfo& info, const std::vector<int64_t>& w) {
  bool ok = info.ne.size() >= 1;
  for (size_t i = 0; i < std::max(w.size(), info.ne.size()); ++i) {
    int64_t expect = i < w.size() ? w[i] : 1;
    if (info.dim(i) != expect) ok = false;
  }
  if (ok) return {};
  return Err("tensor " + info.name + " has shape " +
             shape_text(info.ne.data(), static_cast<int>(info.ne.size())) + ", expected " +
             shape_text(w.data(), static_cast<int>(w.size())));
}

}  // namespace

uint64_t local_window(const Qwen3Config& config) {
  return std::min<uint64_t>(kLocalContextLength, config.context_length);
}

Result<Qwen3Config> read_qwen3_config(const GgufFile& file, const std::string& prefix) {
  Qwen3Config c;
  // An unsigned 32-bit key (u32 set) or a 32-bit float widened to 64 bits (f64 set).
  struct Key {
    const char* suffix;
    uint32_t* u32;
    double* f64;
  };
  const Key head[] = {
      {".attention.head_count", &c.head_count, nullptr},
      {".attention.head_count_kv", &c.head_count_kv, nullptr},
      {".attention.key_length", &c.head_dim, nullptr},
      {".block_count", &c.block_count, nullptr},
      {".embedding_length", &c.hidden, nullptr},
  };
  const Key eps = {".attention.layer_norm_rms_epsilon", nullptr, &c.rms_eps};
  const Key context = {".context_length", &c.context_length, nullptr};
  const Key base = {".rope.freq_base", nullptr, &c.rope_base};
  // A missing key is reported in this order.
  std::vector<Key> keys(std::begin(head), std::end(head));
  if (prefix == kMoePrefix) {
    keys.insert(keys.end(), {eps,
                             context,
                             base,
                             {".expert_count", &c.expert_count, nullptr},
                             {".expert_used_count", &c.expert_used_count, nullptr}});
  } else {
    keys.insert(keys.end(), {context, eps, base});
  }
  for (const Key& k : keys) {
    if (k.u32) {
      auto v = file.get_u32(prefix + k.suffix);
      if (!v) return Err(v.error());
      *k.u32 = *v;
    } else {
      auto v = file.get_f32(prefix + k.suffix);
      if (!v) return Err(v.error());
      *k.f64 = *v;
    }
  }
  return c;
}

RotaryTable RotaryTable::build(uint32_t head_dim, uint32_t context_length, double base) {
  RotaryTable t;
  t.positions = context_length;
  t.width = head_dim - head_dim / 2;
  std::vector<float> inv_freq(t.width);
  for (uint32_t i = 0; i < t.width; ++i) {
    // The power in 64-bit, rounded to 32-bit, then the reciprocal in 32-bit.
    float p = static_cast<float>(std::pow(base, 2.0 * i / static_cast<double>(head_dim)));
    inv_freq[i] = 1.0f / p;
  }
  t.cos.resize(static_cast<size_t>(context_length) * t.width);
  t.sin.resize(t.cos.size());
  for (uint32_t pos = 0; pos < context_length; ++pos) {
    for (uint32_t i = 0; i < t.width; ++i) {
      float angle = static_cast<float>(pos) * inv_freq[i];
      t.cos[static_cast<size_t>(pos) * t.width + i] = std::cos(angle);
      t.sin[static_cast<size_t>(pos) * t.width + i] = std::sin(angle);
    }
  }
  return t;
}

namespace {

// The inputs one decoder layer reads besides its weights and cache.
struct LayerInputs {
  ggml_tensor* positions;  // [L] i32: p ... p + L - 1, also the cache rows written
  ggml_tensor* mask;  // the causal mask [V, L] in 16-bit floats, or null when no layer reads it
  const RotaryTable* rope;
  int64_t visible;  // V, cache positions the attention reads (those past p + i masked)
  int64_t len;      // L
  float eps;
  float scale;              // 1 / sqrt(D)
  bool last_position_only;  // the last layer: only position L - 1 goes on to the output
};

// Attention: projections, per-head norms, rotary step, cache append, grouped-query attention
// with the causal mask (ggml's fused attention, 32-bit accumulators), output projection. x is
// the normed input [hidden, L]; returns [hidden, L], or [hidden, 1] for the last position alone
// when only it goes on (`last_position_only`): every position's keys and values still reach the
// cache, but the queries, the attention and the output projection of the others are skipped. The
// last position sees every cache row this run reads, so it needs no mask.
ggml_tensor* attention(ggml_context* ctx, ggml_cgraph* gf, const Qwen3Config& c,
                       const LayerTensors& w, ggml_tensor* kc, ggml_tensor* vc, ggml_tensor* x,
                       const LayerInputs& in) {
  const int64_t H = c.head_count, K = c.head_count_kv, D = c.head_dim, L = in.len;
  const bool last_query_only = in.last_position_only && L > 1;
  const int64_t Q = last_query_only ? 1 : L;
  ggml_tensor* q_input = last_query_only ? last_row(ctx, x) : x;
  ggml_tensor* q_positions = last_query_only
                                 ? ggml_view_1d(ctx, in.positions, 1, (L - 1) * in.positions->nb[0])
                                 : in.positions;
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.wq, q_input), D, H, Q);
  ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.wk, x), D, K, L);
  ggml_tensor* v = ggml_mul_mat(ctx, w.wv, x);  // [K*D, L]
  q = ggml_mul(ctx, ggml_rms_norm(ctx, q, in.eps), w.q_norm);
  k = ggml_mul(ctx, ggml_rms_norm(ctx, k, in.eps), w.k_norm);
  auto* rope = const_cast<RotaryTable*>(in.rope);
  q = ggml_map_custom2(ctx, q, q_positions, rotary_op, GGML_N_TASKS_MAX, rope);
  k = ggml_map_custom2(ctx, k, in.positions, rotary_op, GGML_N_TASKS_MAX, rope);

  // Write this run's keys and values to the cache rows of its positions, before the attention
  // reads them: both are rows of [D*K] per position.
  ggml_build_forward_expand(
      gf, ggml_set_rows(ctx, kc, ggml_reshape_2d(ctx, k, K * D, L), in.positions));
  ggml_build_forward_expand(gf, ggml_set_rows(ctx, vc, v, in.positions));

  // Keys and values as [D, V, K], read from the 32-bit cache in place; query head j reads
  // key/value head j / (H / K).
  const size_t head = ggml_row_size(kc->type, D);
  ggml_tensor* keys = ggml_view_3d(ctx, kc, D, in.visible, K, kc->nb[1], head, 0);
  ggml_tensor* values = ggml_view_3d(ctx, vc, D, in.visible, K, vc->nb[1], head, 0);
  ggml_tensor* out =
      ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), keys, values,
                          last_query_only ? nullptr : in.mask, in.scale, 0.0f, 0.0f);  // [D, H, Q]
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  return ggml_mul_mat(ctx, w.wo, ggml_reshape_2d(ctx, out, H * D, Q));
}

// The dense SwiGLU feed-forward: down(silu(gate x) * up x).
ggml_tensor* dense_feed_forward(ggml_context* ctx, const LayerTensors& w, ggml_tensor* x) {
  ggml_tensor* act =
      ggml_swiglu_split(ctx, ggml_mul_mat(ctx, w.gate, x), ggml_mul_mat(ctx, w.up, x));
  return ggml_mul_mat(ctx, w.down, act);
}

// The expert choice of every token, computed from dst->src[0] = probabilities [R, N] into dst:
// the ids [slots, N] (i32) or the weights [slots, 1, N] (f32), each token's slots contiguous.
// Both ops run the same choice, so that ids and weights always agree.
template <bool Ids>
void expert_choice_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto* c = static_cast<const Qwen3Config*>(userdata);
  const ggml_tensor* probs = dst->src[0];
  const int64_t R = probs->ne[0], N = probs->ne[1];
  const uint32_t slots = expert_slots(c->expert_used_count, c->expert_count);
  std::vector<int32_t> ids(slots);
  std::vector<float> weights(slots);
  for (int64_t t = ith; t < N; t += nth) {
    const auto* row =
        reinterpret_cast<const float*>(static_cast<const char*>(probs->data) + t * probs->nb[1]);
    select_experts(std::span(row, static_cast<size_t>(R)), c->expert_used_count, c->expert_count,
                   ids, weights);
    char* out = static_cast<char*>(dst->data) + t * slots * 4;
    std::memcpy(out, Ids ? static_cast<void*>(ids.data()) : weights.data(), slots * 4);
  }
}

// The weighted sum of every token's expert rows: dst[:, t] = sum over slots j of
// weights[j, t] * rows[:, j, t], from dst->src[0] = rows [hidden, slots, N] and dst->src[1] =
// weights [slots, 1, N]. One pass over the rows; threads share the tokens, or the hidden width
// when there are fewer tokens than threads (one decoded token).
void expert_sum_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* rows = dst->src[0];
  const ggml_tensor* weights = dst->src[1];
  const int64_t hidden = rows->ne[0], slots = rows->ne[1], N = rows->ne[2];
  const bool by_token = N >= nth;
  const int64_t t_begin = by_token ? ith : 0, t_step = by_token ? nth : 1;
  const int64_t i_begin = by_token ? 0 : hidden * ith / nth;
  const int64_t i_end = by_token ? hidden : hidden * (ith + 1) / nth;
  for (int64_t t = t_begin; t < N; t += t_step) {
    const auto* w = reinterpret_cast<const float*>(static_cast<const char*>(weights->data) +
                                                   t * weights->nb[2]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
    for (int64_t i = i_begin; i < i_end; ++i) out[i] = 0.0f;
    for (int64_t j = 0; j < slots; ++j) {
      const float wj = w[j];
      const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(rows->data) +
                                                       j * rows->nb[1] + t * rows->nb[2]);
      for (int64_t i = i_begin; i < i_end; ++i) out[i] += wj * row[i];
    }
  }
}

// The expert block on x = [hidden, N]: router probabilities, each token's choice, the chosen
// experts' SwiGLU over the quantised expert tensors (one ggml_mul_mat_id per projection for all
// tokens), and their weighted sum. Null when k is 0: the block adds nothing.
ggml_tensor* expert_feed_forward(ggml_context* ctx, const Qwen3Config& c, const LayerTensors& w,
                                 ggml_tensor* x) {
  const int64_t N = x->ne[1];
  const int64_t slots = expert_slots(c.expert_used_count, c.expert_count);
  if (slots == 0) return nullptr;
  ggml_tensor* probs = ggml_soft_max(ctx, ggml_mul_mat(ctx, w.router, x));  // [R, N]
  auto* config = const_cast<Qwen3Config*>(&c);
  ggml_tensor* ids = ggml_custom_4d(ctx, GGML_TYPE_I32, slots, N, 1, 1, &probs, 1,
                                    expert_choice_op<true>, GGML_N_TASKS_MAX, config);
  ggml_tensor* weights = ggml_custom_4d(ctx, GGML_TYPE_F32, slots, 1, N, 1, &probs, 1,
                                        expert_choice_op<false>, GGML_N_TASKS_MAX, config);
  ggml_tensor* xs = ggml_reshape_3d(ctx, x, x->ne[0], 1, N);
  ggml_tensor* act = ggml_swiglu_split(ctx, ggml_mul_mat_id(ctx, w.gate_exps, xs, ids),
                                       ggml_mul_mat_id(ctx, w.up_exps, xs, ids));  // [ff, slots, N]
  ggml_tensor* out = ggml_mul_mat_id(ctx, w.down_exps, act, ids);  // [hidden, slots, N]
  // Per token, the experts' rows weighted and summed in one node whatever k is, so the graph's
  // size does not grow with it.
  ggml_tensor* args[] = {out, weights};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, out->ne[0], N, 1, 1, args, 2, expert_sum_op,
                        GGML_N_TASKS_MAX, nullptr);
}

// One Qwen3 decoder layer: h + attention(norm h), then + feed-forward(norm h).
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, const Qwen3Config& c,
                           const LayerTensors& w, ggml_tensor* kc, ggml_tensor* vc, ggml_tensor* h,
                           const LayerInputs& in) {
  ggml_tensor* attn = attention(ctx, gf, c, w, kc, vc,
                                ggml_mul(ctx, ggml_rms_norm(ctx, h, in.eps), w.attn_norm), in);
  if (in.last_position_only && in.len > 1) h = last_row(ctx, h);
  h = ggml_add(ctx, h, attn);
  ggml_tensor* x = ggml_mul(ctx, ggml_rms_norm(ctx, h, in.eps), w.ffn_norm);
  ggml_tensor* ff = w.router ? expert_feed_forward(ctx, c, w, x) : dense_feed_forward(ctx, w, x);
  return ff ? ggml_add(ctx, h, ff) : h;
}

Status validate_config(const Qwen3Config& c, const std::string& p) {
  if (c.head_count == 0) return Err(p + ".attention.head_count is 0");
  if (c.head_count_kv == 0) return Err(p + ".attention.head_count_kv is 0");
  if (c.head_dim == 0 || c.head_dim % 2 != 0) {
    return Err(p + ".attention.key_length " + std::to_string(c.head_dim) +
               " is not a positive even number");
  }
  if (c.hidden == 0) return Err(p + ".embedding_length is 0");
  if (c.block_count > kMaxBlocks) {
    return Err(p + ".block_count " + std::to_string(c.block_count) + " is too large");
  }
  if (c.context_length == 0) return Err(p + ".context_length is 0");
  if (uint64_t{c.context_length} * (c.head_dim - c.head_dim / 2) > kMaxRotaryEntries) {
    return Err(p + ".context_length " + std::to_string(c.context_length) +
               " is too large for the rotary table");
  }
  if (!std::isfinite(c.rms_eps) || c.rms_eps < 0) {
    return Err(p + ".attention.layer_norm_rms_epsilon is not a finite non-negative number");
  }
  if (!std::isfinite(c.rope_base) || c.rope_base <= 0) {
    return Err(p + ".rope.freq_base is not a finite positive number");
  }
  return {};
}

// What a forward graph is built for. Positions and ids are inputs: a graph serves every run
// of the same shape (one decoded token after another within a span of the cache).
struct GraphShape {
  int64_t len = 0;      // L
  int64_t visible = 0;  // V
  Qwen3Stack::Head head = Qwen3Stack::Head::Logits;
  bool operator==(const GraphShape&) const = default;
};

struct ForwardGraph {
  GraphShape shape;
  ggml_context_ptr ctx;
  ggml_cgraph* gf = nullptr;
  ggml_tensor* ids = nullptr;        // [L] i32
  ggml_tensor* positions = nullptr;  // [L] i32
  ggml_tensor* mask = nullptr;       // [V, L] f16, or null
  ggml_tensor* out = nullptr;        // hidden vector or logits of position L - 1
};

}  // namespace

struct Qwen3Stack::Impl {
  ggml_backend_ptr backend;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buf;
  ggml_context_ptr repacked_ctx;  // matrices held in the repacking buffer
  ggml_backend_buffer_ptr repacked_buf;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the logits projection (may be token_embd)
  std::vector<LayerTensors> layers;
  RotaryTable rope;

  ggml_context_ptr kv_ctx;
  ggml_backend_buffer_ptr kv_buf;
  std::vector<ggml_tensor*> k_cache;  // [D*K, capacity] per layer
  std::vector<ggml_tensor*> v_cache;  // [D*K, capacity] per layer
  uint64_t capacity = 0;

  ggml_gallocr_ptr galloc;
  // The last forward graph, allocated by galloc; null after the caches move.
  std::unique_ptr<ForwardGraph> graph;

  // Loading only: the tensors declared and still to be read, and the repacking buffer type.
  std::vector<PendingTensor> pending;
  ggml_backend_buffer_type_t repack = nullptr;
  size_t repacked = 0;

  Result<ggml_tensor*> add(const GgufTensorInfo* info, Hold hold, HeadCopy copy = HeadCopy::No);
  // Finds the tensor, checks its shape and declares it.
  Result<ggml_tensor*> declare(const GgufFile& file, const std::string& name,
                               const std::vector<int64_t>& shape, Hold hold);
  Status declare_layer(const GgufFile& file, const Qwen3Config& c, uint32_t i);
  Status declare_head(const GgufFile& file, const Qwen3LoadOptions& options,
                      const GgufTensorInfo& embd, const Qwen3Config& c);
  Status declare_all(const GgufFile& file, const Qwen3LoadOptions& options, Qwen3Config& c);
  Status allocate();
  Status read(const GgufFile& file);

  Status build_graph(const Qwen3Config& c, const GraphShape& shape);
  void set_inputs(std::span<const uint32_t> ids, uint64_t position);
};

namespace {

Result<const GgufTensorInfo*> find_tensor(const GgufFile& file, const std::string& name) {
  const GgufTensorInfo* t = file.find_tensor(name);
  if (!t) return Err("cannot find tensor " + name);
  return t;
}

// The length of a tensor's second axis (a feed-forward width, a router's row count).
Result<int64_t> second_axis(const GgufFile& file, const std::string& name) {
  auto info = find_tensor(file, name);
  if (!info) return Err(info.error());
  return (*info)->dim(1);
}

}  // namespace

// Declares one tensor. Matrices used only in products may go to the repacking buffer (the
// embedding table is also read by rows, so only its head copy may); a head copy made only
// `IfRepacked` that would not be repacked is not made (null), and the table itself serves.
Result<ggml_tensor*> Qwen3Stack::Impl::add(const GgufTensorInfo* info, Hold hold, HeadCopy copy) {
  auto type = static_cast<ggml_type>(info->ggml_type);
  if (!is_supported_matrix_type(type)) {
    return Err("tensor " + info->name + " has unsupported type " + ggml_type_name(type));
  }
  const ggml_type held = hold == Hold::Float ? GGML_TYPE_F32 : type;
  int64_t ne[4] = {info->dim(0), info->dim(1), info->dim(2), info->dim(3)};
  const bool head_copy = copy != HeadCopy::No;
  const bool product_only = hold == Hold::Matrix && info->ne.size() <= 3 &&
                            (head_copy || info->name != "token_embd.weight");
  const bool to_repack =
      product_only && repack && repack_supports(backend.get(), repack, type, ne[0], ne[1], ne[2]);
  if (copy == HeadCopy::IfRepacked && !to_repack) return nullptr;
  ggml_tensor* t = ggml_new_tensor(to_repack ? repacked_ctx.get() : weights_ctx.get(), held,
                                   static_cast<int>(info->ne.size()), ne);
  repacked += to_repack;
  ggml_set_name(t, info->name.c_str());
  pending.push_back({info, t, hold});
  return t;
}

Result<ggml_tensor*> Qwen3Stack::Impl::declare(const GgufFile& file, const std::string& name,
                                               const std::vector<int64_t>& shape, Hold hold) {
  auto info = find_tensor(file, name);
  if (!info) return Err(info.error());
  if (auto st = check_shape(**info, shape); !st) return Err(st.error());
  return add(*info, hold);
}

// Layer i, in load order: attention norm, feed-forward norm, q, k, v, output, q norm, k norm,
// then the feed-forward: gate, up, down (their width from the gate's shape), or, with experts,
// the router and the gate, up and down experts (their width from the gate experts' shape).
Status Qwen3Stack::Impl::declare_layer(const GgufFile& file, const Qwen3Config& c, uint32_t i) {
  const std::string b = "blk." + std::to_string(i);
  const int64_t hidden = c.hidden, q_width = int64_t{c.head_count} * c.head_dim;
  const int64_t kv_width = int64_t{c.head_count_kv} * c.head_dim, E = c.expert_count;
  const bool experts = E != 0;
  int64_t router_rows = 1;
  if (experts) {
    auto rows = second_axis(file, b + ".ffn_gate_inp.weight");
    if (!rows) return Err(rows.error());
    router_rows = *rows;
  }
  auto ff = second_axis(file, b + (experts ? ".ffn_gate_exps.weight" : ".ffn_gate.weight"));
  if (!ff) return Err(ff.error());
  const int64_t F = *ff;
  LayerTensors L;
  struct Entry {
    ggml_tensor** out;
    const char* suffix;
    Hold hold;
    std::vector<int64_t> shape;
  };
  const Entry shared[] = {
      {&L.attn_norm, ".attn_norm.weight", Hold::Float, {hidden}},
      {&L.ffn_norm, ".ffn_norm.weight", Hold::Float, {hidden}},
      {&L.wq, ".attn_q.weight", Hold::Matrix, {hidden, q_width}},
      {&L.wk, ".attn_k.weight", Hold::Matrix, {hidden, kv_width}},
      {&L.wv, ".attn_v.weight", Hold::Matrix, {hidden, kv_width}},
      {&L.wo, ".attn_output.weight", Hold::Matrix, {q_width, hidden}},
      {&L.q_norm, ".attn_q_norm.weight", Hold::Float, {c.head_dim}},
      {&L.k_norm, ".attn_k_norm.weight", Hold::Float, {c.head_dim}},
  };
  const Entry dense[] = {
      {&L.gate, ".ffn_gate.weight", Hold::Matrix, {hidden, F}},
      {&L.up, ".ffn_up.weight", Hold::Matrix, {hidden, F}},
      {&L.down, ".ffn_down.weight", Hold::Matrix, {F, hidden}},
  };
  const Entry expert[] = {
      {&L.router, ".ffn_gate_inp.weight", Hold::Float, {hidden, router_rows}},
      {&L.gate_exps, ".ffn_gate_exps.weight", Hold::Matrix, {hidden, F, E}},
      {&L.up_exps, ".ffn_up_exps.weight", Hold::Matrix, {hidden, F, E}},
      {&L.down_exps, ".ffn_down_exps.weight", Hold::Matrix, {F, hidden, E}},
  };
  std::vector<Entry> order(std::begin(shared), std::end(shared));
  if (experts) {
    order.insert(order.end(), std::begin(expert), std::end(expert));
  } else {
    order.insert(order.end(), std::begin(dense), std::end(dense));
  }
  for (const Entry& e : order) {
    auto t = declare(file, b + e.suffix, e.shape, e.hold);
    if (!t) return Err(t.error());
    *e.out = *t;
  }
  layers.push_back(L);
  return {};
}

// The output projection: "output.weight", else the embedding table (tied head). A table held in
// 32-bit floats gets a copy in its block format; one held in its block format gets a copy only
// where the copy is repacked, as llama.cpp duplicates it, so that the largest product of every
// token runs the fast kernel.
Status Qwen3Stack::Impl::declare_head(const GgufFile& file, const Qwen3LoadOptions& options,
                                      const GgufTensorInfo& embd, const Qwen3Config& c) {
  output = token_embd;
  if (!options.output_head) return {};
  if (file.find_tensor("output.weight")) {
    auto head = declare(file, "output.weight", {c.hidden, c.vocab}, Hold::Matrix);
    if (head) {
      output = *head;
      return {};
    }
    if (!options.tied_head_on_failure) return Err(head.error());
  }
  auto copy =
      add(&embd, Hold::Matrix, options.token_embd_f32 ? HeadCopy::Always : HeadCopy::IfRepacked);
  if (!copy) return Err(copy.error());
  if (*copy) output = *copy;
  return {};
}

Status Qwen3Stack::Impl::declare_all(const GgufFile& file, const Qwen3LoadOptions& options,
                                     Qwen3Config& c) {
  auto embd_info = find_tensor(file, "token_embd.weight");
  if (!embd_info) return Err(embd_info.error());
  const GgufTensorInfo& embd = **embd_info;
  if (embd.ne.size() > 2 || embd.dim(0) != c.hidden) {
    return Err("tensor token_embd.weight has shape " +
               shape_text(embd.ne.data(), static_cast<int>(embd.ne.size())) + ", expected [" +
               std::to_string(c.hidden) + ", vocabulary]");
  }
  c.vocab = embd.dim(1);
  if (c.vocab > std::numeric_limits<int32_t>::max())
    return Err(std::string("vocabulary too large"));
  auto table = add(&embd, options.token_embd_f32 ? Hold::Float : Hold::Matrix);
  if (!table) return Err(table.error());
  token_embd = *table;
  for (uint32_t i = 0; i < c.block_count; ++i) {
    if (auto st = declare_layer(file, c, i); !st) return st;
  }
  if (!layers.empty()) {
    c.ff = layers[0].gate ? layers[0].gate->ne[1] : 0;
    c.expert_ff = layers[0].gate_exps ? layers[0].gate_exps->ne[1] : 0;
  }
  auto out_norm = declare(file, "output_norm.weight", {c.hidden}, Hold::Float);
  if (!out_norm) return Err(out_norm.error());
  output_norm = *out_norm;
  return declare_head(file, options, embd, c);
}

Status Qwen3Stack::Impl::allocate() {
  weights_buf.reset(ggml_backend_alloc_ctx_tensors(weights_ctx.get(), backend.get()));
  if (!weights_buf) return Err(std::string("cannot allocate memory for the weights"));
  ggml_backend_buffer_set_usage(weights_buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  advise_huge_pages(weights_buf.get());
  if (repacked == 0) return {};
  repacked_buf.reset(ggml_backend_alloc_ctx_tensors_from_buft(repacked_ctx.get(), repack));
  if (!repacked_buf) return Err(std::string("cannot allocate memory for the weights"));
  ggml_backend_buffer_set_usage(repacked_buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  advise_huge_pages(repacked_buf.get());
  return {};
}

// Reads every declared tensor from the file; norms (and a 32-bit table) are dequantised.
Status Qwen3Stack::Impl::read(const GgufFile& file) {
  std::vector<uint8_t> staging;
  std::vector<float> values;
  for (const PendingTensor& t : pending) {
    staging.resize(t.info->nbytes);
    if (auto st = file.read_tensor_data(*t.info, staging.data()); !st) {
      return Err("tensor " + t.info->name + ": " + st.error());
    }
    auto type = static_cast<ggml_type>(t.info->ggml_type);
    if (t.hold == Hold::Matrix || type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(t.tensor, staging.data(), 0, t.info->nbytes);
      continue;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    if (!traits->to_float)
      return Err("tensor " + t.info->name + ": cannot dequantise " + ggml_type_name(type));
    values.resize(static_cast<size_t>(t.info->element_count()));
    traits->to_float(staging.data(), values.data(), static_cast<int64_t>(values.size()));
    ggml_backend_tensor_set(t.tensor, values.data(), 0, values.size() * sizeof(float));
  }
  return {};
}

Qwen3Stack::Qwen3Stack() : impl_(std::make_unique<Impl>()) {}
Qwen3Stack::~Qwen3Stack() = default;

Result<std::unique_ptr<Qwen3Stack>> Qwen3Stack::load(const GgufFile& file,
                                                     const Qwen3LoadOptions& options) {
  auto config = read_qwen3_config(file, options.prefix);
  if (!config) return Err(config.error());
  Qwen3Config c = *config;
  if (auto st = validate_config(c, options.prefix); !st) return Err(st.error());

  auto stack = std::unique_ptr<Qwen3Stack>(new Qwen3Stack());
  Impl& im = *stack->impl_;
  const size_t n_tensors = 4 + 12 * static_cast<size_t>(c.block_count);
  ggml_init_params params{ggml_tensor_overhead() * n_tensors + 1024, nullptr, true};
  im.weights_ctx.reset(ggml_init(params));
  im.repacked_ctx.reset(ggml_init(params));
  if (!im.weights_ctx || !im.repacked_ctx)
    return Err(std::string("cannot create the weights context"));
  im.backend.reset(make_cpu_backend());
  if (!im.backend) return Err(std::string("cannot create the CPU backend"));
  im.repack = repack_buffer_type(im.backend.get());

  if (auto st = im.declare_all(file, options, c); !st) return Err(st.error());
  if (auto st = im.allocate(); !st) return Err(st.error());
  if (auto st = im.read(file); !st) return Err(st.error());
  // Bytes read per token: every matrix once, the embedding table only as the tied head, of the
  // expert tensors the share of the experts a token runs.
  const uint64_t slots = expert_slots(c.expert_used_count, c.expert_count);
  for (const PendingTensor& t : im.pending) {
    if (t.tensor == im.token_embd && im.output != im.token_embd) continue;
    const bool experts = ggml_n_dims(t.tensor) == 3;
    stack->weight_bytes_ +=
        experts ? ggml_nbytes(t.tensor) / t.tensor->ne[2] * slots : ggml_nbytes(t.tensor);
  }
  im.pending.clear();
  stack->threads_ = PassThreads::settle(options.n_threads, stack->weight_bytes_);

  im.rope = RotaryTable::build(c.head_dim, c.context_length, c.rope_base);
  im.galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(im.backend.get())));
  stack->config_ = c;
  stack->repacked_ = im.repacked;
  return stack;
}

void Qwen3Stack::set_threads(int n_threads) {
  threads_ = PassThreads::settle(n_threads, weight_bytes_);
}

void Qwen3Stack::clear_cache() {
  cached_ = 0;
}

Status Qwen3Stack::ensure_cache(uint64_t positions) {
  Impl& im = *impl_;
  if (positions <= im.capacity) return {};
  const Qwen3Config& c = config_;
  uint64_t cap = std::max<uint64_t>({positions, im.capacity * 2, 64});
  cap = std::min<uint64_t>((cap + 63) / 64 * 64, c.context_length);
  cap = std::max(cap, positions);
  const int64_t width = int64_t{c.head_count_kv} * c.head_dim;

  ggml_init_params params{ggml_tensor_overhead() * (2 * c.block_count + 2), nullptr, true};
  ggml_context_ptr ctx(ggml_init(params));
  if (!ctx) return Err(std::string("cannot create the cache context"));
  std::vector<ggml_tensor*> k(c.block_count), v(c.block_count);
  for (uint32_t i = 0; i < c.block_count; ++i) {
    k[i] = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, static_cast<int64_t>(cap));
    v[i] = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, static_cast<int64_t>(cap));
  }
  ggml_backend_buffer_ptr buf;
  if (c.block_count > 0) {
    buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), im.backend.get()));
    if (!buf)
      return Err("cannot allocate the key/value cache for " + std::to_string(cap) + " positions");
    advise_huge_pages(buf.get());
    ggml_backend_buffer_clear(buf.get(), 0);
  }
  // Carry the held positions over (CPU buffers are host memory).
  for (uint32_t i = 0; i < c.block_count && im.capacity > 0; ++i) {
    std::memcpy(k[i]->data, im.k_cache[i]->data, ggml_nbytes(im.k_cache[i]));
    std::memcpy(v[i]->data, im.v_cache[i]->data, ggml_nbytes(im.v_cache[i]));
  }
  im.graph.reset();  // its views are of the caches that go
  im.k_cache = std::move(k);
  im.v_cache = std::move(v);
  im.kv_buf = std::move(buf);
  im.kv_ctx = std::move(ctx);
  im.capacity = cap;
  return {};
}

Status Qwen3Stack::check_forward(std::span<const uint32_t> ids, uint64_t position,
                                 Head head) const {
  const Qwen3Config& c = config_;
  if (ids.empty()) return Err(std::string("empty input: at least one token id is needed"));
  for (uint32_t id : ids) {
    if (id >= c.vocab) {
      return Err("token id " + std::to_string(id) + " is outside the vocabulary of " +
                 std::to_string(c.vocab));
    }
  }
  if (position > c.context_length || ids.size() > c.context_length - position) {
    return Err("positions " + std::to_string(position) + " to " +
               std::to_string(position + ids.size() - 1) + " run past the context length " +
               std::to_string(c.context_length));
  }
  if (c.head_count % c.head_count_kv != 0) {
    return Err("head count " + std::to_string(c.head_count) +
               " is not a multiple of the key/value head count " + std::to_string(c.head_count_kv));
  }
  if (head == Head::Logits && impl_->output == nullptr)
    return Err(std::string("the model has no output projection"));
  for (size_t i = 0; i < impl_->layers.size(); ++i) {
    const ggml_tensor* router = impl_->layers[i].router;
    if (router && c.expert_used_count > router->ne[1]) {
      return Err("cannot choose " + std::to_string(c.expert_used_count) +
                 " experts per token from " + std::to_string(router->ne[1]) +
                 " router rows (layer " + std::to_string(i) + ")");
    }
  }
  return {};
}

// Builds and allocates the graph of a run of this shape, in place of the last one.
Status Qwen3Stack::Impl::build_graph(const Qwen3Config& c, const GraphShape& shape) {
  graph.reset();
  auto g = std::make_unique<ForwardGraph>();
  const int64_t L = shape.len;
  const float eps = static_cast<float>(c.rms_eps);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.head_dim)));
  const size_t graph_size = 96 * static_cast<size_t>(c.block_count) + 64;
  ggml_init_params params{
      ggml_tensor_overhead() * graph_size + ggml_graph_overhead_custom(graph_size, false), nullptr,
      true};
  g->ctx.reset(ggml_init(params));
  if (!g->ctx) return Err(std::string("cannot create the graph context"));
  ggml_context* ctx = g->ctx.get();
  g->gf = ggml_new_graph_custom(ctx, graph_size, false);

  g->ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L);
  ggml_set_input(g->ids);
  g->positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L);
  ggml_set_input(g->positions);
  // Read by every layer when one position runs, else by every layer but the last.
  const bool mask_read = shape.visible > 1 && c.block_count > (L > 1 ? 1u : 0u);
  if (mask_read) {
    g->mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, shape.visible, L);
    ggml_set_input(g->mask);
  }
  LayerInputs in{g->positions, g->mask, &rope, shape.visible, L, eps, scale, false};
  ggml_tensor* h = ggml_get_rows(ctx, token_embd, g->ids);  // [hidden, L]
  for (uint32_t li = 0; li < c.block_count; ++li) {
    in.last_position_only = li + 1 == c.block_count;
    h = decoder_layer(ctx, g->gf, c, layers[li], k_cache[li], v_cache[li], h, in);
  }
  // The norm is per row: only the last position goes through it and the head.
  g->out = ggml_mul(ctx, ggml_rms_norm(ctx, last_row(ctx, h), eps), output_norm);
  if (shape.head == Head::Logits) g->out = ggml_mul_mat(ctx, output, g->out);
  ggml_set_output(g->out);
  ggml_build_forward_expand(g->gf, g->out);
  if (!ggml_gallocr_alloc_graph(galloc.get(), g->gf))
    return Err(std::string("cannot allocate the compute buffer"));
  g->shape = shape;
  graph = std::move(g);
  return {};
}

// Sets the graph's ids, positions and causal mask for a run at `position`.
void Qwen3Stack::Impl::set_inputs(std::span<const uint32_t> ids, uint64_t position) {
  const ForwardGraph& g = *graph;
  const int64_t L = g.shape.len, V = g.shape.visible;
  std::vector<int32_t> buf(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) buf[i] = static_cast<int32_t>(ids[i]);
  ggml_backend_tensor_set(g.ids, buf.data(), 0, buf.size() * sizeof(int32_t));
  for (int64_t i = 0; i < L; ++i) buf[i] = static_cast<int32_t>(position + i);
  ggml_backend_tensor_set(g.positions, buf.data(), 0, buf.size() * sizeof(int32_t));
  if (!g.mask) return;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> m(static_cast<size_t>(V * L));
  for (int64_t i = 0; i < L; ++i) {
    for (int64_t j = 0; j < V; ++j) {
      m[i * V + j] = j <= i + static_cast<int64_t>(position) ? open : closed;
    }
  }
  ggml_backend_tensor_set(g.mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}

Result<std::vector<float>> Qwen3Stack::forward(std::span<const uint32_t> ids, uint64_t position,
                                               Head head) {
  if (auto st = check_forward(ids, position, head); !st) return Err(st.error());
  if (auto st = ensure_cache(position + ids.size()); !st) return Err(st.error());
  Impl& im = *impl_;
  const int64_t L = static_cast<int64_t>(ids.size());
  const int64_t T = static_cast<int64_t>(position) + L;
  GraphShape shape{L, T, head};
  if (L == 1) {
    const int64_t span = (T + kDecodeSpan - 1) / kDecodeSpan * kDecodeSpan;
    shape.visible = std::min(span, static_cast<int64_t>(im.capacity));
  }
  if (!im.graph || !(im.graph->shape == shape)) {
    if (auto st = im.build_graph(config_, shape); !st) return Err(st.error());
  }
  im.set_inputs(ids, position);
  set_backend_threads(im.backend.get(), threads_.for_tokens(L));
  if (ggml_backend_graph_compute(im.backend.get(), im.graph->gf) != GGML_STATUS_SUCCESS) {
    return Err(std::string("graph computation failed"));
  }
  cached_ = position + ids.size();
  const ggml_tensor* out = im.graph->out;
  std::vector<float> result(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, result.data(), 0, result.size() * sizeof(float));
  return result;
}

Result<Logits> forward_logits(Qwen3Stack& stack, std::span<const uint32_t> ids, uint64_t position) {
  auto out = stack.forward(ids, position, Qwen3Stack::Head::Logits);
  if (!out) return Err(out.error());
  Logits logits;
  logits.shape = {1, out->size()};
  logits.values = std::move(*out);
  return logits;
}

}  // namespace kel::inference
