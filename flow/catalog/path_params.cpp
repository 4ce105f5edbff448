// The path-parameter declaration of vx/catalog/path_params.h.
#include "vx/catalog/path_params.h"

#include "vx/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <ranges>

namespace vx::catalog {

namespace {

using enum PathUse;

// Finds which inputs of a node are file paths, makes relative ones absolute, and decides what
// access a RemoteReach gives to the places they name. path_params merges the table below with what
// a type's schema and ports declare, and each_path_member applies that list to the actual inputs
// for the functions that collect or anchor texts. The refusal functions take such texts, resolve
// each to a real place and compare it with the reach that layout_reach builds, with remote_access
// making the decision.
constexpr bool kTrimmed = true, kWritten = true;
// A row gives node, parameter and use, then the trimmed and written flags and a file name. The
// flags are positional, so an untrimmed but written parameter has to spell out !kTrimmed. Rows are
// needed where the schema and ports cannot tell the whole story, such as a LoRA name or a folder
// that is written to.
constexpr std::array kDeclared = {
    PathParam{"qwen:image.edit", "lora", lora},
    PathParam{"ltx2:video.t2v", "loras", path_list},
    PathParam{"ltx2:ltx.denoise", "loras", path_list},
    PathParam{"h3:video.av.t2v", "lora", lora},
    PathParam{"h3:video.av.i2v", "lora", lora},
    PathParam{"h3:video.av.ref2v", "lora", lora},
    PathParam{"train:dataset.frames", "out_dir", path, kTrimmed, kWritten},
    PathParam{"train:dataset.voice", "out_dir", path, !kTrimmed, kWritten},
    PathParam{"train:voice.train", "dataset", path},
    PathParam{"train:indextts.train", "dataset", path},
    PathParam{"train:lora.train", "dataset", path},
    PathParam{"train:lora.train", "out_path", path, kTrimmed, kWritten, "role.safetensors"},
    // Inputs whose operations take the path trimmed (the others take it as given).
    PathParam{"image:image.sheet", "b1", path, kTrimmed},
    PathParam{"image:image.sheet", "b2", path, kTrimmed},
    PathParam{"image:image.sheet", "b3", path, kTrimmed},
    PathParam{"image:image.sheet", "b4", path, kTrimmed},
    PathParam{"image:image.cell", "image", path, kTrimmed},
    PathParam{"mask:mask.invert", "mask", path, kTrimmed},
    PathParam{"mask:mask.dilate", "mask", path, kTrimmed},
    PathParam{"mask:mask.erode", "mask", path, kTrimmed},
    PathParam{"mask:mask.bbox", "mask", path, kTrimmed},
    PathParam{"mask:mask.composite", "image", path, kTrimmed},
    PathParam{"mask:mask.composite", "mask", path, kTrimmed},
};

// The parameters naming the voice a node writes into the voice library.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kVoiceNames = {{
    {"voice:library.save", "name"},
    {"train:voice.train", "name"},
    {"train:indextts.train", "name"},
}};

// Absolute, or with a ".." part: it may lead out of whatever folder it is
// taken relative to.
bool may_leave(std::string_view text) {
    // Compares whole parts, so "a/../b" is caught while "..a/b" is not, as its first part is
    // merely a name beginning with dots.
    if (text.starts_with('/')) return true;
    for (auto part : text | std::views::split('/'))
        if (std::string_view(part.begin(), part.end()) == "..") return true;
    return false;
}

// A text that is not blank, as it stands and, where that differs, trimmed:
// a consumer may take either.
void both_forms(const std::string& text, std::vector<std::string>& out) {
    // " /a " yields both " /a " and "/a", "/a" yields itself once, and a blank text yields
    // nothing.
    const std::string_view t = vx::paths::trim_white_space(text);
    if (t.empty()) return;
    out.push_back(text);
    if (t.size() != text.size()) out.emplace_back(t);
}

// Walks arrays and objects to any depth and collects the string values. Object keys, numbers,
// booleans and nulls add nothing.
void nested_texts(const vx::Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        both_forms(value.get_ref<const std::string&>(), out);
    } else if (value.is_structured()) {
        for (const vx::Json& v : value) nested_texts(v, out);
    }
}

// Visits the same strings as nested_texts but rewrites them in place, leaving blank ones alone so
// that "not given" does not turn into the home folder.
void anchor_nested(vx::Json& value, const std::filesystem::path& home) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!vx::paths::trim_white_space(text).empty()) value = vx::paths::anchored(text, home).string();
    } else if (value.is_structured()) {
        for (vx::Json& v : value) anchor_nested(v, home);
    }
}

