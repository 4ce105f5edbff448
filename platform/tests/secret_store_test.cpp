// Tests of the secret store over a real key file in a temporary home: sealed
// values round-trip and hide the plain text, plain values pass through, the
// key file is private and never replaced, and values that do not open fail.
#include "vx/secret_store.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vx::testing::TestHome;

namespace {

mode_t entry_mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

fs::path key_file(const TestHome& home) { return home.config_home() / "vexlume" / "secret.key"; }

std::string seal(std::string_view plain) {
    auto r = vx::secret::protect(plain);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or("");
}

}  // namespace

TEST(SecretStore, SealedValuesRoundTripAndHideThePlainText) {
    TestHome home;
    const std::string cases[] = {
        "sk-0123456789abcdef",
        "密钥 with spaces ",
        std::string("nul\0inside", 10),
        std::string(4096, 'k'),
        "vxsec1:looks-marked-already",
    };
    for (const auto& plain : cases) {
        const std::string stored = seal(plain);
        EXPECT_TRUE(vx::secret::is_protected(stored));
        EXPECT_EQ(stored.find(plain), std::string::npos);
        EXPECT_EQ(vx::secret::unprotect(stored), plain);
        // A fresh nonce each time: the same key never gives the same text twice.
        EXPECT_NE(seal(plain), stored);
    }
    // An empty key is stored empty.
    EXPECT_EQ(vx::secret::protect(""), "");
    EXPECT_EQ(vx::secret::unprotect(""), "");
}

TEST(SecretStore, PlainTextFromOlderVersionsReadsBackUnchanged) {
    TestHome home;
    for (const std::string_view plain :
         {"sk-plain-old-key", "VXSEC1:upper-case", " vxsec1:leading-space", "vxsec1"}) {
        EXPECT_FALSE(vx::secret::is_protected(plain));
        EXPECT_EQ(vx::secret::unprotect(plain), plain);
    }
    EXPECT_FALSE(fs::exists(key_file(home))) << "reading plain values needs no key";
}

TEST(SecretStore, KeyFileIsPrivateCreatedOnceAndReused) {
    TestHome home;
    const fs::path key = key_file(home);
    EXPECT_EQ(vx::secret::key_file_path(), key);
    const std::string first = seal("sk-1");

    ASSERT_TRUE(fs::is_regular_file(key));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(entry_mode_of(key), 0600u);
    EXPECT_EQ(entry_mode_of(key.parent_path()), 0700u);
    const std::string bytes = vx::testing::read_file(key);

    const std::string second = seal("sk-2");
    EXPECT_EQ(vx::testing::read_file(key), bytes);
    EXPECT_EQ(vx::secret::unprotect(first), "sk-1");
    EXPECT_EQ(vx::secret::unprotect(second), "sk-2");
    // Nothing but the key is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()),
              1);
}

TEST(SecretStore, LooseConfigFolderIsTightened) {
    TestHome home;
    const fs::path dir = home.config_home() / "vexlume";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    seal("sk");
    EXPECT_EQ(entry_mode_of(dir), 0700u);
}

// The config folder and each parent the program has to make are the user's alone.
TEST(SecretStore, MissingConfigFoldersAreMadePrivate) {
    TestHome home;
    fs::permissions(home.home(), fs::perms(0755));
    const fs::path xdg = home.root() / "fresh" / "config";
    struct Case {
        const char* xdg;            // XDG_CONFIG_HOME (none: unset)
        std::vector<fs::path> made; // the folders the store has to make
    };
    for (const Case& c : {Case{xdg.c_str(), {home.root() / "fresh", xdg, xdg / "vexlume"}},
                          Case{nullptr, {home.home() / ".config", home.home() / ".config" / "vexlume"}}}) {
        if (c.xdg)
            ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        seal("sk");
        for (const fs::path& dir : c.made) EXPECT_EQ(entry_mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(entry_mode_of(home.home()), 0755u) << "a folder that was there stays as it is";
}

TEST(SecretStore, KeyLivesUnderHomeConfigWithoutAnAbsoluteXdgConfigHome) {
    TestHome home;
    const fs::path want = home.home() / ".config" / "vexlume" / "secret.key";
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        if (xdg)
            ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(vx::secret::key_file_path(), want);
    }
    const std::string stored = seal("sk-home");
    EXPECT_TRUE(fs::is_regular_file(want));
    EXPECT_EQ(vx::secret::unprotect(stored), "sk-home");
}

TEST(SecretStore, MarkedValuesThatDoNotOpenFail) {
    TestHome home;
    const std::string good = seal("sk-original");
    const std::string body = good.substr(vx::secret::kMarker.size());
    std::string flipped = good;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';

    const std::pair<const char*, std::string> cases[] = {
        {"tampered", flipped},
        {"truncated", good.substr(0, good.size() - 8)},
        {"not base64", "vxsec1:!!!not-base64!!!"},
        {"marker only", "vxsec1:"},
        {"nonce only", "vxsec1:" + body.substr(0, 32)},
        {"trailing junk", good + "%%"},
    };
    for (const auto& [name, stored] : cases) {
        const auto r = vx::secret::unprotect(stored);
        EXPECT_FALSE(r.has_value()) << name;
    }

    // A database copied from another user: their key is not ours.
    const std::string foreign_key(32, '\x5a');
    vx::testing::write_file(key_file(home), foreign_key);
    const auto r = vx::secret::unprotect(good);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().find("sk-original"), std::string::npos);

    // No key file at all: fails, and reading does not create one.
    fs::remove(key_file(home));
    EXPECT_FALSE(vx::secret::unprotect(good).has_value());
    EXPECT_FALSE(fs::exists(key_file(home)));
}

TEST(SecretStore, UnusableKeyFileIsNeverReplacedOrFollowed) {
    TestHome home;
    const fs::path key = key_file(home);
    fs::create_directories(key.parent_path());
    const fs::path target = home.root() / "planted";

    // A key file of the wrong size: sealing fails and the file stays as it was.
    vx::testing::write_file(key, "short");
    const auto short_key = vx::secret::protect("sk-secret-value");
    ASSERT_FALSE(short_key.has_value());
    EXPECT_EQ(short_key.error().find("sk-secret-value"), std::string::npos);
    EXPECT_EQ(vx::testing::read_file(key), "short");

    // A symbolic link at the key's name: neither read through nor written through.
    fs::remove(key);
    vx::testing::write_file(target, std::string(32, 'k'));
    fs::create_symlink(target, key);
    EXPECT_FALSE(vx::secret::protect("sk").has_value());
    EXPECT_EQ(vx::testing::read_file(target), std::string(32, 'k'));
    fs::remove(key);
    fs::create_symlink(home.root() / "dangling", key);
    EXPECT_FALSE(vx::secret::protect("sk").has_value());
    EXPECT_FALSE(fs::exists(home.root() / "dangling"));
}

TEST(SecretStore, ConcurrentFirstUseAgreesOnOneKey) {
    TestHome home;
    std::vector<std::string> sealed(8);
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < sealed.size(); ++i)
            threads.emplace_back([&sealed, i] {
                auto r = vx::secret::protect("sk-" + std::to_string(i));
                sealed[i] = r.value_or("");
            });
    }
    for (size_t i = 0; i < sealed.size(); ++i)
        EXPECT_EQ(vx::secret::unprotect(sealed[i]), "sk-" + std::to_string(i));
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file(home).parent_path()),
                            fs::directory_iterator()),
              1);
}
