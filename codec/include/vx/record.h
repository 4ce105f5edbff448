// The record codec: a record is a struct plus ONE field table, and every
// writer, reader, key matcher and expectation text comes from that table.
// Text is read token by token (no parsed value is built, except for free-form
// vx::Json fields); reading from text and from a parsed value fail alike.
//
// Declaring a record (namespace of the struct, after it):
//
//   enum class Device { cpu, gpu, cloud };
//   VX_ENUM(Device, {Device::cpu, "cpu"}, {Device::gpu, "gpu"}, {Device::cloud, "cloud"})
//
//   struct Size { uint32_t w = 0; uint32_t h = 0; };
//   VX_RECORD(Size, vx::field("w", &Size::w), vx::field("h", &Size::h))
//
//   struct Step {
//       std::string id;                          // required
//       Device device = Device::cpu;
//       std::optional<std::string> error;        // optional: absent reads as none
//       uint32_t steps = 20;
//       std::vector<std::string> tags;
//       std::array<float, 2> scale{};
//       vx::OrderedMap<double> weights;          // insertion-ordered string -> X
//       std::optional<Size> size;                // nested record (own VX_RECORD)
//       vx::Json extra;                          // free-form, kept as parsed
//       size_t bytes = 0;
//   };
//   VX_RECORD(Step,
//       vx::field("id", &Step::id).alias("stepId"),
//       vx::field("device", &Step::device).defaulted(),      // absent: Step{}.device
//       vx::field("error", &Step::error).omit_if_none(),     // not written when none
//       vx::field("steps", &Step::steps).defaulted(30),      // absent: 30
//       vx::field("tags", &Step::tags).defaulted(),
//       vx::field("scale", &Step::scale),
//       vx::field("weights", &Step::weights).defaulted(),
//       vx::field("size", &Step::size),                      // none written as null
//       vx::field("extra", &Step::extra).defaulted(),
//       vx::field("bytes", &Step::bytes).usize().defaulted())
//
// Then, for Step, std::vector<Step> and vx::OrderedMap<Step> alike:
//   vx::to_json_value(x) -> Json        vx::to_json_text(x) / to_json_text_pretty(x)
//   vx::from_json_text<Step>(text)      vx::from_json_bytes<Step>(bytes)
//   vx::from_json_value<Step>(json)     -> std::expected<Step, std::string>
// A record used in many files gets these compiled once instead of in every
// file: VX_RECORD_EXTERN(Step) in the header right after its VX_RECORD, and
// VX_RECORD_INSTANTIATE(Step) in one .cpp of the record's library.
// Field rules: a non-optional field is required unless .defaulted(); an
// optional field reads null or absence as none (but counts as missing in the
// array form) unless .defaulted(...); .required() makes an optional required.
// Member types: bool, (u)int8..64, float, double, std::string, std::optional,
// std::vector, std::array, vx::OrderedMap, vx::Json, records, VX_ENUM enums.
#pragma once

#include "vx/json.h"
#include "vx/json_messages.h"
#include "vx/json_stream.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

// A string-keyed map that keeps insertion order; assigning an existing key
// keeps its position. Lookup is linear: these maps are small.
template <class V>
class OrderedMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (auto& e : init) insert_or_assign(e.first, e.second);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    void reserve(size_t n) { entries_.reserve(n); }

    iterator find(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) return it;
        return entries_.end();
    }
    const_iterator find(std::string_view key) const {
        return const_cast<OrderedMap*>(this)->find(key);
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    V* get(std::string_view key) {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    const V* get(std::string_view key) const { return const_cast<OrderedMap*>(this)->get(key); }

    V& operator[](std::string_view key) {
        auto it = find(key);
        if (it != end()) return it->second;
        return entries_.emplace_back(std::string(key), V{}).second;
    }
    V& insert_or_assign(std::string key, V value) {
        auto it = find(key);
        if (it != end()) return it->second = std::move(value);
        return entries_.emplace_back(std::move(key), std::move(value)).second;
    }
    bool erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return false;
        entries_.erase(it);
        return true;
    }
    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<value_type> entries_;
};

// What a field reads when its key is absent.
enum class Absent { required, optional, defaulted };

namespace json_detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace json_detail

