// minisign keys and signatures over libsodium: the public key and the
// signature arrive as the base64 of their whole files. Both signature kinds
// verify: "ED" (the BLAKE2b-512 of the file signed) and the legacy "Ed" (the
// file itself), and always the global signature over the signature and the
// trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vx::updater {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"
    KeyId key_id{};
    std::array<unsigned char, 64> sig{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_base64);
std::expected<Signature, std::string> parse_signature(std::string_view file_base64);

// The signed file fed in pieces, so that neither kind needs it whole: its
// BLAKE2b-512 for "ED"; for the legacy "Ed" the Ed25519 challenge hash
// SHA-512(R ‖ A ‖ file), after which [S]B = R + [h]A is checked on the curve
// (what a one-shot verification computes). The key ids are compared first.
class SignedFile {
public:
    SignedFile(const PublicKey& key, const Signature& sig);
    ~SignedFile();
    void update(std::string_view chunk);
    // The file's signature, then the global signature over the trusted comment.
    std::expected<void, std::string> verify();

private:
    struct Hashes;
    PublicKey key_;
    Signature sig_;
    std::unique_ptr<Hashes> hashes_;
};

// The value of the "version:" token of a trusted comment, or "".
std::string signed_version(std::string_view trusted_comment);

}  // namespace vx::updater
