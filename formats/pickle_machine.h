// The pickle machine of the state-dict reader: the values a pickle builds
// and the machine that builds them. It never calls anything: the only
// globals it accepts are the ordered dict, the two tensor rebuild functions
// and the storage types, each turned into data. Used by torch_pickle.cpp,
// which reads the containers around the pickles.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plumaris::pickle {

// What a storage holds: its element type and count; its bytes arrive when
// the container is read (after the pickle, in the legacy format).
struct Storage {
    std::string key;
    at::ScalarType type;
    int64_t numel;
    at::Tensor data;  // one-dimensional, filled later
};

struct TensorRef {
    std::shared_ptr<Storage> storage;
    int64_t offset;
    std::vector<int64_t> sizes;
    std::vector<int64_t> strides;
};

struct Global {
    std::string module, name;
};

struct Value;
using ValuePtr = std::shared_ptr<Value>;
struct Tuple {
    std::vector<ValuePtr> items;
};
struct List {
    std::vector<ValuePtr> items;
};
struct Dict {
    std::vector<std::pair<ValuePtr, ValuePtr>> items;
};
struct None {};
struct Bytes {
    std::string bytes;
};

struct Value {
    std::variant<None, bool, int64_t, double, std::string, Bytes, Tuple, List, Dict, Global, std::shared_ptr<Storage>,
                 TensorRef>
        v;
    // A pickle can nest containers a million deep; tearing them down one
    // level per call would overflow the stack, so children are released here
    // from a work list instead.
    ~Value() {
        std::vector<ValuePtr> pending;
        release_children(pending);
        while (!pending.empty()) {
            ValuePtr child = std::move(pending.back());
            pending.pop_back();
            if (child.use_count() == 1) child->release_children(pending);
        }
    }
    void release_children(std::vector<ValuePtr>& into) {
        if (auto* t = std::get_if<Tuple>(&v)) std::move(t->items.begin(), t->items.end(), std::back_inserter(into));
        if (auto* l = std::get_if<List>(&v)) std::move(l->items.begin(), l->items.end(), std::back_inserter(into));
        if (auto* d = std::get_if<Dict>(&v)) {
            for (auto& [k, item] : d->items) {
                into.push_back(std::move(k));
                into.push_back(std::move(item));
            }
        }
        v = None{};
    }
};

// Reads one pickle from data[pos, size), naming `what` in its errors.
class Unpickler {
public:
    Unpickler(const std::uint8_t* data, std::size_t size, std::size_t pos, std::string what);
    ~Unpickler();
    Unpickler(const Unpickler&) = delete;
    Unpickler& operator=(const Unpickler&) = delete;

    // The pickle's value, up to its STOP; throws ModelError for anything a
    // state dict does not hold.
    ValuePtr load();
    // The byte after the pickle read.
    std::size_t position() const;
    // The storages its tensors refer to, in order of first use; their data
    // is filled in by the container's reader.
    const std::vector<std::shared_ptr<Storage>>& storages() const;

private:
    class Machine;
    std::unique_ptr<Machine> machine_;
};

// The named tensors of a state dict's root value, once every storage holds
// its data. Floating types other than float32, float16 and bfloat16 become
// float32.
std::map<std::string, at::Tensor> to_state_dict(const ValuePtr& root, const std::string& what);

}  // namespace plumaris::pickle
