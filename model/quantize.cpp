#include "quantize.h"

#include <ATen/ATen.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "checkpoint.h"
#include "gpt2_model.h"
#include "model_error.h"
#include "q8_layout.h"
#include "safetensors.h"
#include "safetensors_writer.h"

namespace plumaris {
namespace {

// The files a model directory's tokenizer may be read from.
constexpr const char* kTokenizerFiles[] = {"vocab.txt",   "vocab.json",       "merges.txt",
                                           "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"};

}  // namespace
namespace {

namespace fs = std::filesystem;

// rows [R, C] -> int8 [R, C] and float16 scales [R, ceil(C / kQ8Block)]:
// each block's scale is its largest magnitude / 127 (rounded to float16
// first, so that q * scale is what was quantized against).
std::pair<at::Tensor, at::Tensor> quantize_rows(const at::Tensor& rows) {
    const int64_t R = rows.size(0), C = rows.size(1);
    const int64_t blocks = (C + kQ8Block - 1) / kQ8Block;
    // Zeros fill the last block without changing its largest magnitude: with blocks of 32, 70
    // columns become 96 in 3 blocks. The return cuts them off again.
    at::Tensor padded = at::zeros({R, blocks * kQ8Block}, at::kFloat);
    padded.narrow(1, 0, C).copy_(rows);
    const at::Tensor grouped = padded.view({R, blocks, kQ8Block});
    const at::Tensor scales = (grouped.abs().amax(-1) / 127.0).to(at::kHalf);
    const at::Tensor divisor = scales.to(at::kFloat).unsqueeze(-1);
    // A block whose largest magnitude is 2.54 gets a scale near 0.02, so 1.0 is stored as 50. A
    // zero scale gives zeros instead of a division by zero. The clamp matters for tiny scales,
    // which float16 rounds coarsely: 1.4 * 2^-24 becomes 2^-24, and the quotient would reach about
    // 178.
    const at::Tensor q = at::where(divisor > 0, grouped / divisor, at::zeros_like(grouped)).round().clamp(-127, 127);
    return {q.view({R, blocks * kQ8Block}).narrow(1, 0, C).to(at::kChar).contiguous(), scales.contiguous()};
}

// A q8_0 matrix or its scales (blocks of `block` along the rows) in groups
// of four rows, as the CPU kernels read them (q8_layout.h), so that a model
// loading the file uses it where it lies instead of copying it.
at::Tensor grouped(const at::Tensor& rows, int64_t block) {
    at::Tensor out = at::empty_like(rows);
    q8_layout::group_rows(rows.data_ptr(), out.data_ptr(), rows.element_size(), rows.size(0), rows.size(1), block, 0,
                          rows.size(0));
    return out;
}

}  // namespace

namespace {

// Writes `out_dir` (config.json, the tokenizer's files, and model.safetensors
// by `write_weights(path)`) in a private directory beside it, loads it once,
// and only then renames it into place.
void write_model_directory(const std::string& model_dir, const std::string& out_dir, const char* what,
                           const std::function<void(const std::string&)>& write_weights) {
    std::error_code ec;
    // Built in a private directory of its own beside the target, so that
    // nothing of the user's there (an OUT.partial, say) is touched.
    fs::path target = fs::absolute(out_dir).lexically_normal();
    if (target.filename().empty()) target = target.parent_path();  // "dir/"
    fs::create_directories(target.parent_path(), ec);
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".quantize-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        throw ModelError("Cannot create a directory beside '" + out_dir + "' to write the " + what + " model in: " +
                         std::strerror(errno));
    }
    const fs::path staging = name;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(staging.c_str(), 0777 & ~mask);  // the mode a new directory of this user's gets
    try {
        write_weights((staging / "model.safetensors").string());
        fs::copy_file(fs::path(model_dir) / "config.json", staging / "config.json");
        // Whichever tokenizer files the model has (WordPiece or byte-level
        // BPE), so that the copy reads text as the model does.
        bool tokenizer = false;
        for (const char* file : kTokenizerFiles) {
            const fs::path from = fs::path(model_dir) / file;
            if (!fs::is_regular_file(from)) continue;
            fs::copy_file(from, staging / file);
            tokenizer = true;
        }
        if (!tokenizer) {
            throw ModelError("'" + model_dir + "' holds no tokenizer file (vocab.txt, vocab.json and merges.txt, or "
                             "tokenizer.json): the " + what + " copy could not read text");
        }
        GPT2LMHeadModel::from_pretrained(staging.string());  // it loads, or nothing is put in place
        fs::rename(staging, target);
    } catch (const fs::filesystem_error& e) {
        fs::remove_all(staging, ec);
        throw ModelError("Writing the " + std::string(what) + " model to '" + out_dir + "' failed: " + e.what());
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
}

void refuse_existing(const std::string& out_dir) {
    std::error_code ec;
    if (fs::exists(out_dir, ec)) {
        throw ModelError("'" + out_dir + "' exists already: choose another --out, or remove it first");
    }
}

}  // namespace

void quantize_q8_0(const std::string& model_dir, const std::string& out_dir) {
    refuse_existing(out_dir);
    const Checkpoint checkpoint = load_checkpoint(model_dir);
    if (checkpoint.stored_dtype == "q8_0") throw ModelError("'" + model_dir + "' is quantized already");

    std::vector<std::pair<std::string, at::Tensor>> tensors;
    for (const auto& [key, tensor] : checkpoint.tensors) {
        if (key == "wte.weight" || key == "lm_head.weight" || is_projection_weight(key)) {
            const at::Tensor rows = is_projection_weight(key) ? tensor.t().to(at::kFloat) : tensor.to(at::kFloat);
            auto [q, scales] = quantize_rows(rows);
            tensors.emplace_back(key + ".q8_0", grouped(q, kQ8Block));
            tensors.emplace_back(key + ".q8_0_scales", grouped(scales, 1));
        } else {
            tensors.emplace_back(key, tensor);
        }
    }
    write_model_directory(model_dir, out_dir, "quantized", [&tensors](const std::string& path) {
        save_safetensors(path, tensors, {{"quantization", "q8_0"}, {kQ8LayoutKey, kQ8GroupedLayout}});
    });
}

void convert_to_16_bits(const std::string& model_dir, const std::string& out_dir, DType dtype) {
    if (dtype != DType::F16 && dtype != DType::BF16) {
        throw ModelError(std::string("A 16-bit copy is F16 or BF16, not ") + dtype_name(dtype));
    }
    refuse_existing(out_dir);
    const Checkpoint checkpoint = load_checkpoint(model_dir);
    if (checkpoint.stored_dtype == "q8_0") {
        throw ModelError("'" + model_dir + "' is quantized to q8_0: a 16-bit copy of it would keep q8_0's rounding; "
                         "convert the model it was quantized from");
    }
    if (checkpoint.stored_dtype == dtype_name(dtype)) {
        throw ModelError("'" + model_dir + "' stores " + dtype_name(dtype) + " already");
    }
    const std::vector<std::pair<std::string, at::Tensor>> tensors(checkpoint.tensors.begin(), checkpoint.tensors.end());
    write_model_directory(model_dir, out_dir, "converted", [&tensors, dtype](const std::string& path) {
        save_safetensors(path, tensors, dtype);
    });
}

}  // namespace plumaris