// One row of a record's field table. Build with vx::field and the modifiers.
template <class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;
    static constexpr bool is_optional = json_detail::is_optional<M>::value;

    std::string_view key;
    M R::*member = nullptr;
    std::vector<std::string_view> aliases;
    Absent absent = is_optional ? Absent::optional : Absent::required;
    bool omit_when_none = false;
    std::optional<M> default_value;  // unset: the default-constructed record's value
    std::string_view kind_name;      // integer kind name override ("usize")

    // The modifiers hand back the temporary they were called on: a table is
    // declared in one expression, so the field lives until the table takes it.
    Field&& alias(std::string_view a) && {
        aliases.push_back(a);
        return std::move(*this);
    }
    Field&& omit_if_none() && {
        static_assert(is_optional, "omit_if_none is for std::optional members");
        omit_when_none = true;
        return std::move(*this);
    }
    Field&& defaulted() && {
        absent = Absent::defaulted;
        return std::move(*this);
    }
    template <class V>
    Field&& defaulted(V&& value) && {
        absent = Absent::defaulted;
        default_value.emplace(std::forward<V>(value));
        return std::move(*this);
    }
    Field&& required() && {
        absent = Absent::required;
        return std::move(*this);
    }
    Field&& usize() && {
        kind_name = "usize";
        return std::move(*this);
    }
};

template <class R, class M>
Field<R, M> field(std::string_view key, M R::*member) {
    Field<R, M> f;
    f.key = key;
    f.member = member;
    return f;
}

// A member of a base of the record R, named for R: vx::field<R>("id", &R::id)
// in the table of a record that carries another record's fields first.
template <class R, class B, class M>
    requires(std::derived_from<R, B> && !std::same_as<R, B>)
Field<R, M> field(std::string_view key, M B::*member) {
    Field<R, M> f;
    f.key = key;
    f.member = member;
    return f;
}

namespace json_detail {
std::string quote(std::string_view key);
std::string struct_expectation(std::string_view name);
std::string length_expectation(std::string_view name, size_t n);
std::string variant_list(const std::vector<std::string_view>& names);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(size_t i, std::string_view expected);
std::string fewer_elements_in_array(size_t len);
std::string unknown_variant(std::string_view text, std::string_view names);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value_integer(const Json& found, std::string_view expected);
std::string single_key_map();
std::string array_of_length(size_t n);
inline constexpr size_t npos = static_cast<size_t>(-1);

void push_entry(Json& object, std::string_view key, Json&& value);
}  // namespace json_detail

// The key side of a record's field table: its name, expectation texts and key
// matcher. It is no template, so a file that only asks about keys (or calls
// compiled readers) never builds the table itself.
class RecordKeys {
public:
    std::string_view name() const { return name_; }
    // "struct {Name}" and "struct {Name} with {n} elements".
    const std::string& expectation() const { return expect_; }
    const std::string& length_expectation() const { return expect_len_; }

    // The key matcher: field index of a key or alias (exact bytes), or npos.
    size_t match(std::string_view key) const {
        for (const auto& [k, i] : keys_)
            if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) return i;
        return json_detail::npos;
    }
    // The main key of field i.
    std::string_view key(size_t i) const;
    // Field i's key as the writer puts it out: `,"key": ` (json::Writer::record_key).
    const std::string& key_piece(size_t i) const { return key_pieces_[i]; }

    // Table mistakes a test should catch: a key or alias used twice.
    std::vector<std::string> problems() const;

protected:
    RecordKeys(std::string_view name, size_t fields);
    // The next field's key and aliases, in table order.
    void add_field(std::string_view key, const std::vector<std::string_view>& aliases);

private:
    std::string_view name_;
    std::string expect_;
    std::string expect_len_;
    std::vector<std::pair<std::string_view, size_t>> keys_;  // main key first, then its aliases
    std::vector<std::string> key_pieces_;
};

// The field table of one record type; made by vx::record, usually through
// VX_RECORD.
template <class R, class... Fs>
class RecordTable : public RecordKeys {
public:
    static constexpr size_t size = sizeof...(Fs);

    RecordTable(std::string_view name, Fs&&... fs) : RecordKeys(name, size), fields_(std::move(fs)...) {
        std::apply([&](const auto&... f) { (add_field(f.key, f.aliases), ...); }, fields_);
    }

    const std::tuple<Fs...>& fields() const { return fields_; }

private:
    std::tuple<Fs...> fields_;
};

template <class R, class... Fs>
RecordTable<R, std::decay_t<Fs>...> record(std::string_view name, Fs&&... fs) {
    static_assert((std::is_same_v<typename std::decay_t<Fs>::record_type, R> && ...),
                  "every field must be a member of the record");
    static_assert((!std::is_lvalue_reference_v<Fs> && ...), "fields are declared in the table's expression");
    return RecordTable<R, std::decay_t<Fs>...>(name, std::move(fs)...);
}

