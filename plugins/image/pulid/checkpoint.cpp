// The checkpoint reader of checkpoint.h: the zip central directory (with the
// zip64 records and extra fields), the restricted unpickler over data.pkl and
// the bounds of every storage and tensor view. Nothing in a file is trusted:
// each length, offset and count is checked before it is used.
#include "vx/image_pulid/checkpoint.h"

#include <fmt/format.h>
#include <ggml.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "layers.h"
#include "vx/image_pulid/pulid_messages.h"

namespace vx::plugins::image::pulid {

namespace {

using Bytes = std::span<const std::byte>;

// Lets a function returning any Result type hand back a formatted message in one statement, since
// std::unexpected converts to each of them.
template <class... A>
std::unexpected<std::string> fail(fmt::format_string<A...> f, A&&... a) {
    return std::unexpected(fmt::format(f, std::forward<A>(a)...));
}

// Reads n bytes as a little-endian number, so the bytes 34 12 give 0x1234. It does no bounds check
// of its own: the caller must have shown that at + n lies within b, and n may be at most 8. With n
// of 0 the result is 0.
uint64_t le(Bytes b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(std::to_integer<uint8_t>(b[at + i])) << (8 * i);
    return v;
}

// ---- zip ---------------------------------------------------------------------

struct ZipEntry {
    // The packed size is not kept here, because read_directory compares it with size for stored
    // entries and has no further use for it. `local` is the file offset of the entry's local
    // header, not of its data.
    uint64_t method = 0, size = 0, local = 0;
};

// Finds the end record by scanning backwards, follows the zip64 locator where the short fields are
// full, then walks the central directory and returns its entries by name. When a name occurs
// twice, the later entry replaces the earlier one.
Result<std::map<std::string, ZipEntry, std::less<>>> read_directory(Bytes f) {
    constexpr size_t kEocd = 22;
    if (f.size() < kEocd) return fail("{}", msg::kNoDirectory);
    std::optional<size_t> eocd;
    // The end record is 22 bytes plus a comment of at most 0xFFFF bytes, so the scan need not go
    // further back. In a file of 100000 bytes it covers offsets 99978 down to 34443.
    const size_t lowest = f.size() > kEocd + 0xFFFF ? f.size() - kEocd - 0xFFFF : 0;
    // The + 1 is undone by the decrement inside the condition, so the first offset tested is size
    // - 22 and the last is `lowest`. A file of exactly 22 bytes tests offset 0 and stops.
    for (size_t at = f.size() - kEocd + 1; at-- > lowest;)
        if (le(f, at, 4) == 0x06054b50) {
            eocd = at;
            break;
        }
    if (!eocd) return fail("{}", msg::kNoDirectory);
    uint64_t count = le(f, *eocd + 10, 2), cd_size = le(f, *eocd + 12, 4), cd_off = le(f, *eocd + 16, 4);
    // A field filled with ones means that the real value is in the zip64 record. Its locator is
    // the 20 bytes just before the end record; the test on eocd comes before the subtraction so
    // that it cannot wrap.
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) && *eocd >= 20 &&
        le(f, *eocd - 20, 4) == 0x07064b50) {
        const uint64_t z = le(f, *eocd - 20 + 8, 8);
        // The offset is compared with the file size before it is subtracted from it, otherwise
        // f.size() - z could wrap to a huge number and pass. 56 bytes is the fixed part of the
        // zip64 record, which covers the fields read below.
        if (z > f.size() || f.size() - z < 56 || le(f, z, 4) != 0x06064b50) return fail("{}", msg::kDirectoryOutside);
        count = le(f, z + 32, 8);
        cd_size = le(f, z + 40, 8);
        cd_off = le(f, z + 48, 8);
    }
    // Written as a subtraction because cd_off + cd_size could overflow when both come from 64-bit
    // fields.
    if (cd_off > f.size() || cd_size > f.size() - cd_off) return fail("{}", msg::kDirectoryOutside);
    const Bytes cd = f.subspan(cd_off, cd_size);
    std::map<std::string, ZipEntry, std::less<>> out;
    size_t at = 0;
    // The count may be any 64-bit number, but each turn needs at least 46 more bytes of directory,
    // so a false count ends in an error instead of a long loop.
    for (uint64_t i = 0; i < count; ++i) {
        // `at` never passes cd.size(), because the check on the three lengths below runs before it
        // is advanced. The subtraction therefore cannot wrap.
        if (cd.size() - at < 46 || le(cd, at, 4) != 0x02014b50) return fail(msg::kEntryBroken, i);
        const size_t name_len = le(cd, at + 28, 2), extra_len = le(cd, at + 30, 2), comment_len = le(cd, at + 32, 2);
        // The three lengths are 16-bit fields, so their sum stays below 196608 and cannot
        // overflow.
        if (cd.size() - at - 46 < name_len + extra_len + comment_len) return fail(msg::kEntryBroken, i);
        std::string name(reinterpret_cast<const char*>(cd.data() + at + 46), name_len);
        ZipEntry e{le(cd, at + 10, 2), le(cd, at + 24, 4), le(cd, at + 42, 4)};
        uint64_t packed = le(cd, at + 20, 4);
        // The zip64 extra field holds, in this order, the sizes and the offset
        // that the fixed fields mark as 0xFFFFFFFF.
        for (size_t x = at + 46 + name_len, end = x + extra_len; end - x >= 4;) {
            const uint64_t id = le(cd, x, 2), len = le(cd, x + 2, 2);
            if (end - x - 4 < len) return fail(msg::kEntryBroken, name);
            if (id == 0x0001) {
                size_t p = x + 4, left = len;
                // The list order is the order of the values in the field, and a value is present
                // only if its fixed field was full. If just the offset is 0xFFFFFFFF, the first 8
                // bytes are the offset, so the two sizes must be skipped without moving p.
                for (uint64_t* v : {&e.size, &packed, &e.local}) {
                    if (*v != 0xFFFFFFFF) continue;
                    if (left < 8) return fail(msg::kEntryBroken, name);
                    *v = le(cd, p, 8);
                    p += 8;
                    left -= 8;
                }
            }
            x += 4 + len;
        }
        // Method 0 is stored data, where both sizes have to agree. Compressed entries stay in the
        // map, and entry_bytes refuses them if they are ever asked for.
        if (e.method == 0 && packed != e.size) return fail(msg::kEntryBroken, name);
        out[std::move(name)] = e;
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

// The bytes of a stored entry: its local header's own name and extra lengths
// decide where they begin (writers pad the local extra field to align data).
Result<Bytes> entry_bytes(Bytes f, std::string_view name, const ZipEntry& e) {
    // The data is handed out as a view of the file and never unpacked, so a compressed entry
    // cannot be served.
    if (e.method != 0) return fail(msg::kEntryCompressed, name, e.method);
    if (e.local > f.size() || f.size() - e.local < 30 || le(f, e.local, 4) != 0x04034b50)
        return fail(msg::kEntryBroken, name);
    // The sum cannot overflow: e.local was just bounded by the file size, and the rest adds at
    // most 30 + 2 * 65535.
    const uint64_t start = e.local + 30 + le(f, e.local + 26, 2) + le(f, e.local + 28, 2);
    if (start > f.size() || f.size() - start < e.size) return fail(msg::kEntryOutside, name);
    return f.subspan(start, e.size);
}

// ---- the restricted unpickler -------------------------------------------------

constexpr size_t kMaxDepth = 32;

// The bytes are a view into the file passed to Unpickler, not a copy, so that file must stay
// mapped while a Storage is in use. persistent() ensures that numel elements of the type fit in
// them.
struct Storage {
    StorageType type;
    uint64_t numel = 0;
    Bytes bytes;
};

struct Value;
using ValuePtr = std::shared_ptr<Value>;
// One struct serves all pickle values, and `kind` decides which of the other fields mean
// something. Values are shared by pointer, so a dict fetched from the memo is the same object as
// the one on the stack and sees items added later.
struct Value {
    enum class Kind { none, boolean, integer, real, text, tuple, list, dict, global, storage_type, storage, tensor };
    Kind kind = Kind::none;
    // The number of an integer, 0 or 1 for a boolean, and for a tensor its offset into the
    // storage, counted in elements.
    int64_t i = 0;
    double f = 0;
    std::string s;                                      // text; a global's "module.name"
    std::vector<ValuePtr> items;                        // tuple, list
    std::vector<std::pair<ValuePtr, ValuePtr>> pairs;   // dict
    StorageType type = StorageType::f32;                // storage_type, storage
    std::shared_ptr<const Storage> storage;             // storage, tensor
    Shape shape;                                        // tensor
    std::vector<int64_t> strides;
    // 0 for a plain value, and for a container at least one more than the depth of each item at
    // the time it was added. contain() keeps it up and push() checks it.
    size_t depth = 0;
};

ValuePtr make(Value::Kind k) {
    auto v = std::make_shared<Value>();
    v->kind = k;
    return v;
}

// Maps the class names found in module "torch" to element types. The transparent comparison lets
// global() look up a string_view without building a string.
const std::map<std::string, StorageType, std::less<>>& storage_types() {
    static const std::map<std::string, StorageType, std::less<>> m{
        {"DoubleStorage", StorageType::f64}, {"FloatStorage", StorageType::f32}, {"HalfStorage", StorageType::f16},
        {"BFloat16Storage", StorageType::bf16}, {"LongStorage", StorageType::i64}, {"IntStorage", StorageType::i32},
        {"ShortStorage", StorageType::i16}, {"CharStorage", StorageType::i8}, {"ByteStorage", StorageType::u8},
        {"BoolStorage", StorageType::boolean}};
    return m;
}

// Returns false on overflow. The factors are taken by value, so `out` may be the same variable as
// one of them, as in check_view.
bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// A stack machine over the pickle code. run() feeds each opcode to literal, memo and structure in
// turn; these move values between the code, the stack and the memo. No name in the code leads to a
// lookup or call outside this class: global() knows a short list, and call() imitates those
// functions. The object keeps a reference to the directory, which must outlive it, and run() is
// meant for one pass, as the position is not reset.
class Unpickler {
public:
    Unpickler(Bytes code, Bytes file, const std::map<std::string, ZipEntry, std::less<>>& dir, std::string top)
        : code_(code), file_(file), dir_(dir), top_(std::move(top)) {}

    Result<ValuePtr> run();

private:
    // One opcode each, at `at` in the code: false when it is not theirs.
    Result<bool> literal(uint8_t op, size_t at);
    Result<bool> memo(uint8_t op, size_t at);
    Result<bool> structure(uint8_t op, size_t at);

    // Reads an operand of n bytes, at most 8, and steps over it. pos_ never exceeds the code size,
    // so the subtraction cannot wrap, and on failure the position stays where it was.
    Result<uint64_t> arg(size_t n) {
        if (code_.size() - pos_ < n) return fail(msg::kPickleTruncated, pos_);
        const uint64_t v = le(code_, pos_, n);
        pos_ += n;
        return v;
    }
    Result<std::string> text(size_t n) {
        // Checked before the string is built, so a 4-byte length near 4 GiB in a short file fails
        // here without allocating.
        if (code_.size() - pos_ < n) return fail(msg::kPickleTruncated, pos_);
        std::string s(reinterpret_cast<const char*>(code_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    // Reads up to the next newline, which is stepped over but not returned. This is how GLOBAL
    // spells its two names.
    Result<std::string> line() {
        const auto* b = reinterpret_cast<const char*>(code_.data());
        const void* nl = std::memchr(b + pos_, '\n', code_.size() - pos_);
        if (!nl) return fail(msg::kPickleTruncated, pos_);
        const size_t end = size_t(static_cast<const char*>(nl) - b);
        std::string s(b + pos_, end - pos_);
        pos_ = end + 1;
        return s;
    }
    // The last mark acts as the floor of the stack: values below it belong to an outer group, and
    // an opcode that would reach them gets an error. Because of this no mark ever lies above the
    // top of the stack.
    Result<ValuePtr> pop() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) return fail(msg::kPickleStack, pos_);
        ValuePtr v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    // Takes all values above the last mark in the order they were pushed and removes the mark as
    // well, so that the floor for pop() returns to the enclosing one.
    Result<std::vector<ValuePtr>> pop_mark() {
        if (marks_.empty()) return fail(msg::kPickleStack, pos_);
        std::vector<ValuePtr> items(std::make_move_iterator(stack_.begin() + std::ptrdiff_t(marks_.back())),
                                    std::make_move_iterator(stack_.end()));
        stack_.resize(marks_.back());
        marks_.pop_back();
        return items;
    }
    Result<void> push(ValuePtr v) {
        if (v->depth > kMaxDepth) return fail(msg::kPickleDepth, kMaxDepth);
        stack_.push_back(std::move(v));
        return {};
    }
    // Must be called before a child is added, so that the depth of the container is raised and
    // checked first. A tuple around a value of depth 32 would have depth 33 and is refused.
    Result<void> contain(Value& c, const ValuePtr& child) {
        c.depth = std::max(c.depth, child->depth + 1);
        if (c.depth > kMaxDepth) return fail(msg::kPickleDepth, kMaxDepth);
        return {};
    }
    Result<ValuePtr> tuple(std::vector<ValuePtr> items) {
        ValuePtr t = make(Value::Kind::tuple);
        for (const ValuePtr& i : items)
            if (auto ok = contain(*t, i); !ok) return std::unexpected(ok.error());
        t->items = std::move(items);
        return t;
    }
    // Takes keys and values in turn, k0, v0, k1, v1. The dict lies directly below them on the
    // stack; it is popped, filled in place and pushed again, so memo entries for it see the new
    // items. Repeated keys are kept as separate pairs, which lets Checkpoint::open detect them.
    Result<void> set_items(std::vector<ValuePtr> kv) {
        VX_TRY(target, pop_target(Value::Kind::dict));
        if (kv.size() % 2) return fail(msg::kPickleStack, pos_);
        for (size_t i = 0; i < kv.size(); i += 2) {
            if (auto ok = contain(*target, kv[i + 1]); !ok) return std::unexpected(ok.error());
            target->pairs.emplace_back(std::move(kv[i]), std::move(kv[i + 1]));
        }
        return push(target);
    }
    Result<void> append_items(std::vector<ValuePtr> items) {
        VX_TRY(target, pop_target(Value::Kind::list));
        for (ValuePtr& i : items) {
            if (auto ok = contain(*target, i); !ok) return std::unexpected(ok.error());
            target->items.push_back(std::move(i));
        }
        return push(target);
    }
    // After pop_mark the target is on top and the outer mark is the floor again, so a target that
    // belongs to an outer group is not accepted.
    Result<ValuePtr> pop_target(Value::Kind kind) {
        VX_TRY(t, pop());
        if (t->kind != kind) return fail(msg::kPickleStack, pos_);
        return t;
    }
    Result<ValuePtr> global(std::string_view module, std::string_view name);
    Result<ValuePtr> call(const ValuePtr& fn, const ValuePtr& args);
    Result<ValuePtr> persistent(const ValuePtr& pid);

    Bytes code_, file_;
    const std::map<std::string, ZipEntry, std::less<>>& dir_;
    std::string top_;
    size_t pos_ = 0;
    std::vector<ValuePtr> stack_;
    std::vector<size_t> marks_;
    std::map<uint64_t, ValuePtr> memo_;
    std::map<std::string, std::shared_ptr<const Storage>> storages_;
};

// Turns a name into a value without importing anything. "torch" with "FloatStorage" becomes a
// storage_type value, three functions become a global that call() recognises by its text, and any
// other name is an error.
Result<ValuePtr> Unpickler::global(std::string_view module, std::string_view name) {
    const bool allowed = (module == "collections" && name == "OrderedDict") ||
                         (module == "torch._utils" && (name == "_rebuild_tensor_v2" || name == "_rebuild_parameter"));
    if (module == "torch") {
        if (auto it = storage_types().find(name); it != storage_types().end()) {
            ValuePtr v = make(Value::Kind::storage_type);
            v->type = it->second;
            return v;
        }
    }
    if (!allowed) return fail(msg::kPickleGlobal, module, name);
    ValuePtr v = make(Value::Kind::global);
    v->s = fmt::format("{}.{}", module, name);
    return v;
}

Result<ValuePtr> Unpickler::persistent(const ValuePtr& pid) {
    // ("storage", storage type, key, location, element count)
    const auto& t = pid->items;
    // The size is tested before the items are indexed, and each kind before its field is used.
    // Values other than tuples have an empty item list, so taking the reference above is harmless
    // for them.
    if (pid->kind != Value::Kind::tuple || t.size() != 5 || t[0]->kind != Value::Kind::text || t[0]->s != "storage" ||
        t[1]->kind != Value::Kind::storage_type || t[2]->kind != Value::Kind::text || t[4]->kind != Value::Kind::integer ||
        t[4]->i < 0)
        return fail(msg::kPickleCall, "a persistent id");
    const std::string& key = t[2]->s;
    auto cached = storages_.find(key);
    // Tensors that share a key share one Storage. The file lookup and the size check are done at
    // first use, and the element count given then is the one that bounds all views of this
    // storage.
    if (cached == storages_.end()) {
        const std::string name = fmt::format("{}/data/{}", top_, key);
        auto e = dir_.find(name);
        if (e == dir_.end()) return fail(msg::kStorageMissing, key);
        VX_TRY(bytes, entry_bytes(file_, name, e->second));
        auto s = std::make_shared<Storage>(Storage{t[1]->type, uint64_t(t[4]->i), bytes});
        uint64_t need = 0;
        // The entry may be longer than needed but not shorter: 10 elements of f32 need 40 bytes.
        // The product is checked for overflow first, since a wrapped value could look small
        // enough.
        if (!mul_ok(s->numel, element_size(s->type), need) || need > bytes.size())
            return fail(msg::kStorageSize, key, s->numel, bytes.size());
        cached = storages_.emplace(key, std::move(s)).first;
    } else if (cached->second->type != t[1]->type) {
        return fail(msg::kPickleCall, "a persistent id");
    }
    ValuePtr v = make(Value::Kind::storage);
    v->storage = cached->second;
    return v;
}

// Imitates the functions that global() lets through; nothing is executed. The last part needs no
// name test, since _rebuild_tensor_v2 is the one name left after the other two.
Result<ValuePtr> Unpickler::call(const ValuePtr& fn, const ValuePtr& args) {
    if (fn->kind != Value::Kind::global || args->kind != Value::Kind::tuple) return fail(msg::kPickleCall, "a non-function");
    const auto& a = args->items;
    // Copies a tuple of non-negative integers and returns false for anything else. check_view
    // relies on this when it casts sizes and strides to unsigned.
    auto ints = [](const ValuePtr& v, std::vector<int64_t>& out) {
        if (v->kind != Value::Kind::tuple) return false;
        for (const ValuePtr& i : v->items) {
            if (i->kind != Value::Kind::integer || i->i < 0) return false;
            out.push_back(i->i);
        }
        return true;
    };
    if (fn->s == "collections.OrderedDict") {
        // The dict starts empty and gets its items through SETITEM or SETITEMS, so no arguments
        // are accepted.
        if (!a.empty()) return fail(msg::kPickleCall, fn->s);
        return make(Value::Kind::dict);
    }
    if (fn->s == "torch._utils._rebuild_parameter") {
        // A parameter stands for the tensor it wraps, so that same value is returned and the other
        // arguments are ignored.
        if (a.empty() || a[0]->kind != Value::Kind::tensor) return fail(msg::kPickleCall, fn->s);
        return a[0];
    }
    // _rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks[, metadata])
    ValuePtr t = make(Value::Kind::tensor);
    // Only the form is checked here: the first four arguments and an equal number of sizes and
    // strides. Whether the view fits its storage is decided later by check_view, for the tensors
    // that are actually taken.
    if (a.size() < 4 || a[0]->kind != Value::Kind::storage || a[1]->kind != Value::Kind::integer || a[1]->i < 0 ||
        !ints(a[2], t->shape) || !ints(a[3], t->strides) || t->shape.size() != t->strides.size())
        return fail(msg::kPickleCall, fn->s);
    t->storage = a[0]->storage;
    t->type = t->storage->type;
    t->i = a[1]->i;
    return t;
}

// The opcodes that push one value read from the code (and the framing ones),
// false for any other.
Result<bool> Unpickler::literal(uint8_t op, size_t at) {
    using K = Value::Kind;
    switch (op) {
        case 0x80: case 0x95: {                                               // PROTO, FRAME
            // The protocol version and the frame length are not needed to read the code straight
            // through, but arg() still makes sure that their bytes exist.
            VX_TRY_VOID(arg(op == 0x80 ? 1 : 8));
            return true;
        }
        case '}': VX_TRY_VOID(push(make(K::dict))); return true;
        case ']': VX_TRY_VOID(push(make(K::list))); return true;
        case ')': VX_TRY_VOID(push(make(K::tuple))); return true;
        case 'N': VX_TRY_VOID(push(make(K::none))); return true;
        case 0x88: case 0x89: {                                               // NEWTRUE, NEWFALSE
            ValuePtr v = make(K::boolean);
            v->i = op == 0x88;
            VX_TRY_VOID(push(v));
            return true;
        }
        case 'X': case 0x8c: {                                                // BINUNICODE, SHORT_BINUNICODE
            VX_TRY(n, arg(op == 'X' ? 4 : 1));
            VX_TRY(s, text(n));
            ValuePtr v = make(K::text);
            v->s = std::move(s);
            VX_TRY_VOID(push(v));
            return true;
        }
        case 'K': case 'M': case 'J': {                                       // BININT1, BININT2, BININT
            VX_TRY(raw, arg(op == 'K' ? 1 : op == 'M' ? 2 : 4));
            ValuePtr v = make(K::integer);
            // The one-byte and two-byte forms are unsigned, while the four-byte form is signed: FF
            // FF FF FF has to become -1, not 4294967295.
            v->i = op == 'J' ? int64_t(int32_t(uint32_t(raw))) : int64_t(raw);
            VX_TRY_VOID(push(v));
            return true;
        }
        case 0x8a: {                                                          // LONG1
            VX_TRY(n, arg(1));
            if (n > 8) return fail(msg::kPickleOpcode, op, at);
            VX_TRY(raw, arg(n));
            ValuePtr v = make(K::integer);
            // Sign-extends a number of n bytes by moving its top bit to bit 63 and shifting back.
            // One byte FF gives -1, and the two bytes FF 00 give 255. n of 0 is handled apart
            // because a shift by 64 is undefined.
            v->i = n == 0 ? 0 : n == 8 ? int64_t(raw) : int64_t(raw << (64 - 8 * n)) >> (64 - 8 * n);
            VX_TRY_VOID(push(v));
            return true;
        }
        case 'G': {                                                           // BINFLOAT (big-endian)
            VX_TRY(raw, arg(8));
            // arg() reads little-endian, so the bytes must be reversed before the bits are copied
            // into the double.
            const uint64_t bits = __builtin_bswap64(raw);
            ValuePtr v = make(K::real);
            std::memcpy(&v->f, &bits, 8);
            VX_TRY_VOID(push(v));
            return true;
        }
        default: return false;
    }
}

// The memo's opcodes, false for any other.
Result<bool> Unpickler::memo(uint8_t op, size_t at) {
    switch (op) {
        case 'q': case 'r': {                                                 // BINPUT, LONG_BINPUT
            VX_TRY(k, arg(op == 'q' ? 1 : 4));
            if (stack_.empty()) return fail(msg::kPickleStack, at);
            // Storing leaves the value on the stack; the memo holds a second pointer to it.
            memo_[k] = stack_.back();
            return true;
        }
        case 0x94:                                                            // MEMOIZE
            if (stack_.empty()) return fail(msg::kPickleStack, at);
            // MEMOIZE carries no index: the number of entries so far is the key, so the first
            // value gets 0 and the next 1.
            memo_[memo_.size()] = stack_.back();
            return true;
        case 'h': case 'j': {                                                 // BINGET, LONG_BINGET
            VX_TRY(k, arg(op == 'h' ? 1 : 4));
            auto it = memo_.find(k);
            if (it == memo_.end()) return fail(msg::kPickleMemo, k);
            VX_TRY_VOID(push(it->second));
            return true;
        }
        default: return false;
    }
}

// The opcodes that build values from the stack: globals, tuples, persistent
// ids, calls, items; false for any other.
Result<bool> Unpickler::structure(uint8_t op, size_t at) {
    using K = Value::Kind;
    switch (op) {
        case 'c': {                                                           // GLOBAL
            VX_TRY(module, line());
            VX_TRY(name, line());
            VX_TRY(g, global(module, name));
            VX_TRY_VOID(push(g));
            return true;
        }
        case 0x93: {                                                          // STACK_GLOBAL
            // The name was pushed after the module, so it comes off first.
            VX_TRY(name, pop());
            VX_TRY(module, pop());
            if (name->kind != K::text || module->kind != K::text) return fail(msg::kPickleStack, at);
            VX_TRY(g, global(module->s, name->s));
            VX_TRY_VOID(push(g));
            return true;
        }
        case 't': {                                                           // TUPLE
            VX_TRY(items, pop_mark());
            VX_TRY(t, tuple(std::move(items)));
            VX_TRY_VOID(push(t));
            return true;
        }
        case 0x85: case 0x86: case 0x87: {                                    // TUPLE1..3
            // The opcode gives the length, 0x86 - 0x84 = 2 for a pair. The last item is on top of
            // the stack, so the vector is filled from the back.
            std::vector<ValuePtr> items(size_t(op - 0x84));
            for (size_t i = items.size(); i-- > 0;) {
                VX_TRY(v, pop());
                items[i] = v;
            }
            VX_TRY(t, tuple(std::move(items)));
            VX_TRY_VOID(push(t));
            return true;
        }
        case 'Q': {                                                           // BINPERSID
            VX_TRY(pid, pop());
            VX_TRY(s, persistent(pid));
            VX_TRY_VOID(push(s));
            return true;
        }
        case 'R': {                                                           // REDUCE
            VX_TRY(args, pop());
            VX_TRY(fn, pop());
            VX_TRY(r, call(fn, args));
            VX_TRY_VOID(push(r));
            return true;
        }
        case 'b': {                                                           // BUILD: state is dropped
            VX_TRY(state, pop());
            (void)state;
            // The object that the state was meant for stays on the stack and must be a dict or a
            // tensor, the kinds that call() can return.
            if (stack_.empty() || (stack_.back()->kind != K::dict && stack_.back()->kind != K::tensor))
                return fail(msg::kPickleStack, at);
            return true;
        }
        case 's': {                                                           // SETITEM
            VX_TRY(v, pop());
            VX_TRY(k, pop());
            VX_TRY_VOID(set_items({k, v}));
            return true;
        }
        case 'u': {                                                           // SETITEMS
            VX_TRY(items, pop_mark());
            VX_TRY_VOID(set_items(std::move(items)));
            return true;
        }
        case 'a': {                                                           // APPEND
            VX_TRY(v, pop());
            VX_TRY_VOID(append_items({v}));
            return true;
        }
        case 'e': {                                                           // APPENDS
            VX_TRY(items, pop_mark());
            VX_TRY_VOID(append_items(std::move(items)));
            return true;
        }
        default: return false;
    }
}

// Each turn consumes at least the opcode byte, so the loop ends. `at` keeps the opcode's own
// position for error messages, since pos_ moves on as operands are read.
Result<ValuePtr> Unpickler::run() {
    while (pos_ < code_.size()) {
        const size_t at = pos_;
        const uint8_t op = std::to_integer<uint8_t>(code_[pos_++]);
        if (op == '.') {  // STOP
            // A complete pickle leaves exactly one value, the root, and no open group.
            if (stack_.size() != 1 || !marks_.empty()) return fail(msg::kPickleStack, at);
            return stack_.back();
        }
        if (op == '(') {  // MARK
            // A mark is the stack height at this moment, kept apart from the values, so it can
            // never be popped as one.
            marks_.push_back(stack_.size());
            continue;
        }
        // The three groups have no opcode in common. False means that nothing was consumed, so the
        // next group may try the same opcode.
        VX_TRY(pushed, literal(op, at));
        if (pushed) continue;
        VX_TRY(memoized, memo(op, at));
        if (memoized) continue;
        VX_TRY(built, structure(op, at));
        if (!built) return fail(msg::kPickleOpcode, op, at);
    }
    return fail(msg::kPickleTruncated, pos_);
}

// The view's elements all lie in its storage.
Result<void> check_view(const std::string& key, const Value& t) {
    // `last` becomes the highest element index the view reaches: the offset plus (size - 1) *
    // stride for each axis. Sizes {2, 3}, strides {3, 1} and offset 4 give 4 + 3 + 2 = 9, so the
    // storage needs at least 10 elements. Without axes it is the offset itself, with a count of 1.
    const uint64_t numel = t.storage->numel;
    uint64_t last = uint64_t(t.i), count = 1;
    for (size_t d = 0; d < t.shape.size(); ++d) {
        if (!mul_ok(count, uint64_t(t.shape[d]), count)) return fail(msg::kTensorOutside, key, numel);
        // A view with an empty axis reads nothing, so it passes whatever its offset. The test must
        // come before size - 1, which would be -1 here.
        if (t.shape[d] == 0) return {};
        uint64_t reach = 0;
        if (!mul_ok(uint64_t(t.shape[d] - 1), uint64_t(t.strides[d]), reach) || __builtin_add_overflow(last, reach, &last))
            return fail(msg::kTensorOutside, key, numel);
    }
    if (last >= numel) return fail(msg::kTensorOutside, key, numel);
    // Repeated elements (zero strides) could make a small storage a huge tensor.
    if (count > numel) return fail(msg::kTensorLarger, key, count, numel);
    return {};
}

}  // namespace

size_t element_size(StorageType type) {
    switch (type) {
        case StorageType::f64: case StorageType::i64: return 8;
        case StorageType::f32: case StorageType::i32: return 4;
        case StorageType::f16: case StorageType::bf16: case StorageType::i16: return 2;
        default: return 1;
    }
}

std::string_view storage_type_text(StorageType type) {
    // Indexed by the numeric value of the enum, so the order here must follow the declaration of
    // StorageType.
    static constexpr std::string_view names[] = {"F64", "F32", "F16", "BF16", "I64", "I32", "I16", "I8", "U8", "BOOL"};
    return names[size_t(type)];
}

Result<Checkpoint> Checkpoint::open(const std::filesystem::path& path, std::string_view key_prefix) {
    auto map = MappedFile::open(path);
    if (!map) return fail(msg::kOpen, path.string(), map.error().message());
    Checkpoint c;
    c.map_ = std::move(*map);
    // Taken after the map has moved into c, so that the views made below refer to the mapping that
    // the returned object owns.
    const Bytes f = c.map_.bytes();
    VX_TRY(dir, read_directory(f));
    std::optional<std::string> top;
    for (const auto& [name, e] : dir) {
        const size_t slash = name.find('/');
        // Accepts data.pkl exactly one folder deep: "archive/data.pkl" gives the top "archive",
        // while "archive/x/data.pkl" does not match, because the text after its first slash
        // differs. The storages are then looked up under the same top.
        if (slash == std::string::npos || slash == 0 || name.substr(slash) != "/data.pkl") continue;
        if (top) return fail("{}", msg::kNoPickle);  // two candidates
        top = name.substr(0, slash);
    }
    if (!top) return fail("{}", msg::kNoPickle);
    const std::string pkl = *top + "/data.pkl";
    VX_TRY(code, entry_bytes(f, pkl, dir.at(pkl)));
    Unpickler u(code, f, dir, *top);
    VX_TRY(root, u.run());
    if (root->kind != Value::Kind::dict) return fail("{}", msg::kPickleRoot);
    std::set<std::string, std::less<>> seen;
    for (const auto& [k, v] : root->pairs) {
        if (k->kind != Value::Kind::text) return fail("{}", msg::kPickleKey);
        // Runs before the filter below, so a repeated key is an error even if it is no tensor or
        // lies outside the prefix.
        if (!seen.insert(k->s).second) return fail(msg::kDuplicateKey, k->s);
        // Entries that are not wanted are skipped before their view is checked, so a view that
        // does not fit its storage matters only for tensors under key_prefix.
        if (v->kind != Value::Kind::tensor || !k->s.starts_with(key_prefix)) continue;
        VX_TRY_VOID(check_view(k->s, *v));
        c.tensors_.push_back(CheckpointTensor{k->s, v->type, v->shape, v->strides, v->i, v->storage->bytes});
    }
    return c;
}

// Copies the view into a dense row-major array, whatever its strides. There are no bounds checks
// here: the tensor must have passed check_view, which also ensures that the product of the sizes
// does not overflow.
Result<std::vector<float>> to_f32_values(const CheckpointTensor& t) {
    size_t count = 1;
    for (int64_t d : t.shape) count *= size_t(d);
    std::vector<float> out(count);
    if (count == 0) return out;
    const size_t es = element_size(t.type);
    // Takes an index in elements, not bytes. The values are copied with memcpy because the data in
    // the file need not be aligned for its type.
    auto read = [&](size_t element) -> float {
        const std::byte* p = t.storage.data() + element * es;
        switch (t.type) {
            case StorageType::f32: { float v; std::memcpy(&v, p, 4); return v; }
            case StorageType::f64: { double v; std::memcpy(&v, p, 8); return float(v); }
            case StorageType::f16: { ggml_fp16_t h; std::memcpy(&h, p, 2); return ggml_fp16_to_fp32(h); }
            default: {
                uint16_t h;
                std::memcpy(&h, p, 2);
                // A bf16 is the upper half of an f32, so 0x3F80 becomes 0x3F800000, which is 1.0.
                // The default branch is reached by bf16 alone, as the type test below comes before
                // the first read.
                const uint32_t bits = uint32_t(h) << 16;
                float v;
                std::memcpy(&v, &bits, 4);
                return v;
            }
        }
    };
    if (t.type != StorageType::f32 && t.type != StorageType::f64 && t.type != StorageType::f16 &&
        t.type != StorageType::bf16)
        return fail(msg::kNotFloat, storage_type_text(t.type));
    // Walk the index like an odometer, innermost axis fastest.
    const size_t rank = t.shape.size();
    std::vector<int64_t> idx(rank, 0);
    int64_t element = t.offset;
    for (size_t n = 0; n < count; ++n) {
        out[n] = read(size_t(element));
        for (size_t d = rank; d-- > 0;) {
            // For sizes {2, 3} and strides {3, 1} the inner axis visits 0, 1, 2. The next step
            // reaches 3 and wraps, 3 * 1 is taken back, and the outer axis adds its 3, so the
            // second row starts at 3. A tensor without axes is read once and skips this loop.
            element += t.strides[d];
            if (++idx[d] < t.shape[d]) break;
            element -= t.strides[d] * t.shape[d];
            idx[d] = 0;
        }
    }
    return out;
}

}  // namespace vx::plugins::image::pulid
