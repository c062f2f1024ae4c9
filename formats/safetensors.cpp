/*
 * Reads the header of a safetensors file into a list of tensor entries whose byte ranges have been
 * checked, without touching the tensor data. parse_safetensors does the checking: it bounds the
 * header length, parses the JSON, matches each tensor's byte range against its dtype and shape,
 * then looks for overlaps between tensors. read_safetensors_header fetches just the header bytes
 * from disk and hands them to it with the whole file's size. The metadata reader decodes the
 * length again for itself and returns an empty map where the parser would throw.
 */
#include "safetensors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <nlohmann/json.hpp>

#include "checked_arithmetic.h"
#include "model_error.h"
#include "regular_file.h"

namespace plumaris {
namespace {

// 104,857,600 bytes. read_safetensors_header tests the same limit before it grows its buffer, so
// the two uses must agree.
constexpr std::size_t kMaxHeader = 100u << 20;  // a header is a few KB; refuse to parse a huge one
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 40;  // far beyond a real model's tensors

// The match is exact and case-sensitive, and one tensor of another type refuses the whole file.
DType parse_dtype(const std::string& name, const std::string& tensor, const std::string& what) {
    if (name == "F32") return DType::F32;
    if (name == "F16") return DType::F16;
    if (name == "BF16") return DType::BF16;
    if (name == "I8") return DType::I8;
    throw ModelError(what + ": tensor '" + tensor + "' has dtype " + name + "; only F32, F16, BF16 and I8 can be read");
}

}  // namespace

std::vector<TensorEntry> parse_safetensors(const std::uint8_t* data, std::size_t size, const std::string& what) {
    if (size < 8) throw ModelError(what + " is too short to be a safetensors file (" + std::to_string(size) + " bytes)");
    std::uint64_t header_len = 0;
    // Little-endian, built from the highest byte down: bytes 10 01 followed by six zeros give
    // 0x01, then 0x0110 = 272.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | data[i];
    // The size check above keeps size - 8 from wrapping. Nothing beyond the first 8 bytes may be
    // read before this test passes.
    if (header_len > kMaxHeader || header_len > size - 8) {
        throw ModelError(what + ": the header length " + std::to_string(header_len) + " runs past the end of the " +
                         std::to_string(size) + "-byte file");
    }
    const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
    const std::size_t data_size = size - data_start;

    nlohmann::json header;
    try {
        // Padding spaces after the JSON count towards the header length and are accepted as
        // whitespace.
        header = nlohmann::json::parse(data + 8, data + data_start);
    } catch (const nlohmann::json::exception& e) {
        throw ModelError(what + ": the header is not valid JSON: " + e.what());
    }
    if (!header.is_object()) throw ModelError(what + ": the header is not a JSON object");

    std::vector<TensorEntry> entries;
    for (const auto& [name, info] : header.items()) {
        if (name == "__metadata__") continue;
        const std::string where = what + ": tensor '" + name + "'";
        if (!info.is_object()) throw ModelError(where + " is not described by an object");
        const auto dtype = info.find("dtype");
        const auto shape = info.find("shape");
        const auto offsets = info.find("data_offsets");
        if (dtype == info.end() || !dtype->is_string() || shape == info.end() || !shape->is_array() ||
            offsets == info.end() || !offsets->is_array() || offsets->size() != 2) {
            throw ModelError(where + " lacks a dtype, a shape or two data offsets");
        }
        TensorEntry e;
        e.name = name;
        e.dtype = parse_dtype(dtype->get<std::string>(), name, what);
        // The extent counts an empty dimension as one, so that no product
        // over the shape (the tensor library's strides) can overflow.
        std::optional<std::uint64_t> extent = 1;
        bool empty = false;
        for (const auto& d : *shape) {
            // Refuses negative numbers, fractions and strings, so the conversion below is exact.
            if (!d.is_number_unsigned()) throw ModelError(where + " has a shape entry that is not a size: " + d.dump());
            const auto v = d.get<std::uint64_t>();
            // Shape [2, 0, 3] runs through extents 2, 2 and 6, and the zero is remembered in
            // `empty`, so the tensor needs 0 bytes. An empty tensor with another huge dimension is
            // still refused.
            extent = checked_mul(extent, std::max<std::uint64_t>(v, 1));
            if (!extent || *extent > kMaxElements) throw ModelError(where + " has an absurd shape " + shape->dump());
            empty = empty || v == 0;
            // The extent is at least v, so v is at most 2^40 here and fits a signed size.
            e.shape.push_back(static_cast<int64_t>(v));
        }
        const std::uint64_t bytes = (empty ? 0 : *extent) * element_size(e.dtype);  // at most 2^43
        for (const auto& o : *offsets) {
            if (!o.is_number_unsigned()) throw ModelError(where + " has a data offset that is not a size: " + o.dump());
        }
        const auto begin = (*offsets)[0].get<std::uint64_t>();
        const auto end = (*offsets)[1].get<std::uint64_t>();
        // begin > end has to be ruled out first, or end - begin below would wrap.
        if (begin > end || end > data_size) {
            throw ModelError(where + " has data offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                             ") outside the " + std::to_string(data_size) + "-byte data area");
        }
        // An exact match is required: F32 with shape [2, 3] needs 24 bytes, so offsets [64, 88]
        // pass and [64, 96] do not.
        if (end - begin != bytes) {
            throw ModelError(where + " holds " + std::to_string(end - begin) + " bytes, but " + dtype_name(e.dtype) +
                             " " + shape->dump() + " needs " + std::to_string(bytes));
        }
        // The header counts offsets from the start of the data area; entries hold file positions.
        // With a 120-byte header, data_start is 128 and [64, 88] becomes 192 to 216.
        e.begin = data_start + static_cast<std::size_t>(begin);
        e.end = data_start + static_cast<std::size_t>(end);
        entries.push_back(std::move(e));
    }
    // An empty tensor takes no bytes, so it overlaps nothing, wherever it
    // starts.
    std::vector<const TensorEntry*> by_offset;
    // The pointers refer into `entries`, which must not grow or be reordered while they are in
    // use.
    for (const auto& e : entries) {
        if (e.end > e.begin) by_offset.push_back(&e);
    }
    std::sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
    // Once sorted by start, comparing neighbours is enough: if two ranges overlap, some adjacent
    // pair does too. Ranges that touch, such as [0, 8) and [8, 16), pass, and so do gaps.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->begin < by_offset[i - 1]->end) {
            throw ModelError(what + ": the data of tensors '" + by_offset[i - 1]->name + "' and '" + by_offset[i]->name +
                             "' overlap");
        }
    }
    // nlohmann::json keeps object keys sorted, so the entries come in name order, not in the order
    // the header lists them.
    return entries;
}

