// Model downloads: the registry of running downloads (one per model id, each
// with its cancel flag), the download task that fetches an entry's missing
// files into the models root with resumable ".part" files and reports on
// "flow://model", and the bodies of the three download commands.
#pragma once

#include "vx/events/events.h"
#include "vx/http_client/http_client.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/model_records.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Model id -> cancel flag; an entry exists exactly while that task runs. The
// table is shared with the running tasks, which may outlive the state.
struct DownloadTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
};
struct ModelDownloads {
    static constexpr std::string_view kStateName = "ModelDownloads";
    std::shared_ptr<DownloadTable> table = std::make_shared<DownloadTable>();
};

namespace downloads {

inline constexpr std::string_view kModelEvent = "flow://model";

// The limits of a download; the defaults are the program's, tests shorten them.
struct DownloadParams {
    http_client::Params http;  // user agent "vexlume/{version}", stall limit 120 s
    std::chrono::milliseconds progress_interval{200};
};
DownloadParams default_download_params();

// The body of one model's download (blocking). Removes `model_id` from
// `registry` when it ends, whatever the outcome.
void download_model_task(AppHandle app, std::shared_ptr<DownloadTable> registry, std::filesystem::path root,
                         std::string model_id, records::ModelEntry entry, std::shared_ptr<std::atomic<bool>> cancel,
                         DownloadParams params = default_download_params());

// Registers the entry's download and starts its task in the background
// (under `root`); fails without registering anything.
std::expected<Json, std::string> start_model_download(AppHandle app, std::shared_ptr<DownloadTable> registry,
                                                      std::span<const records::ModelEntry> catalog,
                                                      std::string_view model_id, std::filesystem::path root,
                                                      DownloadParams params = default_download_params());

// The commands.
std::expected<Json, std::string> flow_download_model(AppHandle app, const kernel::Kernel& kernel,
                                                     ModelDownloads& registry, const std::string& model_id);
Json flow_list_model_downloads(ModelDownloads& registry);
bool flow_cancel_model_download(ModelDownloads& registry, const std::string& model_id);

}  // namespace downloads
}  // namespace vx::app
