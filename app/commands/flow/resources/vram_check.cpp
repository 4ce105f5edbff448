// Weight estimates read from the model folders (file attributes only, never
// contents) and the shortfall test against one nvidia-smi reading. Nothing is
// cached: a model downloaded or a worker stopped a moment ago counts at once.
#include "vx/flow/resources/vram_check.h"

#include "vx/flow/resources/nvidia_smi.h"
#include "vx/flow/resources/resources_messages.h"
#include "vx/flow/resources/hw_monitor.h"
#include "vx/graph/node_type_source.h"
#include "vx/graph/run_plan.h"
#include "vx/models/families.h"
#include "vx/models/manifest.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <utility>

namespace vx::app {
namespace fs = std::filesystem;

namespace {
// Families weighed by the largest weight file anywhere below their folder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFamilyFolders{{
    {"sd15", "sd15"},
    {"lhm", "lhm_weights"},
    {"kokoro", "kokoro"},
    {"musetalk", "musetalk"},
    {"indextts", "index-tts/checkpoints_25"},
    {"latentsync", "latentsync"},
    {"cosyvoice3", "cosyvoice3"},
    {"liveportrait", "liveportrait"},
}};
// The order is a preference: worker_weight_gb weighs the first of these that exists, so with both
// a Q6_K and a Q8_0 file in the folder the Q6_K size counts, even though the other file may be
// larger.
constexpr std::array<std::string_view, 3> kFluxFiles{"flux1-dev-Q6_K.gguf", "flux1-dev-Q8_0.gguf",
                                                     "flux1-schnell-Q8_0.gguf"};
// Written without the dot and compared exactly, so "model.bin" matches and "model.BIN" does not.
constexpr std::array<std::string_view, 8> kWeightExtensions{"pt", "pth", "bin", "tar", "onnx", "gguf", "data",
                                                            "safetensors"};

bool is_weight_file_name(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name == "..") return false;
    // Only the text after the last dot decides: "model.onnx.data" gives "data" and counts, while
    // "weights.tar.gz" gives "gz" and does not.
    std::string_view ext = std::string_view(name).substr(dot + 1);
    for (auto w : kWeightExtensions)
        if (ext == w) return true;
    return false;
}

// Depth-first over the folder tree with an explicit stack; unreadable
// folders and entries are skipped. Links to folders are not followed, so a
// link cycle cannot trap the walk.
uint64_t largest_weight_file(const fs::path& root) {
    // Stays 0 when the folder is missing, unreadable or holds no weight file; positive_gb later
    // turns that 0 into "no estimate".
    uint64_t largest = 0;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        // The path is moved out before pop_back destroys its slot, and the pushes below may
        // reallocate the stack, so a reference into it would not do.
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        // Stepping with increment(ec) reports a failure through ec where ++ would throw. A failure
        // ends this folder only; sizes already found still count.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code st_ec;
            // symlink_status describes the entry itself, so a link to a folder is not taken for a
            // folder here and never reaches the stack.
            auto st = it->symlink_status(st_ec);
            if (st_ec) continue;
            if (fs::is_directory(st)) {
                stack.push_back(it->path());
                continue;
            }
            if (!is_weight_file_name(it->path().filename().string())) continue;
            std::error_code size_ec;
            // Unlike the status above, file_size follows links: a weight file that is a link
            // counts with the size of its target, and a broken link fails and is passed over.
            auto size = fs::file_size(it->path(), size_ec);
            if (!size_ec && size > largest) largest = size;
        }
    }
    return largest;
}

// Keeps the rule that an estimate is either above zero or absent, so callers need not tell an
// empty folder from an unknown family.
std::optional<double> positive_gb(double gb) {
    if (gb > 0) return gb;
    return std::nullopt;
}
}  // namespace

