// The parameters of node types that the program takes as paths: files it
// reads, folders and files it writes, LoRA files, references. Every check of
// a caller's paths (the remote-caller rule of the MCP server) walks this one
// declaration, so a path-taking parameter missing here goes unchecked.
#pragma once

#include "vx/json.h"
#include "vx/records/catalogue_records.h"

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
// in a nested value, each text that is absolute or climbs.
std::vector<std::string> path_texts(PathUse use, const vx::Json& value);

}  // namespace vx::catalog