// Every member of `inputs` that the operation may take as a path, with how
// it takes it: the path-taking parameters, and each undeclared member as a
// nested value (it goes into worker jobs as it stands).
template <class F>
void each_path_member(const records::NodeType& type, const vx::Json& inputs, F&& f) {
    if (!inputs.is_object()) return;
    const std::vector<PathParam> params = path_params(type);
    const auto props = type.params.find("properties");
    for (const auto& [key, value] : inputs.items()) {
        auto declared = std::ranges::find(params, key, &PathParam::param);
        if (declared != params.end()) {
            f(*declared, key, value);
        } else if (!((props != type.params.end() && props->is_object() && props->contains(key)) ||
                     std::ranges::any_of(type.inputs, [&](const records::Port& p) { return p.name == key; }))) {
            // The param field is empty here because the key has no declaration, which is why
            // callbacks receive the key as an argument of its own. With an input "extra" that
            // appears in neither the schema nor the ports, every string inside it is treated as a
            // possible path; a declared "seed" is skipped.
            f(PathParam{type.key, {}, nested}, key, value);
        }  // else a declared parameter or port that is not a path
    }
}

// The form of a path parameter's text that its operation takes.
std::string_view taken_form(const PathParam& p, const std::string& text) {
    // Returns a view of the text, so the text must outlive the result.
    return p.trimmed ? vx::paths::trim_white_space(text) : std::string_view(text);
}

