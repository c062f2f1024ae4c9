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

#include "mapped_file.h"
#include "model_error.h"

namespace plumaris {
namespace {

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

const std::map<std::string, at::ScalarType>& storage_types() {
    static const std::map<std::string, at::ScalarType> types = {
        {"FloatStorage", at::kFloat}, {"HalfStorage", at::kHalf},  {"BFloat16Storage", at::kBFloat16},
        {"DoubleStorage", at::kDouble}, {"LongStorage", at::kLong}, {"IntStorage", at::kInt},
        {"ShortStorage", at::kShort}, {"CharStorage", at::kChar},   {"ByteStorage", at::kByte},
        {"BoolStorage", at::kBool}};
    return types;
}

// A pickle machine for state dicts. It builds values and never calls
// anything: the only globals it accepts are the ordered dict, the two tensor
// rebuild functions and the storage types, each turned into data here.
class Unpickler {
public:
    Unpickler(const std::uint8_t* data, std::size_t size, std::size_t pos, std::string what)
        : data_(data), size_(size), pos_(pos), what_(std::move(what)) {}

    ValuePtr load() {
        while (true) {
            const std::uint8_t op = byte();
            switch (op) {
                case 0x80: byte(); break;                  // PROTO
                case 0x95: take(8); break;                 // FRAME
                case '.': return pop();                    // STOP
                case '(': marks_.push_back(stack_.size()); break;  // MARK
                case 'N': push(None{}); break;
                case 0x88: push(true); break;
                case 0x89: push(false); break;
                case 'J': push(static_cast<int64_t>(static_cast<int32_t>(le(4)))); break;  // BININT
                case 'K': push(static_cast<int64_t>(le(1))); break;                         // BININT1
                case 'M': push(static_cast<int64_t>(le(2))); break;                         // BININT2
                case 0x8a: long1(); break;                                                  // LONG1
                case 'G': binfloat(); break;
                case 'X': push(text(le(4))); break;   // BINUNICODE
                case 0x8c: push(text(le(1))); break;  // SHORT_BINUNICODE
                case 0x8d: push(text(le(8))); break;  // BINUNICODE8
                case 'U': push(Bytes{text(le(1))}); break;  // SHORT_BINSTRING
                case 'T': push(Bytes{text(le(4))}); break;  // BINSTRING
                case 'C': push(Bytes{text(le(1))}); break;  // SHORT_BINBYTES
                case 'B': push(Bytes{text(le(4))}); break;  // BINBYTES
                case ')': push(Tuple{}); break;
                case ']': push(List{}); break;
                case '}': push(Dict{}); break;
                case 't': push(Tuple{pop_to_mark()}); break;
                case 0x85: tuple_of(1); break;
                case 0x86: tuple_of(2); break;
                case 0x87: tuple_of(3); break;
                case 'l': push(List{pop_to_mark()}); break;
                case 'd': dict_from(pop_to_mark()); break;
                case 'a': append({pop()}); break;
                case 'e': append(pop_to_mark()); break;
                case 's': {
                    ValuePtr v = pop();
                    ValuePtr k = pop();
                    set_items({k, v});
                    break;
                }
                case 'u': set_items(pop_to_mark()); break;
                case 'q': memo_put(le(1)); break;   // BINPUT
                case 'r': memo_put(le(4)); break;   // LONG_BINPUT
                case 0x94: memo_put(memo_.size()); break;  // MEMOIZE
                case 'h': push(memo_get(le(1))); break;    // BINGET
                case 'j': push(memo_get(le(4))); break;    // LONG_BINGET
                case 'c': {  // GLOBAL "module\nname\n"
                    const std::string module = line();
                    push(global(module, line()));
                    break;
                }
                case 0x93: {  // STACK_GLOBAL
                    const std::string name = as_text(pop(), "global name");
                    push(global(as_text(pop(), "global module"), name));
                    break;
                }
                case 'R': reduce(); break;
                case 'b': build(); break;
                case 'Q': persistent_id(); break;  // BINPERSID
                default:
                    fail("unsupported pickle opcode 0x" + hex(op) + " at byte " + std::to_string(pos_ - 1));
            }
        }
    }

