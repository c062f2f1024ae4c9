// GPT2LMHeadModel's batched forward over the positions of one sequence (a
// prompt, a window) or of several of one length read from their first
// position (the standard sampler's windows past the context), taken a piece
// at a time: each advance() runs a quarter of a block (the attention's input
// projection; the attention and its output projection; the MLP's first
// product; its second), the last piece the head too. For a long sequence the four are of about one size.
// The pieces are the forward's own operations in its order, on the same
// shapes, so the logits and the cache are the same bits however the pieces
// are spaced; a caller may step other sequences between them (the server
// reads a prompt this way beside the streams it decodes). Each of several
// sequences' rows is a product of its own, so each sequence's logits are
// the bits of a forward of it alone.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <utility>

#include "kv_cache.h"

namespace plumaris {

class GPT2LMHeadModel;

// The smallest and largest of a tensor of token ids, for the checks of a
// forward (read straight from a contiguous CPU int64 tensor: two reductions
// through the tensor library add a measurable cost to every token's step).
std::pair<int64_t, int64_t> token_id_range(const at::Tensor& ids);

class ForwardPass {
public:
    // ids: [B, L] int64, B sequences of L ids; with a cache, B = 1 and the
    // ids continue it. Checks the shape, the positions and the ids and
    // throws ModelError. The model and the cache must outlive the pass, and
    // nothing else writes the cache meanwhile.
    ForwardPass(const GPT2LMHeadModel& model, const at::Tensor& ids, KVCache* cache, bool last_only);

    // Every piece has run: logits() is ready.
    bool done() const { return next_ >= pieces(); }
    // Runs the next piece.
    void advance();
    static constexpr int kPiecesPerBlock = 4;
    // Pieces in all, and how many positions each carries through its quarter of a block.
    int pieces() const;
    int64_t positions() const { return B_ * L_; }

    // After done(): logits [B, L, V] (float32), or only each sequence's last
    // position's [B, 1, V] when `last_only`; the cache then holds the positions.
    at::Tensor logits() const;

private:
    // The four pieces of block `i`, in order.
    void attention_input(std::size_t i);
    void attention(std::size_t i);
    void mlp_input(std::size_t i);
    void mlp_output(std::size_t i);
    void finish();

    const GPT2LMHeadModel& model_;
    KVCache* cache_;
    const bool last_only_;
    int64_t B_ = 1, L_ = 0, past_ = 0;
    // One position continuing a cache on the CPU: the single-token step
    // alone, one piece (as forward takes it).
    bool single_ = false;
    int64_t single_id_ = 0;
    at::Tensor x_;     // [B*L, E], between the pieces
    at::Tensor held_;  // a block's queries, keys and values [B*L, 3E], or its MLP's hidden layer [B*L, I]
    at::Tensor mask_;  // [L, past + L], true = hidden; undefined for L == 1
    at::Tensor logits_;
    int next_ = 0;
};

}  // namespace plumaris
