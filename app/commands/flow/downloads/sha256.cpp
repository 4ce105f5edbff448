// SHA-256 through OpenSSL's EVP interface, and the blocking file digest.
// libcrypto is opened with the first digest (vx/shared_library.h).
#include "vx/flow/downloads/sha256.h"
#include "vx/ascii.h"

#include "vx/file.h"
#include "vx/flow/downloads/downloads_messages.h"
#include "vx/shared_library.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vx::app::downloads {

namespace {

// The functions reached through `lib` below are named here; a further OpenSSL call made that way
// needs its name added to the list.
#define VX_CRYPTO_FUNCTIONS(X)                                                              \
    X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) \
    X(EVP_DigestFinal_ex)
VX_LIBRARY_API(Crypto, "libcrypto.so.3", VX_CRYPTO_FUNCTIONS);

}  // namespace

// Without libcrypto there is no context, and finish() says why.
struct Sha256::Ctx {
    // Both stay null when the library did not load. `lib` set with `md` null means that the
    // context could not be allocated, and finish() tells the two cases apart.
    const Crypto* lib = nullptr;
    EVP_MD_CTX* md = nullptr;
    Ctx() {
        const auto& loaded = vx::library_api<Crypto>();
        if (!loaded) return;
        lib = &*loaded;
        md = lib->EVP_MD_CTX_new();
        if (md) lib->EVP_DigestInit_ex(md, lib->EVP_sha256(), nullptr);
    }
    // A non-null `md` implies a non-null `lib`, so one test is enough here and in update().
    ~Ctx() {
        if (md) lib->EVP_MD_CTX_free(md);
    }
};

// The special members are defined here because unique_ptr needs the complete Ctx to destroy it,
// and the header only declares it. A moved-from object holds no Ctx and must be assigned to before
// update() or finish() is called.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// Without a context the bytes are dropped silently; the caller learns of it from finish(), so its
// result has to be checked.
void Sha256::update(std::string_view bytes) {
    if (ctx_->md) ctx_->lib->EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::expected<std::string, std::string> Sha256::finish() {
    if (!ctx_->md) {
        const auto& loaded = vx::library_api<Crypto>();
        return std::unexpected(loaded ? std::string("EVP_MD_CTX_new failed") : loaded.error());
    }
    // The buffer fits OpenSSL's largest digest; `n` receives the real length, 32 bytes for
    // SHA-256, which gives 64 characters. The width of two keeps leading zeros: byte 10 becomes
    // "0a", not "a".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ctx_->lib->EVP_DigestFinal_ex(ctx_->md, digest, &n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
    return out;
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    // Hashed only when it is a regular file: a FIFO at the name would wait
    // for a writer, and then for its end.
    auto file = vx::open_regular(path);
    // This error code gets its own reason text, in place of the system's general wording for an
    // invalid argument.
    if (!file && file.error() == std::errc::invalid_argument)
        return std::unexpected(fmt::format(msg::kOpenFailed, path.string(), msg::kNotRegularFile));
    if (!file) return std::unexpected(fmt::format(msg::kOpenFailed, path.string(), file.error().message()));
    const int fd = file->fd.get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        // An interrupted read has consumed nothing, so repeating it neither skips nor doubles
        // bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(fmt::format(msg::kReadFailed, std::system_category().message(errno)));
        if (n == 0) break;
        // Only the `n` bytes just read are hashed: a short read leaves older data in the rest of
        // the block.
        sha.update(std::string_view(block.data(), size_t(n)));
    }
    return sha.finish();
}

// finish() writes lower case, while an expected digest may be in upper case: "AB12" equals "ab12".
// Any other difference, such as a trailing space, is a mismatch.
bool same_digest(std::string_view a, std::string_view b) {
    return vx::iequals_ascii(a, b);
}

}  // namespace vx::app::downloads
