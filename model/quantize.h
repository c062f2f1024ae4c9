// Smaller copies of a model directory. q8_0: every weight matrix (the four
// projections of each block and the token embedding that is also the head)
// as int8 in blocks of kQ8Block along its rows, each block with a float16
// scale; biases, layer norms and the position table as they were. F16 and
// BF16: every tensor rounded to the 16-bit type (the model widens the small
// vectors back to float32 when it loads them).
#pragma once

#include <string>

#include "element_type.h"

namespace plumaris {

// Writes `out_dir` (config.json, the tokenizer's files, model.safetensors) from the model
// in `model_dir`. The directory is built in a private hidden directory beside
// `out_dir` (".<name>.quantize-XXXXXX"), loaded once, and only then renamed
// into place; an existing `out_dir` is refused, and nothing else beside it is
// touched. Throws ModelError naming what went wrong.
void quantize_q8_0(const std::string& model_dir, const std::string& out_dir);
// The same with every tensor as `dtype`, F16 or BF16. A q8_0 model, or one
// stored in `dtype` already, is refused.
void convert_to_16_bits(const std::string& model_dir, const std::string& out_dir, DType dtype);

}  // namespace plumaris
