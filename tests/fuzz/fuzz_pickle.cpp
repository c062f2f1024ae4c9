// The pytorch_model.bin reader (zip and legacy pickle streams) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model_error.h"
#include "torch_pickle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        plumaris::parse_torch_state_dict(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const plumaris::ModelError&) {
    }
    return 0;
}
