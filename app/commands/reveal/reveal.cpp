// reveal_in_folder (reveal.h). The file manager is reached through
// org.freedesktop.FileManager1.ShowItems on the session bus (a private
// connection, one message sent without waiting for the reply); the fallback
// opens the parent folder's URI with the system's default handler, detached,
// so the handler outlives this process and no shell is involved. GIO is
// opened on the first reveal (vx/shared_library.h); when it cannot be, the
// fall-back is taken.
#include "vx/reveal/reveal.h"
#include "vx/reveal/reveal_messages.h"

#include "vx/log.h"
#include "vx/opener.h"
#include "vx/shared_library.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace vx::app {

namespace reveal {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kBusCallTimeoutMs = 2000;

#define VX_GIO_FUNCTIONS(X)                                                                        \
    X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_set_exit_on_close)               \
    X(g_dbus_connection_call_sync) X(g_dbus_connection_call) X(g_dbus_connection_flush_sync)        \
    X(g_dbus_connection_close_sync) X(g_object_unref)
VX_LIBRARY_API(Gio, "libgio-2.0.so.0", VX_GIO_FUNCTIONS);

// The session bus address, without ever starting a bus ("autolaunch").
std::optional<std::string> session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        std::error_code ec;
        fs::path bus = fs::path(rt) / "bus";
        if (fs::is_socket(bus, ec)) return "unix:path=" + bus.string();
    }
    return std::nullopt;
}

struct Unref {
    void operator()(GDBusConnection* c) const {
        vx::library_api<Gio>()->g_dbus_connection_close_sync(c, nullptr, nullptr);
        vx::library_api<Gio>()->g_object_unref(c);
    }
};

bool name_listed(const Gio& api, GDBusConnection* bus, const char* method) {
    GError* err = nullptr;
    GVariant* reply = api.g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    bool found = false;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &it);
    while (!found && g_variant_iter_loop(it, "&s", &name)) found = std::string_view(name) == kFileManagerName;
    g_variant_iter_free(it);
    g_variant_unref(reply);
    return found;
}

// True once ShowItems has been sent to a file manager that runs or can be
// started by the bus.
bool show_items_over_dbus(const std::string& uri) {
    auto address = session_bus_address();
    if (!address) return false;
    const auto& loaded = vx::library_api<Gio>();
    if (!loaded) {
        VX_DEBUG("vexlume", "reveal: no GIO: {}", loaded.error());
        return false;
    }
    const Gio& api = *loaded;
    GError* err = nullptr;
    GDBusConnection* raw = api.g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!raw) {
        VX_DEBUG("vexlume", "reveal: no session bus: {}", err ? err->message : "");
        g_clear_error(&err);
        return false;
    }
    std::unique_ptr<GDBusConnection, Unref> bus(raw);
    api.g_dbus_connection_set_exit_on_close(raw, FALSE);
    if (!name_listed(api, raw, "ListNames") && !name_listed(api, raw, "ListActivatableNames")) return false;

    const char* uris[] = {uri.c_str(), nullptr};
    // No callback: sent as a message that expects no reply, so nothing waits
    // for the file manager to start.
    api.g_dbus_connection_call(raw, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    if (!api.g_dbus_connection_flush_sync(raw, nullptr, &err)) {
        VX_DEBUG("vexlume", "reveal: ShowItems not sent: {}", err ? err->message : "");
        g_clear_error(&err);
        return false;
    }
    return true;
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolute.string()) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::expected<Json, std::string> reveal_in_folder(std::string_view path) {
    std::error_code ec;
    fs::path p(path);
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) return std::unexpected(fmt::format(msg::kRevealFailed, ec.message()));
    if (show_items_over_dbus(file_uri(abs))) return Json(nullptr);
    fs::path parent = abs.has_relative_path() ? abs.parent_path() : abs;
    if (auto ok = vx::open_with_default_handler(file_uri(parent)); !ok)
        return std::unexpected(fmt::format(msg::kRevealFailed, ok.error()));
    return Json(nullptr);
}

}  // namespace reveal
}  // namespace vx::app
