// The desktop shell (desktop_shell.h): context thread, UI server, the window
// "main" (headless: the fresh-link socket instead), the set-up hook, the main
// loop, and an orderly end: the background tasks are asked to stop and the
// server is stopped while the main context keeps running, so a call waiting
// for the main thread (a dialog) can finish.
#include "vx/desktop/desktop_shell.h"

#include "vx/mcp/server.h"
#include "vx/mcp/tools/dispatcher.h"

#include "vx/cleanup/cleanup.h"
#include "vx/ffmpeg/discovery.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/shell_messages.h"
#include "vx/shell/stale_workers.h"
#include "vx/desktop/close_hook.h"
#include "vx/desktop/instance_link.h"
#include "vx/update/update.h"
#include "vx/ui/ui_messages.h"
#include "vx/window/file_dialog.h"
#include "vx/opener.h"
#include "vx/log.h"
#include "vx/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace vx::app::ui {

namespace {

// The background work of the set-up hook, stopped when the shell ends.
std::mutex g_tasks_mu;
std::vector<vx::Task<void>> g_tasks;

void keep_task(vx::Task<void> task) {
    std::lock_guard lock(g_tasks_mu);
    g_tasks.push_back(std::move(task));
}

std::unique_ptr<vx::mcp::McpServer> g_mcp;

// Kept unless the shell is ending meanwhile (its starting task asked to stop).
void keep_mcp_server(std::unique_ptr<vx::mcp::McpServer> server, const std::stop_token& stop) {
    std::unique_lock lock(g_tasks_mu);
    if (stop.stop_requested()) {
        lock.unlock();
        return;  // the server stops here
    }
    g_mcp = std::move(server);
}

void stop_tasks() {
    std::vector<vx::Task<void>> tasks;
    {
        std::lock_guard lock(g_tasks_mu);
        tasks.swap(g_tasks);
    }
    for (auto& t : tasks) t.request_stop();
    for (auto& t : tasks) (void)t.wait_for(vx::deadline_after(std::chrono::seconds(2)));
    std::unique_ptr<vx::mcp::McpServer> mcp;
    {
        std::lock_guard lock(g_tasks_mu);
        mcp.swap(g_mcp);
    }
}

desktop::FileDialogOptions dialog_options(std::string_view kind, const Json& o) {
    desktop::FileDialogOptions d;
    d.save = kind == "save";
    auto text = [&](const char* key) {
        return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    auto flag = [&](const char* key) { return o.contains(key) && o[key].is_boolean() && o[key].get<bool>(); };
    d.title = text("title");
    d.default_path = text("defaultPath");
    d.multiple = flag("multiple");
    d.directory = flag("directory");
    if (o.contains("filters") && o["filters"].is_array())
        for (const Json& f : o["filters"]) {
            if (!f.is_object()) continue;
            desktop::FileFilter filter;
            if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
            if (f.contains("extensions") && f["extensions"].is_array())
                for (const Json& e : f["extensions"])
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            d.filters.push_back(std::move(filter));
        }
    return d;
}

Json dialog_answer(const desktop::FileDialogOptions& d, const std::optional<std::vector<std::string>>& paths) {
    if (!paths || paths->empty()) return Json(nullptr);
    if (!d.save && d.multiple) return Json(*paths);
    return Json(paths->front());
}

}  // namespace

static void start_background_work(SetupInputs& inputs);

bool on_main_window_close_requested() { return intercept_close_for_update(); }

// The updater's part in the shell: the close hook asks the updater, and its
// exit ends the main loop. (What the last install left beside the program
// is cleared by the process entry, before the data home is resolved.)
static void install_updater_hooks() {
    update::Hooks hooks = update::default_hooks();
    hooks.exit = [](int) { desktop::post_to_main([] { desktop::quit_main_loop(); }); };
    update::set_hooks(std::move(hooks));
    set_close_interceptor([] { return update::intercept_close_for_update(AppHandle{}); });
}

void setup_app(SetupInputs inputs, desktop::Window* main, const std::function<void(SetupInputs&)>& background) {
    install_updater_hooks();
    if (background)
        background(inputs);
    else
        start_background_work(inputs);
    if (!inputs.headless && main) {
        main->show();
        main->set_close_handler(on_main_window_close_requested);
    }
}

static void start_background_work(SetupInputs& inputs) {
    // The MCP server starts on a task of its own: its tool table and its pool
    // of connection threads need not hold up the main loop, which the window's
    // first frame waits on. Its listener is bound already, so an early client
    // waits in the backlog.
    if (inputs.mcp)
        keep_task(vx::spawn("mcp-start", [mcp = std::move(*inputs.mcp), kernel = inputs.kernel](std::stop_token stop) {
            vx::mcp::McpState state{mcp.token, mcp.config.allow, mcp.config.origins, mcp.config.host,
                                    mcp.listener->port()};
            vx::mcp::tools::install_tools(state, kernel);
            if (stop.stop_requested()) return;
            keep_mcp_server(vx::mcp::McpServer::start(mcp.listener, std::move(state)), stop);
        }));
    keep_task(vx::spawn("ffmpeg-setting", [kernel = inputs.kernel](std::stop_token stop) {
        ffmpeg::load_ffmpeg_setting(kernel, std::chrono::milliseconds(1200), stop);
    }));
    keep_task(vx::spawn("housekeeping", [](std::stop_token stop) { hourly_maintenance(stop); }));
    // Workers an earlier run left behind (this instance's own are never
    // among them): the /proc scan need not hold up the first page.
    keep_task(vx::spawn("stale-workers", [](std::stop_token) {
        if (std::size_t n = kill_stale_workers(); n > 0) VX_WARN("vexlume", app::msg::kStaleWorkersAtStart, n);
    }));
    keep_task(vx::spawn("startup-cleanup",
                        [kernel = inputs.kernel](std::stop_token) { cleanup::startup_cleanup(kernel); }));
}

std::expected<AppContext, std::string> build_app_context_on_thread() {
    struct Job {
        std::optional<AppContext> context;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), "app-context");
            try {
                static_cast<Job*>(p)->context.emplace(build_app_context());
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_join(thread, nullptr);
    if (!job.context) return std::unexpected(std::string("the generated application context failed during creation"));
    return std::move(*job.context);
}

int run_shell(const kernel::Kernel& kernel, ShellOptions options) {
    auto context = build_app_context_on_thread();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    const bool gui = !options.headless;
    auto fail = [](std::string_view why) {
        VX_ERROR("vexlume", "{}: {}", msg::kWindowFailed, why);
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(msg::kWindowFailed.size()), msg::kWindowFailed.data(),
                     static_cast<int>(why.size()), why.data());
        return 101;
    };
    if (gui)
        if (auto opened = desktop::init_gui(); !opened) return fail(opened.error());

