// GPT2LMHeadModel's single-token step: one position through every block
// over the weights' raw buffers, in their stored precision, on the shared
// thread pool. The batched forward (the prompt, a sliding window) is in
// gpt2_model.cpp; both write the same cache.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "attention.h"
#include "vector_ops.h"
#include "gpt2_model.h"
#include "stored_matrix.h"
#include "tensor_dtype.h"
#include "thread_pool.h"

namespace plumaris {
namespace {

const float* floats(const at::Tensor& t) { return t.data_ptr<float>(); }

void layer_norm(const float* x, int64_t n, const at::Tensor& weight, const at::Tensor& bias, double eps, float* out) {
    kernels::layer_norm(x, n, floats(weight), floats(bias), eps, out);
}

// Rows a slice of the step's products starts on (parallel_slices).
constexpr int64_t kSliceRows = 16;

// Heads the attention reads side by side on one thread (see
// kernels::attention_scores); one head at a time is slower, most for q8_0
// at long contexts.
constexpr int64_t kHeadsAtOnce = 2;

// What each worker reads into its cache between two regions, as it leaves
// the first: the start of its part of the next product (64 KB did best of
// 32, 64 and 128 KB).
constexpr int64_t kReadAheadBytes = 64 * 1024;

// Each worker asks for the start of its part of `w`'s rows as it leaves the
// region about to run, so that the memory keeps streaming while the caller
// works alone before the product over `w`.
void read_ahead(ThreadPool& pool, const at::Tensor& w, const at::Tensor& scales) {
    const StoredMatrix m(w, scales);
    for (int t = 1; t < pool.size(); ++t) {
        const auto [first, end] = slice_part(m.rows(), kSliceRows, t, pool.size());
        const int64_t part_bytes = m.rows_from(end) - m.rows_from(first);
        pool.read_after_next_region(t, m.rows_from(first), std::min(kReadAheadBytes, part_bytes));
    }
}

// out = w x (+ bias when defined) for a matrix held [out, in], GELU applied
// when asked; the threads share the rows, and each calls then(o0, o1) on
// the outputs of its slice once they are done.
template <typename Then>
void conv1d(ThreadPool& pool, const float* x, const at::Tensor& w, const at::Tensor& scales, const at::Tensor& bias,
            float* out, bool gelu, Then&& then) {
    const StoredMatrix m(w, scales);
    const float* b = bias.defined() ? floats(bias) : nullptr;
    const StoredMatrix::Input input = m.prepare(x);
    parallel_slices(pool, m.rows(), kSliceRows, [&](int64_t o0, int64_t o1) {
        // The slice's biases are asked for before its rows are read: after
        // them, their loads miss the cache the weights have streamed through.
        if (b != nullptr) {
            for (int64_t o = o0; o < o1; o += 16) __builtin_prefetch(b + o);
        }
        m.dot_rows(o0, o1, input, out);
        if (b != nullptr) {
            for (int64_t o = o0; o < o1; ++o) out[o] += b[o];
        }
        if (gelu) kernels::gelu_tanh(out + o0, o1 - o0);
        then(o0, o1);
    });
}

void conv1d(ThreadPool& pool, const float* x, const at::Tensor& w, const at::Tensor& scales, const at::Tensor& bias,
            float* out, bool gelu = false) {
    conv1d(pool, x, w, scales, bias, out, gelu, [](int64_t, int64_t) {});
}

}  // namespace

at::Tensor GPT2LMHeadModel::forward_one(int64_t id, KVCache& cache) const {
    const int64_t E = config_.n_embd, H = config_.n_head, hd = E / H;
    const int64_t pos = cache.length;
    const int64_t I = h_.empty() ? 0 : h_[0].mlp_c_fc_weight.size(0);
    const double eps = config_.layer_norm_epsilon;
    const auto shared_pool = ThreadPool::shared();
    ThreadPool& pool = *shared_pool;

    std::vector<float> x(E), a(E), qkv(3 * E), y(E), f(static_cast<std::size_t>(I)), proj(E);
    StoredMatrix(wte_, wte_scales_).widen_row(id, x.data());
    StoredMatrix(wpe_).widen_row(pos, a.data());
    for (int64_t e = 0; e < E; ++e) x[e] += a[e];

    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
    for (std::size_t l = 0; l < h_.size(); ++l) {
        const Block& b = h_[l];
        // int8 rows for a q8_0 model, float32 otherwise (new_cache)
        const DType cached = dtype_of(cache.key[l].scalar_type());
        const int64_t cached_size = static_cast<int64_t>(cache.key[l].element_size());
        const int64_t row = kernels::cached_row_elements(cached, hd);  // elements a cached row
        const bool whole_rows = cached == DType::I8;  // a row's scale needs all its values
        char* keys = static_cast<char*>(cache.key[l].data_ptr());      // [H, n_ctx, row]
        char* values = static_cast<char*>(cache.value[l].data_ptr());  // [H, n_ctx, row]
        layer_norm(x.data(), E, b.ln_1_weight, b.ln_1_bias, eps, a.data());
        // Each slice's keys and values go to the cache as soon as they are
        // made, by the thread that made them (a write to a row not in cache
        // waits for memory: 25-35 us a token when one thread wrote them all).
        conv1d(pool, a.data(), b.attn_c_attn_weight, b.attn_c_attn_scales, b.attn_c_attn_bias, qkv.data(), false,
               [&](int64_t o0, int64_t o1) {
                   if (whole_rows) return;  // stored by the attention's threads, below
                   for (int64_t o = std::max(o0, E); o < o1;) {
                       const int64_t j = o - E, h = (j % E) / hd, d = j % hd;
                       const int64_t n = std::min(o1 - o, hd - d);  // to the end of the head
                       char* cache_rows = j < E ? keys : values;
                       kernels::store_cached(qkv.data() + o, n, cached,
                                             cache_rows + ((h * config_.n_ctx + pos) * row + d) * cached_size);
                       o += n;
                   }
               });
        read_ahead(pool, b.attn_c_proj_weight, b.attn_c_proj_scales);
        // The threads take whole heads, two at a time (kHeadsAtOnce): scores
        // over every cached position, softmax, and the weighted sum of the
        // values.
        const int64_t head_stride = config_.n_ctx * row;
        parallel_slices(pool, H, kHeadsAtOnce, [&](int64_t h0, int64_t h1) {
            thread_local std::vector<float> scores;
            scores.resize(static_cast<std::size_t>(kHeadsAtOnce * (pos + 1)));
            if (whole_rows) {  // this position's keys and values of the thread's heads
                for (int64_t h = h0; h < h1; ++h) {
                    const int64_t at = (h * config_.n_ctx + pos) * row * cached_size;
                    kernels::store_cached(qkv.data() + E + h * hd, hd, cached, keys + at);
                    kernels::store_cached(qkv.data() + 2 * E + h * hd, hd, cached, values + at);
                }
            }
            for (int64_t h = h0; h < h1; h += kHeadsAtOnce) {
                const int64_t heads = std::min(kHeadsAtOnce, h1 - h);
                const float* q = qkv.data() + h * hd;
                const char* k = keys + h * head_stride * cached_size;
                const char* v = values + h * head_stride * cached_size;
                kernels::attention_scores(q, k, cached, pos + 1, hd, row, scale, scores.data(), heads, head_stride);
                for (int64_t j = 0; j < heads; ++j) kernels::softmax(scores.data() + j * (pos + 1), pos + 1);
                kernels::weighted_sum(scores.data(), v, cached, pos + 1, hd, row, y.data() + h * hd, heads, head_stride);
            }
        });
        read_ahead(pool, b.mlp_c_fc_weight, b.mlp_c_fc_scales);
        conv1d(pool, y.data(), b.attn_c_proj_weight, b.attn_c_proj_scales, b.attn_c_proj_bias, proj.data());
        for (int64_t e = 0; e < E; ++e) x[e] += proj[e];
        layer_norm(x.data(), E, b.ln_2_weight, b.ln_2_bias, eps, a.data());
        read_ahead(pool, b.mlp_c_proj_weight, b.mlp_c_proj_scales);
        conv1d(pool, a.data(), b.mlp_c_fc_weight, b.mlp_c_fc_scales, b.mlp_c_fc_bias, f.data(), /*gelu=*/true);
        if (l + 1 < h_.size()) {
            read_ahead(pool, h_[l + 1].attn_c_attn_weight, h_[l + 1].attn_c_attn_scales);
        } else {
            read_ahead(pool, lm_head_, lm_head_scales_);
        }
        conv1d(pool, f.data(), b.mlp_c_proj_weight, b.mlp_c_proj_scales, b.mlp_c_proj_bias, proj.data());
        for (int64_t e = 0; e < E; ++e) x[e] += proj[e];
    }
    cache.length += 1;
    layer_norm(x.data(), E, ln_f_weight_, ln_f_bias_, eps, a.data());

    at::Tensor logits = at::empty({1, 1, lm_head_.size(0)}, at::kFloat);
    conv1d(pool, a.data(), lm_head_, lm_head_scales_, /*bias=*/{}, logits.data_ptr<float>());
    return logits;
}

}  // namespace plumaris
