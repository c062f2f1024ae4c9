/*
 * Builds, copies and converts the key/value cache. A new cache takes every layer's keys and values
 * as views of one zeroed tensor, so they share its storage and keep it alive together. Both ways
 * of copying move just the first `length` positions of a layer. Float rows are written by plain
 * tensor copies, while int8 rows carry their own scale, which the kernel stores beside the values
 * and the read multiplies back in.
 */
#include "kv_cache.h"

#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "attention.h"
#include "huge_page_memory.h"
#include "tensor_dtype.h"

namespace plumaris {

KVCache zeroed_cache(int64_t layers, at::IntArrayRef layer_sizes, const at::TensorOptions& options) {
    std::vector<int64_t> sizes{2, layers};
    sizes.insert(sizes.end(), layer_sizes.begin(), layer_sizes.end());
    const at::Tensor all = zeroed_cache_tensor(sizes, options);
    KVCache cache;
    for (int64_t i = 0; i < layers; ++i) {
        cache.key.push_back(all[0][i]);
        cache.value.push_back(all[1][i]);
    }
    return cache;
}

KVCache KVCache::copy() const {
    if (key.empty()) return KVCache{{}, {}, length};
    KVCache out = zeroed_cache(static_cast<int64_t>(key.size()), key[0].sizes(), key[0].options());
    out.length = length;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Dimension 1 is the position; rows past `length` stay zero from the allocation.
        out.key[i].narrow(1, 0, length).copy_(key[i].narrow(1, 0, length));
        out.value[i].narrow(1, 0, length).copy_(value[i].narrow(1, 0, length));
    }
    return out;
}

void KVCache::copy_into(KVCache& out) const {
    if (out.key.size() != key.size() || (!key.empty() && out.key[0].sizes() != key[0].sizes())) {
        throw std::invalid_argument("A key/value cache copied into one of another shape");
    }
    c10::InferenceMode guard;  // the caches are inference tensors
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Rows of `out` past `length` keep their old contents, and the length set below marks them
        // as not held.
        out.key[i].narrow(1, 0, length).copy_(key[i].narrow(1, 0, length));
        out.value[i].narrow(1, 0, length).copy_(value[i].narrow(1, 0, length));
    }
    out.length = length;
}

at::Tensor zeroed_cache_tensor(at::IntArrayRef sizes, const at::TensorOptions& options) {
    const at::ScalarType type = options.dtype().toScalarType();
    if (!options.device().is_cpu()) return at::zeros(sizes, options);
    int64_t count = 1;
    for (const int64_t s : sizes) count *= s;
    if (count == 0) return at::zeros(sizes, options);
    return HugePageMemory::map(static_cast<std::size_t>(count) * at::elementSize(type), true, "the key/value cache")
        ->tensor(0, sizes, type);
}

void write_cached(const at::Tensor& rows, const at::Tensor& x) {
    if (rows.scalar_type() != at::kChar) {
        rows.copy_(x);
        return;
    }
    // int8 rows are made by the step's own kernel, so that a position fed
    // with the prompt and one fed alone hold the same bytes.
    const at::Tensor from = x.contiguous();
    const int64_t H = from.size(0), L = from.size(1), hd = from.size(2);
    const float* in = from.data_ptr<float>();
    int8_t* out = static_cast<int8_t*>(rows.data_ptr());
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t l = 0; l < L; ++l) {
            // `rows` may be a window into a longer buffer, so its strides, which are bytes for
            // int8, place each row; `x` is packed densely.
            kernels::store_cached(in + (h * L + l) * hd, hd, DType::I8, out + h * rows.stride(0) + l * rows.stride(1));
        }
    }
}

at::Tensor read_cached(const at::Tensor& rows, int64_t hd) {
    // Rows already in float32 come back as the same tensor, sharing the cache's memory.
    if (rows.scalar_type() != at::kChar) return rows.to(at::kFloat);
    const int64_t row = kernels::cached_row_elements(DType::I8, hd);
    // The scale is the row's last four bytes. Viewing them as one float needs the row length to be
    // a multiple of four.
    const at::Tensor scales = rows.narrow(2, row - 4, 4).view(at::kFloat);  // [H, T, 1]
    return rows.narrow(2, 0, hd).to(at::kFloat).mul_(scales);
}

}  // namespace plumaris
