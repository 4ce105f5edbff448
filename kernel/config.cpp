// Configuration: the built-in text, flattening a TOML document into dotted
// keys, loading a replacement file, and key lookup. Values that are not
// strings are held in TOML notation written here (never an exponent in floats,
// arrays inline); toml++ only parses.
#include "vx/kernel/config.h"

#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/utf8.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/log.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <sstream>

namespace vx::kernel {

// Turns TOML text into a Config that holds two views of the same data: a flat map from dotted keys
// to strings, which config_get searches, and the parsed table, kept behind a shared pointer. The
// built-in text and a user's file both go through parse_config, which fills the two views together
// from one parse. Loading a file replaces the whole Config and merges nothing, so a key the file
// leaves out is absent afterwards even if the defaults had it.
struct ConfigDocument {
    toml::table table;
};

const std::string_view DEFAULT_CONFIG_TOML =
    R"(# Vexlume Default Configuration
# User overrides are stored in ~/.vexlume/config.toml

[app]
name = "Vexlume Studio"
version = "0.1.0"
data_dir = "~/.vexlume"

[db]
path = "~/.vexlume/data.db"

[llm]
provider = "deepseek"
api_key = ""
model = "deepseek-chat"
base_url = "https://api.deepseek.com/v1"

[image]
model = "flux-schnell"
width = 1024
height = 1024
steps = 4
cfg_scale = 1.0

[video]
model = "ltx-video-2b"
num_frames = 25
width = 768
height = 512

[tts]
model = "kokoro"
voice = "af_heart"
speed = 1.0

[audio]
model = "htdemucs"
device = "cuda"

[ffmpeg]
bin_path = "ffmpeg"

[pipeline]
max_retries = 3

[flow]
# 插件自动发现：项目根的 `plugins/<名字>/plugin.json` 会被自动加载，无需在此登记。
# 这里只用来**额外**列出 plugins/ 之外的清单路径（相对项目根，空格/逗号/分号分隔多个）。
# 目录名以 `_` 或 `.` 开头的会被跳过（留给夹具/草稿）。
plugin_manifests = ""

[lipsync]
# 口型同步 worker 二进制路径（留空 = 用编译默认路径 worker/latentsync-worker/target/release/vexlume-latentsync-worker.exe）
worker_path = ""
)";

