/*
 * Converts a matrix between row-after-row order and the grouped layout with one block-by-block
 * copy, whose template flag picks which of the two offsets is read and which written.
 */
#include "q8_layout.h"

#include <cstring>

namespace plumaris::q8_layout {
namespace {

// The matrices must not overlap, since memcpy moves each block; disjoint row ranges write disjoint
// bytes.
template <bool kToGroups>
void copy_rows(const void* from, void* to, int64_t element_bytes, int64_t rows, int64_t cols, int64_t block,
               int64_t r0, int64_t r1) {
    const auto* src = static_cast<const uint8_t*>(from);
    auto* dst = static_cast<uint8_t*>(to);
    // An r1 past the last row is cut to rows.
    for (int64_t r = r0; r < std::min(r1, rows); ++r) {
        for (int64_t i = 0; i < cols; i += block) {
            // With 4 rows, 64 columns and blocks of 32, row 1's second block is at 96 by rows and
            // 4 * 32 + 32 = 160 grouped.
            const int64_t row_major = r * cols + i, grouped = offset(rows, cols, block, r, i);
            const int64_t length = std::min(block, cols - i);
            std::memcpy(dst + (kToGroups ? grouped : row_major) * element_bytes,
                        src + (kToGroups ? row_major : grouped) * element_bytes,
                        static_cast<std::size_t>(length * element_bytes));
        }
    }
}

}  // namespace

void group_rows(const void* from, void* to, int64_t element_bytes, int64_t rows, int64_t cols, int64_t block,
                int64_t r0, int64_t r1) {
    copy_rows<true>(from, to, element_bytes, rows, cols, block, r0, r1);
}

void ungroup_rows(const void* from, void* to, int64_t element_bytes, int64_t rows, int64_t cols, int64_t block,
                  int64_t r0, int64_t r1) {
    copy_rows<false>(from, to, element_bytes, rows, cols, block, r0, r1);
}

}  // namespace plumaris::q8_layout