// The spellings of an enum with plain variants, in declaration order.
template <class E>
class EnumTable {
public:
    EnumTable(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> variants)
        : name_(name), variants_(variants) {
        std::vector<std::string_view> names;
        for (const auto& v : variants_) {
            names.push_back(v.second);
            quoted_.push_back(json_detail::quote(v.second));
        }
        expected_ = json_detail::variant_list(names);
    }
    std::string_view name() const { return name_; }
    // The name matcher: exact, case-sensitive.
    std::optional<E> match(std::string_view s) const {
        for (const auto& v : variants_)
            if (v.second == s) return v.first;
        return std::nullopt;
    }
    size_t index(E e) const {
        for (size_t i = 0; i < variants_.size(); ++i)
            if (variants_[i].first == e) return i;
        return json_detail::npos;
    }
    std::string_view spelling(E e) const {
        size_t i = index(e);
        return i == json_detail::npos ? std::string_view{} : variants_[i].second;
    }
    const std::string& quoted(size_t i) const { return quoted_[i]; }
    // "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
    const std::string& expected() const { return expected_; }
    const std::vector<std::pair<E, std::string_view>>& variants() const { return variants_; }

private:
    std::string_view name_;
    std::vector<std::pair<E, std::string_view>> variants_;
    std::vector<std::string> quoted_;
    std::string expected_;
};

}  // namespace vx

