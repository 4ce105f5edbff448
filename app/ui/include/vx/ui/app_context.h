// The application context: the fixed configuration the shell starts with
// (identity, the window "main", security settings, the updater's settings,
// package information, the window icon), the embedded asset table with its
// look-up and fall-back rules, and the access table (acl.h). Built once at
// start; read-only afterwards, so it needs no lock (but for the table's
// record of which assets decompress, kept in atomics).
#pragma once

#include "vx/ui/embedded_assets.h"
#include "vx/json.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::ui {

inline constexpr std::string_view kAppName = "Brindlewick";
inline constexpr std::string_view kAppVersion = "0.1.7";
inline constexpr std::string_view kAppIdentifier = "com.vexlume.studio";
inline constexpr std::string_view kMainWindowLabel = "main";

// The brotli-compressed front end, keyed by path ("/index.html").
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedAsset> assets);

    const EmbeddedAsset* find(std::string_view key) const;
    // The decompressed bytes of a key, new on every call; nothing for an
    // unknown key or bytes that do not decompress.
    std::optional<std::string> get(std::string_view key) const;
    std::span<const EmbeddedAsset> all() const { return assets_; }

    // The asset a page request for `path` is answered with: the path's key
    // ("" stands for "/index.html"), else the key + ".html", the key +
    // "/index.html", then "/index.html". Null only when the table lacks the page.
    const EmbeddedAsset* resolve(std::string_view path) const;

private:
    // Whether an asset decompresses, learnt the first time resolve() meets
    // it (0 not yet known, 1 yes, 2 no), so a start decompresses nothing.
    bool intact(const EmbeddedAsset& asset) const;

    std::span<const EmbeddedAsset> assets_;
    std::shared_ptr<std::atomic<uint8_t>[]> intact_;
};

struct WindowConfig {
    std::string label{kMainWindowLabel};
    std::string page = "index.html";
    std::string title = "Brindlewick 栖岚作坊";
    int width = 1600, height = 1000;
    int min_width = 1200, min_height = 700;
    bool visible = false;            // created hidden; set-up shows it unless headless
    bool shell_drag_drop = false;    // drops are left to the page
    // Switches of the original browser engine; kept for reference, the GTK
    // web view has no command line and applies the equivalent settings itself.
    std::string browser_args =
        "--disable-features=CalculateNativeWinOcclusion,msWebOOUI,msPdfOOUI,msSmartScreenProtection "
        "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
        "--disable-background-timer-throttling";
};

struct PackageInfo {
    std::string name{kAppName};
    int major = 0, minor = 1, patch = 7;
    std::string authors;
    std::string description = "Vexlume Studio — AI video creation desktop app";
    std::string short_name = "vexlume";
};

struct AppContext {
    std::string product_name{kAppName};
    std::string version{kAppVersion};
    std::string identifier{kAppIdentifier};
    WindowConfig window;
    std::string dev_url = "http://127.0.0.1:1420/";
    std::string frontend_dist = "../dist";
    std::vector<std::string> icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
    // The content security policy of the page (the UI server sends it).
    std::string csp;
    Json updater;  // the updater's plugin configuration
    PackageInfo package;
    // 256 x 256 RGBA, 4 bytes a pixel: the default icon of the windows.
    int icon_size = 256;
    std::vector<std::uint8_t> icon_rgba;
    AssetTable assets;
};

// The page's content security policy.
std::string_view page_csp();

AppContext build_app_context(std::span<const EmbeddedAsset> assets = embedded_assets());

// The content type of a path by its extension ("text/html", "text/javascript",
// "text/css", media types); "application/octet-stream" when unknown.
std::string_view mime_for_path(std::string_view path);

// Brotli helpers for the asset table and the build-less fallback page.
std::optional<std::string> brotli_decompress(std::string_view compressed);
std::string brotli_compress(std::string_view bytes);

}  // namespace vx::app::ui
