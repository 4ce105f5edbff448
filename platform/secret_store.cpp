// The per-user secret store (see vx/secret_store.h): the key file, and the
// sealing and opening of stored values with crypto_secretbox. The key file is
// created once, never replaced: a new key would make every sealed value
// unreadable, so a damaged key file is an error, not a reason to start over.
#include "vx/secret_store.h"

#include "vx/file.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace vx::secret {
namespace {

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr int kB64 = sodium_base64_VARIANT_ORIGINAL;
constexpr std::string_view kKeyFileName = "secret.key";

// Failure texts. None of them carries a key or a value.
constexpr std::string_view kNoCrypto = "Secret store unavailable: libsodium failed to start";
constexpr std::string_view kNoConfigDir = "Secret store unavailable: no home folder";
constexpr std::string_view kKeyUnusable = "Secret store path {} unusable: {}";
constexpr std::string_view kNoKey = "Secret key file {} missing";
constexpr std::string_view kCannotOpen = "Stored secret cannot be opened with this user's key";

struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool crypto_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string unusable(const fs::path& p, std::string_view why) {
    return fmt::format(kKeyUnusable, p.string(), why);
}

// The config folder: made 0700 when missing, tightened when it is ours and
// looser, refused when it belongs to someone else.
std::expected<void, std::string> ensure_dir(const fs::path& dir) {
    if (auto ok = vx::ensure_private_dir(dir); !ok) return std::unexpected(unusable(dir, ok.error()));
    return {};
}

enum class ReadResult { Ok, Missing, Failed };

// Reads the key file without following a link at its name. On Failed, `why`
// says what is wrong.
ReadResult read_key(const fs::path& path, Key& key, std::string& why) {
    auto file = vx::open_regular(path, SIZE_MAX, false);
    if (!file) {
        const int err = file.error().value();
        if (err == ENOENT) return ReadResult::Missing;
        if (err == ELOOP) why = "a symbolic link";
        else if (err == EINVAL || err == EISDIR) why = "not a regular file";
        else why = errno_text(err);
        return ReadResult::Failed;
    }
    const vx::UniqueFd fd = std::move(file->fd);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        why = errno_text(errno);
        return ReadResult::Failed;
    }
    if (st.st_uid != ::geteuid()) {
        why = "owned by another user";
        return ReadResult::Failed;
    }
    if (st.st_size != static_cast<off_t>(kKeyBytes)) {
        why = "wrong size";
        return ReadResult::Failed;
    }
    if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    size_t got = 0;
    while (got < kKeyBytes) {
        const ssize_t r = ::read(fd.get(), key.bytes.data() + got, kKeyBytes - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            why = r < 0 ? errno_text(errno) : "wrong size";
            return ReadResult::Failed;
        }
        got += static_cast<size_t>(r);
    }
    return ReadResult::Ok;
}

// Writes a fresh random key to a private sibling file and moves it into
// place without replacing a key another process may have published meanwhile.
// On return the key file exists; the caller reads it back.
std::expected<void, std::string> create_key(const fs::path& path) {
    Key key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    auto written = vx::write_file_atomic(path, bytes, {.mode = 0600, .no_replace = true});
    if (!written && written.error() != std::errc::file_exists)
        return std::unexpected(unusable(path, errno_text(written.error().value())));
    return {};
}

// The key; created (with its folder) only when `create` is set.
std::expected<void, std::string> load_key(Key& key, bool create) {
    if (!crypto_ready()) return std::unexpected(std::string(kNoCrypto));
    const fs::path path = key_file_path();
    if (path.empty()) return std::unexpected(std::string(kNoConfigDir));
    std::string why;
    switch (read_key(path, key, why)) {
        case ReadResult::Ok:
            return {};
        case ReadResult::Failed:
            return std::unexpected(unusable(path, why));
        case ReadResult::Missing:
            break;
    }
    if (!create) return std::unexpected(fmt::format(kNoKey, path.string()));
    if (auto dir = ensure_dir(path.parent_path()); !dir) return std::unexpected(dir.error());
    if (auto made = create_key(path); !made) return std::unexpected(made.error());
    if (read_key(path, key, why) != ReadResult::Ok)
        return std::unexpected(unusable(path, why.empty() ? "vanished" : why));
    return {};
}

fs::path home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

fs::path key_file_path() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        return fs::path(x) / "vexlume" / kKeyFileName;
    const fs::path home = home_folder();
    if (home.empty()) return {};
    return home / ".config" / "vexlume" / kKeyFileName;
}

bool is_protected(std::string_view stored) { return stored.starts_with(kMarker); }

std::expected<std::string, std::string> protect(std::string_view plain) {
    if (plain.empty()) return std::string();
    Key key;
    if (auto k = load_key(key, /*create=*/true); !k) return std::unexpected(k.error());

    std::vector<unsigned char> sealed(kNonceBytes + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(sealed.data(), kNonceBytes);
    crypto_secretbox_easy(sealed.data() + kNonceBytes,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          sealed.data(), key.bytes.data());

    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kB64), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kB64);
    text.resize(std::strlen(text.c_str()));
    return std::string(kMarker) + text;
}

std::expected<std::string, std::string> unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    const std::string_view b64 = stored.substr(kMarker.size());

    std::vector<unsigned char> sealed(b64.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &len,
                          &end, kB64) != 0 ||
        end != b64.data() + b64.size() || len < kNonceBytes + crypto_secretbox_MACBYTES)
        return std::unexpected(std::string(kCannotOpen));

    Key key;
    if (auto k = load_key(key, /*create=*/false); !k) return std::unexpected(k.error());

    const size_t plain_len = len - kNonceBytes - crypto_secretbox_MACBYTES;
    std::string plain(plain_len, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   sealed.data() + kNonceBytes, len - kNonceBytes,
                                   sealed.data(), key.bytes.data()) != 0)
        return std::unexpected(std::string(kCannotOpen));
    return plain;
}

}  // namespace vx::secret
