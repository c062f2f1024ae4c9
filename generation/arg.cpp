/*
 * Fills in a run's default settings and packs the sampling ones into one record.
 */
#include "arg.h"

#include <cstdlib>

namespace plumaris {

// Overwrites any value already in the environment; CUDA reads it when it initialises, so construct
// this first.
Arg::Arg() {
    ::setenv("CUDA_VISIBLE_DEVICES", "0", 1);
    length = 200;
    batch_size = 1;
    nsamples = 4;
    temperature = kSamplingDefaults.temperature;
    topk = static_cast<int>(kSamplingDefaults.top_k);
    topp = kSamplingDefaults.top_p;
    repetition_penalty = kSamplingDefaults.repetition_penalty;
    select(0);
    prefix = "星辰中我们再次哭泣";
    fast_pattern = kSamplingDefaults.cached_sampler;
}

SamplingSettings Arg::sampling() const { return {temperature, topk, topp, repetition_penalty, fast_pattern}; }

// No separator is added, so variant_dir's result must end in one.
void Arg::select(int index) {
    model_path = variant_dir(index);
    tokenizer_path = model_path + "vocab.txt";
}

}  // namespace plumaris
