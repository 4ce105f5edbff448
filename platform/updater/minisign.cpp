// minisign files: base64 lines after an "untrusted comment:" line, the
// signature's "trusted comment:" and global signature; Ed25519 and BLAKE2b
// from libsodium.
#include "vx/updater/minisign.h"

#include "vx/updater/updater_messages.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace vx::updater {
namespace {

// Decoded bytes are fewer than their base64 characters, so a buffer of the text's size is enough
// until the resize to the real length. Blanks and line ends are skipped; with no end pointer
// passed, any other stray character fails the whole decode.
std::expected<std::string, std::string> from_base64(std::string_view text, std::string_view what) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(fmt::format(msg::kBadBase64, what));
    out.resize(len);
    return out;
}

// The views point into `text`, which must outlive them. Empty lines in the middle are kept so that
// the parsers can address lines by position, while a final newline adds none: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_base64) {
    auto file = from_base64(file_base64, "公钥");
    if (!file) return std::unexpected(file.error());
    auto ls = lines(*file);
    if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:")) return std::unexpected(std::string(msg::kBadKeyFile));
    auto raw = from_base64(ls[1], "公钥");
    // 42 bytes are the 2 of the algorithm, 8 of the key id and 32 of the key, which sets the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string(msg::kBadKeyFile));
    PublicKey k;
    std::memcpy(k.id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_base64) {
    auto file = from_base64(file_base64, "签名");
    if (!file) return std::unexpected(file.error());
    auto ls = lines(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // The positions are fixed: untrusted comment, signature, trusted comment, global signature.
    // Further lines are ignored.
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(kTrusted))
        return std::unexpected(std::string(msg::kBadSignatureFile));
    auto raw = from_base64(ls[1], "签名");
    // 74 bytes: 2 of the algorithm, 8 of the key id, 64 of the signature.
    if (!raw || raw->size() != 74) return std::unexpected(std::string(msg::kBadSignatureFile));
    Signature s;
    const std::string alg = raw->substr(0, 2);
    if (alg == "ED") s.prehashed = true;
    else if (alg == "Ed") s.prehashed = false;
    else return std::unexpected(fmt::format(msg::kUnknownAlgorithm, alg));
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.sig.data(), raw->data() + 10, 64);
    // Only the text after the prefix is kept, because the global signature covers that text and
    // not the prefix.
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = from_base64(ls[3], "签名");
    if (!global || global->size() != 64) return std::unexpected(std::string(msg::kBadSignatureFile));
    std::memcpy(s.global.data(), global->data(), 64);
    return s;
}

// Both states are set up, but the file's bytes go into just the one that the signature's kind
// selects.
struct SignedFile::Hashes {
    crypto_generichash_blake2b_state blake{};
    crypto_hash_sha512_state sha{};
};

SignedFile::SignedFile(const PublicKey& key, const Signature& sig)
    : key_(key), sig_(sig), hashes_(std::make_unique<Hashes>()) {
    if (sodium_init() < 0) return;  // verify() fails then
    crypto_generichash_blake2b_init(&hashes_->blake, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    crypto_hash_sha512_init(&hashes_->sha);
    // The challenge hash takes R, the first half of the signature, and the public key ahead of the
    // file, so both go in here before any update() call.
    crypto_hash_sha512_update(&hashes_->sha, sig_.sig.data(), 32);               // R
    crypto_hash_sha512_update(&hashes_->sha, key_.key.data(), key_.key.size());  // A
}

// Defined here, where Hashes is a complete type, as unique_ptr needs to delete it.
SignedFile::~SignedFile() = default;

void SignedFile::update(std::string_view chunk) {
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    if (sig_.prehashed) crypto_generichash_blake2b_update(&hashes_->blake, p, chunk.size());
    else crypto_hash_sha512_update(&hashes_->sha, p, chunk.size());
}

namespace {

// [S]B == R + [h]A for the legacy signature of a file whose challenge hash
// state is `sha`: S must be a reduced scalar and R a point, as a one-shot
// verification requires.
bool legacy_signature_holds(const std::array<unsigned char, 64>& sig, const std::array<unsigned char, 32>& key,
                            crypto_hash_sha512_state& sha) {
    const unsigned char* r = sig.data();
    const unsigned char* s = sig.data() + 32;
    unsigned char wide[64] = {}, reduced[32], h[64], h_reduced[32];
    std::memcpy(wide, s, 32);
    // The reduction takes 64 bytes, so S is widened with zeros above it (little-endian). A reduced
    // S comes back unchanged; S = L + 1 would come back as 1 and be refused. Otherwise S and S + L
    // would both satisfy the equation for one file.
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    if (sodium_memcmp(reduced, s, 32) != 0) return false;  // S ≥ L
    if (!crypto_core_ed25519_is_valid_point(r)) return false;
    // This ends the hash state, so it can be done only once, after the last piece of the file.
    crypto_hash_sha512_final(&sha, h);
    crypto_core_ed25519_scalar_reduce(h_reduced, h);
    unsigned char sb[32], ha[32], sum[32];
    // The noclamp forms use the scalars exactly as given; clamping would alter bits of S and h,
    // and the equation would no longer hold for a good signature.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ha, h_reduced, key.data()) != 0) return false;
    if (crypto_core_ed25519_add(sum, r, ha) != 0) return false;
    return sodium_memcmp(sum, sb, 32) == 0;
}

}  // namespace

// Call it once, after the whole file has gone through update(), since it finalizes the running
// hash.
std::expected<void, std::string> SignedFile::verify() {
    // Repeats the constructor's check, which had no way to report a failure and left the hashes
    // without their setup. An already initialized library returns 1, which passes.
    if (sodium_init() < 0) return std::unexpected(std::string(msg::kSignatureInvalid));
    if (key_.id != sig_.key_id) return std::unexpected(std::string(msg::kKeyIdMismatch));
    bool holds = false;
    if (sig_.prehashed) {
        unsigned char digest[crypto_generichash_blake2b_BYTES_MAX];
        crypto_generichash_blake2b_final(&hashes_->blake, digest, sizeof digest);
        // For this kind the signed message is the 64-byte digest, not the file's bytes.
        holds = crypto_sign_verify_detached(sig_.sig.data(), digest, sizeof digest, key_.key.data()) == 0;
    } else {
        holds = legacy_signature_holds(sig_.sig, key_.key, hashes_->sha);
    }
    if (!holds) return std::unexpected(std::string(msg::kSignatureInvalid));
    // The global signature covers the 64 raw signature bytes followed by the comment, which ties
    // the comment to this one signature: changing version:0.2.0 to version:0.9.0 after signing
    // fails here although the file's own signature holds.
    std::string signed_part(reinterpret_cast<const char*>(sig_.sig.data()), sig_.sig.size());
    signed_part += sig_.trusted_comment;
    if (crypto_sign_verify_detached(sig_.global.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key_.key.data()) != 0)
        return std::unexpected(std::string(msg::kGlobalInvalid));
    return {};
}

// The first matching token wins, and an empty value looks the same as a missing one. In
// "timestamp:1 version:0.2.0" the first token ends at 11, the second starts at 12, and the 8
// characters of the key are cut from it, leaving "0.2.0".
std::string signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kKey = "version:";
    size_t pos = 0;
    while (pos < trusted_comment.size()) {
        size_t end = trusted_comment.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = trusted_comment.size();
        std::string_view token = trusted_comment.substr(pos, end - pos);
        if (token.starts_with(kKey)) return std::string(token.substr(kKey.size()));
        pos = end + 1;
    }
    return {};
}

}  // namespace vx::updater
