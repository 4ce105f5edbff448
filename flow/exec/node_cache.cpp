// Node cache files under "_cache": the key stream and its SipHash-1-3, the
// cacheability rule, and the look-up and store of an outputs object by name
// in the open cache folder. Stores are atomic writes without flushing to
// disk, so a reader never meets a half-written entry and a computed node
// costs no sync.
#include "vx/exec/node_cache.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/json_stream.h"
#include "vx/paths.h"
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

// An entry's file name, made without an allocation.
struct FileName {
    explicit FileName(uint64_t key) {
        for (size_t i = 16; i-- > 0; key >>= 4) text[i] = "0123456789abcdef"[key & 0xf];
        std::memcpy(text + 16, ".json", 5);
    }
    std::string_view view() const { return {text, kFileNameSize}; }
    char text[kFileNameSize];
};
}  // namespace

std::string cache_file_name(uint64_t key) { return std::string(FileName(key).view()); }

NodeCache::NodeCache(fs::path dir) : dir_(std::move(dir)) {}

bool NodeCache::open(bool make) {
    auto folder = vx::OpenFolder::open(dir_);
    if (!folder && make && folder.error() == std::errc::no_such_file_or_directory) {
        std::error_code ec;
        vx::paths::create_dirs(dir_, ec);
        if (!ec) folder = vx::OpenFolder::open(dir_);
    }
    if (!folder) return false;
    folder_.emplace(std::move(*folder));
    return true;
}

std::optional<vx::Json> NodeCache::lookup(uint64_t key) {
    if (!folder_ && !open(false)) return std::nullopt;
    auto text = folder_->read(FileName(key).view());
    if (!text) return std::nullopt;
    auto value = vx::json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    for (const auto& [name, v] : value->items()) {
        if (!v.is_string()) continue;
        const auto& s = v.get_ref<const std::string&>();
        if (s.find('/') == std::string::npos && s.find('\\') == std::string::npos) continue;
        std::error_code ec;
        auto st = fs::status(vx::paths::in_data_home(s), ec);
        if (ec || !fs::exists(st)) return std::nullopt;
    }
    return std::move(*value);
}

void NodeCache::store(uint64_t key, const vx::Json& outputs) {
    std::string text;
    try {
        text = vx::json::write(outputs);
    } catch (...) {
        return;
    }
    // The cache can be rebuilt, so nothing is flushed: after a crash an entry
    // is whole, missing or unreadable, and the last two are misses. A folder
    // removed since it was opened is made again at its path, once.
    const FileName name(key);
    for (int round = 0; round < 2; ++round) {
        if (!folder_ && !open(true)) return;
        auto stored = folder_->write_atomic(name.view(), text, {.sync = false});
        if (stored || stored.error() != std::errc::no_such_file_or_directory) return;
        folder_.reset();
    }
}

}  // namespace vx::exec
