// The GPT-2 language model with its language-modelling head, on ATen.
// Members are named after the checkpoint's keys, so loading is one table.
// The matrices and the embeddings stay in the file's precision (F32, F16,
// BF16); layer norms, biases and the position table are float32.
// The single-token step reads rows whole ([out, in]), faster than column
// slices of the file's layout, so the projections are transposed at
// load (into huge pages, see weight_arena.h), the file's pages given back as
// each is copied.
#pragma once

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpt2_config.h"
#include "kv_cache.h"

namespace plumaris {

struct Checkpoint;
class StoredMatrix;

class GPT2LMHeadModel {
public:
    // Reads config.json and the weights (see load_checkpoint) from a model
    // directory. Throws ModelError naming the file, the tensor, and the
    // expected and found shape; never returns a partial model.
    static std::shared_ptr<GPT2LMHeadModel> from_pretrained(const std::string& model_dir);
    static std::shared_ptr<GPT2LMHeadModel> from_checkpoint(const Checkpoint& checkpoint);
    // The same, letting go of each of the checkpoint's tensors as soon as
    // it is copied: a file whose tensors could not be used in place (not
    // aligned to their elements) is then never held twice.
    static std::shared_ptr<GPT2LMHeadModel> from_checkpoint(Checkpoint&& checkpoint);

    void to(const std::string& device);
    void eval() {}  // inference only: there is no training mode to leave

    const GPT2Config& config() const { return config_; }
    int64_t n_ctx() const { return config_.n_ctx; }
    const std::string& weights_file() const { return weights_file_; }
    // How the file stores the weights ("F32", "F16", ...; see Checkpoint).
    const std::string& stored_dtype() const { return stored_dtype_; }
    int64_t parameter_count() const;
    // Bytes of weights one single-token step reads: every matrix and the
    // head in their stored precision, the small vectors in float32.
    int64_t weight_bytes_per_token() const;

    // The weight matrices a single-token step reads, in its order: each
    // block's four projections, then the head.
    std::vector<StoredMatrix> step_matrices() const;

    // ids: [1, L] int64 (or [B, L], B sequences of L, with no cache). With
    // a cache, the ids continue the positions it holds and are appended to
    // it. Returns logits [B, L, V] (float32), or only each sequence's last
    // position's [B, 1, V] when `last_only`. A ForwardPass
    // run to its end (forward_pass.h), which can also be taken a piece at a time.
    at::Tensor forward(const at::Tensor& ids, KVCache* cache = nullptr, bool last_only = false) const;

    // ids: [B, L] int64, B sequences of L ids each read from the first
    // position with no cache, in one pass over the weights: the logits of
    // each one's last position, [B, V] (float32). Each row is the same bits
    // as forward(ids[b], nullptr, true) gives for that sequence alone. A
    // ForwardPass of the B sequences run to its end.
    at::Tensor forward_last(const at::Tensor& ids) const;

    // One position of each of several sequences, ids[k] continuing
    // caches[k], in one pass over the weights: logits [B, V] (float32).
    // Each sequence's logits are the same bits as a forward of its id alone
    // on its cache.
    at::Tensor forward_step(const std::vector<int64_t>& ids, const std::vector<KVCache*>& caches) const;

    // An empty cache on the model's device with room for `positions`
    // positions (at most the context; 0: the whole context). A run makes
    // one for its own length, so memory follows the run, not the context.
    KVCache new_cache(int64_t positions = 0) const;

    // Whether single positions continuing a cache on the CPU take the
    // raw-buffer step (the default) or the tensor library's forward.
    void set_single_token_kernels(bool on) { single_token_kernels_ = on; }

private:
    friend class ForwardPass;

    // from_checkpoint; with `consumed`, the checkpoint's own tensors, each
    // let go of once it has been copied.
    static std::shared_ptr<GPT2LMHeadModel> build(const Checkpoint& checkpoint,
                                                  std::map<std::string, at::Tensor>* consumed);
    // One position continuing `cache`: logits [1, 1, V].
    at::Tensor forward_one(int64_t id, KVCache& cache) const;
    // forward_step on the raw-buffer step, for checked ids and caches.
    at::Tensor step_on_cpu(const std::vector<int64_t>& ids, const std::vector<KVCache*>& caches) const;

    // The projections are held [out, in]: the file's Conv1D weights [in, out]
    // transposed once at load, so that each output is one contiguous row.
    // A q8_0 matrix is int8 with a float16 scale per block of a row
    // (`*_scales`, undefined for every other precision).
    struct Block {
        at::Tensor ln_1_weight, ln_1_bias;
        at::Tensor attn_c_attn_weight, attn_c_attn_bias;  // [3E, E], [3E]
        at::Tensor attn_c_proj_weight, attn_c_proj_bias;  // [E, E], [E]
        at::Tensor ln_2_weight, ln_2_bias;
        at::Tensor mlp_c_fc_weight, mlp_c_fc_bias;        // [I, E], [I]
        at::Tensor mlp_c_proj_weight, mlp_c_proj_bias;    // [E, I], [E]
        at::Tensor attn_c_attn_scales, attn_c_proj_scales, mlp_c_fc_scales, mlp_c_proj_scales;

        // Every tensor of the block, for what is done to all of them.
        std::array<at::Tensor*, 16> tensors() {
            return {&ln_1_weight,        &ln_1_bias,          &attn_c_attn_weight, &attn_c_attn_bias,
                    &attn_c_proj_weight, &attn_c_proj_bias,   &ln_2_weight,        &ln_2_bias,
                    &mlp_c_fc_weight,    &mlp_c_fc_bias,      &mlp_c_proj_weight,  &mlp_c_proj_bias,
                    &attn_c_attn_scales, &attn_c_proj_scales, &mlp_c_fc_scales,    &mlp_c_proj_scales};
        }
        std::array<const at::Tensor*, 16> tensors() const {
            std::array<const at::Tensor*, 16> out{};
            const auto all = const_cast<Block*>(this)->tensors();
            std::copy(all.begin(), all.end(), out.begin());
            return out;
        }
    };

    GPT2Config config_;
    std::string weights_file_;
    std::string stored_dtype_;
    at::Tensor wte_;      // [V, E]
    at::Tensor wpe_;      // [P, E]
    std::vector<Block> h_;
    at::Tensor ln_f_weight_, ln_f_bias_;
    at::Tensor lm_head_;  // [V, E], the same tensor as wte_ when tied
    at::Tensor wte_scales_, lm_head_scales_;  // q8_0 only
    bool single_token_kernels_ = true;
};

}  // namespace plumaris
