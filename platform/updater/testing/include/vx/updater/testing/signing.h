// Release signing for the updater's tests: minisign key pairs and
// signatures made by the minisign program, in the base64 form that the
// updater's configuration and a release manifest carry. A failure throws.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vx::testing {

std::string b64(std::string_view bytes);

struct SigningKey {
    std::filesystem::path pub, sec;
    std::string pub_b64;  // the public-key file, as the updater is configured with it
};

// A key pair without a password, as <dir>/<name>.pub and <dir>/<name>.sec.
SigningKey make_key(const std::filesystem::path& dir, const std::string& name);

// The .minisig file minisign writes for `file` with `trusted` as its
// trusted comment, in base64 (a manifest's "signature").
std::string sign_file(const std::filesystem::path& file, const std::string& trusted, const SigningKey& key);

}  // namespace vx::testing
