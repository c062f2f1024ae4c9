// config.json over arbitrary bytes. A configuration that is accepted keeps
// the promises the model relies on, and the tensor table and parameter
// count computed from it do not overflow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checkpoint.h"
#include "gpt2_config.h"
#include "model_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const plumaris::GPT2Config c =
            plumaris::parse_gpt2_config(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
        if (c.n_embd < 1 || c.n_head < 1 || c.n_embd % c.n_head != 0 || c.n_layer < 1 || c.vocab_size < 1 ||
            c.n_inner < 1 || c.n_ctx < 1 || c.n_ctx > c.n_positions || !(c.layer_norm_epsilon > 0)) {
            __builtin_trap();
        }
        int64_t elements = 0;
        for (const auto& [name, shape] : plumaris::gpt2_tensor_shapes(c)) {
            int64_t n = 1;
            for (int64_t d : shape) n *= d;
            elements += n;
        }
        if (plumaris::parameter_count(c, true) != elements + c.vocab_size * c.n_embd) __builtin_trap();
    } catch (const plumaris::ModelError&) {
    }
    return 0;
}