    std::size_t position() const { return pos_; }
    const std::vector<std::shared_ptr<Storage>>& storages() const { return storages_; }

    [[noreturn]] void fail(const std::string& message) const { throw ModelError(what_ + ": " + message); }

private:
    static std::string hex(unsigned v) {
        const char* digits = "0123456789abcdef";
        return std::string{digits[(v >> 4) & 15], digits[v & 15]};
    }

    std::uint8_t byte() {
        if (pos_ >= size_) fail("the pickle ends early, at byte " + std::to_string(pos_));
        return data_[pos_++];
    }
    const std::uint8_t* take(std::uint64_t n) {
        if (n > size_ - pos_) fail("the pickle ends early: " + std::to_string(n) + " bytes wanted at byte " + std::to_string(pos_));
        const std::uint8_t* p = data_ + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }
    std::uint64_t le(int n) {
        const std::uint8_t* p = take(static_cast<std::uint64_t>(n));
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    std::string text(std::uint64_t n) {
        const std::uint8_t* p = take(n);
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    std::string line() {
        std::string s;
        for (std::uint8_t c = byte(); c != '\n'; c = byte()) {
            if (s.size() > 256) fail("a global name is too long");
            s += static_cast<char>(c);
        }
        return s;
    }
    void long1() {
        const std::uint64_t n = le(1);
        const std::uint8_t* p = take(n);
        if (n > 8) {
            push(Bytes{std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))});
            return;
        }
        std::uint64_t v = 0;
        for (std::uint64_t i = n; i-- > 0;) v = (v << 8) | p[i];
        if (n > 0 && n < 8 && (p[n - 1] & 0x80)) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
        push(static_cast<int64_t>(v));
    }
    void binfloat() {
        std::uint64_t bits = 0;
        const std::uint8_t* p = take(8);
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];  // big-endian
        double d;
        std::memcpy(&d, &bits, sizeof d);
        push(d);
    }

