/*
 * Builds a GPT-2 network from a directory's config.json and model.safetensors and turns one
 * sequence of token ids into logits. Loading pairs each expected tensor name and shape with the
 * member it fills, so a missing or misshapen tensor throws before the model is returned. Caches
 * take their type and device from the token embedding, so new_cache belongs after to(). With a
 * cache, forward starts at the cached length, writes its keys and values behind the earlier ones
 * and raises the length last, so a caller feeds only the new tokens.
 */
#include "gpt2_model.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "mapped_file.h"
#include "model_error.h"
#include "safetensors.h"

namespace plumaris {
namespace fs = std::filesystem;
namespace {

// Formats a shape for error messages: {2, 3} becomes "[2, 3]", and a shape without dimensions
// becomes "[]".
std::string shape_text(at::IntArrayRef shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// A float32 tensor over the entry's bytes. Aligned float32 data is used where
// it lies in the mapped file (the tensor keeps the mapping alive); half
// precision data is converted once.
at::Tensor tensor_from_entry(const TensorEntry& e, const std::shared_ptr<const MappedFile>& file) {
    // from_blob needs a mutable pointer, hence the cast. The resulting tensor shares the mapped
    // bytes, so treat the weights as read-only.
    auto* bytes = const_cast<std::uint8_t*>(file->data() + e.begin);
    const auto options = at::TensorOptions().dtype(e.dtype == DType::F32    ? at::kFloat
                                                   : e.dtype == DType::F16 ? at::kHalf
                                                                           : at::kBFloat16);
    if (e.dtype == DType::F32 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
        // The deleter does nothing but hold a copy of the shared pointer. The mapping therefore
        // lives until the last tensor over it is released, even after from_pretrained has dropped
        // its own reference.
        return at::from_blob(bytes, e.shape, [file](void*) {}, options);
    }
    at::Tensor copy = at::empty(e.shape, options);
    // The buffer is sized from the shape and the copy from the byte range, so this relies on the
    // two agreeing in the entry. Float32 data at a misaligned address also comes this way; the
    // conversion below then returns the same tensor without a second copy.
    std::memcpy(copy.data_ptr(), bytes, e.end - e.begin);
    return copy.to(at::kFloat);
}

// x @ weight + bias for a Conv1D weight stored [in, out]. A single row goes
// through a matrix-vector product, which BLAS runs several times faster
// than a one-row matrix product.
at::Tensor conv1d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
    // addmv takes the transposed weight because the vector stands on the right: bias + weightᵀ ·
    // x[0] has shape [out], and unsqueeze restores the [1, out] that the matrix path gives.
    if (x.size(0) == 1) return at::addmv(bias, weight.t(), x[0]).unsqueeze(0);
    return at::addmm(bias, x, weight);
}

}  // namespace

// Makes an independent cache with the same capacity, so two continuations can grow from one prompt
// without overwriting each other. Only the first `length` positions are copied; the rest stays
// uninitialised, as forward writes a position before reading it.
KVCache KVCache::copy() const {
    KVCache out;
    out.length = length;
    for (std::size_t i = 0; i < key.size(); ++i) {
        out.key.push_back(at::empty_like(key[i]));
        out.value.push_back(at::empty_like(value[i]));
        out.key.back().narrow(1, 0, length).copy_(key[i].narrow(1, 0, length));
        out.value.back().narrow(1, 0, length).copy_(value[i].narrow(1, 0, length));
    }
    return out;
}

std::shared_ptr<GPT2LMHeadModel> GPT2LMHeadModel::from_pretrained(const std::string& model_dir) {
    std::error_code ec;
    if (!fs::is_directory(model_dir, ec)) throw ModelError("The model directory '" + model_dir + "' does not exist");
    auto model = std::make_shared<GPT2LMHeadModel>();
    model->config_ = load_gpt2_config((fs::path(model_dir) / "config.json").string());
    const GPT2Config& c = model->config_;

    const fs::path safetensors = fs::path(model_dir) / "model.safetensors";
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // queried is reported as missing weights.
    if (!fs::exists(safetensors, ec)) {
        const fs::path bin = fs::path(model_dir) / "pytorch_model.bin";
        if (fs::exists(bin, ec)) {
            throw ModelError("'" + bin.string() +
                             "' cannot be read by this version; convert the weights to model.safetensors");
        }
        throw ModelError("The model directory '" + model_dir + "' holds no weights (model.safetensors)");
    }
    model->weights_file_ = safetensors.string();
    const auto file = MappedFile::open(model->weights_file_);
    std::map<std::string, const TensorEntry*> by_name;
    // by_name stores pointers into this vector, so it must stay alive and unchanged until the last
    // slot has been filled.
    const auto entries = parse_safetensors(file->data(), file->size(), model->weights_file_);
    for (const auto& e : entries) {
        // Files may name tensors with or without this 12-character prefix:
        // "transformer.h.0.ln_1.bias" is stored as "h.0.ln_1.bias". If both spellings occur, the
        // later entry wins.
        const std::string key = e.name.rfind("transformer.", 0) == 0 ? e.name.substr(12) : e.name;
        by_name[key] = &e;
    }

    const int64_t E = c.n_embd, I = c.n_inner, V = c.vocab_size;
    struct Slot {
        std::string name;
        std::vector<int64_t> shape;
        at::Tensor* target;
    };
    std::vector<Slot> slots = {{"wte.weight", {V, E}, &model->wte_},
                               {"wpe.weight", {c.n_positions, E}, &model->wpe_},
                               {"ln_f.weight", {E}, &model->ln_f_weight_},
                               {"ln_f.bias", {E}, &model->ln_f_bias_}};
    // The blocks must all exist before the loop takes addresses of their members; resizing h_
    // afterwards could leave the slots' targets dangling.
    model->h_.resize(static_cast<std::size_t>(c.n_layer));
    for (int64_t i = 0; i < c.n_layer; ++i) {
        Block& b = model->h_[static_cast<std::size_t>(i)];
        const std::string p = "h." + std::to_string(i) + ".";
        slots.push_back({p + "ln_1.weight", {E}, &b.ln_1_weight});
        slots.push_back({p + "ln_1.bias", {E}, &b.ln_1_bias});
        slots.push_back({p + "attn.c_attn.weight", {E, 3 * E}, &b.attn_c_attn_weight});
        slots.push_back({p + "attn.c_attn.bias", {3 * E}, &b.attn_c_attn_bias});
        slots.push_back({p + "attn.c_proj.weight", {E, E}, &b.attn_c_proj_weight});
        slots.push_back({p + "attn.c_proj.bias", {E}, &b.attn_c_proj_bias});
        slots.push_back({p + "ln_2.weight", {E}, &b.ln_2_weight});
        slots.push_back({p + "ln_2.bias", {E}, &b.ln_2_bias});
        slots.push_back({p + "mlp.c_fc.weight", {E, I}, &b.mlp_c_fc_weight});
        slots.push_back({p + "mlp.c_fc.bias", {I}, &b.mlp_c_fc_bias});
        slots.push_back({p + "mlp.c_proj.weight", {I, E}, &b.mlp_c_proj_weight});
        slots.push_back({p + "mlp.c_proj.bias", {E}, &b.mlp_c_proj_bias});
    }
    // The head is tied to the token embedding unless the file has its own.
    if (by_name.count("lm_head.weight") != 0) slots.push_back({"lm_head.weight", {V, E}, &model->lm_head_});

    // The search runs from slots to file entries, so extra tensors in the file are ignored.
    for (const Slot& slot : slots) {
        const auto it = by_name.find(slot.name);
        if (it == by_name.end()) {
            throw ModelError(model->weights_file_ + ": the tensor '" + slot.name + "' (shape " + shape_text(slot.shape) +
                             ") is missing");
        }
        // The error uses the name as it stands in the file, prefix included, so it can be found
        // there.
        if (it->second->shape != slot.shape) {
            throw ModelError(model->weights_file_ + ": the tensor '" + it->second->name + "' has shape " +
                             shape_text(it->second->shape) + ", expected " + shape_text(slot.shape));
        }
        *slot.target = tensor_from_entry(*it->second, file);
    }
    // This shares the tensor itself, not a copy of its values; to() recognises a tied head by that
    // identity.
    if (!model->lm_head_.defined()) model->lm_head_ = model->wte_;
    return model;
}

void GPT2LMHeadModel::to(const std::string& device) {
    const at::Device d(device);
    std::vector<at::Tensor*> all = {&wte_, &wpe_, &ln_f_weight_, &ln_f_bias_};
    for (Block& b : h_) {
        for (at::Tensor* t : {&b.ln_1_weight, &b.ln_1_bias, &b.attn_c_attn_weight, &b.attn_c_attn_bias,
                              &b.attn_c_proj_weight, &b.attn_c_proj_bias, &b.ln_2_weight, &b.ln_2_bias,
                              &b.mlp_c_fc_weight, &b.mlp_c_fc_bias, &b.mlp_c_proj_weight, &b.mlp_c_proj_bias}) {
            all.push_back(t);
        }
    }
    // This must be read before the loop: moving to another device gives wte_ a new tensor, after
    // which a tied head would look like a separate one and be copied a second time.
    const bool tied = lm_head_.is_same(wte_);
    for (at::Tensor* t : all) *t = t->to(d);
    lm_head_ = tied ? wte_ : lm_head_.to(d);
}

// Allocates the full n_ctx positions for every layer at once, so appending tokens copies into
// place and never reallocates. The contents are uninitialised; only positions below the cache's
// length hold data.
KVCache GPT2LMHeadModel::new_cache() const {
    c10::InferenceMode guard;
    const int64_t H = config_.n_head, hd = config_.n_embd / config_.n_head;
    KVCache cache;
    for (int64_t i = 0; i < config_.n_layer; ++i) {
        cache.key.push_back(at::empty({H, config_.n_ctx, hd}, wte_.options()));
        cache.value.push_back(at::empty({H, config_.n_ctx, hd}, wte_.options()));
    }
    return cache;
}

at::Tensor GPT2LMHeadModel::forward(const at::Tensor& ids, KVCache* cache, bool last_only) const {
    c10::InferenceMode guard;
    if (ids.dim() != 2 || ids.size(0) != 1 || ids.size(1) < 1) {
        throw ModelError("The model takes token ids of shape [1, L] with L >= 1, found " + shape_text(ids.sizes()));
    }
    const int64_t L = ids.size(1);
    const int64_t past = cache != nullptr ? cache->length : 0;
    const int64_t limit = cache != nullptr ? config_.n_ctx : config_.n_positions;
    // The checks down to the layer loop come before any write to the cache, so a rejected call
    // leaves it as it was.
    if (past + L > limit) {
        throw ModelError("The model's context holds " + std::to_string(limit) + " positions; " +
                         std::to_string(past + L) + " were asked for");
    }
    // One minimum and one maximum cover the whole sequence. Checking here gives an error naming
    // the id, before the embedding lookup uses it as a row index.
    const auto lo = ids.min().item<int64_t>();
    const auto hi = ids.max().item<int64_t>();
    if (lo < 0 || hi >= config_.vocab_size) {
        throw ModelError("Token id " + std::to_string(lo < 0 ? lo : hi) + " lies outside the model's vocabulary of " +
                         std::to_string(config_.vocab_size));
    }
    const int64_t E = config_.n_embd, H = config_.n_head, hd = E / H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));

    // Position embeddings continue where the cache ends: with 5 cached tokens and 3 new ones, rows
    // 5 to 7 are added.
    at::Tensor x = at::embedding(wte_, ids[0]) + wpe_.narrow(0, past, L);  // [L, E]
    // Position i (counted from the cache's start) sees positions 0..past+i.
    at::Tensor mask;
    // With past = 5 and L = 3 the mask is [3, 8] and the diagonal starts at 6: row 0 hides columns
    // 6 and 7, row 1 hides 7, row 2 hides none. A single token is the newest position and has
    // nothing to hide, so it needs no mask.
    if (L > 1) mask = at::ones({L, past + L}, ids.options().dtype(at::kBool)).triu(past + 1);  // true = hidden
    for (std::size_t i = 0; i < h_.size(); ++i) {
        const Block& b = h_[i];
        const at::Tensor a = at::layer_norm(x, {E}, b.ln_1_weight, b.ln_1_bias, config_.layer_norm_epsilon);
        const at::Tensor qkv = conv1d(a, b.attn_c_attn_weight, b.attn_c_attn_bias);  // [L, 3E]
        // Columns 0..E-1 are queries, the next E keys, the last E values. Each head takes hd
        // neighbouring columns, and moving the head dimension first lets matmul treat heads as a
        // batch. E must be a multiple of H, or the views throw.
        const at::Tensor q = qkv.narrow(1, 0, E).view({L, H, hd}).transpose(0, 1);      // [H, L, hd]
        at::Tensor k = qkv.narrow(1, E, E).view({L, H, hd}).transpose(0, 1);            // [H, L, hd]
        at::Tensor v = qkv.narrow(1, 2 * E, E).view({L, H, hd}).transpose(0, 1);        // [H, L, hd]
        if (cache != nullptr) {
            // Every layer writes at the same offset, because the length stays unchanged until the
            // loop ends. If a layer throws, the next call simply overwrites these positions.
            cache->key[i].narrow(1, past, L).copy_(k);
            cache->value[i].narrow(1, past, L).copy_(v);
            k = cache->key[i].narrow(1, 0, past + L);    // [H, T, hd]
            v = cache->value[i].narrow(1, 0, past + L);  // [H, T, hd]
        }
        at::Tensor att = at::matmul(q, k.transpose(1, 2)).mul_(scale);  // [H, L, T]
        // Minus infinity becomes a weight of exactly 0 in the softmax, and the visible positions
        // still sum to 1.
        if (mask.defined()) att.masked_fill_(mask, -std::numeric_limits<float>::infinity());
        att = at::softmax(att, -1);
        // After the transpose the heads of one token are no longer adjacent in memory, so this
        // needs reshape, which may copy, where view would fail.
        const at::Tensor y = at::matmul(att, v).transpose(0, 1).reshape({L, E});  // [L, E]
        x = x + conv1d(y, b.attn_c_proj_weight, b.attn_c_proj_bias);
        const at::Tensor m = at::layer_norm(x, {E}, b.ln_2_weight, b.ln_2_bias, config_.layer_norm_epsilon);
        const at::Tensor f = at::gelu(conv1d(m, b.mlp_c_fc_weight, b.mlp_c_fc_bias), "tanh");  // [L, I]
        x = x + conv1d(f, b.mlp_c_proj_weight, b.mlp_c_proj_bias);
    }
    if (cache != nullptr) cache->length += L;
    // Dropping the earlier rows before the final norm and the head saves their products with the
    // whole vocabulary matrix; the cache already has their keys and values.
    if (last_only) x = x.narrow(0, L - 1, 1);
    x = at::layer_norm(x, {E}, ln_f_weight_, ln_f_bias_, config_.layer_norm_epsilon);
    // The one-row case uses a matrix-vector product for speed, as conv1d does, and keeps the
    // three-dimensional result.
    if (x.size(0) == 1) return at::mv(lm_head_, x[0]).view({1, 1, -1});  // [1, 1, V]
    return at::matmul(x, lm_head_.t()).unsqueeze(0);                      // [1, L, V]
}

}  // namespace plumaris
