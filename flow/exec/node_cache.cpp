// Node cache files under "_cache": the key stream and its SipHash-1-3, the
// cacheability rule, and the look-up and store of an outputs object. Stores
// go through write_file_atomic without flushing to disk, so a reader never
// meets a half-written entry and a computed node costs no sync.
#include "vx/exec/node_cache.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/json_stream.h"
#include "vx/siphash.h"

#include <cstring>
#include <system_error>

namespace vx::exec {

namespace fs = std::filesystem;

namespace {
// Version of the key stream; bump it when the stream's layout changes.
constexpr uint32_t kKeyFormat = 2;
constexpr char kSeparator = '\xff';

bool type_has_seed(const records::NodeType& type) {
    for (const auto& port : type.inputs)
        if (port.name == "seed") return true;
    if (!type.params.is_object()) return false;
    auto props = type.params.find("properties");
    return props != type.params.end() && props->is_object() && props->contains("seed");
}
}  // namespace

bool node_is_cacheable(const records::NodeType& type, const vx::Json& inputs) {
    if (!type.cacheable) return false;
    for (const auto& port : type.outputs)
        if (port.type == records::PortType::model) return false;
    if (!type_has_seed(type)) return true;
    if (!inputs.is_object()) return false;
    auto seed = inputs.find("seed");
    return seed != inputs.end() && !seed->is_null();
}

std::string node_cache_key_bytes(std::string_view type_key, const vx::Json& inputs, std::string_view fingerprint) {
    vx::json::Writer w(false);  // the inputs are written in place, after the head
    std::string& bytes = w.out();
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((kKeyFormat >> (8 * i)) & 0xff);
    bytes += type_key;
    bytes += kSeparator;
    const size_t head = bytes.size();
    try {
        w.value(inputs);
    } catch (...) {
        bytes.resize(head);  // no text for the inputs: only the separator follows
    }
    bytes += kSeparator;
    bytes += fingerprint;
    bytes += kSeparator;
    return w.take();
}

uint64_t node_cache_key(std::string_view type_key, const vx::Json& inputs, std::string_view fingerprint) {
    return vx::siphash_1_3(node_cache_key_bytes(type_key, inputs, fingerprint));
}

namespace {
constexpr size_t kFileNameSize = 21;  // 16 digits and ".json"

void append_file_name(std::string& out, uint64_t key) {
    char name[kFileNameSize];
    for (size_t i = 16; i-- > 0; key >>= 4) name[i] = "0123456789abcdef"[key & 0xf];
    std::memcpy(name + 16, ".json", 5);
    out.append(name, kFileNameSize);
}
}  // namespace

std::string cache_file_name(uint64_t key) {
    std::string name;
    append_file_name(name, key);
    return name;
}

fs::path cache_entry_path(const fs::path& cache_dir, uint64_t key) {
    // The whole text, then one path: appending to a path copies it and splits it again.
    std::string text;
    text.reserve(cache_dir.native().size() + 1 + kFileNameSize);
    text = cache_dir.native();
    if (!text.empty() && text.back() != '/') text += '/';
    append_file_name(text, key);
    return fs::path(std::move(text));
}

std::optional<vx::Json> node_cache_lookup(const fs::path& entry) {
    auto text = vx::read_file(entry);
    if (!text) return std::nullopt;
    auto value = vx::json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    for (const auto& [name, v] : value->items()) {
        if (!v.is_string()) continue;
        const auto& s = v.get_ref<const std::string&>();
        if (s.find('/') == std::string::npos && s.find('\\') == std::string::npos) continue;
        std::error_code ec;
        auto st = fs::status(fs::path(s), ec);
        if (ec || !fs::exists(st)) return std::nullopt;
    }
    return std::move(*value);
}

void node_cache_store(const fs::path& entry, const vx::Json& outputs) {
    std::string text;
    try {
        text = vx::json::write(outputs);
    } catch (...) {
        return;
    }
    // The cache can be rebuilt, so nothing is flushed: after a crash an entry
    // is whole, missing or unreadable, and the last two are misses. The folder
    // is made when the first store finds it missing.
    auto stored = vx::write_file_atomic(entry, text, {.sync = false});
    if (stored || stored.error() != std::errc::no_such_file_or_directory) return;
    std::error_code ec;
    vx::paths::create_dirs(entry.parent_path(), ec);
    if (!ec) (void)vx::write_file_atomic(entry, text, {.sync = false});
}

}  // namespace vx::exec
