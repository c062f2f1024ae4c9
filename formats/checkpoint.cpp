#include "checkpoint.h"

#include <ATen/ATen.h>

#include <sys/mman.h>

#include <cstring>
#include <filesystem>

#include "finite_values.h"
#include "mapped_file.h"
#include "model_error.h"
#include "safetensors.h"
#include "tensor_dtype.h"
#include "torch_pickle.h"

namespace plumaris {
namespace fs = std::filesystem;
namespace {

// A tensor over the entry's bytes, in their stored type: used where it lies
// in the mapped file when aligned (the tensor keeps the mapping alive),
// copied once otherwise, the file's pages given back as they are copied so
// that the two are not held side by side (files written without padding
// after their header, as the hub's GPT-2 is, have no tensor aligned).
at::Tensor tensor_from_entry(const TensorEntry& e, const std::shared_ptr<const MappedFile>& file) {
    auto* bytes = const_cast<std::uint8_t*>(file->data() + e.begin);
    const auto options = at::TensorOptions().dtype(scalar_type_of(e.dtype));
    const std::size_t alignment = c10::elementSize(scalar_type_of(e.dtype));
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignment == 0) {
        return at::from_blob(bytes, e.shape, [file](void*) {}, options);
    }
    if (e.end == e.begin) return at::empty(e.shape, options);  // an empty tensor has no data pointer
    // A mapping of its own, which goes back to the system whole when the
    // copy is freed (the model frees each once it has copied it into its
    // own layout), where the heap would keep it (freed_memory_policy.cpp).
    const std::size_t n = e.end - e.begin;
    void* memory = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw ModelError("Not enough memory to read the tensor '" + e.name + "' (" + std::to_string(n) + " bytes)");
    }
    std::memcpy(memory, bytes, n);
    file->release(bytes, n);
    return at::from_blob(memory, e.shape, [n](void* p) { ::munmap(p, n); }, options);
}

std::map<std::string, at::Tensor> read_safetensors(const std::string& path, Checkpoint& checkpoint) {
    const auto file = MappedFile::open(path);
    checkpoint.mapping = file;
    std::map<std::string, at::Tensor> out;
    const std::vector<TensorEntry> entries = parse_safetensors(file->data(), file->size(), path);
    for (const auto& e : entries) out[e.name] = tensor_from_entry(e, file);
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
    const std::vector<int64_t> rows = is_projection_weight(key) ? std::vector<int64_t>{shape[1], shape[0]} : shape;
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
// int8 blocks are always finite), naming the first.
void check_finite(const Checkpoint& checkpoint, const std::map<std::string, std::pair<std::string, at::Tensor>>& by_key) {
    for (const auto& [key, tensor] : checkpoint.tensors) {
        const int64_t at = first_non_finite(tensor);
        if (at < 0) continue;
        throw ModelError(checkpoint.weights_file + ": the tensor '" + by_key.at(key).first + "' holds " +
                         non_finite_text(tensor, at) +
                         ": a model whose weights are not all numbers cannot run. The file is damaged, or its "
                         "training diverged; download or train it again");
    }
}

}  // namespace

bool is_projection_weight(const std::string& key) {
    for (const std::string tail : {".attn.c_attn.weight", ".attn.c_proj.weight", ".mlp.c_fc.weight", ".mlp.c_proj.weight"}) {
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
    std::error_code ec;
    for (const char* name : {"model.safetensors", "pytorch_model.bin"}) {
        const fs::path file = fs::path(model_dir) / name;
        if (fs::exists(file, ec)) return file.string();
    }
    return {};
}

int64_t parameter_count(const GPT2Config& config, bool own_head) {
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
