// The saved-graph library and the mask store over plain folders: the name
// rule, load (read, parse, normalise; never writes), atomic save, listing,
// delete, a rename that never replaces a workflow, and the mask writer.
// No locks: two callers racing on one name end with one of their results.
#include "vx/graph/saved_graphs.h"
#include "vx/data_dirs.h"
#include "vx/uuid.h"

#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/graph/flow_doc.h"
#include "vx/graph/normalize.h"
#include "vx/graph/graph_messages.h"
#include "vx/paths.h"
#include "vx/records/folder_listing.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <array>

#include <cmath>
#include <optional>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::graph {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// Characters that would make the name more than one plain file name on some
// system, plus every C0 and C1 control character (NUL included).
bool is_forbidden_name(std::string_view name) {
    if (name.find("..") != std::string_view::npos) return true;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(b)) != std::string_view::npos) return true;
        if (b == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Bytes that are not UTF-8 become U+FFFD, one per maximal invalid subpart.
std::string path_text(const fs::path& path) { return vx::utf8::lossy(path.native()); }

std::string full_path_text(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return path_text(ec ? path : abs);
}

// The whole file as UTF-8 text, or the fault with the file it is about.
std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
    auto out = vx::read_file(path, vx::read_limits::kGraph);
    if (!out) return fail(vx::read_failure_text(path, out.error(), vx::read_limits::kGraph));
    if (!vx::utf8::valid(*out)) return fail("stream did not contain valid UTF-8");
    return std::move(*out);
}

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

}  // namespace

std::expected<std::string, std::string> check_graph_name(std::string_view name) {
    const std::string_view trimmed = vx::paths::trim_white_space(name);
    if (trimmed.empty()) return fail(msg::kGraphNameEmpty);
    if (is_forbidden_name(trimmed)) return fail(msg::kGraphNameForbidden);
    return std::string(trimmed);
}

fs::path saved_graph_path(const fs::path& graphs_dir, std::string_view name) {
    return graphs_dir / (std::string(name) + ".json");
}

std::expected<records::FlowDoc, std::string> load_saved_graph(const fs::path& graphs_dir, std::string_view name) {
    auto checked = check_graph_name(name);
    if (!checked) return fail(checked.error());
    auto text = read_utf8_file(saved_graph_path(graphs_dir, *checked));
    if (!text) return fail(fmt::format(msg::kGraphReadFailed, *checked, text.error()));
    auto doc = flow_doc_from_str(*text);
    if (!doc) return fail(fmt::format(msg::kGraphParseFailed, *checked, doc.error()));
    normalize_graph(doc->graph);
    return std::move(*doc);
}

// Where the document holds a coordinate or size that is not a finite float
// ("positions.n1"), or nothing. Such a value is written as null, which no
// reader accepts, so the saved graph could never be opened again.
std::optional<std::string> first_non_finite(const records::FlowDoc& doc) {
    auto finite = [](std::initializer_list<float> values) {
        for (float v : values)
            if (!std::isfinite(v)) return false;
        return true;
    };
    for (const auto& [id, p] : doc.positions)
        if (!finite({p[0], p[1]})) return "positions." + id;
    for (const auto& [id, s] : doc.sizes)
        if (!finite({s[0], s[1]})) return "sizes." + id;
    for (const auto& g : doc.groups)
        if (!finite({g.x, g.y, g.width, g.height})) return "groups." + g.id;
    for (const auto& [id, e] : doc.expanded_from)
        if (!finite({e.x, e.y})) return "expandedFrom." + id;
    if (doc.viewport && !finite({doc.viewport->x, doc.viewport->y, doc.viewport->zoom})) return "viewport";
    return std::nullopt;
}

std::expected<std::string, std::string> saved_graph_text(const fs::path& path, const records::FlowDoc& doc) {
    std::string text = flow_doc_to_json_pretty(doc);
    if (text.size() > vx::read_limits::kGraph)
        return fail(vx::read_failure_text(path, std::make_error_code(std::errc::file_too_large), vx::read_limits::kGraph));
    return text;
}

std::expected<std::string, std::string> save_graph_doc(const fs::path& graphs_dir, std::string_view name,
                                                       const records::FlowDoc& doc) {
    auto checked = check_graph_name(name);
    if (!checked) return fail(checked.error());
    if (auto where = first_non_finite(doc)) return fail(fmt::format(msg::kGraphCoordinateOutOfRange, *where));
    std::error_code ec;
    vx::paths::create_dirs(graphs_dir, ec);
    if (ec) return fail(fmt::format(msg::kGraphDirCreateFailed, vx::write_failure_text(graphs_dir, ec)));
    const fs::path path = saved_graph_path(graphs_dir, *checked);
    auto text = saved_graph_text(path, doc);
    if (!text) return fail(fmt::format(msg::kGraphWriteFailed, text.error()));
    if (auto ok = vx::write_file_atomic(path, *text); !ok)
        return fail(fmt::format(msg::kGraphWriteFailed, vx::write_failure_text(path, ok.error())));
    return full_path_text(path);
}

std::vector<std::string> list_saved_graphs(const fs::path& graphs_dir) {
    return records::list_saved_graph_names(graphs_dir);
}

std::expected<void, std::string> delete_saved_graph(const fs::path& graphs_dir, std::string_view name) {
    auto checked = check_graph_name(name);
    if (!checked) return fail(checked.error());
    const fs::path path = saved_graph_path(graphs_dir, *checked);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) return fail(fmt::format(msg::kGraphNotFound, *checked));
    // Only a file (or a link) goes; an empty folder of that name stays.
    if (fs::is_directory(st)) {
        const auto err = std::make_error_code(std::errc::is_a_directory);
        return fail(fmt::format(msg::kGraphDeleteFailed, *checked, sys_text(err)));
    }
    fs::remove(path, ec);
    if (ec) return fail(fmt::format(msg::kGraphDeleteFailed, *checked, sys_text(ec)));
    return {};
}

std::expected<std::string, std::string> rename_saved_graph(const fs::path& graphs_dir, std::string_view from,
                                                           std::string_view to) {
    auto src = check_graph_name(from);
    if (!src) return fail(src.error());
    auto dst = check_graph_name(to);
    if (!dst) return fail(dst.error());
    if (*src == *dst) return *dst;
    const fs::path src_path = saved_graph_path(graphs_dir, *src);
    const fs::path dst_path = saved_graph_path(graphs_dir, *dst);
    if (!exists_following_links(src_path)) return fail(fmt::format(msg::kGraphNotFound, *src));
    if (exists_following_links(dst_path))
        return fail(fmt::format(msg::kGraphAlreadyExists, *dst));
    // The rename refuses to replace a target that appeared since the check,
    // so a save racing with the rename is never overwritten.
    auto moved = vx::rename_no_replace(src_path, dst_path);
    if (moved) return *dst;
    if (moved.error() == std::errc::file_exists) return fail(fmt::format(msg::kGraphAlreadyExists, *dst));
    return fail(fmt::format(msg::kGraphRenameFailed, vx::write_failure_text(dst_path, moved.error())));
}

std::expected<std::string, std::string> write_mask_png(const fs::path& masks_dir, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return fail(msg::kMaskEmpty);
    std::error_code ec;
    vx::paths::create_dirs(masks_dir, ec);
    if (ec) return fail(vx::write_failure_text(masks_dir, ec));
    const fs::path path = masks_dir / ("mask_" + vx::uuid_v4() + ".png");
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ok = vx::write_file_atomic(path, data); !ok) return fail(vx::write_failure_text(path, ok.error()));
    return full_path_text(path);
}

}  // namespace vx::graph