    std::unique_ptr<desktop::Window> window;
    std::atomic<bool> ending{false};
    UiServerParams params;
    params.in_window = gui;
    params.open = vx::open_with_default_handler;
    params.on_page_ready = options.on_page_ready;
    if (gui)
        params.dialogs = [&window, &ending](std::string_view kind, const Json& o) -> std::expected<Json, std::string> {
            auto d = dialog_options(kind, o);
            return desktop::call_on_main<std::expected<Json, std::string>>(
                [&window, &ending, d]() -> std::expected<Json, std::string> {
                    if (ending) return Json(nullptr);
                    return dialog_answer(d, desktop::run_file_dialog(d, window ? window->native() : nullptr));
                });
        };
    auto server = UiServer::start(*context, std::move(params));
    if (!server) return fail(server.error());

    if (gui) {
        const WindowConfig& wc = context->window;
        desktop::WindowParams wp{.title = wc.title,
                                 .width = wc.width,
                                 .height = wc.height,
                                 .min_width = wc.min_width,
                                 .min_height = wc.min_height,
                                 .url = (*server)->start_url(),
                                 .origin = (*server)->origin(),
                                 .icon_size = context->icon_size,
                                 .icon_rgba = context->icon_rgba,
                                 .data_dir = {},
                                 .visible = wc.visible};
        if (const char* dir = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); dir && *dir) wp.data_dir = dir;
        desktop::WindowEvents we;
        we.on_mapped = [cb = options.on_window_mapped] {
            VX_INFO("vexlume", msg::kWindowMapped);
            if (cb) cb();
        };
        we.on_closed = [] { desktop::quit_main_loop(); };
        auto created = desktop::Window::create(std::move(wp), std::move(we));
        if (!created) return fail(created.error());
        window = std::move(*created);
    }
    if (options.on_server_ready) options.on_server_ready(**server);
    // Headless, a later start gets a fresh link from here (the window needs none).
    std::unique_ptr<LinkService> link_service;
    if (!gui)
        if (auto socket = link_socket_path())
            link_service = LinkService::start(*socket, [s = server->get()] { return s->fresh_start_url(); });

    if (window && options.on_window_created) options.on_window_created(*window);
    desktop::post_to_main([&] { setup_app(SetupInputs{std::move(options.mcp), kernel, options.headless}, window.get(), options.background); });
    auto end = [&window] {
        if (window && !window->closed())
            window->request_close();
        else
            desktop::quit_main_loop();
    };
    if (options.end_on_stdin_eof) desktop::on_stdin_closed(end);
    desktop::on_termination_signal([] { desktop::quit_main_loop(); });
    desktop::run_main_loop();

    link_service.reset();
    ending = true;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        (*server)->stop();
        stop_tasks();
        stopped = true;
        desktop::wake_main();
    });
    desktop::iterate_main_until(stopped);
    stopper.join();
    window.reset();
    return 0;
}

bool has_headless_flag(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--headless") == 0) return true;
    return false;
}

}  // namespace vx::app::ui