// Starts with a URL scheme and its colon: two or more of letters, digits,
// "+", "-" and "." after a leading letter, then ":" that no blank follows.
bool has_url_scheme(std::string_view text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return false;
    std::size_t i = 1;
    while (i < text.size() && (letter(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    if (i < 2 || i >= text.size() || text[i] != ':') return false;
    return i + 1 == text.size() || (text[i + 1] != ' ' && text[i + 1] != '\t');
}

// A place below `home` (resolved) whose first part there does not exist: no
// file of anybody's lies on its way.
bool in_fresh_branch(const std::filesystem::path& place, const std::filesystem::path& home) {
    const auto below = vx::paths::parts_below(place, home);
    // An empty remainder means the place is the home itself, which is not a new branch.
    if (!below || below->empty()) return false;
    std::error_code ec;
    // Looks at the first part without following links, so a dangling link there counts as
    // existing. For "new/a.png" only "new" is tested, and a check that fails for another reason
    // than absence does not count as fresh.
    return std::filesystem::symlink_status(home / *below->begin(), ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

std::span<const PathParam> declared_path_params() { return kDeclared; }

// The first entry for a name wins, so the order matters: table rows come before the schema's
// "media" properties and the ports, and their trimmed, written and file settings survive when a
// later source names the same parameter. The entries hold views into the type, which must outlive
// the list.
std::vector<PathParam> path_params(const records::NodeType& type) {
    std::vector<PathParam> out;
    auto add_param = [&](const PathParam& param) {
        if (std::ranges::none_of(out, [&](const PathParam& p) { return p.param == param.param; })) out.push_back(param);
    };
    auto add = [&](std::string_view param, PathUse use) { add_param({type.key, param, use}); };
    for (const PathParam& p : kDeclared)
        if (p.node == type.key) add_param(p);
    if (auto props = type.params.find("properties"); props != type.params.end() && props->is_object())
        for (const auto& [key, schema] : props->items())
            if (schema.is_object() && schema.contains("media")) add(key, path);
    for (const records::Port& port : type.inputs) {
        switch (port.type) {
            case records::PortType::image:
            case records::PortType::audio:
            case records::PortType::video: add(port.name, path); break;
            case records::PortType::json:
            case records::PortType::latent:
            case records::PortType::conditioning:
            case records::PortType::any: add(port.name, nested); break;
            case records::PortType::text:
            case records::PortType::model: break;
        }
    }
    return out;
}

// How much is reported depends on the use. A path is reported whatever it names, but a LoRA or
// list entry only if it may leave its folder: "a.safetensors, /m/b.safetensors" as a list gives
// just "/m/b.safetensors".
std::vector<std::string> path_texts(const PathParam& param, const vx::Json& value) {
    std::vector<std::string> out;
    const PathUse use = param.use;
    if (use == nested) {
        nested_texts(value, out);
        return out;
    }
    if (!value.is_string()) return out;
    if (use == path) {
        both_forms(std::string(taken_form(param, value.get_ref<const std::string&>())), out);
        return out;
    }
    const std::string_view text = vx::paths::trim_white_space(value.get_ref<const std::string&>());
    if (use == lora) {
        if (may_leave(text)) out.emplace_back(text);
        return out;
    }
    for (auto part : text | std::views::split(',')) {
        const std::string_view piece = vx::paths::trim_white_space(std::string_view(part.begin(), part.end()));
        if (may_leave(piece)) out.emplace_back(piece);
    }
    return out;
}

std::vector<std::string> node_path_texts(const records::NodeType& type, const vx::Json& inputs) {
    std::vector<std::string> out;
    each_path_member(type, inputs, [&](const PathParam& p, const std::string&, const vx::Json& value) {
        std::ranges::move(path_texts(p, value), std::back_inserter(out));
    });
    return out;
}

// Reports the one form the operation will write to, unlike node_path_texts, which may report a
// text both with and without its outer blanks.
std::vector<std::string> node_written_texts(const records::NodeType& type, const vx::Json& inputs) {
    std::vector<std::string> out;
    each_path_member(type, inputs, [&](const PathParam& p, const std::string&, const vx::Json& value) {
        if (!p.written || !value.is_string()) return;
        const std::string_view text = taken_form(p, value.get_ref<const std::string&>());
        if (!vx::paths::trim_white_space(text).empty()) out.emplace_back(text);
    });
    return out;
}

// The blank test uses the trimmed name, but the name is returned as given, outer blanks included.
std::vector<std::string> node_voice_names(const records::NodeType& type, const vx::Json& inputs) {
    std::vector<std::string> out;
    for (const auto& [node, param] : kVoiceNames) {
        if (node != type.key || !inputs.is_object()) continue;
        auto it = inputs.find(std::string(param));
        if (it != inputs.end() && it->is_string() && !vx::paths::trim_white_space(it->get_ref<const std::string&>()).empty())
            out.push_back(it->get<std::string>());
    }
    return out;
}

// Rewrites only plain paths. LoRA names and lists stay as they are, and nested values are left to
// anchor_nested_texts. Missing, blank and non-string inputs are unchanged.
vx::Json anchor_path_inputs(const records::NodeType& type, vx::Json inputs, const std::filesystem::path& home) {
    if (!inputs.is_object()) return inputs;
    for (const PathParam& p : path_params(type)) {
        if (p.use != path) continue;
        auto it = inputs.find(std::string(p.param));
        if (it == inputs.end() || !it->is_string()) continue;
        const std::string& given = it->get_ref<const std::string&>();
        if (vx::paths::trim_white_space(given).empty()) continue;
        const std::filesystem::path text{std::string(taken_form(p, given))};
        if (text.is_relative()) *it = vx::paths::anchored(text, home).string();  // an absolute one keeps its blanks
    }
    return inputs;
}

// Gives a written parameter a place of its own when the input is missing or a blank string; a null
// or a number counts as given and stays. For "train:lora.train" the result is the folder plus
// "role.safetensors", for an out_dir the folder itself. The folder is requested only when needed,
// and if none comes back the input stays as it was.
vx::Json own_written_places(const records::NodeType& type, vx::Json inputs,
                            const std::function<std::optional<std::filesystem::path>()>& fresh_folder) {
    if (!inputs.is_object()) return inputs;
    for (const PathParam& p : path_params(type)) {
        if (!p.written) continue;
        auto it = inputs.find(std::string(p.param));
        if (it != inputs.end() && !(it->is_string() && vx::paths::trim_white_space(it->get_ref<const std::string&>()).empty()))
            continue;
        if (auto folder = fresh_folder()) inputs[std::string(p.param)] = (p.file.empty() ? *folder : *folder / p.file).string();
    }
    return inputs;
}

vx::Json anchor_nested_texts(const records::NodeType& type, vx::Json inputs, const std::filesystem::path& home) {
    if (!inputs.is_object()) return inputs;
    std::vector<std::string> keys;
    // Keys are gathered first because the walk hands out read-only values; the rewriting follows
    // in a second loop.
    each_path_member(type, inputs, [&](const PathParam& p, const std::string& key, const vx::Json&) {
        if (p.use == nested) keys.push_back(key);
    });
    for (const std::string& key : keys) anchor_nested(inputs[key], home);
    return inputs;
}

// Places are resolved once here, links included, because remote_access compares them part by part
// with paths resolved the same way. A place that cannot be resolved is left out.
RemoteReach layout_reach(const std::filesystem::path& home, std::vector<ReachPlace> outside,
                         std::function<RunSight(const std::filesystem::path&)> run) {
    RemoteReach reach;
    for (const layout::PlaceRow& row : layout::places())
        if (layout::in_data_home(row.place))
            if (auto at = vx::paths::resolve_existing_ancestors(layout::path_in(home, row.place)))
                reach.places.push_back({std::move(*at), row.place, true});
    for (ReachPlace& place : outside)
        if (auto at = place.path.empty() ? std::nullopt : vx::paths::resolve_existing_ancestors(place.path))
            reach.places.push_back({std::move(*at), place.place, false});
    reach.run = std::move(run);
    return reach;
}

// Expects a path that is already resolved. Of the data-home places containing it the deepest
// decides, so a narrow row overrides the wider one around it.
Access remote_access(const RemoteReach& reach, const std::filesystem::path& resolved) {
    if (resolved.empty()) return Access::none;
    const ReachPlace* home_row = nullptr;
    std::size_t home_depth = 0, user_depth = 0;  // of the deepest row, and of the deepest user's place found elsewhere
    bool exact = false;
    for (const ReachPlace& place : reach.places) {
        const auto below = vx::paths::parts_below(resolved, place.path);
        if (!below) continue;
        const bool users = layout::row(place.place).owner == layout::Owner::user;
        // One match with an outside place that is not the user's ends the matter, whatever other
        // places also contain the path.
        if (!place.in_home && !users) return Access::none;
        const auto depth = static_cast<std::size_t>(std::distance(place.path.begin(), place.path.end()));
        if (place.in_home && (!home_row || depth > home_depth)) home_row = &place, home_depth = depth;
        if (!place.in_home) user_depth = std::max(user_depth, depth);
        exact = exact || (place.in_home && below->empty());
    }
    // With no data-home row, an outside user place is enough. Otherwise the row must belong to the
    // user, or be the data home itself with a deeper user place inside: for a home "/srv/home" (3
    // parts) and a user place "/srv/home/media" (4 parts), a file in media is reached.
    const bool reached = !home_row ? user_depth > 0
                         : layout::row(home_row->place).owner == layout::Owner::user ||
                               (home_row->place == layout::Place::data_home && user_depth > home_depth);
    if (!reached) {
        // A text below the data home that names nothing there may be named, never written.
        const bool fresh = home_row && home_row->place == layout::Place::data_home && in_fresh_branch(resolved, home_row->path);
        return fresh ? Access::named : Access::none;
    }
    // What is known of a run takes precedence over the general answer below. With no run function
    // set, the path is treated as belonging to no run.
    switch (reach.run ? reach.run(resolved) : RunSight::none) {
        case RunSight::hidden: return Access::none;
        case RunSight::own: return Access::change;
        case RunSight::seen: return Access::read;
        case RunSight::none: break;
    }
    // A listed place itself can be read but not created over; new things go below it.
    return exact ? Access::read : Access::create;
}

namespace {

// Where the consumer of `text` takes it: a relative one below the data home,
// links followed; nothing for a text no file name can be.
std::optional<std::filesystem::path> consumed_place(const std::string& text) {
    // Both refusal functions turn the missing place into a refusal, so an empty text or a URL is
    // refused rather than skipped.
    if (text.empty() || has_url_scheme(text)) return std::nullopt;
    return vx::paths::resolve_existing_ancestors(vx::paths::in_data_home(text));
}

}  // namespace

// Reports the first refused text only; no result means that all were accepted, as with an empty
// list. Access::named is enough here, though remote_write_refusal turns it down.
std::optional<std::string> remote_path_refusal(const std::vector<std::string>& texts, const RemoteReach& reach) {
    for (const std::string& text : texts) {
        const auto place = consumed_place(text);
        if (!place || remote_access(reach, *place) == Access::none) return fmt::format(kRemotePath, text);
    }
    return std::nullopt;
}

std::function<bool(const std::filesystem::path&)> remote_withheld(const RemoteReach& reach) {
    // Captures a copy of the reach, so the returned function can outlive the argument.
    return [reach](const std::filesystem::path& path) {
        const auto place = vx::paths::resolve_existing_ancestors(path);
        return !place || remote_access(reach, *place) == Access::none;
    };
}

std::optional<std::string> remote_write_refusal(const std::vector<std::string>& texts, const RemoteReach& reach) {
    for (const std::string& text : texts) {
        const auto place = consumed_place(text);
        const Access access = place ? remote_access(reach, *place) : Access::none;
        if (access <= Access::named) return fmt::format(kRemotePath, text);
        std::error_code ec;
        const auto kind = std::filesystem::symlink_status(*place, ec).type();
        // Nothing there, or an empty folder, needs only create access; anything else would be
        // overwritten and needs change. So an output folder that already holds a file is refused
        // under create, yet accepted when the run function reports it as own.
        const bool fresh = kind == std::filesystem::file_type::not_found ||
                           (kind == std::filesystem::file_type::directory && std::filesystem::is_empty(*place, ec) && !ec);
        if (access < (fresh ? Access::create : Access::change)) return fmt::format(kRemoteOverwrite, text);
    }
    return std::nullopt;
}

}  // namespace vx::catalog
