// The API key at rest: values sealed with libsodium's secretbox under a random
// per-user key (32 bytes, file "secret.key", 0600, in the 0700 folder
// ${XDG_CONFIG_HOME:-~/.config}/vexlume). A sealed value is the text
// "vxsec1:" + base64(nonce || box); anything else is plain text from an older
// version and reads back unchanged. Neither keys nor values are ever logged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::secret {

inline constexpr std::string_view kMarker = "vxsec1:";

// Seals `plain` with a fresh random nonce, creating the key file on first use.
// An empty text stays empty. Fails (with a text that names no secret) when the
// key cannot be read or created; the caller must then not store the value.
std::expected<std::string, std::string> protect(std::string_view plain);

// The plain text of a stored value. Text without the marker is returned as it
// is. A marked value that does not open (another user's key, a damaged value,
// no key file) fails; the key file is never created here.
std::expected<std::string, std::string> unprotect(std::string_view stored);

// True when `stored` carries the marker of a sealed value.
bool is_protected(std::string_view stored);

// Where the key lives: ${XDG_CONFIG_HOME:-$HOME/.config}/vexlume/secret.key
// (XDG_CONFIG_HOME only when it is an absolute path).
std::filesystem::path key_file_path();

}  // namespace vx::secret
