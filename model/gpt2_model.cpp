#include "gpt2_model.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "checkpoint.h"
#include "forward_pass.h"
#include "attention.h"
#include "huge_page_memory.h"
#include "mapped_file.h"
#include "model_error.h"
#include "q8_layout.h"
#include "safetensors.h"
#include "stored_matrix.h"
#include "tensor_dtype.h"
#include "weight_arena.h"

namespace plumaris {
namespace {

at::Tensor as_float(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }

// A q8_0 matrix (blocks of `block` along its rows) or its scales, on the CPU,
// into groups of four rows or back to rows (q8_layout.h).
at::Tensor regrouped(const at::Tensor& t, int64_t block, bool to_groups) {
    const at::Tensor from = t.contiguous();
    at::Tensor out = at::empty_like(from);
    const auto copy = to_groups ? q8_layout::group_rows : q8_layout::ungroup_rows;
    copy(from.data_ptr(), out.data_ptr(), from.element_size(), from.size(0), from.size(1), block, 0, from.size(0));
    return out;
}

// to[c][r] = from[r][c] for a [rows, cols] matrix of `element`-byte values,
// in tiles of 32 x 32 so that both sides are read and written a cache line
// at a time, the output's rows split among the tensor library's threads:
// the kernel zeroes each page of fresh memory on its first write, and that,
// more than the copy, is a load's time, so it goes on every thread.
template <typename T>
void transpose_rows(const T* from, T* to, int64_t rows, int64_t cols) {
    constexpr int64_t kTile = 32;
    at::parallel_for(0, (cols + kTile - 1) / kTile, 1, [&](int64_t t0, int64_t t1) {
        for (int64_t c0 = t0 * kTile; c0 < std::min(cols, t1 * kTile); c0 += kTile) {
            const int64_t c1 = std::min(cols, c0 + kTile);
            for (int64_t r0 = 0; r0 < rows; r0 += kTile) {
                const int64_t r1 = std::min(rows, r0 + kTile);
                for (int64_t c = c0; c < c1; ++c) {
                    for (int64_t r = r0; r < r1; ++r) to[c * rows + r] = from[r * cols + c];
                }
            }
        }
    });
}

void transpose_into(const at::Tensor& from, at::Tensor& to) {
    const int64_t rows = from.size(0), cols = from.size(1);
    switch (from.element_size()) {
        case 4: transpose_rows(static_cast<const uint32_t*>(from.data_ptr()), static_cast<uint32_t*>(to.data_ptr()), rows, cols); break;
        case 2: transpose_rows(static_cast<const uint16_t*>(from.data_ptr()), static_cast<uint16_t*>(to.data_ptr()), rows, cols); break;
        default: to.copy_(from.t()); break;
    }
}

// memcpy of `bytes` in slices of a megabyte, on the tensor library's
// threads (see transpose_rows), `done(offset, n)` after each slice.
template <typename Done>
void copy_in_slices(const uint8_t* from, uint8_t* to, std::size_t bytes, const Done& done) {
    constexpr std::size_t kSlice = std::size_t(1) << 20;
    const auto slices = static_cast<int64_t>((bytes + kSlice - 1) / kSlice);
    at::parallel_for(0, slices, 1, [&](int64_t s0, int64_t s1) {
        for (int64_t s = s0; s < s1; ++s) {
            const std::size_t at = static_cast<std::size_t>(s) * kSlice, n = std::min(kSlice, bytes - at);
            std::memcpy(to + at, from + at, n);
            done(at, n);
        }
    });
}

}  // namespace


std::shared_ptr<GPT2LMHeadModel> GPT2LMHeadModel::from_pretrained(const std::string& model_dir) {
    Checkpoint checkpoint = load_checkpoint(model_dir);
    return build(checkpoint, &checkpoint.tensors);
}

std::shared_ptr<GPT2LMHeadModel> GPT2LMHeadModel::from_checkpoint(const Checkpoint& checkpoint) {
    return build(checkpoint, nullptr);
}

std::shared_ptr<GPT2LMHeadModel> GPT2LMHeadModel::from_checkpoint(Checkpoint&& checkpoint) {
    return build(checkpoint, &checkpoint.tensors);
}

std::shared_ptr<GPT2LMHeadModel> GPT2LMHeadModel::build(const Checkpoint& checkpoint,
                                                        std::map<std::string, at::Tensor>* consumed) {
    auto model = std::make_shared<GPT2LMHeadModel>();
    model->config_ = checkpoint.config;
    model->weights_file_ = checkpoint.weights_file;
    model->stored_dtype_ = checkpoint.stored_dtype;
    const auto& t = checkpoint.tensors;
    // The stored tensor of `key`, the checkpoint's own handle let go of
    // when it may be (the copy made of it is then the only one).
    const auto take = [&t, consumed](const std::string& key) {
        at::Tensor stored = t.at(key);
        if (consumed != nullptr) consumed->at(key) = at::Tensor();
        return stored;
    };
    // The small vectors and the position table in float32, always copies,
    // the file's pages given back (the position table of a 16-bit file is
    // 1.5 MB). The float matrices are copied below too; q8_0 matrices a
    // file holds in groups of four rows are used where they lie in the
    // mapped file (the tensors keep it mapped), so that loading them reads
    // only what the first token touches. A file truncated in place under a
    // running model takes such pages from under it (SIGBUS): the project
    // writes model files under a temporary name and renames them, which
    // leaves a running model's file whole.
    const auto f = [&take, &checkpoint](const std::string& key) {
        const at::Tensor stored = take(key);
        at::Tensor v = as_float(stored).contiguous();
        if (v.data_ptr() == stored.data_ptr()) v = v.clone();
        release_stored(checkpoint, stored, stored.data_ptr(), stored.nbytes());
        return v;
    };
    const auto q8 = [&t](const std::string& key) { return t.count(key + ".q8_0") != 0; };
    // A head saved under its own name on the embedding's own storage (a
    // whole state dict written with torch.save keeps both names) stays tied
    // rather than becoming a second copy.
    const auto head = t.find("lm_head.weight"), embedding = t.find("wte.weight");
    const bool shares_embedding = head != t.end() && embedding != t.end() &&
                                  head->second.data_ptr() == embedding->second.data_ptr() &&
                                  head->second.sizes() == embedding->second.sizes() &&
                                  head->second.strides() == embedding->second.strides() &&
                                  head->second.scalar_type() == embedding->second.scalar_type();
    const bool own_head = q8("lm_head.weight") || (head != t.end() && !shares_embedding);
    // What the single-token step streams every token goes into one arena in
    // huge pages (see weight_arena.h): the embedding, every block's four
    // projections and a head of its own, each with its q8_0 scales.
    const auto streamed = [own_head](const std::string& key) {
        return key == "wte.weight" || (key == "lm_head.weight" && own_head) || is_projection_weight(key);
    };
    // A float matrix the checkpoint has copied out of its file (one not
    // aligned there) stays where that copy lies when nothing else holds
    // the copy: it is on a cache line in huge pages already. The embedding
    // and a head of its own are used as they are; a projection is
    // transposed back into its own place from a scratch copy (the heap
    // keeps that scratch warm from one matrix to the next). Copied again
    // into fresh memory, the largest matrix would be held twice, and the
    // kernel's zeroing of fresh pages is most of a load's time.
    const auto kept_as_copied = [&checkpoint, consumed](const std::string& key, const at::Tensor& tensor) {
        if (consumed == nullptr || !checkpoint.copies || !tensor.is_contiguous() ||
            key.find(".q8_0") != std::string::npos || !holds_its_bytes_alone(tensor)) {
            return false;
        }
        return reinterpret_cast<std::uintptr_t>(tensor.data_ptr()) % kTensorAlignment == 0 &&
               checkpoint.copies->holds(tensor.data_ptr());
    };
    std::size_t arena_bytes = 0;
    const bool q8_in_place = checkpoint.q8_grouped;
    for (const auto& [name, tensor] : t) {
        const bool q8_tensor = name.find(".q8_0") != std::string::npos;
        if (q8_tensor && q8_in_place) continue;
        if (!streamed(name.substr(0, name.find(".q8_0"))) || kept_as_copied(name, tensor)) continue;
        arena_bytes += WeightArena::bytes_for(tensor.nbytes());
    }
    WeightArena arena(arena_bytes);
    // A copy in the arena, on a cache line (a tensor aligned to its element
    // only splits vector loads across lines: the float32 head read in place
    // from a file ran well below the speed of aligned projections), the
    // file's pages given back a megabyte at a time as they are copied, so the
    // two never sit side by side whole (slices of 4 MB left a higher peak
    // for q8_0 models).
    const auto owned = [&checkpoint, &arena, &take, &kept_as_copied](const std::string& key) {
        const at::Tensor stored = take(key);
        if (kept_as_copied(key, stored)) return stored;
        at::Tensor copy = arena.empty(stored.sizes(), stored.scalar_type());
        if (!stored.is_contiguous()) return copy.copy_(stored);
        const auto* from = static_cast<const uint8_t*>(stored.data_ptr());
        copy_in_slices(from, static_cast<uint8_t*>(copy.data_ptr()), stored.nbytes(), [&](std::size_t at, std::size_t n) {
            release_stored(checkpoint, stored, from + at, n);
        });
        return copy;
    };
    // A q8_0 matrix or its scales (blocks of `block` along the rows) in
    // groups of four rows (q8_layout.h): the file's own when it holds them
    // so, else a copy grouped a megabyte's rows at a time.
    const auto grouped = [&checkpoint, &arena, q8_in_place](const at::Tensor& file_tensor, int64_t block) {
        if (q8_in_place && file_tensor.is_contiguous()) return file_tensor;
        const at::Tensor stored = file_tensor.contiguous();
        at::Tensor copy = arena.empty(stored.sizes(), stored.scalar_type());
        const int64_t rows = stored.size(0), cols = stored.size(1), element = stored.element_size();
        const int64_t row_bytes = std::max<int64_t>(1, cols * element);
        const int64_t chunk = std::max<int64_t>(1, (int64_t(1) << 20) / row_bytes / q8_layout::kGroupRows) * q8_layout::kGroupRows;
        const auto* from = static_cast<const uint8_t*>(stored.data_ptr());
        // (chunk is a multiple of four rows, so each slice of threads writes
        // whole groups of its own.)
        at::parallel_for(0, (rows + chunk - 1) / chunk, 1, [&](int64_t c0, int64_t c1) {
            for (int64_t r0 = c0 * chunk; r0 < std::min(rows, c1 * chunk); r0 += chunk) {
                const int64_t r1 = std::min(rows, r0 + chunk);
                q8_layout::group_rows(from, copy.data_ptr(), element, rows, cols, block, r0, r1);
                if (stored.is_same(file_tensor)) {
                    release_stored(checkpoint, stored, from + r0 * row_bytes, static_cast<std::size_t>((r1 - r0) * row_bytes));
                }
            }
        });
        return copy;
    };
    const auto scales = [&take, &q8, &grouped](const std::string& key) {
        return q8(key) ? grouped(take(key + ".q8_0_scales"), 1) : at::Tensor();
    };
    const auto transposed = [&take, &checkpoint, &q8, &grouped, &arena, &kept_as_copied](const std::string& key) {
        if (q8(key)) return grouped(take(key + ".q8_0"), kQ8Block);  // stored as rows already
        at::Tensor stored = take(key);
        if (kept_as_copied(key, stored)) {
            const at::Tensor scratch = stored.clone();
            at::Tensor rows = stored.view({stored.size(1), stored.size(0)});
            stored.reset();
            transpose_into(scratch, rows);
            return rows;
        }
        at::Tensor rows = arena.empty({stored.size(1), stored.size(0)}, stored.scalar_type());
        if (stored.is_contiguous()) {
            transpose_into(stored, rows);
        } else {
            rows.copy_(stored.t());
        }
        release_stored(checkpoint, stored, stored.data_ptr(), stored.nbytes());
        return rows;
    };
    model->wpe_ = f("wpe.weight");
    model->ln_f_weight_ = f("ln_f.weight");
    model->ln_f_bias_ = f("ln_f.bias");
    for (int64_t i = 0; i < model->config_.n_layer; ++i) {
        const std::string p = "h." + std::to_string(i) + ".";
        model->h_.push_back(Block{f(p + "ln_1.weight"), f(p + "ln_1.bias"), transposed(p + "attn.c_attn.weight"),
                                  f(p + "attn.c_attn.bias"), transposed(p + "attn.c_proj.weight"),
                                  f(p + "attn.c_proj.bias"), f(p + "ln_2.weight"), f(p + "ln_2.bias"),
                                  transposed(p + "mlp.c_fc.weight"), f(p + "mlp.c_fc.bias"),
                                  transposed(p + "mlp.c_proj.weight"), f(p + "mlp.c_proj.bias"),
                                  scales(p + "attn.c_attn.weight"), scales(p + "attn.c_proj.weight"),
                                  scales(p + "mlp.c_fc.weight"), scales(p + "mlp.c_proj.weight")});
    }
    // The embedding last: by now the file's other pages are given back.
    model->wte_ = q8("wte.weight") ? grouped(take("wte.weight.q8_0"), kQ8Block) : owned("wte.weight");
    model->wte_scales_ = scales("wte.weight");
    // The head is tied to the token embedding unless the file has its own.
    if (q8("lm_head.weight")) {
        model->lm_head_ = grouped(take("lm_head.weight.q8_0"), kQ8Block);
        model->lm_head_scales_ = scales("lm_head.weight");
    } else if (own_head) {
        model->lm_head_ = owned(head->first);
    } else {
        model->lm_head_ = model->wte_;
        model->lm_head_scales_ = model->wte_scales_;
    }
    return model;
}

void GPT2LMHeadModel::to(const std::string& device) {
    const at::Device d(device);
    // q8_0 matrices lie in groups of four rows on the CPU only, where the
    // step reads them; elsewhere the tensor library takes them as rows.
    const bool leaving_cpu = wte_.device().is_cpu() && !d.is_cpu();
    const bool reaching_cpu = !wte_.device().is_cpu() && d.is_cpu();
    std::vector<const at::Tensor*> scales = {&wte_scales_, &lm_head_scales_};
    for (Block& b : h_) {
        for (const at::Tensor* t : {&b.attn_c_attn_scales, &b.attn_c_proj_scales, &b.mlp_c_fc_scales, &b.mlp_c_proj_scales}) {
            scales.push_back(t);
        }
    }
    const auto move = [&](at::Tensor& t) {
        if (!t.defined()) return;
        const bool is_scales = std::find(scales.begin(), scales.end(), &t) != scales.end();
        const int64_t block = is_scales ? 1 : t.scalar_type() == at::kChar ? kQ8Block : 0;
        if (block != 0 && leaving_cpu) {
            t = regrouped(t, block, false).to(d);
        } else if (block != 0 && reaching_cpu) {
            t = regrouped(t.to(d), block, true);
        } else {
            t = t.to(d);
        }
    };
    std::vector<at::Tensor*> all = {&wte_, &wpe_, &ln_f_weight_, &ln_f_bias_};
    for (Block& b : h_) {
        for (at::Tensor* t : b.tensors()) all.push_back(t);
    }
    const bool tied = lm_head_.is_same(wte_);
    all.push_back(&wte_scales_);
    for (at::Tensor* t : all) move(*t);
    if (tied) {
        lm_head_ = wte_;
        lm_head_scales_ = wte_scales_;
    } else {
        move(lm_head_);
        move(lm_head_scales_);
    }
}

KVCache GPT2LMHeadModel::new_cache(int64_t positions) const {
    c10::InferenceMode guard;
    const int64_t H = config_.n_head, hd = config_.n_embd / config_.n_head;
    // q8_0 models keep it in int8 rows with a scale each, about half of
    // float16's bytes for the attention to read. Those rows are made by a
    // CPU kernel, so a model on another device keeps float32.
    const DType type = wte_scales_.defined() && wte_.device().is_cpu() ? DType::I8 : DType::F32;
    const int64_t room = positions > 0 ? std::min(positions, config_.n_ctx) : config_.n_ctx;
    return zeroed_cache(config_.n_layer, {H, room, kernels::cached_row_elements(type, hd)},
                        wte_.options().dtype(scalar_type_of(type)));
}

at::Tensor GPT2LMHeadModel::forward_step(const std::vector<int64_t>& ids, const std::vector<KVCache*>& caches) const {
    if (ids.size() != caches.size() || ids.empty()) {
        throw ModelError("A step takes one id for each cache: " + std::to_string(ids.size()) + " ids, " +
                         std::to_string(caches.size()) + " caches");
    }
    const bool kernels = single_token_kernels_ && wte_.device().is_cpu() && wte_.is_contiguous();
    bool checked = kernels;
    for (std::size_t k = 0; k < ids.size() && checked; ++k) {
        checked = ids[k] >= 0 && ids[k] < config_.vocab_size && !caches[k]->key.empty() &&
                  caches[k]->length < caches[k]->key[0].size(1);
    }
    if (checked) {
        c10::InferenceMode guard;
        return step_on_cpu(ids, caches);
    }
    // Elsewhere (and for what forward refuses with its own message), one
    // sequence after another.
    std::vector<at::Tensor> rows;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const at::Tensor id = at::tensor({ids[k]}, at::kLong).view({1, 1}).to(wte_.device());
        rows.push_back(forward(id, caches[k], true).view({1, -1}).to(at::kCPU));
    }
    return at::cat(rows, 0);
}

