// Integer arithmetic on the offsets, sizes and counts that files announce:
// the exact result, or nullopt when it does not fit the type, so that a
// crafted number is refused rather than wrapped into one that passes a
// bounds check.
#pragma once

#include <optional>

namespace plumaris {

template <class T>
std::optional<T> checked_add(T a, T b) {
    T sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

template <class T>
std::optional<T> checked_mul(T a, T b) {
    T product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// The same over a result that may already have overflowed.
template <class T>
std::optional<T> checked_add(std::optional<T> a, T b) {
    return a ? checked_add(*a, b) : std::nullopt;
}

template <class T>
std::optional<T> checked_mul(std::optional<T> a, T b) {
    return a ? checked_mul(*a, b) : std::nullopt;
}

}  // namespace plumaris
