// The window module: the GTK 3 window with its WebKitGTK 4.1 view, and the
// module's entry table. The window opens within the work area of the primary
// monitor. The view only ever shows the given origin: other navigations and
// new-window requests are refused. The close button and request_close() both
// pass through on_close_requested.
#include "window_module.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace vx::desktop {

// file_dialog.cpp
std::optional<std::vector<std::string>> run_gtk_file_dialog(const FileDialogOptions& o, void* parent);

namespace {

// The character after the origin must end it, so an origin ending in ":80" does not match a URI
// that goes on as ":8080/". uri[n] is read only after the first n characters matched, which keeps
// it within the string. An empty origin matches nothing.
bool starts_with_origin(const char* uri, const std::string& origin) {
    if (!uri || origin.empty()) return false;
    size_t n = origin.size();
    return std::strncmp(uri, origin.c_str(), n) == 0 && (uri[n] == '\0' || uri[n] == '/' || uri[n] == '?');
}

// The work area of the primary monitor (else the first); empty when unknown.
WindowSize work_area() {
    // Each early return gives a zero size, which fit_to_work_area takes as unknown and leaves the
    // wished sizes alone.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    return {r.width, r.height};
}

// The variables must be set before gtk_init_check, because the toolkit and the web processes
// started later read them from the environment. The last argument 0 keeps a value that is already
// there. VEXLUME_SOFTWARE_RENDERING can only switch software mode on: for root, "0" changes
// nothing.
bool open_display() {
    bool software = ::geteuid() == 0;
    if (const char* v = std::getenv("VEXLUME_SOFTWARE_RENDERING")) software = software || std::strcmp(v, "1") == 0;
    if (software) {
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        // Nothing draws with GL once compositing is off, and GDK would
        // otherwise load the GL driver (with a software one, a compiler
        // back end) at the display's opening only to pick a visual: half
        // of gtk_init's time.
        ::setenv("GDK_GL", "disable", 0);
    }
    // Unlike gtk_init, this reports a display that cannot be opened instead of ending the process.
    return gtk_init_check(nullptr, nullptr);
}

// Holds one window and the state its signal handlers share. The handlers get this object's address
// as their data, so it must stay at that address once create() has connected them. After
// on_destroy, window and view are null: show() and request_close() then do nothing and native()
// answers null.
struct GtkNativeWindow final : NativeWindow {
    WindowParams params;
    WindowEvents events;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GdkPixbuf* icon = nullptr;
    bool is_closed = false;

    // TRUE stops GTK's default handling, which would destroy the window. Without a handler the
    // answer is FALSE and the window closes.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* impl = static_cast<GtkNativeWindow*>(self);
        return impl->events.on_close_requested && impl->events.on_close_requested() ? TRUE : FALSE;
    }
    // The pointers are cleared and is_closed set before on_closed runs, so that the callback
    // already sees a closed window.
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* impl = static_cast<GtkNativeWindow*>(self);
        impl->window = nullptr;
        impl->view = nullptr;
        impl->is_closed = true;
        if (impl->events.on_closed) impl->events.on_closed();
    }
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
        auto* impl = static_cast<GtkNativeWindow*>(self);
        if (impl->events.on_mapped) impl->events.on_mapped();
        return FALSE;
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* impl = static_cast<GtkNativeWindow*>(self);
        // Other decision types get WebKit's default treatment. A new-window request thus goes on
        // to the "create" signal, where on_create turns it down.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // about:blank belongs to no origin, so it has to be admitted by name.
        bool ours = starts_with_origin(uri, impl->params.origin) || (uri && std::strcmp(uri, "about:blank") == 0);
        if (!ours) webkit_policy_decision_ignore(decision);
        // TRUE tells WebKit that the decision was made here, by the ignore above. FALSE leaves it
        // to the default, which lets the navigation proceed.
        return ours ? FALSE : TRUE;
    }
    // Without a widget to put it in, WebKit opens no new window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return FALSE;
    }

    void show() override {
        if (window) gtk_window_present(GTK_WINDOW(window));
    }
    void request_close() override {
        // This sends the window a delete-event instead of destroying it, so on_delete can still
        // keep it open.
        if (window) gtk_window_close(GTK_WINDOW(window));
    }
    void set_close_handler(std::function<bool()> handler) override { events.on_close_requested = std::move(handler); }
    bool closed() const override { return is_closed; }
    void* native() const override { return window; }

    ~GtkNativeWindow() override {
        if (window) {
            // Disconnecting first keeps on_destroy from running during destruction, so on_closed
            // is not called when the owner drops a window that is still open.
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
        if (icon) g_object_unref(icon);
    }
};