std::map<std::string, std::string> safetensors_metadata(const std::uint8_t* data, std::size_t size) {
    std::map<std::string, std::string> out;
    if (size < 8) return out;
    std::uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | data[i];
    if (header_len > size - 8) return out;
    // With exceptions turned off, a parse failure yields a discarded value, which is not an object
    // and so leads to the empty result.
    const nlohmann::json header = nlohmann::json::parse(data + 8, data + 8 + header_len, nullptr, false);
    const auto meta = header.is_object() ? header.find("__metadata__") : header.end();
    if (meta == header.end() || !meta->is_object()) return out;
    for (const auto& [key, value] : meta->items()) {
        if (value.is_string()) out[key] = value.get<std::string>();
    }
    return out;
}

std::vector<TensorEntry> read_safetensors_header(const std::string& path) {
    const int fd = open_regular_file(path, "'" + path + "'");
    struct stat st {};
    std::vector<std::uint8_t> head(8);
    // Reads [at, at + n) of the file into head; false when it ends first.
    const auto read_at = [&](std::size_t at, std::size_t n) {
        // pread may return fewer bytes than asked, so it is repeated until n have arrived. `head`
        // must already be at least at + n bytes long.
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, head.data() + at + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    const bool stat_ok = ::fstat(fd, &st) == 0;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!stat_ok || !read_at(0, 8)) {
        ::close(fd);
        if (!stat_ok) throw ModelError("Cannot read " + path);
        throw ModelError(path + " is too short to be a safetensors file (" + std::to_string(size) + " bytes)");
    }
    std::uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | head[i];
    // When the length is refused here, `head` keeps its 8 bytes; parse_safetensors rejects that
    // length from those bytes alone, before reading further.
    if (header_len <= kMaxHeader && header_len <= size - 8) {
        head.resize(8 + static_cast<std::size_t>(header_len));
        if (!read_at(8, static_cast<std::size_t>(header_len))) {
            ::close(fd);
            throw ModelError("Cannot read the header of " + path);
        }
    }
    ::close(fd);
    // Passing the file's size rather than head.size() lets the data offsets be checked against the
    // real data area.
    return parse_safetensors(head.data(), size, path);  // refuses a bad length
}

// A single I8 tensor decides the label, whatever the others are. Otherwise the set drops
// duplicates and sorts, so F32 and BF16 tensors give "BF16+F32" in either order; no entries give
// an empty label.
std::string precision_label(const std::vector<TensorEntry>& entries) {
    std::set<std::string> names;
    for (const auto& e : entries) {
        if (e.dtype == DType::I8) return "q8_0";
        names.insert(dtype_name(e.dtype));
    }
    std::string label;
    for (const auto& name : names) label += (label.empty() ? "" : "+") + name;
    return label;
}

}  // namespace plumaris
