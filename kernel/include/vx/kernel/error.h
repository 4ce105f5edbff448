// KernelError: the one failure value of the kernel and the built-in plugins.
// Each variant has a fixed display text (display()); callers show that text.
// Io keeps the operating system's error code beside its message.
#pragma once

#include <string>
#include <system_error>

namespace vx::kernel {

struct KernelError {
    enum class Kind {
        Plugin,
        Config,
        Database,
        Event,
        InvalidParameter,
        ModelNotFound,
        InferenceFailed,
        Io,
        Json,
        Internal,
    };

    Kind kind = Kind::Internal;
    std::string plugin_id;  // Plugin only
    std::string message;    // Io: the error's own text; Json: the reader's text
    std::error_code io;     // Io only

    static KernelError plugin(std::string id, std::string message);
    static KernelError config(std::string message);
    static KernelError database(std::string message);
    static KernelError event(std::string message);
    static KernelError invalid_parameter(std::string message);
    static KernelError model_not_found(std::string message);
    static KernelError inference_failed(std::string message);
    static KernelError io_error(std::error_code code);
    static KernelError json(std::string reader_text);
    static KernelError internal(std::string message);

    // "Plugin '{}': {}", "Configuration: {}", ... as each variant shows itself.
    std::string display() const;

    bool operator==(const KernelError&) const = default;
};

}  // namespace vx::kernel
