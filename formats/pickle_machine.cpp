/*
 * Reads a pickled state dict without running Python: a small stack machine executes a limited set
 * of opcodes and yields plain values, in which a tensor is a reference to a storage plus an
 * offset, sizes and strides. Loading describes the storages but leaves their data empty. The
 * caller has to fill that data between load and to_state_dict, which checks each view against its
 * storage's element count and then builds the tensors. Malformed or unsupported input ends in a
 * ModelError.
 */
#include "pickle_machine.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cstring>

#include "checked_arithmetic.h"
#include "model_error.h"

namespace plumaris::pickle {
namespace {

// An upper bound on any element count, far beyond a real model's: what a
// crafted file announces is refused before it is multiplied further.
constexpr int64_t kMaxElements = int64_t{1} << 40;

// Maps the storage class names to element types. It also serves as a list of accepted names:
// global and persistent_id both refuse a storage type that is not a key here.
const std::map<std::string, at::ScalarType>& storage_types() {
    static const std::map<std::string, at::ScalarType> types = {
        {"FloatStorage", at::kFloat}, {"HalfStorage", at::kHalf},  {"BFloat16Storage", at::kBFloat16},
        {"DoubleStorage", at::kDouble}, {"LongStorage", at::kLong}, {"IntStorage", at::kInt},
        {"ShortStorage", at::kShort}, {"CharStorage", at::kChar},   {"ByteStorage", at::kByte},
        {"BoolStorage", at::kBool}};
    return types;
}

}  // namespace

// The stack holds shared pointers, so a list or dict fetched from the memo is the same object as
// the one on the stack, and filling one fills the other. Marks record stack heights, and the
// latest one is a floor that pop and top do not go below.
class Unpickler::Machine {
public:
    // Keeps the data pointer without copying the bytes, so the buffer must outlive the calls to
    // load.
    Machine(const std::uint8_t* data, std::size_t size, std::size_t pos, std::string what)
        : data_(data), size_(size), pos_(pos), what_(std::move(what)) {}

    // Runs one opcode at a time until STOP and returns the value on top of the stack. Afterwards
    // position() is the byte just after STOP. Input without a STOP ends with the error from
    // byte().
    ValuePtr load() {
        while (true) {
            const std::uint8_t op = byte();
            switch (op) {
                // The protocol number is read and ignored; an opcode the switch lacks is what gets
                // refused.
                case 0x80: byte(); break;                  // PROTO
                // A frame's 8-byte length is skipped, as the opcodes inside it are read straight
                // from the same buffer.
                case 0x95: take(8); break;                 // FRAME
                case '.': return pop();                    // STOP
                case '(': marks_.push_back(stack_.size()); break;  // MARK
                case 'N': push(None{}); break;
                case 0x88: push(true); break;
                case 0x89: push(false); break;
                // The four bytes are a signed value, so they pass through int32_t first: ff ff ff
                // ff becomes -1, not 4294967295. The one- and two-byte forms below are unsigned.
                case 'J': push(static_cast<int64_t>(static_cast<int32_t>(le(4)))); break;  // BININT
                case 'K': push(static_cast<int64_t>(le(1))); break;                         // BININT1
                case 'M': push(static_cast<int64_t>(le(2))); break;                         // BININT2
                case 0x8a: long1(); break;                                                  // LONG1
                case 'G': binfloat(); break;
                case 'X': push(text(le(4))); break;   // BINUNICODE
                case 0x8c: push(text(le(1))); break;  // SHORT_BINUNICODE
                case 0x8d: push(text(le(8))); break;  // BINUNICODE8
                // The older string opcodes give Bytes, not std::string, so as_text does not accept
                // them as names.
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
                    // The value was pushed last, so it comes off before its key.
                    ValuePtr v = pop();
                    ValuePtr k = pop();
                    set_items({k, v});
                    break;
                }
                case 'u': set_items(pop_to_mark()); break;
                case 'q': memo_put(le(1)); break;   // BINPUT
                case 'r': memo_put(le(4)); break;   // LONG_BINPUT
                // Storing at memo_.size() appends one entry, which is how this opcode numbers its
                // entries without an operand.
                case 0x94: memo_put(memo_.size()); break;  // MEMOIZE
                case 'h': push(memo_get(le(1))); break;    // BINGET
                case 'j': push(memo_get(le(4))); break;    // LONG_BINGET
                case 'c': {  // GLOBAL "module\nname\n"
                    // The module is read in its own statement because C++ does not fix the order
                    // in which function arguments are evaluated, and the two lines must be read in
                    // file order.
                    const std::string module = line();
                    push(global(module, line()));
                    break;
                }
                case 0x93: {  // STACK_GLOBAL
                    // The name lies above the module on the stack, so it has to be popped first.
                    const std::string name = as_text(pop(), "global name");
                    push(global(as_text(pop(), "global module"), name));
                    break;
                }
                case 'R': reduce(); break;
                case 'b': build(); break;
                case 'Q': persistent_id(); break;  // BINPERSID
                default:
                    // byte() has already moved past the opcode, hence the minus one.
                    fail("unsupported pickle opcode 0x" + hex(op) + " at byte " + std::to_string(pos_ - 1));
            }
        }
    }

