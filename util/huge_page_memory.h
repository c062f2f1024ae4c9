// Anonymous memory asked for in huge pages, for what the single-token step
// streams through every token: the weights and the key/value cache. From
// 4 KiB pages the same weights take up to a fifth longer a token, the
// address translations missing.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <memory>
#include <string>

namespace plumaris {

class HugePageMemory : public std::enable_shared_from_this<HugePageMemory> {
public:
    // At least `bytes` (rounded up to whole 4 KiB pages), zeroed, starting
    // on a huge-page boundary, in huge pages as far as whole ones fit.
    // Huge pages are advice: where the system refuses them, 4 KiB pages. `populate` puts every page in place now, in one
    // call, rather than one fault at a time at first touch. Throws
    // ModelError naming `what` when the memory cannot be had.
    static std::shared_ptr<HugePageMemory> map(std::size_t bytes, bool populate, const std::string& what);
    ~HugePageMemory();
    HugePageMemory(const HugePageMemory&) = delete;
    HugePageMemory& operator=(const HugePageMemory&) = delete;

    std::size_t size() const { return size_; }
    // Whether `p` lies in this memory.
    bool holds(const void* p) const {
        return static_cast<const char*>(p) >= data_ && static_cast<const char*>(p) < data_ + size_;
    }

    // Gives back the whole pages within [p, p + n) (nothing for a range
    // outside this memory): once their bytes are copied elsewhere and no
    // tensor over them is read again, since they read as zeros afterwards.
    void release(const void* p, std::size_t n) const;

    // A contiguous CPU tensor over the bytes from `offset`, which keeps this
    // memory mapped for as long as it lives.
    at::Tensor tensor(std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype);

private:
    HugePageMemory(char* data, std::size_t size) : data_(data), size_(size) {}
    char* data_;
    std::size_t size_;
};

}  // namespace plumaris
