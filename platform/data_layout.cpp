// The data home's layout table (vx/data_layout.h) and the paths it names.
#include "vx/data_layout.h"

#include "vx/paths.h"
#include "vx/secret_store.h"

#include <array>

namespace fs = std::filesystem;

namespace vx::layout {

namespace {

using enum Place;
constexpr Owner kUser = Owner::user, kProgram = Owner::program;

// Each row gives a place, its parent, its name below that parent, its owner and a description. An
// empty name means the table does not locate the place by name: that holds for the data home
// itself and for the last four rows, whose parent is only nominal. A new place needs its row at
// the same position as in the enum.
constexpr std::array kPlaces = {
    PlaceRow{data_home, data_home, "", kProgram, "the data home: only the places of the user's below are"},
    PlaceRow{output, data_home, "output", kUser, "what the user's tasks and runs made"},
    PlaceRow{flow, output, "flow", kUser, "the run folders of kept runs"},
    PlaceRow{flow_tmp, flow, ".tmp", kUser, "the run folders of temporary runs (the agents')"},
    PlaceRow{run_cache, flow, "_cache", kProgram, "the node cache of kept runs"},
    PlaceRow{tmp_run_cache, flow_tmp, "_cache", kProgram, "the node cache of temporary runs"},
    PlaceRow{uploads, flow, "uploads", kUser, "the agents' uploads"},
    PlaceRow{graphs, flow, "graphs", kProgram, "the saved graphs"},
    PlaceRow{masks, flow, "masks", kProgram, "the masks the editor and agents drew"},
    PlaceRow{feedback, flow, "feedback", kProgram, "the feedback store"},
    PlaceRow{packages, flow, "packages", kProgram, "the supplementary model manifest"},
    PlaceRow{hw_config, flow, "hw.json", kProgram, "the GPU budget and the hardware settings"},
    PlaceRow{request_store, flow, "_mcp_requests.json", kProgram, "the agents' request ids"},
    PlaceRow{voice_library, output, "voice_library", kProgram, "the saved and trained voices"},
    PlaceRow{plugins, data_home, "plugins", kProgram, "the installed plugins"},
    PlaceRow{worker, data_home, "worker", kProgram, "the worker programs"},
    PlaceRow{target, data_home, "target", kProgram, "the engine workers and the trainers"},
    PlaceRow{config, data_home, "config", kProgram, "the bundled samples and settings"},
    PlaceRow{models, data_home, "models", kProgram, "the model weights"},
    PlaceRow{cache, data_home, "cache", kProgram, "the program's working files and caches"},
    PlaceRow{proxy_cache, cache, "proxy", kProgram, "the preview proxies"},
    PlaceRow{audio_cache, cache, "transcribe_tmp", kProgram, "a video's sound, extracted"},
    PlaceRow{workspace, data_home, "", kUser, "the folder the user chose for the workspace"},
    PlaceRow{settings, data_home, "", kProgram, "the settings database and files (db.path's folder)"},
    PlaceRow{user_config, data_home, "", kProgram, "the discovery file and the secret store's key"},
    PlaceRow{program_folder, data_home, "", kProgram, "the running executable's folder"},
};

// row() indexes the table by the enum's value without searching, so a row out of order would give
// another place's path and owner. This stops the build instead.
static_assert([] {
    for (std::size_t i = 0; i < kPlaces.size(); ++i)
        if (static_cast<std::size_t>(kPlaces[i].place) != i) return false;
    return true;
}(), "the rows stand in the order of Place");

}  // namespace

std::span<const PlaceRow> places() { return kPlaces; }

// No bounds check: the value must be one of the enumerators that has a row.
const PlaceRow& row(Place place) { return kPlaces[static_cast<std::size_t>(place)]; }

// The data home has an empty name too but counts as inside itself, hence the separate test.
bool in_data_home(Place place) { return place == data_home || !row(place).name.empty(); }

// Climbs through the parents and appends the names on the way back: run_cache gives
// home/output/flow/_cache. An empty name ends the climb at home, so for workspace, settings,
// user_config and program_folder the result is just home; in_data_home tells those apart.
fs::path path_in(const fs::path& home, Place place) {
    const PlaceRow& r = row(place);
    if (r.name.empty()) return home;
    return path_in(home, r.parent) / r.name;
}

fs::path path_of(Place place) { return path_in(paths::data_home_dir(), place); }

// An empty key path is passed on as an empty folder, which callers have to expect.
fs::path user_config_dir() {
    const fs::path key = secret::key_file_path();
    return key.empty() ? fs::path() : key.parent_path();
}

fs::path program_dir() { return paths::executable_path().parent_path(); }

}  // namespace vx::layout
