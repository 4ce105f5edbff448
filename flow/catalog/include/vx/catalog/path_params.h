// The parameters of node types that the program takes as paths: files it
// reads, folders and files it writes, LoRA files, references. Every check of
// a caller's paths (the remote-caller rule of the MCP server, at submission
// and in the node runner) walks this one declaration, so a path-taking
// parameter missing here goes unchecked.
#pragma once

#include "vx/json.h"
#include "vx/records/catalogue_records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::catalog {

enum class PathUse {
    path,       // one file or folder; empty means unset (an automatic place)
    path_list,  // comma-separated paths or names (LoRA lists)
    lora,       // a file name inside the node's LoRA folder, or a path
    nested,     // an upstream node's value (JSON); the paths inside it
};

struct PathParam {
    std::string_view node;   // node type key
    std::string_view param;  // parameter (or unconnected input) name
    PathUse use;
};

// The built-in types' path-taking parameters that neither a "media" mark nor
// a port type declares: output places, LoRA files, dataset folders.
std::span<const PathParam> declared_path_params();

// Every path-taking parameter of `type`: the declared ones of its key, each
// parameter whose schema is marked "media", and each input port (an
// unconnected input is read from the parameter of its name): image, audio
// and video ports as paths, JSON, latent, conditioning and untyped ports as
// nested values. Text and model ports are not paths unless declared.
std::vector<PathParam> path_params(const records::NodeType& type);

// The texts of a parameter's value that can name a place outside the node's
// own folders, to be checked by whoever confines the caller: a path's
// trimmed text (none when empty); a LoRA, or each piece of a list, only when
// absolute or climbing with ".." (a plain name stays in the LoRA folder);
// in a nested value, each trimmed text that is not empty (a relative one is
// a path below the data home, which a link there may lead out of).
std::vector<std::string> path_texts(PathUse use, const vx::Json& value);

// The texts of a node's input object (its params, with the values wired in
// from upstream nodes) that its operation may take as paths: those of each
// path-taking parameter, and, since a member the type does not declare goes
// into worker jobs as it stands, those of each undeclared member read as a
// nested value.
std::vector<std::string> node_path_texts(const records::NodeType& type, const vx::Json& inputs);

// `inputs` with the text of each path parameter (PathUse::path) as the
// checks read it: trimmed, and a relative one joined to `home` (the data
// home), so that no operation takes it against the working folder. Other
// members, and empty texts (an automatic place), stay as they are.
vx::Json anchor_path_inputs(const records::NodeType& type, vx::Json inputs, const std::filesystem::path& home);

// Where a remote caller's paths may lead: inside one of `roots` (the data
// home, the workspace) and, when `hidden` is set, nowhere it holds for the
// resolved path (the window user's run folders and the node cache).
struct RemoteReach {
    std::vector<std::filesystem::path> roots;
    std::function<bool(const std::filesystem::path&)> hidden;
};

// The remote-caller rule: the refusal naming the first text that is empty
// or, resolved as its consumer takes it (a relative text below the data
// home, links followed through the longest existing part), lies outside the
// reach.
inline constexpr std::string_view kRemotePath = "远端调用的路径必须在数据目录或工作路径内：{}";
std::optional<std::string> remote_path_refusal(const std::vector<std::string>& texts, const RemoteReach& reach);

}  // namespace vx::catalog