std::optional<double> worker_weight_gb(std::string_view name) {
    // This family has its own size source and needs no folder walk; node_weight_gb takes the same
    // shortcut for nodes of this worker.
    if (name == "ltx2") return positive_gb(ltx2_transformer_size());
    auto models = models::models_dir();
    if (name == "flux") {
        for (auto file : kFluxFiles) {
            std::error_code ec;
            auto size = fs::file_size(models / "flux" / file, ec);
            // The first file whose size can be read settles the answer. If it is empty the result
            // is none, and the later names are not tried.
            if (!ec) return positive_gb(static_cast<double>(size) / kBytesPerGb);
        }
        return std::nullopt;
    }
    // The first table column is the family name, the second its folder below the models folder. A
    // name that is not in the table falls through to none.
    for (auto [family, folder] : kFamilyFolders)
        if (family == name)
            return positive_gb(static_cast<double>(largest_weight_file(models / fs::path(folder))) / kBytesPerGb);
    return std::nullopt;
}

std::optional<double> node_weight_gb(const records::NodeType& type, const vx::Json& params) {
    // These keys are answered before the family look-up, so such a node adds no weight whatever
    // its worker or parameters say.
    if (type.key == "core:preview" || type.key == "core:image" || type.key == "core:video" ||
        type.key == "core:audio")
        return std::nullopt;
    if (type.worker == "ltx2") return positive_gb(ltx2_transformer_size());
    auto family = models::node_model_family(type.key, params);
    // The parameters can select the family, so one node type may weigh differently from node to
    // node. Without a family the worker's own name is looked up instead.
    return worker_weight_gb(family ? *family : std::string_view(type.worker));
}

std::optional<std::string> vram_shortfall_message(double need_gb, std::string_view title) {
    auto gpu = query_gpu_info();
    // Without a GPU reading there is nothing to compare with, so no shortfall is reported and the
    // caller goes on.
    if (!gpu) return std::nullopt;
    double used = mib_to_gb(gpu->used_mib);
    double total = mib_to_gb(gpu->total_mib);
    // The comparison comes before the subtraction: a reading with more used than total counts as 0
    // free and cannot produce a negative or wrapped difference.
    double free = gpu->used_mib > gpu->total_mib ? 0.0 : mib_to_gb(gpu->total_mib - gpu->used_mib);
    double want = need_gb + kVramRuntimeMarginGb;
    // Exactly enough is enough. On a card with 24 GB total and 10 GB used, free is 14, so a model
    // passes as long as its weight plus the margin is at most 14.
    if (free >= want) return std::nullopt;
    return fmt::format(msg::kShortfallLine1, gpu->name, used, total, free, title, want, need_gb,
                       kVramRuntimeMarginGb) +
           "\n" + std::string(msg::kShortfallLine2);
}

std::optional<std::string> vram_shortfall_for_worker(std::string_view worker) {
    auto weight = worker_weight_gb(worker);
    if (!weight || !(*weight > 0)) return std::nullopt;
    return vram_shortfall_message(*weight, fmt::format(msg::kWorkerTitle, worker));
}

std::optional<std::string> check_vram_before_start(const records::Graph& graph,
                                                   std::span<const records::NodeType> node_types,
                                                   const std::optional<std::vector<std::string>>& targets) {
    graph::NodeTypeList types(node_types);
    // An empty result here means no restriction, and each enabled node below is then weighed;
    // otherwise only the nodes in the set are.
    auto run_set = graph::nodes_to_run(graph, types, targets);
    double largest = 0.0;
    std::string title;
    for (const auto& node : graph.nodes) {
        if (!node.enabled) continue;
        if (run_set && !run_set->contains(node.id)) continue;
        const auto* type = types.find(node.type);
        if (!type) continue;
        // Rebuilt as a JSON object because the family look-up behind node_weight_gb takes the
        // parameters in that form.
        vx::Json params = vx::Json::object();
        for (const auto& [k, v] : node.params) params[k] = v;
        auto weight = node_weight_gb(*type, params);
        // The heaviest single node decides, not the sum: nodes of 6, 11 and 8 GB are tested as 11.
        // The strict comparison keeps the title of the first node on a tie.
        if (weight && *weight > largest) {
            largest = *weight;
            title = type->title;
        }
    }
    if (largest > 0) return vram_shortfall_message(largest, title);
    return std::nullopt;
}

}  // namespace vx::app
