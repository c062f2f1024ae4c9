// q8_0 quantization of a model directory: every weight matrix (the four
// projections of each block and the token embedding that is also the head)
// as int8 in blocks of kQ8Block along its rows, each block with a float16
// scale; biases, layer norms and the position table as they were.
#pragma once

#include <string>

namespace plumaris {

// Writes `out_dir` (config.json, vocab.txt, model.safetensors) from the model
// in `model_dir`. The directory is built in a private hidden directory beside
// `out_dir` (".<name>.quantize-XXXXXX"), loaded once, and only then renamed
// into place; an existing `out_dir` is refused, and nothing else beside it is
// touched. Throws ModelError naming what went wrong.
void quantize_q8_0(const std::string& model_dir, const std::string& out_dir);

}  // namespace plumaris
