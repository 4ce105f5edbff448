// What the program and the window module (libvexlume-window.so) share: the
// window as the module makes it and the module's entry table. Both are built
// from this tree with one compiler, so C++ types cross the boundary; the
// version guards against a module left from another build.
#pragma once

#include "vx/window/file_dialog.h"
#include "vx/window/window.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::desktop {

class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual void show() = 0;
    virtual void set_close_handler(std::function<bool()> handler) = 0;
    virtual void request_close() = 0;
    virtual bool closed() const = 0;
    virtual void* native() const = 0;
};

struct WindowModule {
    int version;
    // Settings and display as init_gui describes; false: no display.
    bool (*open_display)();
    std::expected<std::unique_ptr<NativeWindow>, std::string> (*create)(WindowParams params, WindowEvents events);
    std::optional<std::vector<std::string>> (*file_dialog)(const FileDialogOptions& options, void* parent);
};

inline constexpr int kWindowModuleVersion = 1;
inline constexpr const char* kWindowModuleEntry = "vx_window_module";
inline constexpr const char* kWindowModuleFile = "libvexlume-window.so";

}  // namespace vx::desktop

// The module's one exported symbol.
extern "C" const vx::desktop::WindowModule* vx_window_module();
