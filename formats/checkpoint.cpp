#include "checkpoint.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cstring>
#include <filesystem>

#include "finite_values.h"
#include "huge_page_memory.h"
#include "mapped_file.h"
#include "model_error.h"
#include "safetensors.h"
#include "tensor_dtype.h"
#include "torch_pickle.h"

namespace plumaris {
namespace fs = std::filesystem;
namespace {

bool lies_aligned(const TensorEntry& e, const MappedFile& file) {
    return reinterpret_cast<std::uintptr_t>(file.data() + e.begin) % element_size(e.dtype) == 0;
}

// Copies the entries the file cannot lend in place to `base`, each at its
// offset there, in slices of a megabyte on the tensor library's threads (the
// kernel's zeroing of fresh pages on their first write is most of the
// time), the file's pages given back as they are copied so that the two
// are not held side by side. The slices end on the file's page boundaries,
// so that each gives back whole pages.
void copy_staged(const std::vector<std::pair<const TensorEntry*, std::size_t>>& staged, const MappedFile& file,
                 std::uint8_t* base) {
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    struct Slice {
        std::size_t from, to, n;  // from: in the file; to: in the copies
    };
    std::vector<Slice> slices;
    const auto file_address = reinterpret_cast<std::uintptr_t>(file.data());
    for (const auto& [e, offset] : staged) {
        for (std::size_t at = e->begin; at < e->end;) {
            const std::uintptr_t next = ((file_address + at) / kSlice + 1) * kSlice - file_address;
            const std::size_t end = std::min<std::size_t>(e->end, next);
            slices.push_back({at, offset + (at - e->begin), end - at});
            at = end;
        }
    }
    at::parallel_for(0, static_cast<int64_t>(slices.size()), 1, [&](int64_t s0, int64_t s1) {
        for (int64_t s = s0; s < s1; ++s) {
            const Slice& slice = slices[static_cast<std::size_t>(s)];
            std::memcpy(base + slice.to, file.data() + slice.from, slice.n);
            file.release(file.data() + slice.from, slice.n);
        }
    });
}

// The file's tensors in their stored types: views of the mapped file where
// they are aligned to their elements (each keeps the mapping alive), else
// copies, all in one block of the checkpoint's own memory (files written
// without padding after their header, as the hub's GPT-2 is, have no tensor
// aligned). The copies are in huge pages on cache lines, so that a model
// can keep such a tensor where it lies (the embedding as it is, a
// projection transposed in its place) instead of copying it again.
std::map<std::string, at::Tensor> read_safetensors(const std::string& path, Checkpoint& checkpoint) {
    const auto file = MappedFile::open(path);
    checkpoint.mapping = file;
    const std::vector<TensorEntry> entries = parse_safetensors(file->data(), file->size(), path);
    std::vector<std::pair<const TensorEntry*, std::size_t>> staged;  // entry, offset in the copies
    std::size_t bytes = 0;
    for (const auto& e : entries) {
        if (e.end == e.begin || lies_aligned(e, *file)) continue;
        staged.emplace_back(&e, bytes);
        bytes += (e.end - e.begin + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
    }
    std::map<std::string, std::size_t> offsets;
    if (!staged.empty()) {
        checkpoint.copies = HugePageMemory::map(bytes, false, "the weights of " + path);
        auto* base = static_cast<std::uint8_t*>(checkpoint.copies->tensor(0, {1}, at::kByte).data_ptr());
        copy_staged(staged, *file, base);
        for (const auto& [e, offset] : staged) offsets[e->name] = offset;
    }
    std::map<std::string, at::Tensor> out;
    for (const auto& e : entries) {
        const auto options = at::TensorOptions().dtype(scalar_type_of(e.dtype));
        const auto copied = offsets.find(e.name);
        if (copied != offsets.end()) {
            out[e.name] = checkpoint.copies->tensor(copied->second, e.shape, scalar_type_of(e.dtype));
        } else if (e.end == e.begin) {
            out[e.name] = at::empty(e.shape, options);  // an empty tensor has no data pointer
        } else {
            auto* bytes_in_file = const_cast<std::uint8_t*>(file->data() + e.begin);
            out[e.name] = at::from_blob(bytes_in_file, e.shape, [file](void*) {}, options);
        }
    }
    checkpoint.stored_dtype = precision_label(entries);
    const auto metadata = safetensors_metadata(file->data(), file->size());
    const auto layout = metadata.find(kQ8LayoutKey);
    checkpoint.q8_grouped = layout != metadata.end() && layout->second == kQ8GroupedLayout;
    return out;
}

// A q8_0 matrix: `key`.q8_0 holds int8 rows as the single-token step reads
// them ([out, in] for the projections, whose file shape is [in, out]) and
// `key`.q8_0_scales a float16 scale per block of kQ8Block.
void add_quantized(Checkpoint& checkpoint, const std::map<std::string, std::pair<std::string, at::Tensor>>& by_key,
                   const std::string& key, const std::vector<int64_t>& shape) {
    // The expected shape lists a projection as [in, out], while its quantized rows run over the
    // outputs: [768, 2304] becomes [2304, 768]. Embeddings and the head keep their order.
    const std::vector<int64_t> rows = is_projection_weight(key) ? std::vector<int64_t>{shape[1], shape[0]} : shape;
    // Rounds up, so a shorter last block still has its own scale. With blocks of 32, a row of 70
    // values would need (70 + 31) / 32 = 3 scales.
    const std::vector<int64_t> blocks = {rows[0], (rows[1] + kQ8Block - 1) / kQ8Block};
    const auto check = [&](const std::string& suffix, const std::vector<int64_t>& expected, at::ScalarType type) {
        const auto it = by_key.find(key + suffix);
        if (it == by_key.end()) {
            throw ModelError(checkpoint.weights_file + ": the tensor '" + key + suffix + "' (shape " +
                             shape_text(expected) + ") is missing");
        }
        const auto& [name, tensor] = it->second;
        if (tensor.sizes().vec() != expected || tensor.scalar_type() != type) {
            throw ModelError(checkpoint.weights_file + ": the tensor '" + name + "' has shape " +
                             shape_text(tensor.sizes().vec()) + " of " + c10::toString(tensor.scalar_type()) +
                             ", expected " + shape_text(expected) + " of " + c10::toString(type));
        }
        checkpoint.tensors[key + suffix] = tensor;
    };
    check(".q8_0", rows, at::kChar);
    check(".q8_0_scales", blocks, at::kHalf);
}

// The causal mask buffers a GPT-2 state dict may carry for each block
// ("h.N.attn.bias", "h.N.attn.masked_bias"): the model builds its own mask,
// so those of the configuration's blocks are left alone.
bool is_mask_buffer(const std::string& key, int64_t n_layer) {
    if (key.rfind("h.", 0) != 0) return false;
    std::size_t end = 2;
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    if (end == 2 || end - 2 > 9) return false;
    const std::string rest = key.substr(end);
    return (rest == ".attn.bias" || rest == ".attn.masked_bias") && std::stoll(key.substr(2, end - 2)) < n_layer;
}

// Refuses a file holding tensors the configuration does not read: a
// config.json of another model (fewer blocks than stored), or a weight
// stored twice (as floats and as q8_0), of which one would be ignored.
void check_all_used(const Checkpoint& checkpoint, const std::map<std::string, std::pair<std::string, at::Tensor>>& by_key,
                    const std::string& config_file) {
    std::vector<std::string> unused;
    for (const auto& [key, entry] : by_key) {
        if (checkpoint.tensors.count(key) == 0 && !is_mask_buffer(key, checkpoint.config.n_layer)) {
            unused.push_back(entry.first);
        }
    }
    if (unused.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < unused.size() && i < 5; ++i) names += (i ? ", " : "") + unused[i];
    if (unused.size() > 5) names += " and " + std::to_string(unused.size() - 5) + " more";
    const GPT2Config& c = checkpoint.config;
    throw ModelError(checkpoint.weights_file + " holds " + std::to_string(unused.size()) + " tensor" +
                     (unused.size() == 1 ? "" : "s") + " that a GPT-2 of " + config_file + " (n_layer " +
                     std::to_string(c.n_layer) + ", n_embd " + std::to_string(c.n_embd) + ", vocab_size " +
                     std::to_string(c.vocab_size) + ") does not use: " + names +
                     ". The weights and the configuration do not belong together, or a weight is stored twice");
}

// Refuses NaN and infinite weights (for q8_0 matrices, their scales: the
// int8 blocks are always finite), naming the first. The tensors are read in
// pieces of a million values on the tensor library's threads.
void check_finite(const Checkpoint& checkpoint, const std::map<std::string, std::pair<std::string, at::Tensor>>& by_key) {
    constexpr int64_t kPiece = int64_t{1} << 20;
    struct Piece {
        const std::string* key;
        const at::Tensor* tensor;
        int64_t begin, end;  // flat indices; a non-contiguous tensor is one piece
    };
    std::vector<Piece> pieces;
    for (const auto& [key, tensor] : checkpoint.tensors) {
        const int64_t n = tensor.numel();
        const int64_t step = tensor.is_contiguous() ? kPiece : std::max<int64_t>(n, 1);
        for (int64_t begin = 0; begin < n; begin += step) pieces.push_back({&key, &tensor, begin, std::min(n, begin + step)});
    }
    std::vector<int64_t> found(pieces.size(), -1);
    at::parallel_for(0, static_cast<int64_t>(pieces.size()), 1, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            const Piece& piece = pieces[static_cast<std::size_t>(p)];
            const bool whole = piece.begin == 0 && piece.end == piece.tensor->numel();
            const int64_t at = whole ? first_non_finite(*piece.tensor)
                                     : first_non_finite(piece.tensor->view({-1}).narrow(0, piece.begin, piece.end - piece.begin));
            if (at >= 0) found[static_cast<std::size_t>(p)] = piece.begin + at;
        }
    });
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (found[p] < 0) continue;
        const at::Tensor& tensor = *pieces[p].tensor;
        throw ModelError(checkpoint.weights_file + ": the tensor '" + by_key.at(*pieces[p].key).first + "' holds " +
                         non_finite_text(tensor, found[p]) +
                         ": a model whose weights are not all numbers cannot run. The file is damaged, or its "
                         "training diverged; download or train it again");
    }
}

}  // namespace