// Declares the field table of `Type`; write it in Type's namespace, after it.
// The table is a function template, built (and its types instantiated) only
// in a file that reads or writes the record itself; json_is_record marks the
// type as a record for every other file.
#define VX_RECORD(Type, ...)                                                   \
    constexpr bool json_is_record(const Type*) { return true; }                \
    template <std::same_as<Type> VxRecord>                                     \
    const auto& json_record(const VxRecord*) {                                 \
        static const auto vx_table = ::vx::record<VxRecord>(#Type, __VA_ARGS__); \
        return vx_table;                                                       \
    }

// Makes `Type`'s readers, writers and key table compiled once: write
// VX_RECORD_EXTERN(Type) right after its VX_RECORD, and
// VX_RECORD_INSTANTIATE(Type) once in a .cpp of the library, both in Type's
// namespace. Other files then only call them.
#define VX_RECORD_EXTERN(Type)                                                      \
    void json_record_write(::vx::json::Writer& w, const Type& v);                   \
    ::vx::Json json_record_value(const Type& v);                                    \
    bool json_record_read(::vx::json::Reader& r, Type& out, std::string_view hint); \
    bool json_record_read(const ::vx::Json& j, Type& out, std::string& err,         \
                          std::string_view hint);                                   \
    const ::vx::RecordKeys& json_record_keys(const Type* p);

#define VX_RECORD_INSTANTIATE(Type)                                                 \
    void json_record_write(::vx::json::Writer& w, const Type& v) {                  \
        ::vx::json_detail::RecordCodec<Type>::write(w, v);                          \
    }                                                                               \
    ::vx::Json json_record_value(const Type& v) {                                   \
        return ::vx::json_detail::RecordCodec<Type>::value(v);                      \
    }                                                                               \
    bool json_record_read(::vx::json::Reader& r, Type& out, std::string_view hint) { \
        return ::vx::json_detail::RecordCodec<Type>::read(r, out, hint);            \
    }                                                                               \
    bool json_record_read(const ::vx::Json& j, Type& out, std::string& err,         \
                          std::string_view hint) {                                  \
        return ::vx::json_detail::RecordCodec<Type>::read(j, out, err, hint);       \
    }                                                                               \
    const ::vx::RecordKeys& json_record_keys(const Type* p) { return json_record(p); }

// Declares the spellings of enum `Type`: VX_ENUM(E, {E::a, "a"}, {E::b, "b"}).
#define VX_ENUM(Type, ...)                                                     \
    inline const ::vx::EnumTable<Type>& json_enum(const Type*) {               \
        static const ::vx::EnumTable<Type> vx_table(#Type, {__VA_ARGS__});     \
        return vx_table;                                                       \
    }

namespace vx::json_detail {

template <class T>
concept IsRecord = requires(const T* p) { json_is_record(p); } || requires(const T* p) { json_record(p); };
template <class T>
concept IsEnum = std::is_enum_v<T> && requires(const T* p) { json_enum(p); };

template <class T>
const auto& table_of() {
    return json_record(static_cast<const T*>(nullptr));
}
template <class T>
const auto& enum_of() {
    return json_enum(static_cast<const T*>(nullptr));
}

using json::Reader;
using json::Writer;

// Every kind: write to text, make a value, read from text, read from a value.
// `hint` renames integer kinds in failure texts ("usize"); containers pass it on.
template <class T, class = void>
struct Codec;

// The scalar kinds are compiled once, in the codec library: a record's
// reader and writer call them field by field instead of carrying a copy.
bool read_bool(Reader& r, bool& out);
bool read_bool(const Json& j, bool& out, std::string& err);
Json bool_value(bool v);
// An integer in [min, max] (min is 0 for unsigned kinds), handed back as
// its two's complement bits; `name` is the kind's name in failure texts.
bool read_integer(Reader& r, int64_t min, uint64_t max, std::string_view name, uint64_t& bits);
bool read_integer(const Json& j, int64_t min, uint64_t max, std::string_view name, uint64_t& bits,
                  std::string& err);
Json signed_value(int64_t v);
Json unsigned_value(uint64_t v);
bool read_float(Reader& r, std::string_view name, double& out);
bool read_float(const Json& j, std::string_view name, double& out, std::string& err);
Json float_value(double v);  // null for NaN and infinities
bool read_string(Reader& r, std::string& out);
bool read_string(const Json& j, std::string& out, std::string& err);
Json string_value(const std::string& v);
Json copy_value(const Json& v);
void assign_value(Json& out, const Json& v);

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Json value(bool v) { return bool_value(v); }
    static bool read(Reader& r, bool& out, std::string_view) { return read_bool(r, out); }
    static bool read(const Json& j, bool& out, std::string& err, std::string_view) { return read_bool(j, out, err); }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
    } else {
        return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    using L = std::numeric_limits<T>;
    static constexpr int64_t min = std::is_signed_v<T> ? static_cast<int64_t>(L::min()) : 0;
    static constexpr uint64_t max = static_cast<uint64_t>(L::max());
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.i64(v);
        else w.u64(v);
    }
    static Json value(T v) {
        if constexpr (std::is_signed_v<T>) return signed_value(v);
        else return unsigned_value(v);
    }
    static T from_bits(uint64_t bits) {
        if constexpr (std::is_signed_v<T>) return static_cast<T>(static_cast<int64_t>(bits));
        else return static_cast<T>(bits);
    }
    static bool read(Reader& r, T& out, std::string_view hint) {
        uint64_t bits = 0;
        if (!read_integer(r, min, max, hint.empty() ? integer_name<T>() : hint, bits)) return false;
        out = from_bits(bits);
        return true;
    }
    static bool read(const Json& j, T& out, std::string& err, std::string_view hint) {
        uint64_t bits = 0;
        if (!read_integer(j, min, max, hint.empty() ? integer_name<T>() : hint, bits, err)) return false;
        out = from_bits(bits);
        return true;
    }
};

template <class F>
struct FloatCodec {
    static constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
    static void write(Writer& w, F v) {
        if constexpr (sizeof(F) == 4) w.f32(v);
        else w.f64(v);
    }
    static Json value(F v) { return float_value(static_cast<double>(v)); }
    static bool read(Reader& r, F& out, std::string_view) {
        double d = 0;
        if (!read_float(r, name, d)) return false;
        out = static_cast<F>(d);
        return true;
    }
    static bool read(const Json& j, F& out, std::string& err, std::string_view) {
        double d = 0;
        if (!read_float(j, name, d, err)) return false;
        out = static_cast<F>(d);
        return true;
    }
};
template <>
struct Codec<double> : FloatCodec<double> {};
template <>
struct Codec<float> : FloatCodec<float> {};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Json value(const std::string& v) { return string_value(v); }
    static bool read(Reader& r, std::string& out, std::string_view) { return read_string(r, out); }
    static bool read(const Json& j, std::string& out, std::string& err, std::string_view) {
        return read_string(j, out, err);
    }
};

