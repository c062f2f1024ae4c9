// The pickle reader's view arithmetic: a structurally valid legacy
// torch.save stream built around fuzzed numbers (the storage's type and
// element count, the tensor's storage offset, sizes and strides), so that
// every input reaches the bounds check rather than the parser's errors.
// Input: little-endian int64s in that order, the sizes then the strides
// (scripts/fuzz writes seeds). The reader
// must accept exactly the views that a plain computation in 128-bit
// integers finds within their storage, and the bytes of what it returns are
// read here, in instrumented code, so that AddressSanitizer sees a view
// that points outside its storage.
#include <ATen/ATen.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model_error.h"
#include "torch_pickle.h"

namespace {

struct StorageType {
    const char* name;
    std::size_t element;
};
constexpr StorageType kTypes[] = {{"FloatStorage", 4}, {"HalfStorage", 2}, {"BFloat16Storage", 2}, {"DoubleStorage", 8},
                                  {"LongStorage", 8},  {"IntStorage", 4},  {"ByteStorage", 1}};

std::string le64(int64_t v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);  // the fuzzing hosts are little-endian
    return s;
}
std::string unicode(const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    std::string out = "X";
    out.append(reinterpret_cast<const char*>(&n), 4);
    return out + s;
}
std::string long1(int64_t v) { return std::string("\x8a\x08", 2) + le64(v); }
std::string ints(const std::vector<int64_t>& values) {
    std::string s = "(";
    for (int64_t v : values) s += long1(v);
    return s + "t";
}

// Whether the view lies within a storage of `numel` elements, computed
// without any overflow: once the extent is known to be at most 2^40, every
// sum below stays under 2^107.
bool lies_within(int64_t numel, int64_t offset, const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides) {
    if (sizes.size() != strides.size() || sizes.size() > 8 || offset < 0) return false;
    __int128 extent = 1, last = offset;
    bool empty = false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] < 0 || strides[i] < 0) return false;
        empty = empty || sizes[i] == 0;
        extent *= sizes[i] == 0 ? 1 : sizes[i];
        if (extent > (__int128{1} << 40)) return false;
        if (sizes[i] > 0) last += static_cast<__int128>(sizes[i] - 1) * strides[i];
    }
    if (empty) return offset <= numel;
    return last < numel && extent <= numel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::size_t at = 0;
    const auto take = [&] {  // the next little-endian int64, zero bytes past the end
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i, ++at) v |= static_cast<uint64_t>(at < size ? data[at] : 0) << (8 * i);
        return static_cast<int64_t>(v);
    };
    const StorageType& type = kTypes[static_cast<uint64_t>(take()) % std::size(kTypes)];
    const int64_t numel = static_cast<int64_t>(static_cast<uint64_t>(take()) % 65);  // the file holds its bytes
    const int64_t offset = take();
    // Up to 9 dimensions (more than 8 are refused); 16 and up: one stride
    // fewer than sizes.
    const uint64_t shape = static_cast<uint64_t>(take()) % 32;
    const std::size_t dims = shape % 16 % 10;
    std::vector<int64_t> sizes, strides;
    for (std::size_t i = 0; i < dims; ++i) sizes.push_back(take());
    for (std::size_t i = 0; i < dims; ++i) strides.push_back(take());
    if (shape >= 16 && !strides.empty()) strides.pop_back();

    using namespace std::string_literals;
    const std::string magic = "\x80\x02\x8a\x0a" "\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19" "."s;
    const std::string header = magic + "\x80\x02" "M\xe9\x03" "." "\x80\x02" "}."s;
    const std::string storage = "(" + unicode("storage") + "ctorch\n" + type.name + "\n" + unicode("0") + unicode("cpu") +
                                long1(numel) + "tQ";
    const std::string tensor = "ctorch._utils\n_rebuild_tensor_v2\n(" + storage + long1(offset) + ints(sizes) +
                               ints(strides) + "\x89" "ccollections\nOrderedDict\n)R" "tR";
    const std::string main = "\x80\x02}" + unicode("t") + tensor + "s.";
    const std::string keys = "\x80\x02]" + unicode("0") + "a.";
    std::string bytes(static_cast<std::size_t>(numel) * type.element, '\x5a');
    const std::string file = header + main + keys + le64(numel) + bytes;
    bool accepted = false;
    try {
        const auto tensors = plumaris::parse_torch_state_dict(file, "fuzz");
        accepted = true;
        for (const auto& [name, t] : tensors) {
            const auto* p = static_cast<const volatile uint8_t*>(t.data_ptr());
            for (std::size_t i = 0; i < t.nbytes(); ++i) static_cast<void>(p[i]);
        }
    } catch (const plumaris::ModelError&) {
    }
    if (accepted != lies_within(numel, offset, sizes, strides)) __builtin_trap();
    return 0;
}
