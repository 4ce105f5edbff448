// Display texts of KernelError and its constructors. The texts themselves
// live in messages.h with the kernel's other templates.
#include "vx/kernel/error.h"

#include "vx/kernel/kernel_messages.h"

#include <fmt/format.h>

namespace vx::kernel {

namespace {
// Common start of the factories below. plugin_id and io keep their defaults here, so plugin() and
// io_error() set theirs afterwards. The defaulted == compares all four fields, so a stray value in
// an unused one would make two otherwise equal errors differ.
KernelError make(KernelError::Kind kind, std::string message) {
    KernelError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}
}  // namespace

KernelError KernelError::plugin(std::string id, std::string message) {
    KernelError e = make(Kind::Plugin, std::move(message));
    e.plugin_id = std::move(id);
    return e;
}
KernelError KernelError::config(std::string m) { return make(Kind::Config, std::move(m)); }
KernelError KernelError::database(std::string m) { return make(Kind::Database, std::move(m)); }
KernelError KernelError::event(std::string m) { return make(Kind::Event, std::move(m)); }
KernelError KernelError::invalid_parameter(std::string m) { return make(Kind::InvalidParameter, std::move(m)); }
KernelError KernelError::model_not_found(std::string m) { return make(Kind::ModelNotFound, std::move(m)); }
KernelError KernelError::inference_failed(std::string m) { return make(Kind::InferenceFailed, std::move(m)); }
KernelError KernelError::io_error(std::error_code code) {
    KernelError e = make(Kind::Io, code.message());
    // Kept beside the text so that a caller can compare the code itself; the wording of
    // code.message() varies by platform.
    e.io = code;
    return e;
}
KernelError KernelError::json(std::string t) { return make(Kind::Json, std::move(t)); }
KernelError KernelError::internal(std::string m) { return make(Kind::Internal, std::move(m)); }

std::string KernelError::display() const {
    // No default label, so a compiler that warns about unhandled enumerators can point at a Kind
    // added without its text. For example, plugin("tts", "no voice") shows as "Plugin 'tts': no
    // voice".
    switch (kind) {
        case Kind::Plugin: return fmt::format(msg::kErrPlugin, plugin_id, message);
        case Kind::Config: return fmt::format(msg::kErrConfig, message);
        case Kind::Database: return fmt::format(msg::kErrDatabase, message);
        case Kind::Event: return fmt::format(msg::kErrEvent, message);
        case Kind::InvalidParameter: return fmt::format(msg::kErrInvalidParameter, message);
        case Kind::ModelNotFound: return fmt::format(msg::kErrModelNotFound, message);
        case Kind::InferenceFailed: return fmt::format(msg::kErrInferenceFailed, message);
        case Kind::Io: return fmt::format(msg::kErrIo, message);
        // No template here: the reader's text is shown without a prefix.
        case Kind::Json: return message;
        case Kind::Internal: return fmt::format(msg::kErrInternal, message);
    }
    // Reached only if kind holds a value outside the enumerators, since each case above returns.
    return message;
}

}  // namespace vx::kernel