    std::size_t position() const { return pos_; }
    const std::vector<std::shared_ptr<Storage>>& storages() const { return storages_; }

    // Being noreturn, it lets helpers such as as_int end in a call to fail without returning a
    // value.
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
    // Returns a pointer to the next n bytes and moves past them. The test subtracts instead of
    // adding, since pos_ + n could wrap for an n near 2^64 read from the file; byte and take both
    // keep pos_ at or below size_, so the difference cannot wrap.
    const std::uint8_t* take(std::uint64_t n) {
        if (n > size_ - pos_) fail("the pickle ends early: " + std::to_string(n) + " bytes wanted at byte " + std::to_string(pos_));
        const std::uint8_t* p = data_ + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }
    // Reads n bytes as a little-endian unsigned number, starting from the last and most
    // significant: 01 02 gives 0x0201, or 513. n must be at most 8 to fit the result.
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
    // Reads up to a newline, which is consumed but not returned. The length limit stops a missing
    // newline from collecting the rest of the buffer.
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
        // Too wide for int64_t, so the raw bytes are kept as a value; as_int refuses it if it
        // later turns up where an integer is needed.
        if (n > 8) {
            push(Bytes{std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))});
            return;
        }
        std::uint64_t v = 0;
        for (std::uint64_t i = n; i-- > 0;) v = (v << 8) | p[i];
        // The number is two's complement in n bytes. The single byte ff gives 255, then the bits
        // from 8 up are set and the result is -1; ff 00 has a clear top bit and stays 255. Eight
        // bytes need no extension, and a shift by 64 would be undefined. With n of 0 the value is
        // 0.
        if (n > 0 && n < 8 && (p[n - 1] & 0x80)) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
        push(static_cast<int64_t>(v));
    }
    void binfloat() {
        std::uint64_t bits = 0;
        const std::uint8_t* p = take(8);
        // Unlike the integers, the double is stored most significant byte first: 3f f0 followed by
        // six zero bytes is 1.0.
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
    // Takes a value that already exists, such as a memo entry, and pushes the same object; the
    // template above wraps its argument in a new Value.
    void push(ValuePtr value) { stack_.push_back(std::move(value)); }
    ValuePtr pop() {
        // Values below the latest mark belong to an enclosing collection, so reaching the mark
        // counts as an empty stack.
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("the pickle pops an empty stack");
        ValuePtr v = stack_.back();
        stack_.pop_back();
        return v;
    }
    // Returns the values pushed since the latest mark, oldest first, and drops the mark, which
    // makes the one before it the floor again. The result is empty when nothing was pushed. The
    // mark cannot exceed the stack's size, because pop stops there.
    std::vector<ValuePtr> pop_to_mark() {
        if (marks_.empty()) fail("the pickle has no mark to pop to");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<ValuePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return items;
    }
    // The reference points into stack_, so it must not be kept across a push or pop.
    ValuePtr& top() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("the pickle uses an empty stack");
        return stack_.back();
    }
    void tuple_of(int n) {
        std::vector<ValuePtr> items(static_cast<std::size_t>(n));
        // Filled from the back, since the last element is on top of the stack.
        for (int i = n - 1; i >= 0; --i) items[static_cast<std::size_t>(i)] = pop();
        push(Tuple{std::move(items)});
    }
    void dict_from(const std::vector<ValuePtr>& items) {
        // The items have already left the stack, so the new dict becomes the top, where set_items
        // looks for it.
        push(Dict{});
        set_items(items);
    }
    // Changes the list in place, so a memo entry made while it was still empty sees the new items
    // too. The caller takes the items off the stack first, which leaves the list on top.
    void append(const std::vector<ValuePtr>& items) {
        auto* list = std::get_if<List>(&top()->v);
        if (list == nullptr) fail("the pickle appends to something that is not a list");
        list->items.insert(list->items.end(), items.begin(), items.end());
    }
    // Items alternate key and value: k1, v1, k2, v2 adds two pairs. A repeated key is kept as a
    // further pair in order, and to_state_dict lets the last one win.
    void set_items(const std::vector<ValuePtr>& items) {
        if (items.size() % 2 != 0) fail("the pickle sets a key without a value");
        auto* dict = std::get_if<Dict>(&top()->v);
        if (dict == nullptr) fail("the pickle sets items on something that is not a dict");
        for (std::size_t i = 0; i < items.size(); i += 2) dict->items.emplace_back(items[i], items[i + 1]);
    }
    // Stores the top value without popping it. The index is limited before the resize because it
    // comes from the file and sets the memory asked for; skipped entries stay null, which memo_get
    // reports as never stored.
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

    // Gives back the two names as a plain value; nothing is looked up or imported. The list
    // accepts what reduce can call and the storage types that persistent_id expects.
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
    // An empty tuple gives an empty vector, the size and stride of a tensor with no dimensions.
    std::vector<int64_t> as_ints(const ValuePtr& v, const char* role) {
        const auto* t = std::get_if<Tuple>(&v->v);
        if (t == nullptr) fail(std::string("the pickle's ") + role + " is not a tuple");
        std::vector<int64_t> out;
        for (const auto& item : t->items) out.push_back(as_int(item, role));
        return out;
    }

    void reduce() {
        // The arguments lie above the callable. Both are replaced by a single result.
        ValuePtr args = pop();
        ValuePtr callable = pop();
        const auto* g = std::get_if<Global>(&callable->v);
        const auto* t = std::get_if<Tuple>(&args->v);
        if (g == nullptr || t == nullptr) fail("the pickle calls something that is not an accepted global");
        const auto& a = t->items;
        // Comparing the name alone is enough, as global has already tied each accepted name to its
        // module.
        if (g->name == "OrderedDict") {
            if (!a.empty()) fail("the pickle builds an OrderedDict with arguments");
            push(Dict{});
        } else if (g->name == "_rebuild_tensor_v2") {
            // Arguments after the fourth are ignored.
            if (a.size() < 4) fail("_rebuild_tensor_v2 takes at least four arguments");
            const auto* storage = std::get_if<std::shared_ptr<Storage>>(&a[0]->v);
            if (storage == nullptr) fail("_rebuild_tensor_v2 is given no storage");
            // Checked against the storage once the tensor's name is known.
            push(TensorRef{*storage, as_int(a[1], "storage offset"), as_ints(a[2], "size"), as_ints(a[3], "stride")});
        } else if (g->name == "_rebuild_parameter") {
            if (a.empty() || !std::holds_alternative<TensorRef>(a[0]->v)) fail("_rebuild_parameter is given no tensor");
            // A parameter is treated as the tensor it wraps; the other arguments are dropped.
            push(a[0]);
        } else {
            fail("the pickle calls '" + g->module + "." + g->name + "', which is not a function");
        }
    }

    void build() {
        // The state is taken off and discarded, while the dict below it stays on the stack as the
        // result.
        ValuePtr state = pop();
        // An OrderedDict may carry attributes (a state dict's "_metadata");
        // they describe versions and are not needed.
        if (!std::holds_alternative<Dict>(top()->v) || !std::holds_alternative<Dict>(state->v)) {
            fail("the pickle sets the state of something that is not a dict");
        }
    }

    // Resolves a storage reference, a tuple of "storage", type, key, an entry that is not read,
    // and element count, with an optional sixth item that must be None. References with the same
    // key share one Storage, so tensors that name it are views of the same data.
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
        if (numel < 0 || numel > kMaxElements) fail("a storage has an absurd size");
        if (t->items.size() > 5 && !std::holds_alternative<None>(t->items[5]->v)) fail("storage views are not supported");
        // Creates a null entry for a key not met before, which the next lines fill in. Later
        // references must agree on type and count, since views are checked against that one
        // description.
        auto& known = by_key_[key];
        if (!known) {
            // The data starts out empty; only the description is known from the pickle.
            known = std::make_shared<Storage>(Storage{key, storage_types().at(type->name), numel, {}});
            storages_.push_back(known);
        } else if (known->numel != numel || known->type != storage_types().at(type->name)) {
            fail("the storage '" + key + "' is described twice, differently");
        }
        // Wraps the storage pointer in a new Value, while the Storage itself stays shared.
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
    // The same objects as in by_key_, in the order in which the pickle first mentions them.
    std::vector<std::shared_ptr<Storage>> storages_;
};

