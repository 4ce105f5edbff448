// The data home's layout: each place the program keeps there, named once,
// with whose it is (the user's content, or the program's own state: what it
// runs, its weights, settings, caches and stores), and the places of its own
// that lie outside the data home. The program names its places from this
// table, and the remote callers' reach is drawn from it, closed by default:
// the data home itself is the program's, so a place below it that no row of
// the user's holds (a file the program adds tomorrow) is out of that reach.
// Where a place outside the data home lies (the workspace, the settings) is
// found at run time by whoever draws the reach; this table only names them.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace vx::layout {

enum class Owner { user, program };

enum class Place {
    data_home,
    output,
    flow,
    flow_tmp,
    run_cache,
    tmp_run_cache,
    uploads,
    graphs,
    masks,
    feedback,
    packages,
    hw_config,
    request_store,
    voice_library,
    plugins,
    worker,
    target,
    config,
    models,
    cache,
    proxy_cache,
    audio_cache,
    // Outside the data home, found at run time.
    workspace,
    settings,
    user_config,
    program_folder,
};

struct PlaceRow {
    Place place;
    Place parent;           // the place it lies in; data_home for the root and the places outside it
    std::string_view name;  // its path in the parent; empty for the root and the places outside the data home
    Owner owner;
    std::string_view holds;
};

// Every row, parents before their children.
std::span<const PlaceRow> places();
const PlaceRow& row(Place place);

// True for the rows below the data home (and the data home itself).
bool in_data_home(Place place);

// Where a place below the data home lies: below `home`, or below the data
// home of this process. Not for the places outside the data home.
std::filesystem::path path_in(const std::filesystem::path& home, Place place);
std::filesystem::path path_of(Place place);

// The per-user config folder (${XDG_CONFIG_HOME:-~/.config}/vexlume: the
// discovery file, the secret store's key) and the folder the running
// executable lies in; empty when the system cannot tell.
std::filesystem::path user_config_dir();
std::filesystem::path program_dir();

}  // namespace vx::layout
