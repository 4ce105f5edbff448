// The program's side of the window: init_gui loads the window module
// (libvexlume-window.so beside the executable, else where this build put it)
// once, and Window and run_file_dialog hand their work to it.
#include "vx/window/window.h"

#include "window_module.h"

#include "vx/paths.h"
#include "vx/shared_library.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

namespace vx::desktop {

namespace {

namespace fs = std::filesystem;

// The outcome of the one load attempt: either module is set and error is empty, or module is null
// and error says why. Everything that enters the module checks module first.
struct Loaded {
    const WindowModule* module = nullptr;
    std::string error;
};

// Tries the module beside the executable first, then the build path when one was compiled in. A
// candidate that fails hands over to the next.
Loaded load_module() {
    std::vector<fs::path> candidates;
    if (const fs::path exe = vx::paths::executable_path(); !exe.empty())
        candidates.push_back(exe.parent_path() / kWindowModuleFile);
#ifdef VX_WINDOW_MODULE_BUILD_PATH
    candidates.emplace_back(VX_WINDOW_MODULE_BUILD_PATH);
#endif
    // Holds the last failure only. A missing file is skipped without a word, so if no candidate
    // exists the message has no reason after the file name.
    std::string why;
    for (const auto& path : candidates) {
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) continue;
        auto library = vx::SharedLibrary::open(path.c_str());
        if (!library) {
            why = std::move(library.error());
            continue;
        }
        auto entry = library->symbol(kWindowModuleEntry);
        if (!entry) {
            why = std::move(entry.error());
            continue;
        }
        const WindowModule* m = reinterpret_cast<const WindowModule* (*)()>(*entry)();
        // The version is compared before any function in the table is called, since another
        // version may lay the table out differently.
        if (!m || m->version != kWindowModuleVersion) {
            why = path.string() + " is not this build's window module";
            continue;
        }
        return {m, {}};
    }
    return {nullptr, "cannot load the window module " + std::string(kWindowModuleFile) + (why.empty() ? "" : ": " + why)};
}

const Loaded& loaded() {
    // The static runs load_module once, even with several threads calling. A failure is kept as
    // well, so later calls get the same error without a new attempt.
    static const Loaded l = load_module();
    return l;
}

}  // namespace

bool disable_unreachable_session_bus(const fs::path& launcher_dir) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;  // even empty: not ours to change
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at this path counts as a bus
    // and leaves the address alone.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        if (fs::exists(fs::symlink_status(fs::path(runtime) / "bus", ec))) return false;
    if (fs::exists(launcher_dir / "dbus-launch", ec)) return false;
    // GIO looks for dbus-launch the way this does.
    if (gchar* found = g_find_program_in_path("dbus-launch")) {
        g_free(found);
        return false;
    }
    // setenv answers 0 on success, so true means that the address really was set.
    return ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1) == 0;
}

// The bus address has to be settled before open_display, because GTK may look for the bus as it
// starts.
std::expected<void, std::string> init_gui() {
    const Loaded& l = loaded();
    if (!l.module) return std::unexpected(l.error);
    disable_unreachable_session_bus();
    if (!l.module->open_display()) return std::unexpected(std::string("cannot open the display"));
    return {};
}

std::expected<std::unique_ptr<Window>, std::string> Window::create(WindowParams params, WindowEvents events) {
    const Loaded& l = loaded();
    if (!l.module) return std::unexpected(l.error);
    auto native = l.module->create(std::move(params), std::move(events));
    if (!native) return std::unexpected(std::move(native.error()));
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<Window>(new Window(std::move(*native)));
}

Window::Window(std::unique_ptr<NativeWindow> native) : native_(std::move(native)) {}
Window::~Window() = default;

void Window::show() { native_->show(); }
void Window::request_close() { native_->request_close(); }
void Window::set_close_handler(std::function<bool()> handler) { native_->set_close_handler(std::move(handler)); }
bool Window::closed() const { return native_->closed(); }
void* Window::native() const { return native_->native(); }

std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& options, void* parent) {
    const Loaded& l = loaded();
    // A module that did not load looks the same to the caller as a cancelled dialog.
    if (!l.module) return std::nullopt;
    return l.module->file_dialog(options, parent);
}

}  // namespace vx::desktop
