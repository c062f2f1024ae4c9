#include "stored_matrix.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <vector>

#include "row_products.h"
#include "vector_ops.h"
#include "tensor_dtype.h"

namespace plumaris {
namespace {

// Floats of one block of widened rows, widened by every thread and then
// multiplied by BLAS on them all. Each product repacks the positions' side
// (a 500-token prompt's [500, 3072] is 6 MB), so a matrix up to this bound
// is widened whole, one product per matrix as float32's: GPT-2 small's and
// medium's all are; a larger one (a vocabulary's head) goes in blocks.
constexpr int64_t kScratchFloats = int64_t(1) << 23;  // 32 MiB

// Rows of each block, the blocks of a matrix all of one size (a last block
// of a few rows keeps most threads of its product waiting), whole groups of
// 16 rows.
int64_t block_rows(int64_t rows, int64_t cols) {
    const int64_t blocks = (rows * cols + kScratchFloats - 1) / kScratchFloats;
    const int64_t per = (rows + blocks - 1) / blocks;
    return std::min(rows, (per + 15) / 16 * 16);
}

// The caller's buffer for widened blocks, kept from product to product: one
// allocated per product is pages faulted in anew every time. Aligned to 64
// bytes, so that the widened rows go past the caches (kernels::widen_rows):
// float16 and q8_0 then take 1.04x / 1.06x float32's time for a 500-token
// prompt at 4 threads, against 1.13x / 1.19x through the caches.
float* scratch_buffer(int64_t floats) {
    thread_local std::vector<float> buffer;
    if (static_cast<int64_t>(buffer.size()) < floats + 16) buffer.resize(static_cast<std::size_t>(floats + 16));
    const auto at = reinterpret_cast<uintptr_t>(buffer.data());
    return buffer.data() + ((64 - at % 64) % 64) / sizeof(float);
}

// Rows read at once by the product with a few positions: the first position
// brings them from memory, the others find them in the core's cache.
constexpr int64_t kFewRowsChunk = 32;

// The same widening through the tensor library, for a model moved off the CPU.
at::Tensor widened(const at::Tensor& rows, const at::Tensor& scales) {
    if (!scales.defined()) return rows.to(at::kFloat);
    const at::Tensor s = scales.to(at::kFloat).repeat_interleave(kQ8Block, 1).narrow(1, 0, rows.size(1));
    return rows.to(at::kFloat).mul_(s);
}

// out = x w^T (+ bias) with w a float32 matrix [n, cols]; a single row goes
// through a matrix-vector product, which BLAS runs several times faster
// than a one-row matrix product.
void multiply_into(at::Tensor out, const at::Tensor& x, const at::Tensor& w, const at::Tensor& bias) {
    if (x.size(0) == 1) {
        at::Tensor row = out.select(0, 0);
        if (bias.defined()) {
            at::addmv_out(row, bias, w, x.select(0, 0));
        } else {
            at::mv_out(row, w, x.select(0, 0));
        }
    } else if (bias.defined()) {
        at::addmm_out(out, bias, x, w.t());
    } else {
        at::mm_out(out, x, w.t());
    }
}

}  // namespace

StoredMatrix::StoredMatrix(const at::Tensor& weight, const at::Tensor& scales)
    : weight_(weight),
      scales_(scales),
      data_(weight.data_ptr()),
      scale_bits_(scales.defined() ? static_cast<const uint16_t*>(scales.data_ptr()) : nullptr),
      dtype_(dtype_of(weight.scalar_type())),
      rows_(weight.size(0)),
      cols_(weight.dim() > 1 ? weight.size(1) : 1) {}

StoredMatrix::Input StoredMatrix::prepare(const float* x) const {
    Input in;
    in.x_ = x;
    if (dtype_ == DType::I8) kernels::quantize_input(x, cols_, in.q8_);
    return in;
}

void StoredMatrix::dot_rows(int64_t r0, int64_t r1, const Input& x, float* y) const {
    kernels::dot_rows(data_, dtype_, scale_bits_, rows_, cols_, r0, r1, x.x_, y, dtype_ == DType::I8 ? &x.q8_ : nullptr);
}

StoredMatrix::Inputs StoredMatrix::prepare(const std::vector<const float*>& xs) const {
    Inputs out;
    out.inputs_.reserve(xs.size());  // the pointers below stay valid
    for (const float* x : xs) {
        out.inputs_.push_back(prepare(x));
        out.xs_.push_back(x);
        out.q8_.push_back(&out.inputs_.back().q8_);
    }
    return out;
}

void StoredMatrix::dot_rows_many(int64_t r0, int64_t r1, const Inputs& xs, float* const* ys) const {
    kernels::dot_rows_many(data_, dtype_, scale_bits_, rows_, cols_, r0, r1, xs.xs_.data(), ys,
                           static_cast<int64_t>(xs.xs_.size()), xs.q8_.data());
}

uint64_t StoredMatrix::read_rows(int64_t r0, int64_t r1) const {
    uint64_t folded = kernels::read_bytes(rows_from(r0), rows_from(r1) - rows_from(r0));
    if (scale_bits_ != nullptr) {
        const int64_t blocks = scales_.size(1);
        folded ^= kernels::read_bytes(scale_bits_ + r0 * blocks, (r1 - r0) * blocks * 2);
    }
    return folded;
}

void StoredMatrix::widen_row(int64_t row, float* out) const {
    kernels::widen_rows(data_, dtype_, scale_bits_, rows_, cols_, row, row + 1, out);
}

at::Tensor StoredMatrix::multiply(const at::Tensor& x, const at::Tensor& bias) const {
    return multiply_groups(x, x.size(0), bias);
}

at::Tensor StoredMatrix::multiply_groups(const at::Tensor& x, int64_t group, const at::Tensor& bias) const {
    const int64_t L = x.size(0);
    // multiply_few computes each row alone, whatever the rows beside it.
    if (group <= kFewPositions && weight_.device().is_cpu()) return multiply_few({x}, bias)[0];
    // The library's product gives a row bits that depend on how many rows it
    // is given and where the row lies among them: each group is a product
    // of its own, as it would be alone.
    at::Tensor out = at::empty({L, rows_}, x.options());
    const auto each_group = [&](const at::Tensor& columns, const at::Tensor& w, const at::Tensor& b) {
        for (int64_t g0 = 0; g0 < L; g0 += group) {
            const int64_t n = std::min(group, L - g0);
            multiply_into(columns.narrow(0, g0, n), x.narrow(0, g0, n), w, b);
        }
    };
    if (dtype_ == DType::F32) {
        each_group(out, weight_, bias);
        return out;
    }
    if (!weight_.device().is_cpu()) {
        each_group(out, widened(weight_, scales_), bias);
        return out;
    }
    const int64_t block = block_rows(rows_, cols_);
    float* rows = scratch_buffer(block * cols_);
    const at::Tensor scratch = at::from_blob(rows, {block, cols_}, x.options());
    for (int64_t r0 = 0; r0 < rows_; r0 += block) {
        const int64_t n = std::min(block, rows_ - r0);
        at::parallel_for(r0, r0 + n, 16, [&](int64_t a, int64_t b) {
            kernels::widen_rows(data_, dtype_, scale_bits_, rows_, cols_, a, b, rows + (a - r0) * cols_, true);
        });
        // Each block of the matrix is widened once for all the groups.
        each_group(out.narrow(1, r0, n), scratch.narrow(0, 0, n), bias.defined() ? bias.narrow(0, r0, n) : bias);
    }
    return out;
}

std::vector<at::Tensor> StoredMatrix::multiply_each(const std::vector<at::Tensor>& xs, const at::Tensor& bias) const {
    std::vector<at::Tensor> outs;
    if (!weight_.device().is_cpu()) {
        for (const at::Tensor& x : xs) outs.push_back(multiply(x, bias));
        return outs;
    }
    return multiply_few(xs, bias);
}

std::vector<at::Tensor> StoredMatrix::multiply_few(const std::vector<at::Tensor>& xs, const at::Tensor& bias) const {
    // Every row of every input, each with its own output row.
    std::vector<at::Tensor> ins, outs;
    std::vector<const float*> rows_in;
    std::vector<float*> rows_out;
    for (const at::Tensor& x : xs) {
        const int64_t L = x.size(0);
        ins.push_back(x.contiguous());
        outs.push_back(at::empty({L, rows_}, x.options()));
        const float* in = ins.back().data_ptr<float>();
        float* out = outs.back().data_ptr<float>();
        for (int64_t l = 0; l < L; ++l) {
            rows_in.push_back(in + l * cols_);
            rows_out.push_back(out + l * rows_);
        }
    }
    const float* b = bias.defined() ? bias.data_ptr<float>() : nullptr;
    const Inputs inputs = prepare(rows_in);
    // On the tensor library's threads, like the rest of the batched forward:
    // a second set of threads spinning beside them would take their cores.
    // Each block of rows is read from memory once and dotted with every
    // input row (dot_rows_many: each the bits of dot_rows alone).
    at::parallel_for(0, rows_, kFewRowsChunk, [&](int64_t r0, int64_t r1) {
        for (int64_t c0 = r0; c0 < r1; c0 += kFewRowsChunk) {
            const int64_t c1 = std::min(r1, c0 + kFewRowsChunk);
            dot_rows_many(c0, c1, inputs, rows_out.data());
            if (b != nullptr) {
                for (float* y : rows_out) {
                    for (int64_t r = c0; r < c1; ++r) y[r] += b[r];
                }
            }
        }
    });
    return outs;
}

at::Tensor StoredMatrix::gather(const at::Tensor& ids) const {
    if (!weight_.device().is_cpu()) {
        return widened(at::index_select(weight_, 0, ids), scales_.defined() ? at::index_select(scales_, 0, ids) : scales_);
    }
    const at::Tensor cpu_ids = ids.to(at::kLong).contiguous();
    at::Tensor out = at::empty({cpu_ids.size(0), cols_}, at::kFloat);
    const int64_t* id = cpu_ids.data_ptr<int64_t>();
    for (int64_t i = 0; i < cpu_ids.size(0); ++i) widen_row(id[i], out.data_ptr<float>() + i * cols_);
    return out;
}

}  // namespace plumaris
