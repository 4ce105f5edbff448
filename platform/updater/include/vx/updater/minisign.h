// minisign keys and signatures over libsodium: the public key and the
// signature arrive as the base64 of their whole files. Both signature kinds
// verify: "ED" (the BLAKE2b-512 of the file signed) and the legacy "Ed" (the
// file itself), and always the global signature over the signature and the
// trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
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

// `message` is the file's BLAKE2b-512 for a prehashed signature, else the
// file's bytes.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message);

// The value of the "version:" token of a trusted comment, or "".
std::string signed_version(std::string_view trusted_comment);

}  // namespace vx::updater
