// How a q8_0 matrix lies in memory on the CPU: its rows in groups of four,
// and within a group, block by block, the four rows' bytes of that block one
// after another ([row 0 block 0][row 1 block 0][row 2 block 0][row 3 block
// 0][row 0 block 1]...). The single-token step reads four rows at once
// against the same x; laid out this way they are one stream instead of four
// 768 bytes apart, which the memory serves faster.
//
// The scales lie the same way with blocks of one. A last group of fewer
// rows is laid out the same with its own rows, and a last partial block
// with its own length, so rows [r0, r1) with r0 and r1 multiples of four
// (or r1 the last row) still occupy the bytes [r0 * cols, r1 * cols).
// Files keep rows one after the other; the loader groups them as it copies
// them, and a model moved off the CPU takes them back to rows.
#pragma once

#include <algorithm>
#include <cstdint>

namespace plumaris::q8_layout {

inline constexpr int64_t kGroupRows = 4;

// How many rows the group holding row r has: four, or fewer in a last group.
inline int64_t rows_in_group(int64_t rows, int64_t r) { return std::min(kGroupRows, rows - (r - r % kGroupRows)); }

// Where element (r, i) of a [rows, cols] matrix with blocks of `block`
// along its rows lies, counted in elements. A row's whole blocks lie
// rows_in_group(rows, r) blocks apart.
inline int64_t offset(int64_t rows, int64_t cols, int64_t block, int64_t r, int64_t i) {
    const int64_t first = r - r % kGroupRows;
    const int64_t group_rows = rows_in_group(rows, r);
    const int64_t block_start = i - i % block;
    const int64_t length = std::min(block, cols - block_start);
    return first * cols + group_rows * block_start + (r - first) * length + (i - block_start);
}

// Copies rows [r0, r1) of a row-after-row matrix into the grouped layout;
// `from` and `to` point at the whole matrices.
void group_rows(const void* from, void* to, int64_t element_bytes, int64_t rows, int64_t cols, int64_t block,
                int64_t r0, int64_t r1);
// The other way: rows [r0, r1) of a grouped matrix back to rows.
void ungroup_rows(const void* from, void* to, int64_t element_bytes, int64_t rows, int64_t cols, int64_t block,
                  int64_t r0, int64_t r1);

}  // namespace plumaris::q8_layout
