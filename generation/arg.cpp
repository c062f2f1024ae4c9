#include "arg.h"

#include <cstdlib>

namespace plumaris {

Arg::Arg() {
    ::setenv("CUDA_VISIBLE_DEVICES", "0", 1);
    length = 200;
    batch_size = 1;
    nsamples = 4;
    temperature = 1;
    topk = 8;
    topp = 0;
    repetition_penalty = 1.0;
    select(0);
    prefix = "星辰中我们再次哭泣";
    fast_pattern = false;
}

void Arg::select(int index) {
    model_path = variant_dir(index);
    tokenizer_path = model_path + "vocab.txt";
}

}  // namespace plumaris
