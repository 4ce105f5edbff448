// The parameters of node types that the program takes as paths: files it
// reads, folders and files it writes, LoRA files, references. Every check of
// a caller's paths (the remote-caller rule of the MCP server, at submission
// and in the node runner) walks this one declaration, so a path-taking
// parameter missing here goes unchecked.
#pragma once

#include "vx/data_layout.h"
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
    bool trimmed = false;  // the operation takes the text trimmed (else exactly as given)
    bool written = false;  // a file or folder the operation writes
    // For a written file: its name in a new folder of a remote caller's run,
    // where a blank text (an automatic place) puts it (a written folder is
    // that new folder itself).
    std::string_view file = {};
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
// own folders, to be checked by whoever confines the caller: a path's text as
// the operation takes it, and its trimmed form where that differs (none when
// blank); a LoRA, or each piece of a list, only when absolute or climbing
// with ".." (a plain name stays in the LoRA folder); in a nested value, each
// text that is not blank, as it stands and trimmed (a relative one is a path
// below the data home, which a link there may lead out of).
std::vector<std::string> path_texts(const PathParam& param, const vx::Json& value);

// The texts of a node's input object (its params, with the values wired in
// from upstream nodes) that its operation may take as paths: those of each
// path-taking parameter, and, since a member the type does not declare goes
// into worker jobs as it stands, those of each undeclared member read as a
// nested value.
std::vector<std::string> node_path_texts(const records::NodeType& type, const vx::Json& inputs);

// The texts of a node's input object that its operation writes to (the
// written path parameters), as the operation takes them; none when blank.
std::vector<std::string> node_written_texts(const records::NodeType& type, const vx::Json& inputs);

// The texts of a node's input object that name a voice of the library the
// operation writes (made one safe folder name there): a saved or trained
// voice. None when blank.
std::vector<std::string> node_voice_names(const records::NodeType& type, const vx::Json& inputs);

// `inputs` with each written path parameter that is blank or absent set to a
// place of `fresh_folder()` (a new folder; the parameter's file in it for a
// written file): where a remote caller's automatic places go, so that they
// never land on the window user's.
vx::Json own_written_places(const records::NodeType& type, vx::Json inputs,
                            const std::function<std::optional<std::filesystem::path>()>& fresh_folder);

// `inputs` with the text of each path parameter (PathUse::path) as the
// checks read it: a relative one joined to `home` (the data home), so that
// no operation takes it against the working folder. The text keeps its
// blanks, except where the operation trims it anyway. Other members, and
// blank texts (an automatic place), stay as they are.
vx::Json anchor_path_inputs(const records::NodeType& type, vx::Json inputs, const std::filesystem::path& home);

// `inputs` with every relative text that node_path_texts reads as a nested
// value (of an undeclared member or a nested port) joined to `home`, as it
// stands: what a worker that resolves texts against a folder of its own gets
// from a caller whose relative texts were checked below the data home.
vx::Json anchor_nested_texts(const records::NodeType& type, vx::Json inputs, const std::filesystem::path& home);

// Where a remote caller's paths may lead, drawn from the data home's layout
// (vx/data_layout.h): the places of the table as they lie (resolved), each
// the user's or the program's as its row says, and what the caller is to
// each run folder.
struct ReachPlace {
    std::filesystem::path path;  // resolved
    layout::Place place = layout::Place::data_home;
    bool in_home = false;  // where its row puts it below the data home, else found elsewhere
};
// What a caller is to the run folder a path lies in: none when it lies in
// none; a run it may not see (the window user's); one it sees (another
// agent's); one it submitted itself, from its own address.
enum class RunSight { none, hidden, seen, own };
struct RemoteReach {
    std::vector<ReachPlace> places;
    std::function<RunSight(const std::filesystem::path&)> run = {};
};

// The reach of `home`'s layout: every row below the data home, resolved,
// then `outside` (the places found elsewhere: the workspace, the settings,
// the program's folders), and `run`.
RemoteReach layout_reach(const std::filesystem::path& home, std::vector<ReachPlace> outside,
                         std::function<RunSight(const std::filesystem::path&)> run = {});

// What a remote caller may do at a resolved path: nothing; name it, as a
// place below the data home that the layout does not know but where nothing
// lies (the first part of it below the data home does not exist: a text
// that names nothing), never to write there; read it; also create new names
// there; also change what is there. Inside the data home
// the deepest row of the layout that holds the path decides, but where that
// is the data home itself a place of the user's found elsewhere (the
// workspace) that lies deeper and holds it does; outside the data home such
// a place must hold it. A place of the program's found elsewhere holds it
// back whatever holds it otherwise.
// In a run folder the caller reads the runs it sees and changes only its own;
// a place of the layout itself (the uploads folder, say) it reads but never
// makes. Every check of a remote caller's paths asks this function.
enum class Access { none, named, read, create, change };
Access remote_access(const RemoteReach& reach, const std::filesystem::path& resolved);

// The remote-caller rule: the refusal naming the first text that is empty,
// starts with a URL scheme ("file:", "http:", "data:" ...), or, resolved as
// its consumer takes it (a relative text below the data home, links
// followed through the longest existing part), is out of the caller's reach.
inline constexpr std::string_view kRemotePath = "远端调用的路径必须在输出目录或工作路径内，且不在程序自己的文件夹里：{}";
std::optional<std::string> remote_path_refusal(const std::vector<std::string>& texts, const RemoteReach& reach);

// The test whether a path (resolved by the test) is out of the reach.
std::function<bool(const std::filesystem::path&)> remote_withheld(const RemoteReach& reach);

// The refusal naming the first written text (a relative one below the data
// home) that the caller may not write: one out of its reach (kRemotePath),
// or one that names something already there outside its own runs, a new
// name in a run folder not its own, or a place of the layout itself
// (kRemoteOverwrite). A folder that holds nothing counts as a new name.
inline constexpr std::string_view kRemoteOverwrite =
    "远端调用不会改动已有的文件 {}：请换一个新的位置；本机界面不受此限制。";
std::optional<std::string> remote_write_refusal(const std::vector<std::string>& texts, const RemoteReach& reach);

}  // namespace vx::catalog