Unpickler::Unpickler(const std::uint8_t* data, std::size_t size, std::size_t pos, std::string what)
    : machine_(std::make_unique<Machine>(data, size, pos, std::move(what))) {}
// Defined here, where Machine is a complete type, as the unique_ptr needs that to delete it.
Unpickler::~Unpickler() = default;
ValuePtr Unpickler::load() { return machine_->load(); }
std::size_t Unpickler::position() const { return machine_->position(); }
const std::vector<std::shared_ptr<Storage>>& Unpickler::storages() const { return machine_->storages(); }

namespace {

std::string ints_text(const std::vector<int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// Refuses a view that does not lie within its storage. Every sum and product
// is checked: an offset near 2^63 plus a stride's reach would otherwise wrap
// to a small number, pass, and point the tensor outside the storage.
void check_view(const TensorRef& ref, const std::string& name, const std::string& what) {
    const std::string where = what + ": tensor '" + name + "'";
    const auto& sizes = ref.sizes;
    const auto& strides = ref.strides;
    if (sizes.size() != strides.size()) {
        throw ModelError(where + " has " + std::to_string(sizes.size()) + " sizes but " +
                         std::to_string(strides.size()) + " strides");
    }
    // Tested before the sizes and strides are put into text, which keeps the message short.
    if (sizes.size() > 8) throw ModelError(where + " has more than 8 dimensions");
    const std::string view = " (storage offset " + std::to_string(ref.offset) + ", size " + ints_text(sizes) +
                             ", stride " + ints_text(strides) + ")";
    if (ref.offset < 0 || std::any_of(sizes.begin(), sizes.end(), [](int64_t v) { return v < 0; }) ||
        std::any_of(strides.begin(), strides.end(), [](int64_t v) { return v < 0; })) {
        throw ModelError(where + view + " has a negative storage offset, size or stride");
    }
    const int64_t storage = ref.storage->numel;
    // The extent counts an empty dimension as one, so that the tensor
    // library's own products over the sizes cannot overflow either.
    std::optional<int64_t> extent = 1, last = ref.offset;
    bool empty = false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        empty = empty || sizes[i] == 0;
        extent = checked_mul(extent, std::max<int64_t>(sizes[i], 1));
        if (sizes[i] > 0) {
            const auto reach = checked_mul(sizes[i] - 1, strides[i]);
            last = reach ? checked_add(last, *reach) : std::nullopt;
        }
    }
    if (!extent || *extent > kMaxElements) throw ModelError(where + view + " has an absurd size");
    if (empty) {
        // A tensor with no elements reads nothing, so it may start exactly at the end of the
        // storage, but not after it.
        if (ref.offset > storage) {
            throw ModelError(where + view + " starts beyond the end of its storage of " + std::to_string(storage) +
                             " elements");
        }
        return;
    }
    if (!last || *last >= storage) {
        throw ModelError(where + view + " lies outside its storage of " + std::to_string(storage) + " elements" +
                         (last ? " (it reaches element " + std::to_string(*last) + ")" : std::string()));
    }
    // Within bounds and with more elements than the storage holds, a view
    // repeats elements (a stride of 0); made contiguous it would take memory
    // the file never held.
    if (*extent > storage) {
        throw ModelError(where + view + " has " + std::to_string(*extent) + " elements, more than its storage of " +
                         std::to_string(storage) + " holds");
    }
}

}  // namespace