at::Tensor GPT2LMHeadModel::forward(const at::Tensor& ids, KVCache* cache, bool last_only) const {
    ForwardPass pass(*this, ids, cache, last_only);
    while (!pass.done()) pass.advance();
    return pass.logits();
}

at::Tensor GPT2LMHeadModel::forward_last(const at::Tensor& ids) const {
    ForwardPass pass(*this, ids, nullptr, true);
    while (!pass.done()) pass.advance();
    return pass.logits().view({ids.size(0), -1});  // [B, V]
}

int64_t GPT2LMHeadModel::weight_bytes_per_token() const {
    const auto bytes = [](const at::Tensor& t) { return t.defined() ? static_cast<int64_t>(t.nbytes()) : 0; };
    // the head, ln_f, two embedding rows
    int64_t total = bytes(lm_head_) + bytes(lm_head_scales_) + 2 * bytes(ln_f_weight_) + 2 * wpe_.size(1) * 4;
    for (const Block& b : h_) {
        for (const at::Tensor* t : b.tensors()) total += bytes(*t);
    }
    return total;
}

std::vector<StoredMatrix> GPT2LMHeadModel::step_matrices() const {
    std::vector<StoredMatrix> out;
    for (const Block& b : h_) {
        out.emplace_back(b.attn_c_attn_weight, b.attn_c_attn_scales);
        out.emplace_back(b.attn_c_proj_weight, b.attn_c_proj_scales);
        out.emplace_back(b.mlp_c_fc_weight, b.mlp_c_fc_scales);
        out.emplace_back(b.mlp_c_proj_weight, b.mlp_c_proj_scales);
    }
    out.emplace_back(lm_head_, lm_head_scales_);
    return out;
}

int64_t GPT2LMHeadModel::parameter_count() const { return plumaris::parameter_count(config_, !lm_head_.is_same(wte_)); }

}  // namespace plumaris
