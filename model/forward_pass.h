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
#include <vector>

#include "kv_cache.h"
#include "stored_matrix.h"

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

    // Whether the pass can run its next piece in advance_together: it has
    // pieces left, of at most StoredMatrix::kFewPositions positions a
    // sequence (each product row's bits its own), on the CPU.
    bool shares_products() const;
    // The piece advance() runs next.
    int next_piece() const { return next_; }
    // The next piece of every pass, the passes (of one model, all at the same
    // piece, each shares_products()) sharing each of its products: the
    // weights are read once for all of them (StoredMatrix::multiply_each),
    // and each pass's logits and cache are the bits it gets alone. Throws
    // ModelError for passes that cannot share.
    static void advance_together(const std::vector<ForwardPass*>& passes);

private:
    // The matrix and the bias of a piece's product (past the blocks: the head's).
    struct Product {
        StoredMatrix matrix;
        at::Tensor bias;
    };
    Product product_of(int piece) const;
    // The piece whose product is the head's (the blocks' pieces come before).
    int head_piece() const;
    // The rows a piece's product multiplies as groups of its own.
    int64_t group_of(int piece) const;
    // The next piece's halves around its product: what the product takes
    // (after the layer norm, the attention), then what its result becomes
    // (the queries, keys and values; the residual stream; the MLP's hidden
    // layer after its activation).
    at::Tensor product_input();
    void product_output(const at::Tensor& out);
    // Block i's attention over each sequence's positions (and the cache's).
    at::Tensor attention(std::size_t i);
    // After the last block: the rows the head takes, then its logits.
    at::Tensor head_input();
    void finish(const at::Tensor& logits);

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