    template <class T>
    void push(T value) {
        if (stack_.size() > 1'000'000) fail("the pickle's stack grows without bound");
        stack_.push_back(std::make_shared<Value>(Value{std::move(value)}));
    }
    void push(ValuePtr value) { stack_.push_back(std::move(value)); }
    ValuePtr pop() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("the pickle pops an empty stack");
        ValuePtr v = stack_.back();
        stack_.pop_back();
        return v;
    }
    std::vector<ValuePtr> pop_to_mark() {
        if (marks_.empty()) fail("the pickle has no mark to pop to");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<ValuePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return items;
    }
    ValuePtr& top() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("the pickle uses an empty stack");
        return stack_.back();
    }
    void tuple_of(int n) {
        std::vector<ValuePtr> items(static_cast<std::size_t>(n));
        for (int i = n - 1; i >= 0; --i) items[static_cast<std::size_t>(i)] = pop();
        push(Tuple{std::move(items)});
    }
    void dict_from(const std::vector<ValuePtr>& items) {
        push(Dict{});
        set_items(items);
    }
    void append(const std::vector<ValuePtr>& items) {
        auto* list = std::get_if<List>(&top()->v);
        if (list == nullptr) fail("the pickle appends to something that is not a list");
        list->items.insert(list->items.end(), items.begin(), items.end());
    }
    void set_items(const std::vector<ValuePtr>& items) {
        if (items.size() % 2 != 0) fail("the pickle sets a key without a value");
        auto* dict = std::get_if<Dict>(&top()->v);
        if (dict == nullptr) fail("the pickle sets items on something that is not a dict");
        for (std::size_t i = 0; i < items.size(); i += 2) dict->items.emplace_back(items[i], items[i + 1]);
    }
    void memo_put(std::uint64_t index) {
        if (index > 10'000'000) fail("the pickle's memo index " + std::to_string(index) + " is absurd");
        if (index >= memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1);
        memo_[static_cast<std::size_t>(index)] = top();
    }
    ValuePtr memo_get(std::uint64_t index) {
        if (index >= memo_.size() || !memo_[static_cast<std::size_t>(index)]) {
            fail("the pickle reads memo entry " + std::to_string(index) + ", which was never stored");
        }
        return memo_[static_cast<std::size_t>(index)];
    }

    Global global(const std::string& module, const std::string& name) {
        const bool allowed = (module == "collections" && name == "OrderedDict") ||
                             (module == "torch._utils" &&
                              (name == "_rebuild_tensor_v2" || name == "_rebuild_parameter")) ||
                             (module == "torch" && storage_types().count(name) != 0);
        if (!allowed) {
            fail("the pickle names the global '" + module + "." + name +
                 "', which a state dict never needs; refusing to load it");
        }
        return Global{module, name};
    }
    std::string as_text(const ValuePtr& v, const char* role) {
        if (const auto* s = std::get_if<std::string>(&v->v)) return *s;
        fail(std::string("the pickle's ") + role + " is not a string");
    }
    int64_t as_int(const ValuePtr& v, const char* role) {
        if (const auto* i = std::get_if<int64_t>(&v->v)) return *i;
        fail(std::string("the pickle's ") + role + " is not an integer");
    }
    std::vector<int64_t> as_ints(const ValuePtr& v, const char* role) {
        const auto* t = std::get_if<Tuple>(&v->v);
        if (t == nullptr) fail(std::string("the pickle's ") + role + " is not a tuple");
        std::vector<int64_t> out;
        for (const auto& item : t->items) out.push_back(as_int(item, role));
        return out;
    }

    void reduce() {
        ValuePtr args = pop();
        ValuePtr callable = pop();
        const auto* g = std::get_if<Global>(&callable->v);
        const auto* t = std::get_if<Tuple>(&args->v);
        if (g == nullptr || t == nullptr) fail("the pickle calls something that is not an accepted global");
        const auto& a = t->items;
        if (g->name == "OrderedDict") {
            if (!a.empty()) fail("the pickle builds an OrderedDict with arguments");
            push(Dict{});
        } else if (g->name == "_rebuild_tensor_v2") {
            if (a.size() < 4) fail("_rebuild_tensor_v2 takes at least four arguments");
            const auto* storage = std::get_if<std::shared_ptr<Storage>>(&a[0]->v);
            if (storage == nullptr) fail("_rebuild_tensor_v2 is given no storage");
            TensorRef ref{*storage, as_int(a[1], "storage offset"), as_ints(a[2], "size"), as_ints(a[3], "stride")};
            check_view(ref);
            push(std::move(ref));
        } else if (g->name == "_rebuild_parameter") {
            if (a.empty() || !std::holds_alternative<TensorRef>(a[0]->v)) fail("_rebuild_parameter is given no tensor");
            push(a[0]);
        } else {
            fail("the pickle calls '" + g->module + "." + g->name + "', which is not a function");
        }
    }

    // The view must lie inside its storage.
    void check_view(const TensorRef& ref) {
        if (ref.sizes.size() != ref.strides.size()) fail("a tensor's size and stride differ in length");
        if (ref.sizes.size() > 8) fail("a tensor has more than 8 dimensions");
        int64_t last = ref.offset;
        if (ref.offset < 0) fail("a tensor has a negative storage offset");
        bool empty = false;
        for (std::size_t i = 0; i < ref.sizes.size(); ++i) {
            if (ref.sizes[i] < 0 || ref.strides[i] < 0) fail("a tensor has a negative size or stride");
            if (ref.sizes[i] == 0) empty = true;
            if (ref.sizes[i] > (int64_t{1} << 40) || ref.strides[i] > (int64_t{1} << 40)) fail("a tensor has an absurd size");
            last += (ref.sizes[i] - 1) * ref.strides[i];
        }
        if (!empty && last >= ref.storage->numel) {
            fail("a tensor reaches element " + std::to_string(last) + " of a storage of " +
                 std::to_string(ref.storage->numel));
        }
    }

    void build() {
        ValuePtr state = pop();
        // An OrderedDict may carry attributes (a state dict's "_metadata");
        // they describe versions and are not needed.
        if (!std::holds_alternative<Dict>(top()->v) || !std::holds_alternative<Dict>(state->v)) {
            fail("the pickle sets the state of something that is not a dict");
        }
    }

    void persistent_id() {
        ValuePtr pid = pop();
        const auto* t = std::get_if<Tuple>(&pid->v);
        if (t == nullptr || t->items.size() < 5 || as_text(t->items[0], "persistent id") != "storage") {
            fail("the pickle refers to something other than a storage");
        }
        const auto* type = std::get_if<Global>(&t->items[1]->v);
        if (type == nullptr || storage_types().count(type->name) == 0) fail("a storage has an unknown type");
        std::string key;
        if (const auto* s = std::get_if<std::string>(&t->items[2]->v)) {
            key = *s;
        } else {
            fail("a storage key is not a string");
        }
        const int64_t numel = as_int(t->items[4], "storage size");
        if (numel < 0 || numel > (int64_t{1} << 40)) fail("a storage has an absurd size");
        if (t->items.size() > 5 && !std::holds_alternative<None>(t->items[5]->v)) fail("storage views are not supported");
        auto& known = by_key_[key];
        if (!known) {
            known = std::make_shared<Storage>(Storage{key, storage_types().at(type->name), numel, {}});
            storages_.push_back(known);
        } else if (known->numel != numel || known->type != storage_types().at(type->name)) {
            fail("the storage '" + key + "' is described twice, differently");
        }
        push(known);
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
    std::string what_;
    std::vector<ValuePtr> stack_;
    std::vector<std::size_t> marks_;
    std::vector<ValuePtr> memo_;
    std::map<std::string, std::shared_ptr<Storage>> by_key_;
    std::vector<std::shared_ptr<Storage>> storages_;
};