template <>
struct Codec<Json> {
    static void write(Writer& w, const Json& v) { w.value(v); }
    static Json value(const Json& v) { return copy_value(v); }
    static bool read(Reader& r, Json& out, std::string_view) { return r.parse_value(out); }
    static bool read(const Json& j, Json& out, std::string&, std::string_view) {
        assign_value(out, j);
        return true;
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static Json value(const std::optional<T>& v) { return v ? Codec<T>::value(*v) : Json(nullptr); }
    static bool read(Reader& r, std::optional<T>& out, std::string_view hint) {
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        out.emplace();
        return Codec<T>::read(r, *out, hint);
    }
    static bool read(const Json& j, std::optional<T>& out, std::string& err, std::string_view hint) {
        if (j.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::read(j, *out, err, hint);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        auto l = w.begin_array();
        for (const auto& e : v) {
            w.element(l);
            Codec<T>::write(w, e);
        }
        w.end_array(l);
    }
    static Json value(const std::vector<T>& v) {
        Json out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(v.size());
        for (const auto& e : v) arr.push_back(Codec<T>::value(e));
        return out;
    }
    static bool read(Reader& r, std::vector<T>& out, std::string_view hint) {
        if (r.peek_ws() != '[') return r.invalid_type(json::msg::a_sequence);
        if (!r.enter()) return false;
        r.eat();
        bool ok = read_elements(r, out, hint);
        r.leave();
        bool ended = r.end_seq();
        return (ok && ended) || r.fix();
    }
    static bool read_elements(Reader& r, std::vector<T>& out, std::string_view hint) {
        bool first = true, more = false;
        while (r.next_element(first, more) && more) {
            if constexpr (std::is_same_v<T, bool>) {
                bool b = false;
                if (!Codec<bool>::read(r, b, hint)) return false;
                out.push_back(b);
            } else {
                if (!Codec<T>::read(r, out.emplace_back(), hint)) return false;
            }
        }
        return !r.failed();
    }
    static bool read(const Json& j, std::vector<T>& out, std::string& err, std::string_view hint) {
        if (!j.is_array()) return err = invalid_type(j, json::msg::a_sequence), false;
        const auto& arr = j.get_ref<const Json::array_t&>();
        out.clear();
        out.reserve(arr.size());
        for (const Json& e : arr) {
            if constexpr (std::is_same_v<T, bool>) {
                bool b = false;
                if (!Codec<bool>::read(e, b, err, hint)) return false;
                out.push_back(b);
            } else {
                if (!Codec<T>::read(e, out.emplace_back(), err, hint)) return false;
            }
        }
        return true;
    }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
    static void write(Writer& w, const std::array<T, N>& v) {
        auto l = w.begin_array();
        for (const auto& e : v) {
            w.element(l);
            Codec<T>::write(w, e);
        }
        w.end_array(l);
    }
    static Json value(const std::array<T, N>& v) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(Codec<T>::value(e));
        return out;
    }
    static bool read(Reader& r, std::array<T, N>& out, std::string_view hint) {
        if (r.peek_ws() != '[') return r.invalid_type(array_of_length(N));
        if (!r.enter()) return false;
        r.eat();
        bool ok = read_elements(r, out, hint);
        r.leave();
        bool ended = r.end_seq();
        return (ok && ended) || r.fix();
    }
    static bool read_elements(Reader& r, std::array<T, N>& out, std::string_view hint) {
        bool first = true, more = false;
        for (size_t i = 0; i < N; ++i) {
            if (!r.next_element(first, more)) return false;
            if (!more) return r.fail(invalid_length(i, array_of_length(N)));
            if (!Codec<T>::read(r, out[i], hint)) return false;
        }
        return true;
    }
    static bool read(const Json& j, std::array<T, N>& out, std::string& err, std::string_view hint) {
        if (!j.is_array()) return err = invalid_type(j, array_of_length(N)), false;
        const auto& arr = j.get_ref<const Json::array_t&>();
        for (size_t i = 0; i < N; ++i) {
            if (i >= arr.size()) return err = invalid_length(i, array_of_length(N)), false;
            if (!Codec<T>::read(arr[i], out[i], err, hint)) return false;
        }
        if (arr.size() > N) return err = fewer_elements_in_array(arr.size()), false;
        return true;
    }
};

template <class T>
struct Codec<OrderedMap<T>> {
    static void write(Writer& w, const OrderedMap<T>& v) {
        auto l = w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(l, k);
            Codec<T>::write(w, e);
        }
        w.end_object(l);
    }
    static Json value(const OrderedMap<T>& v) {
        Json out = Json::object();
        for (const auto& [k, e] : v) push_entry(out, k, Codec<T>::value(e));  // keys are unique
        return out;
    }
    static bool read(Reader& r, OrderedMap<T>& out, std::string_view hint) {
        if (r.peek_ws() != '{') return r.invalid_type(json::msg::a_map);
        if (!r.enter()) return false;
        r.eat();
        bool ok = read_entries(r, out, hint);
        r.leave();
        bool ended = r.end_map();
        return (ok && ended) || r.fix();
    }
    static bool read_entries(Reader& r, OrderedMap<T>& out, std::string_view hint) {
        bool first = true, more = false;
        while (r.next_key(first, more) && more) {
            r.eat();
            std::string_view k;
            if (!r.parse_string(k)) return false;
            std::string key(k);
            T value{};
            if (!r.object_colon() || !Codec<T>::read(r, value, hint)) return false;
            out.insert_or_assign(std::move(key), std::move(value));  // later value wins
        }
        return !r.failed();
    }
    static bool read(const Json& j, OrderedMap<T>& out, std::string& err, std::string_view hint) {
        if (!j.is_object()) return err = invalid_type(j, json::msg::a_map), false;
        for (const auto& [k, e] : j.get_ref<const Json::object_t&>()) {
            T value{};
            if (!Codec<T>::read(e, value, err, hint)) return false;
            out.insert_or_assign(k, std::move(value));
        }
        return true;
    }
};

