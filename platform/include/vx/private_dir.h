// A private 0700 folder made by mkdtemp under a chosen parent (a job's
// temporary files, an installer's staging folder), removed with everything
// in it when its handle goes, unless the holder keeps it with release().
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vx {

class PrivateDir {
public:
    // "<parent>/<prefix>XXXXXX"; the parent is created when missing. The
    // failure is the system's text.
    static std::expected<PrivateDir, std::string> create(const std::filesystem::path& parent,
                                                         std::string_view prefix = "vx-");
    // The characters create() puts after the prefix.
    static constexpr std::size_t kNameChars = 6;
    // Whether `name` is one create() may have given for `prefix` (a leftover
    // of an earlier holder is found by it).
    static bool is_name_for(std::string_view name, std::string_view prefix) {
        return name.size() == prefix.size() + kNameChars && name.starts_with(prefix);
    }
    PrivateDir() = default;
    PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    PrivateDir& operator=(PrivateDir&& o) noexcept;
    ~PrivateDir();
    const std::filesystem::path& path() const { return path_; }
    // The folder is no longer removed by this handle (it was moved away or
    // is kept); returns its path.
    std::filesystem::path release() { return std::exchange(path_, {}); }

private:
    explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace vx
