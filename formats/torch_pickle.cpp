/*
 * Loads the named tensors of a torch.save file, either a zip archive or the older sequence of
 * pickles, from a mapped file or from memory. Both paths run the same sequence: unpickle the state
 * dict, which yields storages without data, attach bytes to each storage, then build the tensors
 * from the root value. The storages are shared between the unpickler's list and the tensors in the
 * value tree, so filling one through the list serves every tensor that refers to it. Where
 * possible a storage points straight into the input, and the `owner` handle passed down the calls
 * keeps that memory alive.
 */
#include "torch_pickle.h"

#include <ATen/ATen.h>
#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "checked_arithmetic.h"
#include "mapped_file.h"
#include "model_error.h"
#include "pickle_machine.h"

namespace plumaris {
namespace {

using pickle::Bytes;
using pickle::List;
using pickle::Storage;
using pickle::Unpickler;
using pickle::ValuePtr;
using pickle::to_state_dict;

// The bytes a storage's elements take.
std::size_t storage_bytes(const Storage& s, const std::string& what) {
    // The product is checked because the count comes from the pickle: 2^62 elements of 4 bytes
    // would wrap to 0 in 64 bits and pass every later length test.
    const auto n = checked_mul(static_cast<std::size_t>(s.numel), static_cast<std::size_t>(at::elementSize(s.type)));
    if (!n) throw ModelError(what + ": storage '" + s.key + "' announces an absurd size");
    return *n;
}

// The storage's elements over `bytes`, which `owner` keeps alive; copied
// when they are not aligned for their type.
at::Tensor storage_over(const Storage& s, const void* bytes, std::shared_ptr<const void> owner) {
    const auto options = at::TensorOptions().dtype(s.type);
    // In the legacy format a storage follows pickles of arbitrary length, so it can start at any
    // address. A float32 storage at an address ending in 6 leaves remainder 2 and is copied.
    if (reinterpret_cast<std::uintptr_t>(bytes) % at::elementSize(s.type) == 0) {
        // The deleter frees nothing itself; its captured `owner` holds the memory until the
        // tensor's storage is released. The tensor aliases bytes that were passed in as const, so
        // treat it as read-only.
        return at::from_blob(const_cast<void*>(bytes), {s.numel}, [owner](void*) {}, options);
    }
    at::Tensor data = at::empty({s.numel}, options);
    if (data.nbytes() > 0) std::memcpy(data.data_ptr(), bytes, data.nbytes());  // an empty tensor has no data pointer
    return data;
}

// Reads from memory for the zip reader, refusing reads past the end.
class BoundedReadAdapter : public caffe2::serialize::ReadAdapterInterface {
public:
    BoundedReadAdapter(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    size_t size() const override { return size_; }
    size_t read(uint64_t pos, void* buf, size_t n, const char* = "") const override {
        // Returning here for pos at or past the end keeps size_ - pos below from wrapping. A read
        // that crosses the end is shortened: of 100 bytes, 20 asked for at 90 yield 10.
        if (pos >= size_) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
        std::memcpy(buf, data_ + pos, n);
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Reads n bytes, lowest first; n may be at most 4, or the high bytes would be shifted out of the
// result.
uint32_t little_endian(const std::uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Where a zip record's bytes lie in the archive when it is stored
// uncompressed (as torch.save stores them), so they can be used in place;
// nullopt for a compressed record. Throws when the record is shorter than
// `needed`.
std::optional<std::size_t> stored_record(const std::uint8_t* bytes, std::size_t size, std::size_t offset,
                                         std::size_t needed, const std::string& record, const std::string& what) {
    // The local header ends where the data begins: look back for it.
    const std::size_t earliest = offset > 65535 + 30 + 65535 ? offset - (65535 + 30 + 65535) : 0;
    // The header is 30 fixed bytes plus a name and an extra field of up to 65535 bytes each, which
    // bounds the search. With data at 1064, a 14-byte name and a 20-byte extra field, the scan
    // starts at 1034 and stops at 1000, since 1000 + 30 + 14 + 20 = 1064. h is unsigned, so the
    // loop leaves at 0 explicitly instead of decrementing past it.
    for (std::size_t h = offset >= 30 ? offset - 30 : 0; h + 1 > earliest && h + 30 <= size; --h) {
        // The signature bytes can also occur by chance inside a name or extra field, so the two
        // lengths must lead exactly to `offset` as well.
        if (std::memcmp(bytes + h, "PK\x03\x04", 4) == 0 &&
            h + 30 + little_endian(bytes + h + 26, 2) + little_endian(bytes + h + 28, 2) == offset) {
            if (little_endian(bytes + h + 8, 2) != 0) return std::nullopt;  // compressed
            const uint32_t flags = little_endian(bytes + h + 6, 2);
            const uint32_t stored = little_endian(bytes + h + 18, 4);
            // Flag bit 3 means the sizes follow the data, and 0xFFFFFFFF means the size is in the
            // zip64 extra field. In both cases the local size field says nothing, and only the
            // bytes left in the archive can be compared.
            const bool sized = (flags & 8u) == 0 && stored != 0xFFFFFFFFu;
            const std::size_t available = offset < size ? size - offset : 0;
            if ((sized && stored < needed) || needed > available) {
                throw ModelError(what + ": the storage record " + record + " holds " +
                                 std::to_string(sized ? std::min<std::size_t>(stored, available) : available) +
                                 " bytes, " + std::to_string(needed) + " are needed");
            }
            return offset;
        }
        if (h == 0) break;
    }
    // No matching header was found; the caller then reads the record through the zip reader, as it
    // does for a compressed one.
    return std::nullopt;
}

std::map<std::string, at::Tensor> parse_zip(const std::uint8_t* bytes, std::size_t size, const std::string& what,
                                            const std::shared_ptr<const void>& owner) {
    try {
        caffe2::serialize::PyTorchStreamReader reader(std::make_shared<BoundedReadAdapter>(bytes, size));
        if (!reader.hasRecord("data.pkl")) throw ModelError(what + ": the zip archive has no data.pkl record");
        auto [pkl, pkl_size] = reader.getRecord("data.pkl");
        Unpickler unpickler(static_cast<const std::uint8_t*>(pkl.get()), pkl_size, 0, what);
        const ValuePtr root = unpickler.load();
        // Each storage must have its data before to_state_dict runs. The list belongs to the
        // unpickler, which therefore has to outlive this loop.
        for (const auto& s : unpickler.storages()) {
            const std::string record = "data/" + s->key;
            if (!reader.hasRecord(record)) throw ModelError(what + ": the zip archive lacks the storage record " + record);
            const std::size_t needed = storage_bytes(*s, what);
            // Stored records are used where they lie; others are read out.
            if (const auto at = stored_record(bytes, size, reader.getRecordOffset(record), needed, record, what)) {
                s->data = storage_over(*s, bytes + *at, owner);
                continue;
            }
            auto [data, record_size] = reader.getRecord(record);
            if (record_size < needed) {
                throw ModelError(what + ": the storage record " + record + " holds " + std::to_string(record_size) +
                                 " bytes, " + std::to_string(needed) + " are needed");
            }
            // This owner hides the parameter on purpose of scope: the bytes now live in the buffer
            // the zip reader returned, not in the archive, so the tensor must hold that buffer.
            auto owner = std::make_shared<at::DataPtr>(std::move(data));
            s->data = storage_over(*s, owner->get(), owner);
        }
        return to_state_dict(root, what);
    } catch (const c10::Error& e) {
        // Errors from the zip reader become ModelError, the type thrown for the other failures
        // here.
        throw ModelError(what + ": not a readable zip archive (" + e.what_without_backtrace() + ")");
    }
}

// The legacy format: pickles of a magic number, a protocol version and
// system information, then the state dict, then the list of storage keys,
// then each storage as an element count and its raw bytes.
std::map<std::string, at::Tensor> parse_legacy(const std::uint8_t* data, std::size_t size, const std::string& what,
                                              const std::shared_ptr<const void>& owner) {
    std::size_t pos = 0;
    // Advances pos past the pickle just read. An Unpickler takes its start position when it is
    // constructed, so each one must be created only after the previous one has gone through here.
    auto next = [&](Unpickler& u) {
        ValuePtr v = u.load();
        pos = u.position();
        return v;
    };
    {
        Unpickler magic(data, size, pos, what);
        const ValuePtr m = next(magic);
        // The machine delivers the magic number as raw bytes rather than as an int64_t, hence the
        // comparison with a byte string.
        const auto* b = std::get_if<Bytes>(&m->v);
        static const std::string kMagic("\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 10);
        if (b == nullptr || b->bytes != kMagic) throw ModelError(what + " is neither a zip archive nor a legacy torch.save file");
    }
    // Their values are ignored, but both must be unpickled to find where the next pickle starts.
    for (int i = 0; i < 2; ++i) {  // protocol version, system information
        Unpickler skip(data, size, pos, what);
        next(skip);
    }
    // Stays alive to the end of the function because its storages are filled, and checked, after
    // the key list has been read.
    Unpickler main(data, size, pos, what);
    const ValuePtr root = next(main);
    Unpickler keys_pickle(data, size, pos, what);
    const ValuePtr keys = next(keys_pickle);
    const auto* list = std::get_if<List>(&keys->v);
    if (list == nullptr) throw ModelError(what + ": the list of storage keys is missing");
    std::map<std::string, std::shared_ptr<Storage>> by_key;
    // The map shares the Storage objects with the tensors in `root`, so setting `data` through it
    // reaches them.
    for (const auto& s : main.storages()) by_key[s->key] = s;
    // The storages lie in the order of this list, with no index, so every length has to be right
    // for the next one to be found.
    for (const auto& k : list->items) {
        const auto* key = std::get_if<std::string>(&k->v);
        if (key == nullptr) throw ModelError(what + ": a storage key is not a string");
        if (size - pos < 8) throw ModelError(what + ": the file ends before storage '" + *key + "'");
        int64_t numel = 0;
        std::memcpy(&numel, data + pos, 8);
        pos += 8;
        const auto it = by_key.find(*key);
        if (it == by_key.end()) throw ModelError(what + ": the file holds storage '" + *key + "', which no tensor uses");
        Storage& s = *it->second;
        // The count in front of the data must equal the one announced in the pickle, since
        // storage_bytes and the tensor's size both use the latter.
        if (numel != s.numel) {
            throw ModelError(what + ": storage '" + *key + "' holds " + std::to_string(numel) + " elements, " +
                             std::to_string(s.numel) + " were announced");
        }
        const std::size_t n = storage_bytes(s, what);
        // Comparing with size - pos avoids the sum pos + n, which could wrap for a huge n.
        if (size - pos < n) throw ModelError(what + ": the file ends inside storage '" + *key + "'");
        s.data = storage_over(s, data + pos, owner);
        pos += n;
    }
    // A storage used by a tensor but absent from the key list would still have an undefined tensor
    // here.
    for (const auto& s : main.storages()) {
        if (!s->data.defined()) throw ModelError(what + ": the data of storage '" + s->key + "' is missing");
    }
    return to_state_dict(root, what);
}

}  // namespace

std::map<std::string, at::Tensor> parse_torch_state_dict(const std::uint8_t* data, std::size_t size,
                                                         const std::string& what, std::shared_ptr<const void> owner) {
    // Only the first four bytes choose the format; input shorter than that goes to the legacy
    // parser.
    if (size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0) return parse_zip(data, size, what, owner);
    return parse_legacy(data, size, what, owner);
}

std::map<std::string, at::Tensor> parse_torch_state_dict(const std::string& bytes, const std::string& what) {
    // The tensors may point into the bytes: keep a copy alive with them.
    auto copy = std::make_shared<std::string>(bytes);
    // `copy` is passed twice, as the bytes to parse and as their owner, so the caller's string may
    // go away while the tensors live on.
    return parse_torch_state_dict(reinterpret_cast<const std::uint8_t*>(copy->data()), copy->size(), what, copy);
}

std::map<std::string, at::Tensor> load_torch_state_dict(const std::string& path,
                                                        std::shared_ptr<const MappedFile>* mapping) {
    const auto file = MappedFile::open(path);
    // Set before parsing, so the caller holds the mapping even when the parse throws. The file is
    // also passed as owner, so tensors that point into it stay valid without the caller keeping
    // the mapping.
    if (mapping != nullptr) *mapping = file;
    return parse_torch_state_dict(file->data(), file->size(), path, file);
}

}  // namespace plumaris