// Needs a dict whose keys are strings and whose values are tensors; one entry of another kind
// refuses the whole file. The storages must hold their data by now.
std::map<std::string, at::Tensor> to_state_dict(const ValuePtr& root, const std::string& what) {
    const auto* dict = std::get_if<Dict>(&root->v);
    if (dict == nullptr) throw ModelError(what + ": the file does not hold a state dict");
    std::map<std::string, at::Tensor> out;
    for (const auto& [k, v] : dict->items) {
        const auto* name = std::get_if<std::string>(&k->v);
        const auto* ref = std::get_if<TensorRef>(&v->v);
        if (name == nullptr || ref == nullptr) throw ModelError(what + ": the state dict holds an entry that is not a named tensor");
        // Must come before as_strided. It compares with the count announced in the pickle, so the
        // data filled in must hold that many elements.
        check_view(*ref, *name, what);
        at::Tensor t = ref->storage->data.as_strided(ref->sizes, ref->strides, ref->offset);
        // float32, float16 and bfloat16 stay as stored (a view of the file
        // when contiguous); other floating types become float32.
        const auto type = t.scalar_type();
        const bool kept = type == at::kFloat || type == at::kHalf || type == at::kBFloat16;
        // contiguous() returns the tensor itself when its elements are already in order, so two
        // names for one view still share memory; a transposed view is copied. Doubles become
        // float32, and integer and bool tensors keep their type.
        out[*name] = at::isFloatingType(type) && !kept ? t.to(at::kFloat).contiguous() : t.contiguous();
    }
    return out;
}

}  // namespace plumaris::pickle
