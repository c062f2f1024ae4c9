// One id drawn from a probability vector, exactly as the tensor library's
// multinomial draws it, at a fraction of its cost.
#pragma once

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>

#include <cstdint>

namespace plumaris {

// The id at::multinomial(probs, 1, false, gen) returns for a 1-D float
// vector on the CPU, leaving the generator in the same state (the default
// generator when `gen` is undefined). multinomial draws an exponential
// variate q for every id and takes the first largest p / q; a variate only
// changes the answer where p > 0, so only there is it made (a logarithm
// each: eight a token after the top-k filter instead of one for every id of
// the vocabulary), while the generator's engine still steps twice for every
// id: a fraction of multinomial's time over a vocabulary of 21,128.
// Anything multinomial would refuse (a negative, infinite or NaN
// probability, all zero) and any other layout go to multinomial itself,
// which raises its own error.
int64_t draw_like_multinomial(const at::Tensor& probs, c10::optional<at::Generator> gen);

// The generator's 32-bit outputs one draw over `ids` probabilities takes,
// whichever path draws it: two for every id.
inline uint64_t outputs_per_draw(int64_t ids) { return 2 * static_cast<uint64_t>(ids); }

// Moves the generator (the default one when `gen` is undefined) `outputs`
// outputs on, as that many draws' worth of outputs would, without making
// them.
void advance_generator(c10::optional<at::Generator> gen, uint64_t outputs);

// A new CPU generator in the state `from` is in (its engine and its cached
// normal variates). Generator::clone() would do the same, but in this
// version of the tensor library every clone is left with one reference too
// many and is never freed.
at::Generator copy_generator(at::Generator& from);

}  // namespace plumaris