namespace {

// Shortest round-trip digits, then spelled out without an exponent.
std::string float_text(double d) {
    // NaN has no order, so its sign has to come from signbit. Both special cases leave here
    // because the code below needs an exponent to find.
    if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // the conversion cannot run out of room and its error code is not looked at.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // [-]d[.ddd]e[+-]xx
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    // stoi takes the leading sign of the exponent, so "+03" gives 3 and "-02" gives -2.
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // value = 0.digits * 10^(exp+1)
    int point = exp + 1;
    // point is where the decimal point falls within the digits. 1024.5 comes as 1.0245e+03: digits
    // 10245, point 4, written 1024.5. 0.05 comes as 5e-02: digits 5, point -1, so one zero goes
    // between "0." and the 5.
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // The zeros fill up to the decimal point, and ".0" keeps a whole number a float when the
        // text is parsed again: 1.0 has digits 1 and point 1 and gives "1.0", not the integer "1".
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return neg ? "-" + out : out;
}

std::string toml_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Says whether a key may stand without quotes in TOML; an empty key needs them. The cast matters
// because isalnum is undefined for negative char values.
bool bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Declared ahead because tables and values write each other recursively, to whatever depth the
// document nests.
std::string value_text(const toml::node& node);

// Reached for tables inside arrays, since flatten_config opens the others itself. Keys are quoted
// where TOML requires it, as in { a = 1, "b c" = "x" }.
std::string inline_table_text(const toml::table& t) {
    if (t.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (auto&& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        out += bare_key(k.str()) ? std::string(k.str()) : toml_quoted(k.str());
        out += " = ";
        out += v.is_string() ? toml_quoted(v.as_string()->get()) : value_text(v);
    }
    return out + " }";
}

// TOML notation of a non-string value; strings inside containers are quoted.
std::string value_text(const toml::node& node) {
    if (auto* s = node.as_string()) return toml_quoted(s->get());
    if (auto* i = node.as_integer()) return std::to_string(i->get());
    if (auto* f = node.as_floating_point()) return float_text(f->get());
    if (auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (auto* a = node.as_array()) {
        std::string out = "[";
        for (size_t n = 0; n < a->size(); ++n) {
            if (n) out += ", ";
            out += value_text(*a->get(n));
        }
        return out + "]";
    }
    if (auto* t = node.as_table()) return inline_table_text(*t);
    std::ostringstream os;  // date, time, date-time: toml++ writes RFC 3339
    if (auto* d = node.as_date()) os << d->get();
    else if (auto* tm = node.as_time()) os << tm->get();
    else if (auto* dt = node.as_date_time()) os << dt->get();
    return os.str();
}

}  // namespace

// Tables: children in ascending byte order of their keys, joined with ".";
// strings: their content; everything else: its TOML notation.
void flatten_config(const toml::node& value, const std::string& prefix,
                    std::unordered_map<std::string, std::string>& entries) {
    // With a prefix of "image", the key width is stored as "image.width". A table leaves no entry
    // of its own, so an empty one disappears from the map. Arrays are not descended into: an array
    // of tables becomes one entry.
    if (auto* t = value.as_table()) {
        for (auto&& [k, v] : *t) {  // toml::table iterates in key order
            std::string child = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
            flatten_config(v, child, entries);
        }
        return;
    }
    if (auto* s = value.as_string()) {
        // Stored without quotes, so the string "5" and the integer 5 read the same in the map; the
        // parsed document still tells them apart.
        entries[prefix] = s->get();
        return;
    }
    entries[prefix] = value_text(value);
}

namespace {

// toml++ reports bad input by throwing; the exception is turned into a message with line and
// column here, so callers see a plain error value.
std::expected<Config, std::string> parse_config(std::string_view text) {
    try {
        auto doc = std::make_shared<ConfigDocument>();
        doc->table = toml::parse(text);
        Config c;
        // Flattening has to come before the move below, which leaves doc empty.
        flatten_config(doc->table, "", c.entries);
        c.document = std::move(doc);
        return c;
    } catch (const toml::parse_error& e) {
        std::ostringstream os;
        os << e.description() << " at line " << e.source().begin.line << " column "
           << e.source().begin.column;
        return std::unexpected(os.str());
    }
}

}  // namespace

// Should the built-in text not parse, the result has no entries but still a document that is not
// null.
Config default_config() {
    auto parsed = parse_config(DEFAULT_CONFIG_TOML);
    if (parsed) return std::move(*parsed);
    Config empty;
    empty.document = std::make_shared<ConfigDocument>();
    return empty;
}

std::expected<Config, std::string> config_from_toml(std::string_view text) { return parse_config(text); }

// The caller's config is assigned after reading, the UTF-8 check and parsing have all succeeded,
// so a failure at any of these steps leaves the old configuration in force.
std::expected<void, std::string> load_config_file(Config& config, const std::filesystem::path& path) {
    auto read = vx::read_file(path, vx::read_limits::kJsonDocument);
    if (!read) return std::unexpected(read.error().message());
    const std::string& text = *read;
    if (!vx::utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto parsed = parse_config(text);
    if (!parsed) return std::unexpected(parsed.error());
    config = std::move(*parsed);
    VX_INFO(msg::kTargetConfig, msg::kConfigLoaded, path.string());
    return {};
}

std::optional<std::string> config_get(const Config& config, std::string_view key) {
    auto it = config.entries.find(std::string(key));
    if (it == config.entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace vx::kernel