template <class E>
struct Codec<E, std::enable_if_t<IsEnum<E>>> {
    static void write(Writer& w, E v) {
        const auto& t = enum_of<E>();
        size_t i = t.index(v);
        if (i == npos) return w.null();
        w.out().append(t.quoted(i));
    }
    static Json value(E v) {
        auto s = enum_of<E>().spelling(v);
        return s.empty() ? Json(nullptr) : Json(std::string(s));
    }
    static bool read(Reader& r, E& out, std::string_view) {
        const auto& t = enum_of<E>();
        int c = r.peek_ws();
        if (c == '"') return read_variant(r, out, t);
        if (c == -1) return r.fail_peek(json::msg::eof_value);
        if (c != '{') return r.fail_peek(json::msg::expected_value);
        if (!r.enter()) return false;
        r.eat();
        if (r.peek_ws() != '"') return r.invalid_type(json::msg::variant_identifier);
        if (!read_variant(r, out, t) || !r.object_colon()) return false;
        if (r.peek_ws() != 'n') return r.invalid_type(json::msg::unit);
        r.eat();
        if (!r.parse_ident("ull")) return false;
        r.leave();
        return r.end_enum_map();
    }
    template <class Table>
    static bool read_variant(Reader& r, E& out, const Table& t) {
        r.eat();
        std::string_view s;
        if (!r.parse_string(s)) return false;
        if (auto v = t.match(s)) {
            out = *v;
            return true;
        }
        r.fail(unknown_variant(s, t.expected()));
        return r.fix();
    }
    static bool read(const Json& j, E& out, std::string& err, std::string_view) {
        const auto& t = enum_of<E>();
        const Json* unit = nullptr;
        const std::string* name = nullptr;
        if (j.is_string()) {
            name = &j.get_ref<const std::string&>();
        } else if (j.is_object()) {
            const auto& obj = j.get_ref<const Json::object_t&>();
            if (obj.size() != 1) return err = single_key_map(), false;
            name = &obj.begin()->first;
            unit = &obj.begin()->second;
        } else {
            return err = invalid_type(j, json::msg::string_or_map), false;
        }
        auto v = t.match(*name);
        if (!v) return err = unknown_variant(*name, t.expected()), false;
        if (unit && !unit->is_null()) return err = invalid_type(*unit, json::msg::unit), false;
        out = *v;
        return true;
    }
};

template <class F, class Tuple, size_t... Is>
bool each_field(const Tuple& t, F&& f, std::index_sequence<Is...>) {
    return (f(std::integral_constant<size_t, Is>{}, std::get<Is>(t)) && ...);
}
template <class Table, class F>
bool each_field(const Table& t, F&& f) {
    return each_field(t.fields(), std::forward<F>(f), std::make_index_sequence<Table::size>{});
}

// Runs f(field) for the field with runtime index i.
template <class Tuple, class F, size_t... Is>
bool field_at(const Tuple& t, size_t i, F&& f, std::index_sequence<Is...>) {
    bool ok = false;
    ((i == Is ? (ok = f(std::get<Is>(t)), true) : false) || ...);
    return ok;
}

// The readers and writers of one record, built from its field table. A record
// declared with VX_RECORD_EXTERN gets them compiled once, in the .cpp that
// says VX_RECORD_INSTANTIATE; every other file only calls them.
template <class R>
struct RecordCodec {
    using Table = std::decay_t<decltype(table_of<R>())>;
    static constexpr size_t N = Table::size;