std::map<std::string, at::Tensor> to_state_dict(const ValuePtr& root, const std::string& what) {
    const auto* dict = std::get_if<Dict>(&root->v);
    if (dict == nullptr) throw ModelError(what + ": the file does not hold a state dict");
    std::map<std::string, at::Tensor> out;
    for (const auto& [k, v] : dict->items) {
        const auto* name = std::get_if<std::string>(&k->v);
        const auto* ref = std::get_if<TensorRef>(&v->v);
        if (name == nullptr || ref == nullptr) throw ModelError(what + ": the state dict holds an entry that is not a named tensor");
        at::Tensor t = ref->storage->data.as_strided(ref->sizes, ref->strides, ref->offset);
        // float32, float16 and bfloat16 stay as stored (a view of the file
        // when contiguous); other floating types become float32.
        const auto type = t.scalar_type();
        const bool kept = type == at::kFloat || type == at::kHalf || type == at::kBFloat16;
        out[*name] = at::isFloatingType(type) && !kept ? t.to(at::kFloat).contiguous() : t.contiguous();
    }
    return out;
}

// The storage's elements over `bytes`, which `owner` keeps alive; copied
// when they are not aligned for their type.
at::Tensor storage_over(const Storage& s, const void* bytes, std::shared_ptr<const void> owner) {
    const auto options = at::TensorOptions().dtype(s.type);
    if (reinterpret_cast<std::uintptr_t>(bytes) % at::elementSize(s.type) == 0) {
        return at::from_blob(const_cast<void*>(bytes), {s.numel}, [owner](void*) {}, options);
    }
    at::Tensor data = at::empty({s.numel}, options);
    std::memcpy(data.data_ptr(), bytes, static_cast<std::size_t>(data.nbytes()));
    return data;
}

