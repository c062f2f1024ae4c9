/*
 * Runs a model's forward in pieces, one matrix product per piece, so that passes over the same
 * model can be moved on separately or together. The constructor checks the ids and embeds them;
 * each advance then prepares an input from the pass's state, multiplies it by that piece's weight
 * and folds the result back. Between pieces, x_ carries the residual stream and held_ the
 * intermediate result that the next piece takes, while next_ selects the work on both sides of the
 * product. The head runs in the same call as the last piece, and only then can the logits be read.
 */
#include "forward_pass.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "gpt2_model.h"
#include "model_error.h"
#include "stored_matrix.h"

namespace plumaris {

// The smallest and largest id; read straight from the common CPU int64
// tensor, since two reductions through the tensor library add a measurable
// cost to every token's step.
std::pair<int64_t, int64_t> token_id_range(const at::Tensor& ids) {
    if (ids.device().is_cpu() && ids.scalar_type() == at::kLong && ids.is_contiguous()) {
        const int64_t* p = ids.data_ptr<int64_t>();
        // Both iterators are dereferenced, so there must be at least one id; the constructor
        // rejects empty shapes before it calls this.
        const auto [lo, hi] = std::minmax_element(p, p + ids.numel());
        return {*lo, *hi};
    }
    return {ids.min().item<int64_t>(), ids.max().item<int64_t>()};
}

// Every check comes before the embedding, and the cache is only read here, so a throw leaves it as
// it was.
ForwardPass::ForwardPass(const GPT2LMHeadModel& model, const at::Tensor& ids, KVCache* cache, bool last_only)
    : model_(model), cache_(cache), last_only_(last_only) {
    c10::InferenceMode guard;
    const GPT2Config& config = model.config_;
    if (ids.dim() != 2 || ids.size(0) < 1 || ids.size(1) < 1) {
        throw ModelError("The model takes token ids of shape [B, L] with B, L >= 1, found " +
                         shape_text(ids.sizes().vec()));
    }
    if (cache != nullptr && ids.size(0) != 1) {
        throw ModelError("The model continues a cache with token ids of shape [1, L], found " +
                         shape_text(ids.sizes().vec()));
    }
    B_ = ids.size(0);
    L_ = ids.size(1);
    // The new tokens take positions past_ to past_ + L_ - 1: with 5 cached and 3 given, 5, 6 and
    // 7.
    past_ = cache != nullptr ? cache->length : 0;
    const int64_t limit = cache != nullptr ? config.n_ctx : config.n_positions;
    if (past_ + L_ > limit) {
        throw ModelError("The model's context holds " + std::to_string(limit) + " positions; " +
                         std::to_string(past_ + L_) + " were asked for");
    }
    // Dimension 1 of a cache tensor is its room for positions, which can be smaller than the
    // model's context and so is checked separately.
    if (cache != nullptr && !cache->key.empty() && past_ + L_ > cache->key[0].size(1)) {
        throw ModelError("The key/value cache holds " + std::to_string(cache->key[0].size(1)) + " positions; " +
                         std::to_string(past_ + L_) + " were asked for");
    }
    const auto [lo, hi] = token_id_range(ids);
    if (lo < 0 || hi >= config.vocab_size) {
        throw ModelError("Token id " + std::to_string(lo < 0 ? lo : hi) + " lies outside the model's vocabulary of " +
                         std::to_string(config.vocab_size));
    }
    // This path returns before x_ and mask_ are set, so every later step must test single_ before
    // it touches them.
    if (L_ == 1 && cache != nullptr && model.single_token_kernels_ && model.wte_.device().is_cpu() &&
        model.wte_.is_contiguous()) {
        single_ = true;
        // With one id, lo and hi are the same.
        single_id_ = lo;
        return;
    }
    const int64_t E = config.n_embd;
    // The ids are looked up as one flat list, then viewed as [B, L, E] so that the L position rows
    // broadcast over every sequence.
    x_ = StoredMatrix(model.wte_, model.wte_scales_)
             .gather(ids.reshape({-1}))
             .view({B_, L_, E})
             .add(model.wpe_.narrow(0, past_, L_))
             .view({B_ * L_, E});  // [B*L, E]
    // Position i (counted from the cache's start) sees positions 0..past+i.
    if (L_ > 1) mask_ = at::ones({L_, past_ + L_}, ids.options().dtype(at::kBool)).triu(past_ + 1);
}

int ForwardPass::pieces() const {
    if (single_) return 1;
    // A model without blocks: the head alone.
    return model_.h_.empty() ? 1 : kPiecesPerBlock * static_cast<int>(model_.h_.size());
}

bool ForwardPass::shares_products() const {
    return !single_ && !done() && L_ <= StoredMatrix::kFewPositions && model_.wte_.device().is_cpu();
}

// One past the last block's pieces, so the head is not counted by pieces(); it is 0 for a model
// without blocks.
int ForwardPass::head_piece() const { return kPiecesPerBlock * static_cast<int>(model_.h_.size()); }

ForwardPass::Product ForwardPass::product_of(int piece) const {
    const std::size_t block = static_cast<std::size_t>(piece / kPiecesPerBlock);
    // The head must be handled before h_ is indexed, since its block number lies past the end. It
    // has no bias.
    if (piece >= head_piece()) return {StoredMatrix(model_.lm_head_, model_.lm_head_scales_), {}};
    const auto& b = model_.h_[block];
    switch (piece % kPiecesPerBlock) {
        case 0: return {StoredMatrix(b.attn_c_attn_weight, b.attn_c_attn_scales), b.attn_c_attn_bias};
        case 1: return {StoredMatrix(b.attn_c_proj_weight, b.attn_c_proj_scales), b.attn_c_proj_bias};
        case 2: return {StoredMatrix(b.mlp_c_fc_weight, b.mlp_c_fc_scales), b.mlp_c_fc_bias};
        default: return {StoredMatrix(b.mlp_c_proj_weight, b.mlp_c_proj_scales), b.mlp_c_proj_bias};
    }
}

// How many rows belong to one sequence. For B = 2 and L = 5 the product takes 10 rows in groups of
// 5, but the head with last_only_ takes 2 rows in groups of 1.
int64_t ForwardPass::group_of(int piece) const { return piece >= head_piece() && last_only_ ? 1 : L_; }

void ForwardPass::advance() {
    if (done()) return;
    c10::InferenceMode guard;
    if (single_) {
        logits_ = model_.forward_one(single_id_, *cache_);
        ++next_;
        return;
    }
    if (next_ < head_piece()) {
        const Product p = product_of(next_);
        // next_ must stay unchanged until the output is stored, because product_input and
        // product_output both choose their case by it.
        product_output(p.matrix.multiply_groups(product_input(), group_of(next_), p.bias));
    }
    ++next_;  // a model without blocks: its one piece is the head alone
    if (!done()) return;
    const Product head = product_of(head_piece());
    finish(head.matrix.multiply_groups(head_input(), group_of(head_piece()), head.bias));
}

// The passes may differ in length and cache, but must be distinct, since next_ goes up once per
// entry. All are checked before any is changed, so a throw leaves them where they were.
void ForwardPass::advance_together(const std::vector<ForwardPass*>& passes) {
    if (passes.empty()) return;
    c10::InferenceMode guard;
    for (ForwardPass* pass : passes) {
        if (!pass->shares_products() || pass->next_ != passes[0]->next_ || &pass->model_ != &passes[0]->model_) {
            throw ModelError("Passes share their products only at the same piece of the same model, "
                             "each of at most " + std::to_string(StoredMatrix::kFewPositions) + " positions");
        }
    }
    if (passes.size() == 1) {
        passes[0]->advance();
        return;
    }
    // The pieces run in two halves around the shared product: each pass's
    // input, one product for all of them, each pass's output; then, after
    // the last block, the same for the head.
    const auto shared = [&](bool head) {
        const int piece = head ? passes[0]->head_piece() : passes[0]->next_;
        const Product p = passes[0]->product_of(piece);
        std::vector<at::Tensor> ins;
        for (ForwardPass* pass : passes) ins.push_back(head ? pass->head_input() : pass->product_input());
        return p.matrix.multiply_each(ins, p.bias);
    };
    if (passes[0]->next_ < passes[0]->head_piece()) {
        const std::vector<at::Tensor> outs = shared(false);
        for (std::size_t k = 0; k < passes.size(); ++k) passes[k]->product_output(outs[k]);
    }
    for (ForwardPass* pass : passes) ++pass->next_;
    // The first pass answers for all: they share the model and next_, and none is a single-token
    // pass.
    if (!passes[0]->done()) return;
    const std::vector<at::Tensor> logits = shared(true);
    for (std::size_t k = 0; k < passes.size(); ++k) passes[k]->finish(logits[k]);
}

at::Tensor ForwardPass::product_input() {
    const GPT2Config& config = model_.config_;
    const std::size_t i = static_cast<std::size_t>(next_ / kPiecesPerBlock);
    const auto& b = model_.h_[i];
    switch (next_ % kPiecesPerBlock) {
        case 0: return at::layer_norm(x_, {config.n_embd}, b.ln_1_weight, b.ln_1_bias, config.layer_norm_epsilon);
        case 1: return attention(i);
        case 2: return at::layer_norm(x_, {config.n_embd}, b.ln_2_weight, b.ln_2_bias, config.layer_norm_epsilon);
        // Moves the activated hidden layer out, so the input can be taken only once per piece.
        default: return std::move(held_);
    }
}

void ForwardPass::product_output(const at::Tensor& out) {
    switch (next_ % kPiecesPerBlock) {
        case 0: held_ = out; break;                     // the queries, keys and values [B*L, 3E]
        case 2: held_ = at::gelu(out, "tanh"); break;  // the MLP's hidden layer [B*L, I]
        // Reached by both projections, attention's and the MLP's; the attention's sum must be in
        // x_ before ln_2 reads it.
        default: x_ = x_ + out; break;                 // the residual stream
    }
}

// Turns the held queries, keys and values into the input of block i's output projection.
at::Tensor ForwardPass::attention(std::size_t i) {
    const GPT2Config& config = model_.config_;
    const int64_t E = config.n_embd, H = config.n_head, hd = E / H;
    // With E = 768 and H = 12, hd is 64 and the scale 0.125.
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    const int64_t L = L_, past = past_;
    const at::Tensor qkv = std::move(held_);
    // Each sequence attends to its own positions (and the cache's, for one).
    std::vector<at::Tensor> ys;
    for (int64_t s = 0; s < B_; ++s) {
        const at::Tensor rows = B_ == 1 ? qkv : qkv.narrow(0, s * L, L);
        const at::Tensor q = rows.narrow(1, 0, E).view({L, H, hd}).transpose(0, 1);  // [H, L, hd]
        at::Tensor k = rows.narrow(1, E, E).view({L, H, hd}).transpose(0, 1);        // [H, L, hd]
        at::Tensor v = rows.narrow(1, 2 * E, E).view({L, H, hd}).transpose(0, 1);    // [H, L, hd]
        if (cache_ != nullptr) {
            // The new keys and values are written before the read, so the new positions also see
            // themselves. With past 5 and L 3, positions 5 to 7 are written and 0 to 7 read,
            // giving T = 8.
            write_cached(cache_->key[i].narrow(1, past, L), k);
            write_cached(cache_->value[i].narrow(1, past, L), v);
            k = read_cached(cache_->key[i].narrow(1, 0, past + L), hd);    // [H, T, hd]
            v = read_cached(cache_->value[i].narrow(1, 0, past + L), hd);  // [H, T, hd]
        }
        at::Tensor att = at::matmul(q, k.transpose(1, 2)).mul_(scale);  // [H, L, T]
        // Minus infinity becomes a weight of 0 in the softmax; each row keeps at least its own
        // position, so it never consists of hidden entries alone.
        if (mask_.defined()) att.masked_fill_(mask_, -std::numeric_limits<float>::infinity());
        att = at::softmax(att, -1);
        ys.push_back(at::matmul(att, v).transpose(0, 1).reshape({L, E}));  // [L, E]
    }
    return B_ == 1 ? ys[0] : at::cat(ys, 0);  // [B*L, E]
}

at::Tensor ForwardPass::head_input() {
    const GPT2Config& config = model_.config_;
    // The length moves only here, after every block has written at the same past_. A pass dropped
    // earlier leaves it unchanged, and the next one starts again from that position. Calling this
    // twice would count the tokens twice.
    if (cache_ != nullptr) cache_->length += L_;
    const int64_t E = config.n_embd;
    // Each sequence's last position alone through the head, as one row, or
    // each sequence's positions as a product of their own.
    at::Tensor x = last_only_ ? x_.view({B_, L_, E}).select(1, L_ - 1) : x_;
    // Normalised after the selection, so with last_only_ the rows that are dropped cost nothing.
    x = at::layer_norm(x, {E}, model_.ln_f_weight_, model_.ln_f_bias_, config.layer_norm_epsilon);
    return x.contiguous();
}

void ForwardPass::finish(const at::Tensor& logits) {
    // With last_only_ the middle dimension is 1; the vocabulary size follows from the number of
    // values.
    logits_ = logits.view({B_, last_only_ ? 1 : L_, -1});  // [B, L, V]
    x_ = at::Tensor();
    mask_ = at::Tensor();
}

at::Tensor ForwardPass::logits() const {
    if (!done()) throw ModelError("The forward's logits were asked for before its last piece ran");
    return logits_;
}

}  // namespace plumaris