    static void write(Writer& w, const R& v) {
        const auto& t = table_of<R>();
        auto l = w.begin_object();
        each_field(t, [&](auto i, const auto& f) {
            using M = typename std::decay_t<decltype(f)>::member_type;
            const M& m = v.*(f.member);
            if constexpr (is_optional<M>::value)
                if (f.omit_when_none && !m) return true;
            w.record_key(l, t.key_piece(i));
            Codec<M>::write(w, m);
            return true;
        });
        w.end_object(l);
    }

    static Json value(const R& v) {
        const auto& t = table_of<R>();
        Json out = Json::object();
        each_field(t, [&](auto, const auto& f) {
            using M = typename std::decay_t<decltype(f)>::member_type;
            const M& m = v.*(f.member);
            if constexpr (is_optional<M>::value)
                if (f.omit_when_none && !m) return true;
            push_entry(out, f.key, Codec<M>::value(m));
            return true;
        });
        return out;
    }

    // Gives absent fields their none or default; returns the first required
    // field without a value, or npos.
    static size_t settle_absent(const Table& t, R& out, const std::array<bool, N>& seen) {
        size_t missing = npos;
        each_field(t, [&](auto i, const auto& f) {
            if (seen[i]) return true;
            if (f.absent == Absent::required) {
                missing = i;
                return false;
            }
            apply_absent(f, out);
            return true;
        });
        return missing;
    }
    template <class F>
    static void apply_absent(const F& f, R& out) {
        if (f.absent == Absent::defaulted) {
            if (f.default_value) out.*(f.member) = *f.default_value;
        } else if constexpr (F::is_optional) {
            (out.*(f.member)).reset();
        }
    }

    // --- text ---
    static bool read(Reader& r, R& out, std::string_view) {
        const auto& t = table_of<R>();
        int c = r.peek_ws();
        if (c != '{' && c != '[') return r.invalid_type(t.expectation());
        if (!r.enter()) return false;
        r.eat();
        bool ok = c == '{' ? read_object(r, out, t) : read_array(r, out, t);
        r.leave();
        bool ended = c == '{' ? r.end_map() : r.end_seq();
        return (ok && ended) || r.fix();
    }
    static bool read_object(Reader& r, R& out, const Table& t) {
        std::array<bool, N> seen{};
        bool first = true, more = false;
        while (r.next_key(first, more) && more) {
            r.eat();
            std::string_view key;
            if (!r.parse_string(key)) return false;
            size_t i = t.match(key);
            if (i == npos) {
                if (!r.object_colon() || !r.skip_value()) return false;
                continue;
            }
            if (seen[i]) return r.fail(duplicate_field(t.key(i)));
            seen[i] = true;
            if (!r.object_colon()) return false;
            bool ok = field_at(t.fields(), i, [&](const auto& f) {
                using M = typename std::decay_t<decltype(f)>::member_type;
                return Codec<M>::read(r, out.*(f.member), f.kind_name);
            }, std::make_index_sequence<N>{});
            if (!ok) return false;
        }
        if (r.failed()) return false;
        size_t missing = settle_absent(t, out, seen);
        if (missing != npos) return r.fail(missing_field(t.key(missing)));
        return true;
    }
    static bool read_array(Reader& r, R& out, const Table& t) {
        bool first = true, more = true;
        return each_field(t, [&](auto i, const auto& f) {
            using M = typename std::decay_t<decltype(f)>::member_type;
            if (more && !r.next_element(first, more)) return false;
            if (more) return Codec<M>::read(r, out.*(f.member), f.kind_name);
            if (f.absent != Absent::defaulted) return r.fail(invalid_length(i, t.length_expectation()));
            apply_absent(f, out);
            return true;
        });
    }

