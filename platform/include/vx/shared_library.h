// Shared libraries opened when first needed instead of being linked, so that
// a start which never downloads, unpacks, decodes or plays anything never
// maps them and their dependencies. A library stays open for the process's
// life (its code may run on any thread until exit). A C library's functions
// are declared once as a table with VX_LIBRARY_API and reached through
// library_api<Table>(); the program's own modules (the window) and ONNX
// Runtime look up their one entry point with SharedLibrary::symbol.
#pragma once

#include <expected>
#include <string>

namespace vx {

class SharedLibrary {
public:
    // A file name ("libcurl.so.4") is looked up the way the program's own
    // libraries are, a path is opened as it is. The error is the loader's
    // text, which names the file and why.
    static std::expected<SharedLibrary, std::string> open(const char* file);

    // The address of the exported `name`; the error names the symbol and the library.
    std::expected<void*, std::string> symbol(const char* name) const;

    const std::string& file() const { return file_; }

private:
    SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
    void* handle_ = nullptr;
    std::string file_;
};

// Fills the function pointers of a table, keeping the first symbol that is missing.
class SymbolBinder {
public:
    explicit SymbolBinder(const SharedLibrary& library) : library_(library) {}
    template <class F>
    void bind(F*& fn, const char* name) {
        if (!error_.empty()) return;
        if (auto s = library_.symbol(name))
            fn = reinterpret_cast<F*>(*s);
        else
            error_ = std::move(s.error());
    }
    const std::string& error() const { return error_; }

private:
    const SharedLibrary& library_;
    std::string error_;
};

// The table `Api` (declared with VX_LIBRARY_API), its library opened and
// every function bound at the first call; later calls answer the first outcome.
template <class Api>
const std::expected<Api, std::string>& library_api() {
    static const std::expected<Api, std::string> table = []() -> std::expected<Api, std::string> {
        auto library = SharedLibrary::open(Api::kFile);
        if (!library) return std::unexpected(std::move(library.error()));
        Api api;
        SymbolBinder binder(*library);
        api.bind(binder);
        if (!binder.error().empty()) return std::unexpected(binder.error());
        return api;
    }();
    return table;
}

}  // namespace vx

// VX_LIBRARY_API(Name, "libfoo.so.1", LIST) declares `struct Name` with one
// pointer for each function of LIST, of the function's own type and under its
// own name; LIST is an X-macro: #define FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
#define VX_LIBRARY_POINTER_(f) decltype(&::f) f = nullptr;
#define VX_LIBRARY_BIND_(f) binder.bind(f, #f);
#define VX_LIBRARY_API(Name, FILE, LIST)                                 \
    struct Name {                                                        \
        static constexpr const char* kFile = FILE;                       \
        LIST(VX_LIBRARY_POINTER_)                                        \
        void bind(::vx::SymbolBinder& binder) { LIST(VX_LIBRARY_BIND_) } \
    }