bool holds_its_bytes_alone(const at::Tensor& tensor) {
    return tensor.defined() && tensor.use_count() == 1 && tensor.storage().use_count() == 1;
}

void release_stored(const Checkpoint& checkpoint, const at::Tensor& tensor, const void* p, std::size_t n) {
    if (checkpoint.mapping) checkpoint.mapping->release(p, n);
    if (checkpoint.copies && holds_its_bytes_alone(tensor)) checkpoint.copies->release(p, n);
}

bool is_projection_weight(const std::string& key) {
    for (const std::string tail : {".attn.c_attn.weight", ".attn.c_proj.weight", ".mlp.c_fc.weight", ".mlp.c_proj.weight"}) {
        // The key must be longer than the ending, so a block prefix has to come before it:
        // "h.0.attn.c_attn.weight" matches, the bare ending does not.
        if (key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

std::vector<std::pair<std::string, std::vector<int64_t>>> gpt2_tensor_shapes(const GPT2Config& c) {
    const int64_t E = c.n_embd, I = c.n_inner;
    std::vector<std::pair<std::string, std::vector<int64_t>>> shapes = {{"wte.weight", {c.vocab_size, E}},
                                                                        {"wpe.weight", {c.n_positions, E}}};
    for (int64_t i = 0; i < c.n_layer; ++i) {
        const std::string p = "h." + std::to_string(i) + ".";
        shapes.push_back({p + "ln_1.weight", {E}});
        shapes.push_back({p + "ln_1.bias", {E}});
        // Query, key and value share this one matrix, hence three times the width on the output
        // side.
        shapes.push_back({p + "attn.c_attn.weight", {E, 3 * E}});
        shapes.push_back({p + "attn.c_attn.bias", {3 * E}});
        shapes.push_back({p + "attn.c_proj.weight", {E, E}});
        shapes.push_back({p + "attn.c_proj.bias", {E}});
        shapes.push_back({p + "ln_2.weight", {E}});
        shapes.push_back({p + "ln_2.bias", {E}});
        shapes.push_back({p + "mlp.c_fc.weight", {E, I}});
        shapes.push_back({p + "mlp.c_fc.bias", {I}});
        shapes.push_back({p + "mlp.c_proj.weight", {I, E}});
        shapes.push_back({p + "mlp.c_proj.bias", {E}});
    }
    shapes.push_back({"ln_f.weight", {E}});
    shapes.push_back({"ln_f.bias", {E}});
    return shapes;
}

std::string weights_file_in(const std::string& model_dir) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing a
    // filesystem exception.
    std::error_code ec;
    for (const char* name : {"model.safetensors", "pytorch_model.bin"}) {
        const fs::path file = fs::path(model_dir) / name;
        if (fs::exists(file, ec)) return file.string();
    }
    return {};
}

int64_t parameter_count(const GPT2Config& config, bool own_head) {
    // The head is added by hand because the shape list leaves it out. For n_embd 2, n_inner 8, one
    // layer, 10 vocabulary entries and 4 positions the listed tensors hold 106 values, and an own
    // head adds 10 * 2 for 126.
    int64_t count = own_head ? config.vocab_size * config.n_embd : 0;
    for (const auto& [name, shape] : gpt2_tensor_shapes(config)) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        count += n;
    }
    return count;
}

Checkpoint load_checkpoint(const std::string& model_dir) {
    std::error_code ec;
    if (!fs::is_directory(model_dir, ec)) throw ModelError("The model directory '" + model_dir + "' does not exist");
    Checkpoint checkpoint;
    checkpoint.config = load_gpt2_config((fs::path(model_dir) / "config.json").string());

    checkpoint.weights_file = weights_file_in(model_dir);
    std::map<std::string, at::Tensor> stored;
    if (checkpoint.weights_file.empty()) {
        throw ModelError("The model directory '" + model_dir +
                         "' holds no weights (model.safetensors or pytorch_model.bin)");
    } else if (fs::path(checkpoint.weights_file).extension() == ".safetensors") {
        stored = read_safetensors(checkpoint.weights_file, checkpoint);
    } else {
        stored = load_torch_state_dict(checkpoint.weights_file, &checkpoint.mapping);
    }
    std::map<std::string, std::pair<std::string, at::Tensor>> by_key;  // key -> (stored name, tensor)
    for (auto& [name, tensor] : stored) {
        const std::string key = name.rfind("transformer.", 0) == 0 ? name.substr(12) : name;
        const auto [it, added] = by_key.try_emplace(key, name, tensor);
        if (!added) {
            throw ModelError(checkpoint.weights_file + " holds '" + key + "' twice, as '" + it->second.first +
                             "' and as '" + name + "': only one of them can be the model's");
        }
    }
    auto shapes = gpt2_tensor_shapes(checkpoint.config);
    if (by_key.count("lm_head.weight") != 0 || by_key.count("lm_head.weight.q8_0") != 0) {
        shapes.push_back({"lm_head.weight", {checkpoint.config.vocab_size, checkpoint.config.n_embd}});
    }
    for (const auto& [key, shape] : shapes) {
        const auto it = by_key.find(key);
        if (it == by_key.end() && by_key.count(key + ".q8_0") != 0) {
            add_quantized(checkpoint, by_key, key, shape);
            continue;
        }
        if (it == by_key.end()) {
            throw ModelError(checkpoint.weights_file + ": the tensor '" + key + "' (shape " + shape_text(shape) +
                             ") is missing");
        }
        const auto& [name, tensor] = it->second;
        if (tensor.sizes().vec() != shape) {
            throw ModelError(checkpoint.weights_file + ": the tensor '" + name + "' has shape " +
                             shape_text(tensor.sizes().vec()) + ", expected " + shape_text(shape));
        }
        if (tensor.scalar_type() != at::kFloat && tensor.scalar_type() != at::kHalf &&
            tensor.scalar_type() != at::kBFloat16) {
            throw ModelError(checkpoint.weights_file + ": the tensor '" + name + "' holds " +
                             std::string(c10::toString(tensor.scalar_type())) + " values, expected floating point");
        }
        checkpoint.tensors[key] = tensor;
    }
    check_all_used(checkpoint, by_key, (fs::path(model_dir) / "config.json").string());
    check_finite(checkpoint, by_key);
    return checkpoint;
}

}  // namespace plumaris