    // --- parsed value ---
    static bool read(const Json& j, R& out, std::string& err, std::string_view) {
        const auto& t = table_of<R>();
        if (j.is_object()) return read_object(j, out, err, t);
        if (j.is_array()) return read_array(j, out, err, t);
        err = invalid_type(j, t.expectation());
        return false;
    }
    static bool read_object(const Json& j, R& out, std::string& err, const Table& t) {
        std::array<bool, N> seen{};
        for (const auto& [key, v] : j.get_ref<const Json::object_t&>()) {
            size_t i = t.match(key);
            if (i == npos) continue;
            if (seen[i]) return err = duplicate_field(t.key(i)), false;
            seen[i] = true;
            bool ok = field_at(t.fields(), i, [&](const auto& f) {
                using M = typename std::decay_t<decltype(f)>::member_type;
                return Codec<M>::read(v, out.*(f.member), err, f.kind_name);
            }, std::make_index_sequence<N>{});
            if (!ok) return false;
        }
        size_t missing = settle_absent(t, out, seen);
        if (missing != npos) return err = missing_field(t.key(missing)), false;
        return true;
    }
    static bool read_array(const Json& j, R& out, std::string& err, const Table& t) {
        const auto& arr = j.get_ref<const Json::array_t&>();
        bool ok = each_field(t, [&](auto i, const auto& f) {
            using M = typename std::decay_t<decltype(f)>::member_type;
            if (i < arr.size()) return Codec<M>::read(arr[i], out.*(f.member), err, f.kind_name);
            if (f.absent != Absent::defaulted)
                return err = invalid_length(i, t.length_expectation()), false;
            apply_absent(f, out);
            return true;
        });
        if (ok && arr.size() > N) return err = fewer_elements_in_array(arr.size()), false;
        return ok;
    }
};

template <class R>
concept IsCompiledRecord = IsRecord<R> && requires(Writer& w, const R& v) { json_record_write(w, v); };

template <class R>
struct Codec<R, std::enable_if_t<IsRecord<R> && !IsCompiledRecord<R>>> : RecordCodec<R> {};

template <class R>
struct Codec<R, std::enable_if_t<IsCompiledRecord<R>>> {
    static void write(Writer& w, const R& v) { json_record_write(w, v); }
    static Json value(const R& v) { return json_record_value(v); }
    static bool read(Reader& r, R& out, std::string_view hint) { return json_record_read(r, out, hint); }
    static bool read(const Json& j, R& out, std::string& err, std::string_view hint) {
        return json_record_read(j, out, err, hint);
    }
};

// The key side of R's table: compiled for a VX_RECORD_EXTERN record.
template <class R>
const RecordKeys& keys_of() {
    if constexpr (IsCompiledRecord<R>) return json_record_keys(static_cast<const R*>(nullptr));
    else return table_of<R>();
}

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    Reader r(text);
    T out{};
    if (!Codec<T>::read(r, out, {}) || !r.finish()) return std::unexpected(r.error_text());
    return out;
}

}  // namespace vx::json_detail

namespace vx {

// Writers. Keys in table order; optional fields marked omit_if_none are left
// out when none; values JSON cannot hold (NaN, infinities) are null.
template <class T>
Json to_json_value(const T& v) {
    return json_detail::Codec<T>::value(v);
}
template <class T>
std::string to_json_text(const T& v) {
    json::Writer w(false);
    json_detail::Codec<T>::write(w, v);
    return w.take();
}
template <class T>
std::string to_json_text_pretty(const T& v) {
    json::Writer w(true);
    json_detail::Codec<T>::write(w, v);
    return w.take();
}

// Readers. Text failures end with " at line {line} column {column}".
template <class T>
std::expected<T, std::string> from_json_text(std::string_view text) {
    return json_detail::read_text<T>(text);
}
template <class T>
std::expected<T, std::string> from_json_bytes(std::span<const char> bytes) {
    return json_detail::read_text<T>(std::string_view(bytes.data(), bytes.size()));
}
template <class T>
std::expected<T, std::string> from_json_bytes(std::span<const unsigned char> bytes) {
    return json_detail::read_text<T>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <class T>
std::expected<T, std::string> from_json_bytes(std::span<const std::byte> bytes) {
    return json_detail::read_text<T>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <class T>
std::expected<T, std::string> from_json_value(const Json& value) {
    T out{};
    std::string err;
    if (!json_detail::Codec<T>::read(value, out, err, {})) return std::unexpected(std::move(err));
    return out;
}

// The record's expectation texts and key matcher.
template <class R>
const std::string& record_expectation() {
    return json_detail::keys_of<R>().expectation();
}
template <class R>
const std::string& record_length_expectation() {
    return json_detail::keys_of<R>().length_expectation();
}
template <class R>
std::optional<size_t> record_field_index(std::string_view key) {
    size_t i = json_detail::keys_of<R>().match(key);
    return i == json_detail::npos ? std::nullopt : std::optional<size_t>(i);
}
template <class R>
std::vector<std::string> record_table_problems() {
    return json_detail::keys_of<R>().problems();
}

// An enum's name matcher and spelling.
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
    return json_detail::enum_of<E>().match(name);
}
template <class E>
std::string_view enum_name(E value) {
    return json_detail::enum_of<E>().spelling(value);
}

}  // namespace vx
