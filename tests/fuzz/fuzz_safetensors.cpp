// The safetensors header parser over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "model_error.h"
#include "safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        plumaris::parse_safetensors(data, size, "fuzz");
    } catch (const plumaris::ModelError&) {
    }
    return 0;
}
