// SHA-256 over OpenSSL: the incremental digest the downloads hash with while
// they write, and sha256_file (also used by plugin installs).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vx::app::downloads {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits, or why there is no digest (OpenSSL's
    // library could not be loaded); the object is spent afterwards.
    std::expected<std::string, std::string> finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// The digest of a file read in 1 MiB blocks (interrupted reads retried), or
// "打开 {} 失败：{}" / "读取失败：{}". Anything but a regular file (links
// followed) fails to open, without waiting on a FIFO.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// ASCII case ignored.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace vx::app::downloads