std::expected<std::unique_ptr<NativeWindow>, std::string> create(WindowParams params, WindowEvents events) {
    auto impl = std::make_unique<GtkNativeWindow>();
    impl->params = std::move(params);
    impl->events = std::move(events);
    // The reference and the &w given to the signals stay valid after the return, since moving the
    // unique_ptr does not move the object.
    GtkNativeWindow& w = *impl;

    WebKitWebsiteDataManager* data = nullptr;
    // A data_dir of /x stores under /x/data and caches under /x/cache. An empty one leaves data
    // null and picks the default context below.
    if (!w.params.data_dir.empty()) {
        std::string base = (w.params.data_dir / "data").string(), cache = (w.params.data_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    }
    WebKitWebContext* context =
        data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    // The context holds its own reference to the manager, so ours can go. The same holds for the
    // context once the view has it.
    if (data) g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    if (!w.view) return std::unexpected(std::string("cannot create the web view"));

    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), w.params.title.c_str());
    // Wishing 1600 x 1000 with a minimum of 1200 x 700 on a 1024 x 740 work area gives 921 x 666
    // for both, so the minimum cannot push the window past the limit.
    const FittedSize fit = fit_to_work_area({w.params.width, w.params.height},
                                            {w.params.min_width, w.params.min_height}, work_area());
    gtk_window_set_default_size(GTK_WINDOW(w.window), fit.size.width, fit.size.height);
    // A zero minimum both ways means no limit, so no hint is set.
    if (fit.min.width > 0 || fit.min.height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = fit.min.width;
        geometry.min_height = fit.min.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // The pixel buffer must match the size exactly, four bytes a pixel: an icon_size of 64 needs
    // 16384 bytes, in rows of 256. Anything else leaves the window without an icon of its own.
    if (w.params.icon_size > 0 &&
        w.params.icon_rgba.size() == static_cast<size_t>(w.params.icon_size) * w.params.icon_size * 4) {
        w.icon = gdk_pixbuf_new_from_data(w.params.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w.params.icon_size,
                                          w.params.icon_size, w.params.icon_size * 4, nullptr, nullptr);
        gtk_window_set_default_icon(w.icon);
        gtk_window_set_icon(GTK_WINDOW(w.window), w.icon);
    }
    // The window takes over the view's floating reference, so the view goes when the window is
    // destroyed. That is why on_destroy clears both pointers.
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    // The handlers are connected before the load and the show below, so that the first navigation
    // is already checked and the first map-event is reported.
    g_signal_connect(w.window, "delete-event", G_CALLBACK(GtkNativeWindow::on_delete), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(GtkNativeWindow::on_destroy), &w);
    g_signal_connect(w.window, "map-event", G_CALLBACK(GtkNativeWindow::on_map), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(GtkNativeWindow::on_decide_policy), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(GtkNativeWindow::on_create), &w);
    gtk_widget_show(GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, w.params.url.c_str());
    if (w.params.visible) gtk_widget_show(w.window);
    return std::unique_ptr<NativeWindow>(std::move(impl));
}

}  // namespace
}  // namespace vx::desktop

// C linkage keeps the symbol name unmangled, so that it can be looked up by name. The initialisers
// are positional and must follow the order of WindowModule's fields. The table is static, so the
// pointer outlives the call.
extern "C" __attribute__((visibility("default"))) const vx::desktop::WindowModule* vx_window_module() {
    static const vx::desktop::WindowModule table{vx::desktop::kWindowModuleVersion, vx::desktop::open_display,
                                                 vx::desktop::create, vx::desktop::run_gtk_file_dialog};
    return &table;
}
