// GPT2LMHeadModel's single-token step: one position of each of a few
// sequences through every block, over the weights' raw buffers in their
// stored precision, on the shared thread pool. The sequences share one pass
// over the weights: each row is read from memory once and dotted with every
// sequence's vector (kernels::dot_rows_many), each sum in the same order as
// for one sequence, so each sequence's numbers are the same bits as alone.
// The batched forward (the prompt, a sliding window) is ForwardPass
// (forward_pass.cpp); both write the same cache.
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

// outs[b] = w xs[b] (+ bias when defined) for a matrix held [out, in], GELU
// applied when asked; the threads share the rows, each row read once for
// every b, and each calls then(b, o0, o1) on the outputs of its slice once
// they are done.
template <typename Then>
void conv1d(ThreadPool& pool, const std::vector<const float*>& xs, const at::Tensor& w, const at::Tensor& scales,
            const at::Tensor& bias, const std::vector<float*>& outs, bool gelu, Then&& then) {
    const StoredMatrix m(w, scales);
    const float* b = bias.defined() ? floats(bias) : nullptr;
    const std::size_t count = xs.size();
    const StoredMatrix::Inputs inputs = m.prepare(xs);
    parallel_slices(pool, m.rows(), kSliceRows, [&](int64_t o0, int64_t o1) {
        // The slice's biases are asked for before its rows are read: after
        // them, their loads miss the cache the weights have streamed through.
        if (b != nullptr) {
            for (int64_t o = o0; o < o1; o += 16) __builtin_prefetch(b + o);
        }
        if (count == 1) {
            m.dot_rows(o0, o1, inputs[0], outs[0]);
        } else {
            m.dot_rows_many(o0, o1, inputs, outs.data());
        }
        for (std::size_t k = 0; k < count; ++k) {
            float* out = outs[k];
            if (b != nullptr) {
                for (int64_t o = o0; o < o1; ++o) out[o] += b[o];
            }
            if (gelu) kernels::gelu_tanh(out + o0, o1 - o0);
            then(k, o0, o1);
        }
    });
}

void conv1d(ThreadPool& pool, const std::vector<const float*>& xs, const at::Tensor& w, const at::Tensor& scales,
            const at::Tensor& bias, const std::vector<float*>& outs, bool gelu = false) {
    conv1d(pool, xs, w, scales, bias, outs, gelu, [](std::size_t, int64_t, int64_t) {});
}

// One sequence's vectors of a step.
struct Sequence {
    KVCache* cache;
    int64_t pos;
    std::vector<float> x, a, qkv, y, f, proj;
};

template <typename F>
std::vector<const float*> each(std::vector<Sequence>& seqs, F member) {
    std::vector<const float*> out;
    for (auto& s : seqs) out.push_back((s.*member).data());
    return out;
}

template <typename F>
std::vector<float*> each_out(std::vector<Sequence>& seqs, F member) {
    std::vector<float*> out;
    for (auto& s : seqs) out.push_back((s.*member).data());
    return out;
}

}  // namespace

