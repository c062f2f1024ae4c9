// The key/value cache: the keys and values of every position fed so far,
// per layer, in buffers made once for the whole context so that a step only
// writes its own row. Rows are float32, or int8 with a scale each for a
// q8_0 model (kernels::cached_row_elements gives a row's length). The
// batched forward writes and reads the same rows the single-token step does.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

namespace plumaris {

struct KVCache {
    std::vector<at::Tensor> key;    // per layer [n_head, n_ctx, row]
    std::vector<at::Tensor> value;  // per layer [n_head, n_ctx, row]
    int64_t length = 0;             // positions held

    // An independent copy holding the same positions.
    KVCache copy() const;
    // The same positions written into `out`, a cache of the same shape
    // (whatever it held), which then holds as many.
    void copy_into(KVCache& out) const;
};

// An empty cache of `layers` layers, each layer's keys and values of
// `layer_sizes`: views of one zeroed tensor (zeroed_cache_tensor).
KVCache zeroed_cache(int64_t layers, at::IntArrayRef layer_sizes, const at::TensorOptions& options);

// A zeroed tensor of `sizes` with `options`' device and element type. On
// the CPU it is one anonymous mapping asked for in huge pages with every
// page in place, so that no step faults a fresh page in.
at::Tensor zeroed_cache_tensor(at::IntArrayRef sizes, const at::TensorOptions& options);

// x [H, L, hd] (float32) stored into rows [H, L, row] of the cache.
void write_cached(const at::Tensor& rows, const at::Tensor& x);
// rows [H, T, row] of the cache as float32 [H, T, hd].
at::Tensor read_cached(const at::Tensor& rows, int64_t hd);

}  // namespace plumaris
