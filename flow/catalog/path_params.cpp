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

constexpr std::array kDeclared = {
    PathParam{"qwen:image.edit", "lora", lora},
    PathParam{"ltx2:video.t2v", "loras", path_list},
    PathParam{"ltx2:ltx.denoise", "loras", path_list},
    PathParam{"h3:video.av.t2v", "lora", lora},
    PathParam{"h3:video.av.i2v", "lora", lora},
    PathParam{"h3:video.av.ref2v", "lora", lora},
    PathParam{"train:dataset.frames", "out_dir", path},
    PathParam{"train:dataset.voice", "out_dir", path},
    PathParam{"train:voice.train", "dataset", path},
    PathParam{"train:indextts.train", "dataset", path},
    PathParam{"train:lora.train", "dataset", path},
    PathParam{"train:lora.train", "out_path", path},
};

// Absolute, or with a ".." part: it may lead out of whatever folder it is
// taken relative to.
bool may_leave(std::string_view text) {
    if (text.starts_with('/')) return true;
    for (auto part : text | std::views::split('/'))
        if (std::string_view(part.begin(), part.end()) == "..") return true;
    return false;
}

void nested_texts(const vx::Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        const std::string_view t = vx::paths::trim_white_space(value.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    } else if (value.is_structured()) {
        for (const vx::Json& v : value) nested_texts(v, out);
    }
}

}  // namespace

std::span<const PathParam> declared_path_params() { return kDeclared; }

std::vector<PathParam> path_params(const records::NodeType& type) {
    std::vector<PathParam> out;
    auto add = [&](std::string_view param, PathUse use) {
        if (std::ranges::none_of(out, [&](const PathParam& p) { return p.param == param; }))
            out.push_back({type.key, param, use});
    };
    for (const PathParam& p : kDeclared)
        if (p.node == type.key) add(p.param, p.use);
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

std::vector<std::string> path_texts(PathUse use, const vx::Json& value) {
    std::vector<std::string> out;
    if (use == nested) {
        nested_texts(value, out);
        return out;
    }
    if (!value.is_string()) return out;
    const std::string_view text = vx::paths::trim_white_space(value.get_ref<const std::string&>());
    if (use == path) {
        if (!text.empty()) out.emplace_back(text);
        return out;
    }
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
    if (!inputs.is_object()) return out;
    const std::vector<PathParam> params = path_params(type);
    const auto props = type.params.find("properties");
    for (const auto& [key, value] : inputs.items()) {
        auto declared = std::ranges::find(params, key, &PathParam::param);
        PathUse use = nested;
        if (declared != params.end())
            use = declared->use;
        else if ((props != type.params.end() && props->is_object() && props->contains(key)) ||
                 std::ranges::any_of(type.inputs, [&](const records::Port& p) { return p.name == key; }))
            continue;  // a declared parameter or port that is not a path
        std::ranges::move(path_texts(use, value), std::back_inserter(out));
    }
    return out;
}

vx::Json anchor_path_inputs(const records::NodeType& type, vx::Json inputs, const std::filesystem::path& home) {
    if (!inputs.is_object()) return inputs;
    for (const PathParam& p : path_params(type)) {
        if (p.use != path) continue;
        auto it = inputs.find(std::string(p.param));
        if (it == inputs.end() || !it->is_string()) continue;
        const std::filesystem::path text(std::string(vx::paths::trim_white_space(it->get_ref<const std::string&>())));
        if (!text.empty()) *it = (text.is_relative() ? home / text : text).string();
    }
    return inputs;
}

std::optional<std::string> remote_path_refusal(const std::vector<std::string>& texts, const RemoteReach& reach) {
    if (texts.empty()) return std::nullopt;
    // Each root and each text is resolved once; a root that cannot be holds nothing.
    std::vector<std::filesystem::path> roots;
    for (const std::filesystem::path& root : reach.roots)
        if (auto r = vx::paths::resolve_existing_ancestors(root)) roots.push_back(std::move(*r));
    for (const std::string& text : texts) {
        const auto place = text.empty() ? std::nullopt : vx::paths::resolve_existing_ancestors(vx::paths::in_data_home(text));
        const bool reached = place &&
                             std::ranges::any_of(roots,
                                                 [&](const std::filesystem::path& root) {
                                                     return vx::paths::lies_inside(*place, root);
                                                 }) &&
                             !(reach.hidden && reach.hidden(*place));
        if (!reached) return fmt::format(kRemotePath, text);
    }
    return std::nullopt;
}

}  // namespace vx::catalog