at::Tensor GPT2LMHeadModel::step_on_cpu(const std::vector<int64_t>& ids, const std::vector<KVCache*>& caches) const {
    const int64_t E = config_.n_embd, H = config_.n_head, hd = E / H;
    const int64_t I = h_.empty() ? 0 : h_[0].mlp_c_fc_weight.size(0);
    const int64_t B = static_cast<int64_t>(ids.size());
    const double eps = config_.layer_norm_epsilon;
    const auto shared_pool = ThreadPool::shared();
    ThreadPool& pool = *shared_pool;

    std::vector<Sequence> seqs(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        Sequence& s = seqs[k];
        s.cache = caches[k];
        s.pos = s.cache->length;
        s.x.resize(E), s.a.resize(E), s.qkv.resize(3 * E), s.y.resize(E), s.f.resize(static_cast<std::size_t>(I));
        s.proj.resize(E);
        StoredMatrix(wte_, wte_scales_).widen_row(ids[k], s.x.data());
        StoredMatrix(wpe_).widen_row(s.pos, s.a.data());
        for (int64_t e = 0; e < E; ++e) s.x[e] += s.a[e];
    }

    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
    for (std::size_t l = 0; l < h_.size(); ++l) {
        const Block& b = h_[l];
        // int8 rows for a q8_0 model, float32 otherwise (new_cache)
        const DType cached = dtype_of(seqs[0].cache->key[l].scalar_type());
        const int64_t cached_size = static_cast<int64_t>(seqs[0].cache->key[l].element_size());
        const int64_t row = kernels::cached_row_elements(cached, hd);  // elements a cached row
        const bool whole_rows = cached == DType::I8;  // a row's scale needs all its values
        const auto keys = [&](const Sequence& s) { return static_cast<char*>(s.cache->key[l].data_ptr()); };
        const auto values = [&](const Sequence& s) { return static_cast<char*>(s.cache->value[l].data_ptr()); };
        for (auto& s : seqs) layer_norm(s.x.data(), E, b.ln_1_weight, b.ln_1_bias, eps, s.a.data());
        // Each slice's keys and values go to the cache as soon as they are
        // made, by the thread that made them (a write to a row not in cache
        // waits for memory).
        conv1d(pool, each(seqs, &Sequence::a), b.attn_c_attn_weight, b.attn_c_attn_scales, b.attn_c_attn_bias,
               each_out(seqs, &Sequence::qkv), false, [&](std::size_t k, int64_t o0, int64_t o1) {
                   if (whole_rows) return;  // stored by the attention's threads, below
                   Sequence& s = seqs[k];
                   for (int64_t o = std::max(o0, E); o < o1;) {
                       const int64_t j = o - E, h = (j % E) / hd, d = j % hd;
                       const int64_t n = std::min(o1 - o, hd - d);  // to the end of the head
                       char* cache_rows = j < E ? keys(s) : values(s);
                       kernels::store_cached(s.qkv.data() + o, n, cached,
                                             cache_rows + ((h * s.cache->key[l].size(1) + s.pos) * row + d) * cached_size);
                       o += n;
                   }
               });
        read_ahead(pool, b.attn_c_proj_weight, b.attn_c_proj_scales);
        // The threads take whole heads of one sequence, two at a time
        // (kHeadsAtOnce): scores over every cached position, softmax, and
        // the weighted sum of the values.
        const int64_t pairs = (H + kHeadsAtOnce - 1) / kHeadsAtOnce;
        parallel_slices(pool, B * pairs, 1, [&](int64_t p0, int64_t p1) {
            thread_local std::vector<float> scores;
            for (int64_t p = p0; p < p1; ++p) {
                Sequence& s = seqs[static_cast<std::size_t>(p / pairs)];
                const int64_t h = (p % pairs) * kHeadsAtOnce;
                const int64_t heads = std::min(kHeadsAtOnce, H - h);
                const int64_t count = s.pos + 1;
                const int64_t head_stride = s.cache->key[l].size(1) * row;  // the cache's room for each head
                scores.resize(static_cast<std::size_t>(kHeadsAtOnce * count));
                if (whole_rows) {  // this position's keys and values of these heads
                    for (int64_t j = h; j < h + heads; ++j) {
                        const int64_t at = (j * s.cache->key[l].size(1) + s.pos) * row * cached_size;
                        kernels::store_cached(s.qkv.data() + E + j * hd, hd, cached, keys(s) + at);
                        kernels::store_cached(s.qkv.data() + 2 * E + j * hd, hd, cached, values(s) + at);
                    }
                }
                const float* q = s.qkv.data() + h * hd;
                const char* k = keys(s) + h * head_stride * cached_size;
                const char* v = values(s) + h * head_stride * cached_size;
                kernels::attention_scores(q, k, cached, count, hd, row, scale, scores.data(), heads, head_stride);
                for (int64_t j = 0; j < heads; ++j) kernels::softmax(scores.data() + j * count, count);
                kernels::weighted_sum(scores.data(), v, cached, count, hd, row, s.y.data() + h * hd, heads, head_stride);
            }
        });
        read_ahead(pool, b.mlp_c_fc_weight, b.mlp_c_fc_scales);
        conv1d(pool, each(seqs, &Sequence::y), b.attn_c_proj_weight, b.attn_c_proj_scales, b.attn_c_proj_bias,
               each_out(seqs, &Sequence::proj));
        for (auto& s : seqs) {
            for (int64_t e = 0; e < E; ++e) s.x[e] += s.proj[e];
            layer_norm(s.x.data(), E, b.ln_2_weight, b.ln_2_bias, eps, s.a.data());
        }
        read_ahead(pool, b.mlp_c_proj_weight, b.mlp_c_proj_scales);
        conv1d(pool, each(seqs, &Sequence::a), b.mlp_c_fc_weight, b.mlp_c_fc_scales, b.mlp_c_fc_bias,
               each_out(seqs, &Sequence::f), /*gelu=*/true);
        if (l + 1 < h_.size()) {
            read_ahead(pool, h_[l + 1].attn_c_attn_weight, h_[l + 1].attn_c_attn_scales);
        } else {
            read_ahead(pool, lm_head_, lm_head_scales_);
        }
        conv1d(pool, each(seqs, &Sequence::f), b.mlp_c_proj_weight, b.mlp_c_proj_scales, b.mlp_c_proj_bias,
               each_out(seqs, &Sequence::proj));
        for (auto& s : seqs) {
            for (int64_t e = 0; e < E; ++e) s.x[e] += s.proj[e];
        }
    }
    const int64_t V = lm_head_.size(0);
    at::Tensor logits = at::empty({B, V}, at::kFloat);
    std::vector<float*> outs;
    for (int64_t k = 0; k < B; ++k) {
        Sequence& s = seqs[static_cast<std::size_t>(k)];
        s.cache->length += 1;
        layer_norm(s.x.data(), E, ln_f_weight_, ln_f_bias_, eps, s.a.data());
        outs.push_back(logits.data_ptr<float>() + k * V);
    }
    conv1d(pool, each(seqs, &Sequence::a), lm_head_, lm_head_scales_, /*bias=*/{}, outs);
    return logits;
}

at::Tensor GPT2LMHeadModel::forward_one(int64_t id, KVCache& cache) const {
    return step_on_cpu({id}, {&cache}).view({1, 1, -1});
}

}  // namespace plumaris