// Reads from memory for the zip reader, refusing reads past the end.
class BoundedReadAdapter : public caffe2::serialize::ReadAdapterInterface {
public:
    BoundedReadAdapter(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    size_t size() const override { return size_; }
    size_t read(uint64_t pos, void* buf, size_t n, const char* = "") const override {
        if (pos >= size_) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
        std::memcpy(buf, data_ + pos, n);
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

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
    for (std::size_t h = offset >= 30 ? offset - 30 : 0; h + 1 > earliest && h + 30 <= size; --h) {
        if (std::memcmp(bytes + h, "PK\x03\x04", 4) == 0 &&
            h + 30 + little_endian(bytes + h + 26, 2) + little_endian(bytes + h + 28, 2) == offset) {
            if (little_endian(bytes + h + 8, 2) != 0) return std::nullopt;  // compressed
            const uint32_t flags = little_endian(bytes + h + 6, 2);
            const uint32_t stored = little_endian(bytes + h + 18, 4);
            const bool sized = (flags & 8u) == 0 && stored != 0xFFFFFFFFu;
            if ((sized && stored < needed) || offset + needed > size) {
                throw ModelError(what + ": the storage record " + record + " holds " +
                                 std::to_string(sized ? std::min<std::size_t>(stored, size - offset) : size - offset) +
                                 " bytes, " + std::to_string(needed) + " are needed");
            }
            return offset;
        }
        if (h == 0) break;
    }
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
        for (const auto& s : unpickler.storages()) {
            const std::string record = "data/" + s->key;
            if (!reader.hasRecord(record)) throw ModelError(what + ": the zip archive lacks the storage record " + record);
            const auto needed = static_cast<std::size_t>(s->numel) * at::elementSize(s->type);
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
            auto owner = std::make_shared<at::DataPtr>(std::move(data));
            s->data = storage_over(*s, owner->get(), owner);
        }
        return to_state_dict(root, what);
    } catch (const c10::Error& e) {
        throw ModelError(what + ": not a readable zip archive (" + e.what_without_backtrace() + ")");
    }
}

// The legacy format: pickles of a magic number, a protocol version and
// system information, then the state dict, then the list of storage keys,
// then each storage as an element count and its raw bytes.
std::map<std::string, at::Tensor> parse_legacy(const std::uint8_t* data, std::size_t size, const std::string& what,
                                              const std::shared_ptr<const void>& owner) {
    std::size_t pos = 0;
    auto next = [&](Unpickler& u) {
        ValuePtr v = u.load();
        pos = u.position();
        return v;
    };
    {
        Unpickler magic(data, size, pos, what);
        const ValuePtr m = next(magic);
        const auto* b = std::get_if<Bytes>(&m->v);
        static const std::string kMagic("\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 10);
        if (b == nullptr || b->bytes != kMagic) throw ModelError(what + " is neither a zip archive nor a legacy torch.save file");
    }
    for (int i = 0; i < 2; ++i) {  // protocol version, system information
        Unpickler skip(data, size, pos, what);
        next(skip);
    }
    Unpickler main(data, size, pos, what);
    const ValuePtr root = next(main);
    Unpickler keys_pickle(data, size, pos, what);
    const ValuePtr keys = next(keys_pickle);
    const auto* list = std::get_if<List>(&keys->v);
    if (list == nullptr) throw ModelError(what + ": the list of storage keys is missing");
    std::map<std::string, std::shared_ptr<Storage>> by_key;
    for (const auto& s : main.storages()) by_key[s->key] = s;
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
        if (numel != s.numel) {
            throw ModelError(what + ": storage '" + *key + "' holds " + std::to_string(numel) + " elements, " +
                             std::to_string(s.numel) + " were announced");
        }
        const std::size_t n = static_cast<std::size_t>(numel) * at::elementSize(s.type);
        if (size - pos < n) throw ModelError(what + ": the file ends inside storage '" + *key + "'");
        s.data = storage_over(s, data + pos, owner);
        pos += n;
    }
    for (const auto& s : main.storages()) {
        if (!s->data.defined()) throw ModelError(what + ": the data of storage '" + s->key + "' is missing");
    }
    return to_state_dict(root, what);
}

}  // namespace

std::map<std::string, at::Tensor> parse_torch_state_dict(const std::uint8_t* data, std::size_t size,
                                                         const std::string& what, std::shared_ptr<const void> owner) {
    if (size >= 4 && std::memcmp(data, "PK\x03\x04", 4) == 0) return parse_zip(data, size, what, owner);
    return parse_legacy(data, size, what, owner);
}

std::map<std::string, at::Tensor> parse_torch_state_dict(const std::string& bytes, const std::string& what) {
    // The tensors may point into the bytes: keep a copy alive with them.
    auto copy = std::make_shared<std::string>(bytes);
    return parse_torch_state_dict(reinterpret_cast<const std::uint8_t*>(copy->data()), copy->size(), what, copy);
}

std::map<std::string, at::Tensor> load_torch_state_dict(const std::string& path,
                                                        std::shared_ptr<const MappedFile>* mapping) {
    const auto file = MappedFile::open(path);
    if (mapping != nullptr) *mapping = file;
    return parse_torch_state_dict(file->data(), file->size(), path, file);
}

}  // namespace plumaris
