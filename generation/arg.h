// The generation settings of a run, as the window and the commands pass
// them on; the sampling defaults come from the sampling record
// (sampling_settings.h).
#pragma once

#include <string>

#include "sampling_settings.h"
#include "variants.h"

namespace plumaris {

class Arg {
public:
    // Sets CUDA_VISIBLE_DEVICES to "0" so that only the first GPU is seen.
    Arg();

    // Points tokenizer_path and model_path at variant `index` (0 to 3), in
    // the directory variant_dir gives.
    void select(int index);

    // The sampling fields as the sampling record (temperature, topk, topp,
    // repetition_penalty, fast_pattern as the cached sampler).
    SamplingSettings sampling() const;

    int length;
    int batch_size;
    int nsamples;
    double temperature;
    int topk;
    double topp;
    double repetition_penalty;
    std::string prefix;
    bool fast_pattern;
    std::string tokenizer_path;
    std::string model_path;
};

}  // namespace plumaris
