// A GPT-2 checkpoint on disk: config.json and the weights, read into named
// float32 tensors whose shapes match the configuration.
#pragma once

#include <ATen/core/Tensor.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpt2_config.h"

namespace plumaris {

class HugePageMemory;
class MappedFile;

struct Checkpoint {
    GPT2Config config;
    std::string weights_file;
    // How the weights are stored in the file (precision_label) for
    // safetensors; empty when the format does not say at a glance.
    std::string stored_dtype;
    // Keys without the "transformer." prefix. Every tensor of
    // gpt2_tensor_shapes is present; "lm_head.weight" only when the file
    // has its own head. A matrix stored as q8_0 is present instead as
    // "<key>.q8_0" (int8, [out, in] for the projections) and
    // "<key>.q8_0_scales" (float16, one per block of kQ8Block in a row).
    std::map<std::string, at::Tensor> tensors;
    // Whether the q8_0 matrices and their scales lie in the file in groups
    // of four rows, as the CPU kernels read them (kQ8GroupedLayout in the
    // file's metadata; files written before that keep rows one after the
    // other, and the model groups them as it loads).
    bool q8_grouped = false;
    // The mapped file the tensors are views of, when they are.
    std::shared_ptr<const MappedFile> mapping;
    // Where the tensors the file cannot lend in place (not aligned to their
    // elements, as in files written without padding after their header)
    // are copied, each on a cache line; null when there are none.
    std::shared_ptr<HugePageMemory> copies;
};

// Whether this handle is the only one to `tensor` and to its bytes (a
// checkpoint copied, or a view, would hold them too).
bool holds_its_bytes_alone(const at::Tensor& tensor);

// Gives back the memory under [p, p + n) of the stored tensor `tensor`
// once those bytes have been copied elsewhere: the mapped file's pages
// always (reading them again reads the file), those of a copy only when
// holds_its_bytes_alone(tensor), since they are gone then.
void release_stored(const Checkpoint& checkpoint, const at::Tensor& tensor, const void* p, std::size_t n);

// The metadata entry, and its value, of a safetensors file whose q8_0
// matrices lie in groups of four rows.
inline constexpr const char* kQ8LayoutKey = "q8_0_layout";
inline constexpr const char* kQ8GroupedLayout = "groups of 4 rows";

// Every tensor a GPT-2 of this configuration has, with its shape, in
// checkpoint order. The head ("lm_head.weight", [vocab, n_embd]) is not
// listed: it is tied to "wte.weight" unless a file has its own.
std::vector<std::pair<std::string, std::vector<int64_t>>> gpt2_tensor_shapes(const GPT2Config& config);

// The weights file of `model_dir`: model.safetensors, else
// pytorch_model.bin; empty when it holds neither.
std::string weights_file_in(const std::string& model_dir);

// The parameters of a GPT-2 of this configuration: every tensor of
// gpt2_tensor_shapes, and the head when the file has its own.
int64_t parameter_count(const GPT2Config& config, bool own_head);

// Reads model_dir/config.json and the weights (model.safetensors, else
// pytorch_model.bin). Throws ModelError naming the file, the tensor, and the
// expected and found shape; never returns a partial checkpoint. Also refused,
// by name: a tensor the configuration does not use (a block beyond n_layer,
// a weight stored both as floats and as q8_0, one key with and without the
// "transformer." prefix; the blocks' causal mask buffers are allowed), and a
// NaN or infinite value in any weight (of a q8_0 matrix, in its scales).
Checkpoint load_checkpoint(const std::string& model_dir);

std::string shape_text(const std::vector<int64_t>& shape);

// Whether `key` is one of a block's four projections (Conv1D weights, stored
// [in, out]), as against the embeddings and the head.
bool is_projection_weight(const std::string& key);

}  // namespace plumaris
