// The desktop layer: the GLib main loop that owns the main thread, the one
// application window with its WebKitGTK 4.1 view, and the hand-over of work
// from other threads to the main loop. Nothing here knows the program: the
// caller gives the title, sizes, icon, start URL and event handlers. The
// window and the dialogs live in a module (libvexlume-window.so, beside the
// program) that init_gui loads, so a start without a window never loads GTK
// or WebKitGTK.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vx::desktop {

// Loads the window module, prepares the web view's process settings
// (software rendering, no GL in GDK and no sandbox when running as root or
// when VEXLUME_SOFTWARE_RENDERING=1; values already in the environment win)
// and opens the display. The error says which of them failed.
std::expected<void, std::string> init_gui();

// Without a session bus address, GIO and libdbus look for the user's bus at
// $XDG_RUNTIME_DIR/bus and then ask dbus-launch to start one, and each ask
// forks the asking process: the window's toolkit and the web engine's
// processes ask several times while the first page is on its way. When none
// of that can succeed (no address at all, nothing at $XDG_RUNTIME_DIR/bus, no
// dbus-launch on PATH nor in `launcher_dir`, where libdbus looks), the
// address becomes "disabled:", which fails the same way at once. True when
// it set it. init_gui calls it before it opens the display.
bool disable_unreachable_session_bus(const std::filesystem::path& launcher_dir = "/usr/bin");

struct WindowSize {
    int width = 0, height = 0;
};

// The sizes a window opens with on a monitor whose work area is `area`: the
// wished size, at most nine tenths of the work area each way (so that the
// whole window is in sight), and the minimum size never above that. An empty
// area leaves both as wished.
struct FittedSize {
    WindowSize size, min;
};
inline FittedSize fit_to_work_area(WindowSize want, WindowSize min, WindowSize area) {
    if (area.width <= 0 || area.height <= 0) return {want, min};
    const WindowSize room{area.width * 9 / 10, area.height * 9 / 10};
    const WindowSize size{std::min(want.width, room.width), std::min(want.height, room.height)};
    return {size, {std::min(min.width, size.width), std::min(min.height, size.height)}};
}

struct WindowParams {
    std::string title;
    int width = 800, height = 600;  // wished; fitted to the monitor's work area
    int min_width = 0, min_height = 0;
    std::string url;     // loaded at once
    std::string origin;  // the only origin the view may navigate to
    int icon_size = 0;   // icon_rgba: icon_size^2 RGBA pixels; empty for none
    std::vector<std::uint8_t> icon_rgba;
    std::filesystem::path data_dir;  // the view's storage; empty: the default
    bool visible = false;
};

struct WindowEvents {
    // A close request (the user, or request_close()): true keeps the window open.
    std::function<bool()> on_close_requested;
    std::function<void()> on_mapped;
    // After the window is gone.
    std::function<void()> on_closed;
};

class NativeWindow;

class Window {
public:
    // Main thread only, after init_gui().
    static std::expected<std::unique_ptr<Window>, std::string> create(WindowParams params, WindowEvents events);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void show();
    // Replaces the close-request handler (true keeps the window open).
    void set_close_handler(std::function<bool()> handler);
    // Asks to close, as the window's close button does (the handler decides).
    void request_close();
    bool closed() const;
    // The GtkWindow, for dialogs that need a parent; null once closed.
    void* native() const;

private:
    explicit Window(std::unique_ptr<NativeWindow> native);
    std::unique_ptr<NativeWindow> native_;
};

// The main loop: runs until quit_main_loop() (main thread).
void run_main_loop();
void quit_main_loop();
// Queues fn on the main loop; callable from any thread.
void post_to_main(std::function<void()> fn);
// Runs fn on the main loop and waits for its result; from any other thread.
template <class T>
T call_on_main(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    post_to_main([fn = std::move(fn), done] { done->set_value(fn()); });
    return result.get();
}
// Runs the main context (outside run_main_loop) until `done` is true; a
// thread that sets it calls wake_main() afterwards.
void iterate_main_until(const std::atomic<bool>& done);
void wake_main();
// Calls fn on the main loop when standard input reaches its end.
void on_stdin_closed(std::function<void()> fn);
// Calls fn on the main loop on SIGINT or SIGTERM.
void on_termination_signal(std::function<void()> fn);

}  // namespace vx::desktop
