// Download plans: the URL and target of every file a model's sources name.
// Every dest, file path and file name is checked to stay inside the models
// root; the plan with a root also resolves the folders that already exist so
// that a link cannot carry a download out of it.
#include "vx/models/readiness.h"

#include "vx/models/models_messages.h"
#include "vx/paths.h"

#include <fmt/format.h>

namespace vx::models {

namespace fs = std::filesystem;

namespace {

// Missing, empty and white-space-only text are all blank. A false result therefore also means that
// the optional may be dereferenced.
bool blank(const std::optional<std::string>& s) {
    return !s || vx::paths::trim_white_space(*s).empty();
}

// Takes off every slash at both ends and keeps the inner ones: "//loras/flux/" becomes
// "loras/flux", and "/" becomes empty.
std::string strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string outside(std::string_view path) {
    return fmt::format(msg::kTargetOutsideRoot, path);
}

// An empty dest must not contribute a slash, since "/a.bin" would be an absolute path and not one
// below the root.
std::string join_target(const std::string& dest, std::string_view f) {
    return dest.empty() ? std::string(f) : fmt::format("{}/{}", dest, f);
}

// A link that points nowhere somewhere along `relative` below `root`: a
// download would follow it to wherever it names, which cannot be checked.
bool has_dangling_link(const fs::path& root, const fs::path& relative) {
    fs::path cur = root;
    for (const auto& part : relative) {
        cur /= part;
        std::error_code ec;
        // symlink_status looks at the entry itself, while the exists call on cur follows the link.
        // An entry that is present but whose target is not is the dangling case.
        const auto st = fs::symlink_status(cur, ec);
        if (ec || !fs::exists(st)) return false;  // the rest is still to be made
        if (fs::is_symlink(st) && !fs::exists(cur, ec)) return true;
    }
    return false;
}

}  // namespace

// A blank host falls back to a default by kind. Trailing slashes are cut because the addresses are
// joined with "/", which would otherwise be doubled.
std::string source_host(const ModelSource& source) {
    if (!blank(source.host)) {
        std::string_view h = *source.host;
        while (!h.empty() && h.back() == '/') h.remove_suffix(1);
        return std::string(h);
    }
    return std::string(source.kind == "modelscope" ? kModelscopeApi : kHuggingfaceHub);
}

// Checks the source's own fields first, then dest, then each name while the jobs are built. The
// first failure gives up the whole source, so a caller never gets part of a list.
std::expected<std::vector<DownloadJob>, std::string> source_download_jobs(const ModelSource& source) {
    const bool url = source.kind == "url";
    const bool modelscope = source.kind == "modelscope";
    const bool huggingface = source.kind == "huggingface";
    if (url) {
        if (source.urls.empty()) return std::unexpected(std::string(msg::kUrlSourceWithoutUrls));
    } else if (modelscope || huggingface) {
        // Passing this check is what allows *source.repo to be read further down.
        if (blank(source.repo))
            return std::unexpected(
                std::string(modelscope ? msg::kModelscopeWithoutRepo : msg::kHuggingfaceWithoutRepo));
        if (source.files.empty())
            return std::unexpected(
                std::string(modelscope ? msg::kModelscopeWithoutFiles : msg::kHuggingfaceWithoutFiles));
    } else {
        return std::unexpected(fmt::format(msg::kUnknownSourceKind, source.kind));
    }

    const std::string dest = strip_slashes(source.dest.value_or(""));
    // The check sees dest without its outer slashes, while the message quotes it as written in the
    // manifest.
    if (path_leaves_root(dest)) return std::unexpected(outside(*source.dest));

    std::vector<DownloadJob> jobs;
    if (url) {
        for (const auto& u : source.urls) {
            if (path_leaves_root(u.name)) return std::unexpected(outside(u.name));
            jobs.push_back({u.url, join_target(dest, u.name)});
        }
        return jobs;
    }
    const std::string host = source_host(source);
    const std::string& repo = *source.repo;
    // Both hub kinds share this default, so a blank revision asks for "main".
    const std::string revision = blank(source.revision) ? std::string("main") : *source.revision;
    for (const auto& f : source.files) {
        if (path_leaves_root(f)) return std::unexpected(outside(f));
        std::string address = modelscope
            ? fmt::format("{}/{}/repo?FilePath={}&Revision={}", host, repo, f, revision)
            : fmt::format("{}/{}/resolve/{}/{}", host, repo, revision, f);
        // With dest "/loras/" and file "a/b.bin" the target becomes "loras/a/b.bin".
        jobs.push_back({std::move(address), join_target(dest, f)});
    }
    return jobs;
}

// Joins the jobs in source order, and one refused source fails the whole plan. An entry without
// sources gives an empty plan, not an error.
std::expected<std::vector<DownloadJob>, std::string> plan_model_download(const ModelEntry& entry) {
    std::vector<DownloadJob> plan;
    for (const auto& source : entry.sources) {
        auto jobs = source_download_jobs(source);
        if (!jobs) return std::unexpected(jobs.error());
        plan.insert(plan.end(), std::make_move_iterator(jobs->begin()), std::make_move_iterator(jobs->end()));
    }
    return plan;
}

std::expected<std::vector<DownloadJob>, std::string> plan_model_download(const ModelEntry& entry,
                                                                         const fs::path& root) {
    auto plan = plan_model_download(entry);
    // Returning on an empty plan also keeps the front() call below valid.
    if (!plan || plan->empty()) return plan;
    std::error_code ec;
    // The root is resolved like the targets, so a models folder that is itself a link still
    // compares as the parent of its files.
    const fs::path real_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return std::unexpected(fmt::format(msg::kTargetLinksOutsideRoot, plan->front().target));
    for (const auto& job : *plan) {
        std::error_code jec;
        const fs::path path = model_target_path(root, job.target);
        // A target usually does not exist yet, and weakly_canonical resolves the part that does
        // and appends the rest as written. A dangling link counts as not existing and would keep
        // its own name, looking as if it were inside, hence the separate has_dangling_link test.
        const fs::path real = fs::weakly_canonical(fs::absolute(path, jec), jec);
        if (jec || !vx::paths::lies_inside(real, real_root) || has_dangling_link(root, fs::path(job.target)))
            return std::unexpected(fmt::format(msg::kTargetLinksOutsideRoot, job.target));
    }
    return plan;
}

}  // namespace vx::models
