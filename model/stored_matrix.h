// A weight matrix as the model holds it: [rows, cols], rows = outputs, in the
// file's precision (F32, F16, BF16, or q8_0 int8 blocks with their scales).
// The single-token step takes dot products of its rows; the batched forward
// multiplies by it, a few positions through the same dot products, more by
// widening a block of rows at a time into a scratch buffer for BLAS, so no
// float32 copy of a 16-bit or 8-bit matrix is ever made whole.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

#include "row_products.h"
#include "safetensors.h"

namespace plumaris {

class StoredMatrix {
public:
    // `scales` only for q8_0 (int8 `weight`): float16 [rows, ceil(cols / 32)];
    // on the CPU both lie in groups of four rows (q8_layout.h), elsewhere as
    // rows.
    explicit StoredMatrix(const at::Tensor& weight, const at::Tensor& scales = {});

    int64_t rows() const { return rows_; }
    int64_t cols() const { return cols_; }

    // x made ready for dot_rows once, for every thread taking rows of the
    // product: q8_0 rows take it rounded per block (kernels::quantize_input).
    class Input {
        friend class StoredMatrix;
        const float* x_ = nullptr;
        kernels::Q8Input q8_;
    };
    Input prepare(const float* x) const;
    // y[r] = row r . x for r in [r0, r1) (see kernels::dot_rows).
    void dot_rows(int64_t r0, int64_t r1, const Input& x, float* y) const;
    // Several vectors made ready once for dot_rows_many, for every thread
    // taking rows of the product.
    class Inputs {
    public:
        const Input& operator[](std::size_t k) const { return inputs_[k]; }

    private:
        friend class StoredMatrix;
        std::vector<Input> inputs_;
        std::vector<const float*> xs_;
        std::vector<const kernels::Q8Input*> q8_;
    };
    Inputs prepare(const std::vector<const float*>& xs) const;
    // The same for several inputs, each row read once for all of them
    // (kernels::dot_rows_many): ys[k][r] = row r . xs[k].
    void dot_rows_many(int64_t r0, int64_t r1, const Inputs& xs, float* const* ys) const;
    // Reads rows [r0, r1) and their scales without arithmetic on them (for
    // measuring what the memory gives the same reads); returns a fold of
    // the bytes so that the reads happen. r0 and r1 multiples of four (or
    // r1 the last row), as the step's slices are.
    uint64_t read_rows(int64_t r0, int64_t r1) const;
    // The first byte of rows [r, rows) as they lie in memory; r a multiple
    // of four or `rows` (a q8_0 matrix's rows lie in groups of four,
    // q8_layout.h).
    const char* rows_from(int64_t r) const {
        return static_cast<const char*>(data_) + r * cols_ * static_cast<int64_t>(weight_.element_size());
    }
    // Row `row` widened to float32 into out[0, cols).
    void widen_row(int64_t row, float* out) const;

    // x [L, cols] float32 times the matrix transposed, plus `bias` [rows]
    // when defined: [L, rows].
    at::Tensor multiply(const at::Tensor& x, const at::Tensor& bias = {}) const;
    // The same product for x made of groups of `group` rows (the last may
    // be shorter), each group's rows the same bits as multiply gives for
    // that group alone: the matrix is read once for all groups.
    at::Tensor multiply_groups(const at::Tensor& x, int64_t group, const at::Tensor& bias = {}) const;
    // Up to this many positions in a group (a prompt of a sentence or two)
    // the product reads each block of rows once and dots it with every
    // position itself, in less time than BLAS on widened blocks for a short
    // prompt, and each row's bits are its own, whatever the rows beside it;
    // BLAS keeps longer groups.
    static constexpr int64_t kFewPositions = 32;
    // The products of several inputs xs[k] [L_k, cols] (plus `bias`), each
    // made of groups of at most kFewPositions rows, in one read of the
    // matrix: each row of each product the same bits as multiply_groups
    // gives for its input alone. (Off the CPU each input is multiplied as
    // one product, one after another.)
    std::vector<at::Tensor> multiply_each(const std::vector<at::Tensor>& xs, const at::Tensor& bias = {}) const;

    // The rows of `ids` [L] (int64), widened: [L, cols].
    at::Tensor gather(const at::Tensor& ids) const;

private:
    // Inputs with few rows: each block of rows read once from memory and
    // dotted with every row of every input, on the tensor library's threads.
    std::vector<at::Tensor> multiply_few(const std::vector<at::Tensor>& xs, const at::Tensor& bias) const;

    at::Tensor weight_, scales_;
    const void* data_ = nullptr;
    const uint16_t* scale_bits_ = nullptr;
    DType dtype_;
    int64_t rows_, cols_;
};

}  // namespace plumaris
