/*
 * Runs the minisign program as a child process and turns the files it writes into base64 text.
 * Signing reads the secret key from disk, so the files of make_key must still be there.
 */
#include "vx/updater/testing/signing.h"

#include "vx/process.h"
#include "vx/testing/test_home.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace vx::testing {
namespace {

namespace fs = std::filesystem;

void minisign(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"minisign"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Only standard output is dropped; the error output goes into the exception's text.
    o.stdout_to = Output::null();
    auto p = Process::start(std::move(o));
    if (!p) throw std::runtime_error("minisign: " + p.error());
    auto done = p->collect();
    if (!done || !done->status.success())
        throw std::runtime_error("minisign failed: " + (done ? done->err : std::string("no exit status")));
}

}  // namespace

std::string b64(std::string_view bytes) {
    // The encoded length includes a terminating NUL: 3 bytes need 5 characters, and the resize
    // below leaves 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

SigningKey make_key(const fs::path& dir, const std::string& name) {
    SigningKey k{dir / (name + ".pub"), dir / (name + ".sec"), ""};
    minisign({"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    k.pub_b64 = b64(read_file(k.pub));
    return k;
}

std::string sign_file(const fs::path& file, const std::string& trusted, const SigningKey& key) {
    minisign({"-S", "-s", key.sec.string(), "-m", file.string(), "-t", trusted});
    // The signature is read from the file's full name plus ".minisig", the place minisign writes
    // it by default.
    return b64(read_file(fs::path(file.string() + ".minisig")));
}

}  // namespace vx::testing
