// The updater: version, address and time rules; the manifest check; the
// install of a signed archive into a temporary installation folder by the
// swap; and the packages it must refuse, each leaving the folder as it was.
#include "vx/updater/updater.h"

#include "vx/archive/testing/zip_fixture.h"
#include "vx/file.h"
#include "vx/file_lock.h"
#include "vx/http_standin/server.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/planted.h"
#include "vx/testing/test_home.h"
#include "vx/updater/testing/signing.h"
#include "vx/updater/updater_messages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace vx::updater {
namespace {

namespace fs = std::filesystem;
using archive::testing::Entry;
using testing::b64;

TEST(UpdaterRules, VersionsAddressesAndTimes) {
    EXPECT_TRUE(newer_version("0.1.8", "0.1.7"));
    EXPECT_TRUE(newer_version("0.10.0", "0.9.9"));
    EXPECT_TRUE(newer_version("1.0.0", "1.0.0-rc.1"));
    EXPECT_TRUE(newer_version("1.0.0-rc.10", "1.0.0-rc.2"));
    EXPECT_TRUE(newer_version("1.0.0-beta", "1.0.0-2"));
    EXPECT_FALSE(newer_version("0.1.7+build5", "0.1.7"));
    EXPECT_FALSE(newer_version("0.1.7", "0.1.7"));
    EXPECT_FALSE(newer_version("0.1.6", "0.1.7"));
    for (auto bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "x.y.z", ""}) EXPECT_FALSE(valid_version(bad)) << bad;

    for (auto ok : {"https://updates.example.com/latest.json", "http://127.0.0.1:8080/download/latest.json",
                    "http://127.9.9.9/x", "http://[::1]:9/x", "http://LOCALHOST/x"})
        EXPECT_TRUE(allowed_url(ok)) << ok;
    for (auto bad : {"http://example.com/x", "http://127.0.0.1.example.com/x", "http://10.0.0.1/x",
                     "http://user@evil.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd"})
        EXPECT_FALSE(allowed_url(bad)) << bad;

    EXPECT_EQ(parse_rfc3339("2024-03-01T12:00:00Z"), 1709294400);
    EXPECT_EQ(parse_rfc3339("2024-03-01T14:00:00.5+02:00"), 1709294400);
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    for (auto bad : {"2024-03-01", "2024-13-01T00:00:00Z", "2024-03-01T12:00:00"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // A program that another process's swap moved aside, with the previous
    // version, into that install's staging folder belongs to the installation.
    for (const auto& [exe, installation] : std::map<std::string, std::string>{
             {"/a/apps/studio/vxinvoke", "/a/apps/studio"},
             {"/a/apps/.studio.update-Ab12Cd/new/vxinvoke", "/a/apps/studio"},
             {"/a/apps/.my.app.update-Ab12Cd/new/my.app-0.1.7/vxinvoke", "/a/apps/my.app"},
             {"/a/apps/.studio.update-Ab12Cd/lib/vxinvoke", "/a/apps/.studio.update-Ab12Cd/lib"},
             {"/a/apps/.studio.upgrade/new/vxinvoke", "/a/apps/.studio.upgrade/new"},
             {"/a/new/vxinvoke", "/a/new"}})
        EXPECT_EQ(installation_of(exe), fs::path(installation)) << exe;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        auto s = http_standin::Server::start(Json{{"routes", Json::array()}});
        ASSERT_TRUE(s);
        server_ = std::move(*s);
        keys_ = testing::make_key(home_.root(), "main");
        install_dir_ = home_.root() / "apps" / "vexlume-app";
        testing::write_file(install_dir_ / "vexlume", "#!/bin/sh\necho old\n");
        fs::permissions(install_dir_ / "vexlume", fs::perms(0755));
        testing::write_file(install_dir_ / "data.txt", "old data");
        before_ = snapshot(home_.root() / "apps");
    }

    // The signature for `bytes`.
    std::string sign(const std::string& bytes, const std::string& trusted, const testing::SigningKey& k) {
        const fs::path f = home_.root() / "to-sign";
        testing::write_file(f, bytes);
        return testing::sign_file(f, trusted, k);
    }
    // The new program: an ELF executable of this machine.
    static std::string program() { return testing::read_file("/bin/true"); }
    std::string package(const Entry& executable = {"vexlume", program(), Entry::Type::file, 0755}) {
        return archive::testing::make_tar_gz(
            {executable, {"lib/", "", Entry::Type::folder, 0755}, {"lib/x.txt", "new"}});
    }
    // Serves the manifest (and the package at /pkg.tgz); returns the updater.
    Updater serve(const Json& manifest, const std::string& pkg, Json pkg_extra = Json::object()) {
        testing::write_file(home_.root() / "pkg.tgz", pkg);
        Json route = {{"path", "/pkg.tgz"}, {"file", (home_.root() / "pkg.tgz").string()}};
        for (auto it = pkg_extra.begin(); it != pkg_extra.end(); ++it) route[it.key()] = it.value();
        server_->set_script(Json{{"routes", Json::array({{{"path", "/download/latest.json"}, {"body", manifest.dump()}},
                                                         route})}});
        return Updater::create({server_->url("/download/latest.json"), keys_.pub_b64}).value();
    }
    Json manifest(const std::string& version, const std::string& signature) {
        return Json{{"version", version},
                    {"notes", "修复"},
                    {"pub_date", "2024-03-01T12:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"url", server_->url("/pkg.tgz")}, {"signature", signature}}}}}};
    }
    // What lies beside the installation folder.
    std::vector<fs::path> beside_install() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(install_dir_.parent_path()))
            if (e.path() != install_dir_) out.push_back(e.path());
        return out;
    }
    std::map<std::string, std::string> snapshot(const fs::path& dir) const {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? testing::read_file(e.path()) : "/";
        return out;
    }

    testing::TestHome home_;
    std::unique_ptr<http_standin::Server> server_;
    testing::SigningKey keys_;
    fs::path install_dir_;
    std::map<std::string, std::string> before_;
};

TEST_F(UpdaterTest, CheckReadsTheManifest) {
    auto up = serve(manifest("0.2.0", "sig"), "");
    auto r = up.check("0.1.7");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, "0.2.0");
    EXPECT_EQ((*r)->notes, "修复");
    EXPECT_EQ((*r)->date, 1709294400);
    EXPECT_EQ((*r)->url, server_->url("/pkg.tgz"));
    // Not newer: no update. No notes or date: none.
    EXPECT_FALSE(*up.check("0.2.0"));
    Json bare = manifest("0.3.0", "sig");
    bare.erase("notes");
    bare.erase("pub_date");
    r = serve(bare, "").check("0.1.7");
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE((*r)->notes);
    EXPECT_FALSE((*r)->date);
    // Failures name what failed.
    Json other = manifest("0.3.0", "sig");
    other["platforms"] = {{"windows-x86_64", other["platforms"]["linux-x86_64"]}};
    EXPECT_EQ(serve(other, "").check("0.1.7").error(), fmt::format(msg::kNoPlatform, "linux-x86_64"));
    server_->set_script(Json{{"routes", Json::array({{{"path", "/download/latest.json"}, {"status", 204}}})}});
    EXPECT_FALSE(*up.check("0.1.7"));
    server_->set_script(Json{{"routes", Json::array({{{"path", "/download/latest.json"}, {"status", 500}}})}});
    EXPECT_TRUE(up.check("0.1.7").error().find("HTTP 500") != std::string::npos);
    // An endpoint on another host over plain http is refused at creation.
    EXPECT_FALSE(Updater::create({"http://updates.example.com/download/latest.json", keys_.pub_b64}));
    EXPECT_FALSE(Updater::create({server_->url("/download/latest.json"), "bm90IGEga2V5"}));
}

// The installation folder as the data home: models/ and output/ beside
// the program, a file of the user's, and one inside a folder the package
// also brings.
void add_user_data(const fs::path& dir) {
    testing::write_file(dir / "models" / "flux" / "w.gguf", "weights");
    testing::write_file(dir / "output" / "flow" / "r.mp4", "render");
    testing::write_file(dir / "lib" / "mine.txt", "mine");
    testing::write_file(dir / "lib" / "x.txt", "old lib");
}

TEST_F(UpdaterTest, ASignedArchiveIsSwappedInAndTheUsersEntriesStay) {
    add_user_data(install_dir_);
    const std::string pkg = package();
    auto up = serve(manifest("0.2.0", sign(pkg, "version:0.2.0 timestamp:1", keys_)), pkg, {{"no_length", true}});
    auto release = up.check("0.1.7").value().value();
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
    auto r = up.install(release, "0.1.7", install_dir_, "vexlume",
                        [&](uint64_t d, std::optional<uint64_t> t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::read_file(install_dir_ / "vexlume"), program());
    EXPECT_EQ(testing::read_file(install_dir_ / "lib/x.txt"), "new");
    EXPECT_EQ(fs::status(install_dir_ / "vexlume").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Only what the package brings was replaced.
    for (const auto& [file, text] : std::map<std::string, std::string>{{"data.txt", "old data"},
                                                                       {"models/flux/w.gguf", "weights"},
                                                                       {"output/flow/r.mp4", "render"},
                                                                       {"lib/mine.txt", "mine"}})
        EXPECT_EQ(testing::read_file(install_dir_ / file), text) << file;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, pkg.size());
    EXPECT_FALSE(progress.back().second);
    // The previous version went with the install's own clean-up, and the
    // lock with it.
    EXPECT_TRUE(beside_install().empty());
}

// While another process holds the installation (here another descriptor
// of this one, which flock tells apart alike), an install is refused
// before it writes anything and a clean-up leaves the folders of
// installs alone, with a log line; the stopped install's carried file
// waits in its folder. Once the holder lets go, an install goes ahead and
// its clean-up gives that file back.
TEST_F(UpdaterTest, WhileAnotherHoldsTheInstallationAnInstallIsRefusedAndTheCleanUpWaits) {
    const fs::path stopped = install_dir_.parent_path() / ".vexlume-app.update-a1b2c3";
    testing::write_file(stopped / "new" / "notes.txt", "my notes");
    testing::write_file(stopped / "carried", std::string("new") + '\0' + "notes.txt" + '\0');
    const std::string pkg = package();
    auto up = serve(manifest("0.2.0", sign(pkg, "version:0.2.0", keys_)), pkg);
    auto release = up.check("0.1.7").value().value();
    auto held = vx::lock_file(install_dir_.parent_path() / ".vexlume-app.update.lock");
    ASSERT_TRUE(held);
    vx::testing::LogCapture log(vx::log::Filter::parse("vexlume::updater=info"));

    EXPECT_EQ(up.install(release, "0.1.7", install_dir_, "vexlume").error(),
              fmt::format(msg::kInstallBusy, install_dir_.string()));
    remove_update_leftovers(install_dir_);
    EXPECT_TRUE(log.contains(fmt::format(msg::kLeftoversKept, install_dir_.string(), msg::kUpdateRunning)))
        << log.text();
    EXPECT_EQ(testing::read_file(stopped / "new" / "notes.txt"), "my notes");
    EXPECT_EQ(testing::read_file(install_dir_ / "vexlume"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(beside_install().size(), 2u);  // the stopped install's folder and the lock

    held->release();
    auto r = up.install(release, "0.1.7", install_dir_, "vexlume");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::read_file(install_dir_ / "vexlume"), program());
    EXPECT_EQ(testing::read_file(install_dir_ / "notes.txt"), "my notes");
    EXPECT_EQ(testing::read_file(install_dir_ / "data.txt"), "old data");
    EXPECT_TRUE(beside_install().empty());
}

// A stopped install's staging folder holds the user's notes while its lock
// cannot be taken (a folder, a link or a socket at the lock's name): the
// clean-up answers with the text for the user, naming the folder and the
// lock, and the notes stay where they are. A journal of 1 TiB (sparse) is
// not read: the folder stays, and the text says so.
TEST_F(UpdaterTest, UserFilesLeftAwayAreToldWithTheFolderAndTheLock) {
    const fs::path stopped = install_dir_.parent_path() / ".vexlume-app.update-a1b2c3";
    const fs::path lock = install_dir_.parent_path() / ".vexlume-app.update.lock";
    const struct {
        std::string name;
        std::function<std::string()> plant;  // why it could not be planted, or empty
    } cases[] = {
        {"folder", [&] { fs::create_directories(lock / "x"); return std::string(); }},
        {"link", [&] { fs::create_symlink(home_.root() / "elsewhere", lock); return std::string(); }},
        {"socket", [&] { return vx::testing::plant(vx::testing::Node::socket, lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(stopped / "new" / "notes.txt", "my notes");
        testing::write_file(stopped / "carried", std::string("new") + '\0' + "notes.txt" + '\0');
        if (std::string why = c.plant(); !why.empty()) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
            continue;
        }
        const auto notice = remove_update_leftovers(install_dir_);
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->starts_with(std::string_view(msg::kUserFilesAway).substr(0, 30))) << *notice;
        EXPECT_NE(notice->find(stopped.string()), std::string::npos) << *notice;
        EXPECT_NE(notice->find(lock.string()), std::string::npos) << *notice;
        EXPECT_EQ(testing::read_file(stopped / "new" / "notes.txt"), "my notes");
        fs::remove_all(lock);
    }
    // The lock's name free again: everything goes back, nothing to tell.
    EXPECT_EQ(remove_update_leftovers(install_dir_), std::nullopt);
    EXPECT_EQ(testing::read_file(install_dir_ / "notes.txt"), "my notes");
    EXPECT_EQ(remove_update_leftovers(install_dir_), std::nullopt);

    testing::write_file(stopped / "new" / "more.txt", "more");
    testing::write_file(stopped / "carried", "");
    fs::resize_file(stopped / "carried", std::uint64_t{1} << 40);
    EXPECT_EQ(remove_update_leftovers(install_dir_), fmt::format(msg::kUserFilesKept, stopped.string(), install_dir_.string()));
    EXPECT_EQ(testing::read_file(stopped / "new" / "more.txt"), "more");
}

// An install that stops after carrying the user's entries into the new tree
// (as a crash would) leaves them in the staging folder: the next start's
// clean-up moves them back before it removes anything.
TEST_F(UpdaterTest, AnInstallStoppedBeforeTheSwapGivesEverythingBack) {
    add_user_data(install_dir_);
    before_ = snapshot(home_.root() / "apps");
    const std::string pkg = package();
    serve(manifest("0.2.0", sign(pkg, "version:0.2.0", keys_)), pkg);
    struct Stopped {};
    UpdaterParams params;
    params.before_swap = []() -> int { throw Stopped{}; };
    auto up = Updater::create({server_->url("/download/latest.json"), keys_.pub_b64}, params).value();
    auto release = up.check("0.1.7").value().value();
    EXPECT_THROW((void)up.install(release, "0.1.7", install_dir_, "vexlume"), Stopped);
    EXPECT_FALSE(fs::exists(install_dir_ / "models"));  // carried out, waiting for the swap
    remove_update_leftovers(install_dir_);
    EXPECT_EQ(snapshot(home_.root() / "apps"), before_);
}

// Meanwhile a render made output/ again and a worker an empty models/, as
// after a crash before the swap (given back by the next start) or while a
// swap fails (given back by the install itself): the user's entries are
// merged into those folders, and the one name both hold keeps the staging
// folder, the user's file in it, until it can go back too.
TEST_F(UpdaterTest, EntriesWhosePlaceWasTakenAreMergedAndAClashKeepsTheStagingFolder) {
    auto take_places = [&] {
        testing::write_file(install_dir_ / "output" / "flow" / "new.mp4", "made meanwhile");
        testing::write_file(install_dir_ / "output" / "flow" / "r.mp4", "newer render");
        fs::create_directories(install_dir_ / "models");
    };
    for (const bool crash : {true, false}) {
        SCOPED_TRACE(crash ? "stopped before the swap" : "the swap failed");
        fs::remove_all(install_dir_);
        testing::write_file(install_dir_ / "vexlume", "#!/bin/sh\necho old\n");
        testing::write_file(install_dir_ / "data.txt", "old data");
        add_user_data(install_dir_);
        const std::string pkg = package();
        serve(manifest("0.2.0", sign(pkg, "version:0.2.0", keys_)), pkg);
        struct Stopped {};
        UpdaterParams params;
        params.before_swap = [&]() -> int {
            if (crash) throw Stopped{};
            take_places();
            return EIO;
        };
        auto up = Updater::create({server_->url("/download/latest.json"), keys_.pub_b64}, params).value();
        auto release = up.check("0.1.7").value().value();
        if (crash) {
            EXPECT_THROW((void)up.install(release, "0.1.7", install_dir_, "vexlume"), Stopped);
            take_places();
            remove_update_leftovers(install_dir_);
        } else {
            EXPECT_EQ(up.install(release, "0.1.7", install_dir_, "vexlume").error(),
                      fmt::format(msg::kSwapFailed, std::strerror(EIO)));
        }
        for (const auto& [file, text] : std::map<std::string, std::string>{{"models/flux/w.gguf", "weights"},
                                                                           {"output/flow/new.mp4", "made meanwhile"},
                                                                           {"output/flow/r.mp4", "newer render"},
                                                                           {"lib/mine.txt", "mine"},
                                                                           {"data.txt", "old data"}})
            EXPECT_EQ(testing::read_file(install_dir_ / file), text) << file;
        const auto left = beside_install();
        ASSERT_EQ(left.size(), 1u);
        std::set<std::string> held;
        for (auto& [name, text] : snapshot(left[0]))
            if (text == "render") held.insert(fs::path(name).filename().string());
        EXPECT_EQ(held, std::set<std::string>{"r.mp4"});
        // Once the name is free the next clean-up gives it back and clears.
        fs::remove(install_dir_ / "output" / "flow" / "r.mp4");
        remove_update_leftovers(install_dir_);
        EXPECT_EQ(testing::read_file(install_dir_ / "output" / "flow" / "r.mp4"), "render");
        EXPECT_FALSE(fs::exists(left[0]));
    }
}

// models/ and output/ as links to another disk, where the package brings
// folders of those names: the links stay, the package's files go through
// them where the user's folder lacks them, and a link that leads nowhere
// (the disk is not mounted) stays as it is.
TEST_F(UpdaterTest, AUsersLinkWhereThePackageBringsAFolderStaysTheUsersEntry) {
    const fs::path disk = home_.root() / "disk2";
    testing::write_file(disk / "models" / "flux" / "w.gguf", "weights");
    testing::write_file(disk / "models" / "catalog.json", "mine");
    fs::create_directory_symlink(disk / "models", install_dir_ / "models");
    fs::create_directory_symlink(disk / "unmounted" / "output", install_dir_ / "output");
    const std::string pkg = archive::testing::make_tar_gz(
        {{"vexlume", program(), Entry::Type::file, 0755},
         {"models/catalog.json", "the package's"},
         {"models/README.txt", "about models"},
         {"models/flux/extra.bin", "extra"},
         {"output/README.txt", "about output"}});
    auto up = serve(manifest("0.2.0", sign(pkg, "version:0.2.0", keys_)), pkg);
    auto r = up.install(up.check("0.1.7").value().value(), "0.1.7", install_dir_, "vexlume");
    ASSERT_TRUE(r) << r.error();
    remove_update_leftovers(install_dir_);
    EXPECT_EQ(testing::read_file(install_dir_ / "vexlume"), program());
    ASSERT_TRUE(fs::is_symlink(install_dir_ / "models"));
    EXPECT_EQ(fs::read_symlink(install_dir_ / "models"), disk / "models");
    ASSERT_TRUE(fs::is_symlink(install_dir_ / "output"));
    EXPECT_EQ(fs::read_symlink(install_dir_ / "output"), disk / "unmounted" / "output");
    EXPECT_EQ(snapshot(disk), (std::map<std::string, std::string>{{"models", "/"},
                                                                   {"models/catalog.json", "mine"},
                                                                   {"models/README.txt", "about models"},
                                                                   {"models/flux", "/"},
                                                                   {"models/flux/w.gguf", "weights"},
                                                                   {"models/flux/extra.bin", "extra"}}));
    EXPECT_TRUE(beside_install().empty());
}

// The package brings a file where the user has a folder (output/, and
// lib/cache/ inside a folder both have) and a folder where the user has a
// file (notes): the user's entries stay, the package's are left out with a
// log line. A swap that fails while other kinds took the user's places
// keeps those entries in the staging folder until the places are free. A
// folder of the user's where the package's program goes fails the install
// instead, as a new version without its program could not start.
TEST_F(UpdaterTest, AUsersEntryWhereThePackageBringsTheOtherKindStaysTheUsers) {
    testing::write_file(install_dir_ / "output" / "flow" / "r.mp4", "render");
    testing::write_file(install_dir_ / "notes", "my notes");
    testing::write_file(install_dir_ / "lib" / "cache" / "c.bin", "cache");
    before_ = snapshot(home_.root() / "apps");
    const std::string pkg = archive::testing::make_tar_gz({{"vexlume", program(), Entry::Type::file, 0755},
                                                           {"output", "the package's output"},
                                                           {"notes/README.txt", "about notes"},
                                                           {"lib/cache", "the package's cache"},
                                                           {"lib/x.txt", "new"}});
    serve(manifest("0.2.0", sign(pkg, "version:0.2.0", keys_)), pkg);
    auto install = [&](std::function<int()> before_swap) {
        UpdaterParams params;
        params.before_swap = std::move(before_swap);
        auto up = Updater::create({server_->url("/download/latest.json"), keys_.pub_b64}, params).value();
        return up.install(up.check("0.1.7").value().value(), "0.1.7", install_dir_, "vexlume");
    };
    vx::testing::LogCapture log(vx::log::Filter::parse("vexlume::updater=warn"));

    auto r = install([&] {
        testing::write_file(install_dir_ / "output", "made meanwhile");
        fs::create_directories(install_dir_ / "notes");
        return EIO;
    });
    EXPECT_EQ(r.error(), fmt::format(msg::kSwapFailed, std::strerror(EIO)));
    const auto left = beside_install();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(log.contains(fmt::format(msg::kStagingKept, left[0].string(), "output、notes")) ||
                log.contains(fmt::format(msg::kStagingKept, left[0].string(), "notes、output")))
        << log.text();
    fs::remove(install_dir_ / "output");
    fs::remove(install_dir_ / "notes");
    remove_update_leftovers(install_dir_);
    EXPECT_EQ(snapshot(home_.root() / "apps"), before_);

    log.clear();
    r = install({});
    ASSERT_TRUE(r) << r.error();
    remove_update_leftovers(install_dir_);
    EXPECT_EQ(testing::read_file(install_dir_ / "vexlume"), program());
    auto installed = snapshot(install_dir_);
    installed.erase("vexlume");
    EXPECT_EQ(installed, (std::map<std::string, std::string>{{"data.txt", "old data"},
                                                            {"notes", "my notes"},
                                                            {"output", "/"},
                                                            {"output/flow", "/"},
                                                            {"output/flow/r.mp4", "render"},
                                                            {"lib", "/"},
                                                            {"lib/x.txt", "new"},
                                                            {"lib/cache", "/"},
                                                            {"lib/cache/c.bin", "cache"}}));
    for (const auto& [entry, why] : std::map<std::string, std::string_view>{
             {"output", msg::kFolderNameTaken}, {"lib/cache", msg::kFolderNameTaken}, {"notes", msg::kNameTaken}})
        EXPECT_TRUE(log.contains(fmt::format(msg::kLeftOut, entry, why))) << entry << "\n" << log.text();
    EXPECT_TRUE(beside_install().empty());

    fs::remove_all(install_dir_);
    testing::write_file(install_dir_ / "vexlume" / "mine.txt", "mine");
    before_ = snapshot(home_.root() / "apps");
    EXPECT_EQ(install({}).error(), fmt::format(msg::kCarryFailed, fmt::format("vexlume: {}", msg::kFolderNameTaken)));
    EXPECT_EQ(snapshot(home_.root() / "apps"), before_);
}

TEST_F(UpdaterTest, LegacySignaturesOfTheWholeFileVerify) {
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    const std::string id = "ABCDEFGH";
    const std::string pub = "untrusted comment: legacy\n" + b64("Ed" + id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
    const std::string pkg = package();
    unsigned char sig[64], global[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(pkg.data()), pkg.size(), sk);
    const std::string trusted = "version:0.2.0";
    const std::string signed_part = std::string(reinterpret_cast<char*>(sig), 64) + trusted;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), sk);
    const std::string file = "untrusted comment: x\n" + b64("Ed" + id + std::string(reinterpret_cast<char*>(sig), 64)) +
                             "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<char*>(global), 64)) +
                             "\n";
    // The file is verified as it arrives: a changed byte anywhere fails.
    serve(manifest("0.2.0", b64(file)), pkg, {{"flip_byte", 100}});
    auto up = Updater::create({server_->url("/download/latest.json"), b64(pub)}).value();
    auto r = up.install(up.check("0.1.7").value().value(), "0.1.7", install_dir_, "vexlume");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), msg::kSignatureInvalid);
    EXPECT_EQ(snapshot(home_.root() / "apps"), before_);
    serve(manifest("0.2.0", b64(file)), pkg);
    r = up.install(up.check("0.1.7").value().value(), "0.1.7", install_dir_, "vexlume");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::read_file(install_dir_ / "lib/x.txt"), "new");
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheInstallationAsItWas) {
    const std::string pkg = package();
    const testing::SigningKey other = testing::make_key(home_.root(), "other");
    // A signature whose trusted comment was changed after signing.
    std::string forged = sign(pkg, "version:0.2.0", keys_);
    {
        std::string file(forged.size(), '\0');
        size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), forged.data(), forged.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        file.resize(len);
        file.replace(file.find("version:0.2.0"), 13, "version:0.9.0");
        forged = b64(file);
    }
    struct Case {
        std::string label, version, signature;
        Json extra;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"tampered", "0.2.0", sign(pkg, "version:0.2.0", keys_), {{"flip_byte", 100}}, std::string(msg::kSignatureInvalid)},
        {"other key", "0.2.0", sign(pkg, "version:0.2.0", other), {}, std::string(msg::kKeyIdMismatch)},
        {"forged comment", "0.9.0", forged, {}, std::string(msg::kGlobalInvalid)},
        {"no version", "0.2.0", sign(pkg, "release build", keys_), {}, std::string(msg::kNoSignedVersion)},
        {"other version", "0.3.0", sign(pkg, "version:0.2.0", keys_), {},
         fmt::format(msg::kSignedVersionDiffers, "0.2.0", "0.3.0")},
        {"older", "0.1.6", sign(pkg, "version:0.1.6", keys_), {}, fmt::format(msg::kNotNewer, "0.1.6", "0.1.7")},
        {"redirect to http", "0.2.0", sign(pkg, "version:0.2.0", keys_),
         {{"redirect", "http://updates.example.com/pkg.tgz"}},
         fmt::format(msg::kInsecureUrl, "http://updates.example.com/pkg.tgz")},
        {"redirect to file", "0.2.0", sign(pkg, "version:0.2.0", keys_), {{"redirect", "file:///etc/passwd"}},
         fmt::format(msg::kInsecureUrl, "file:///etc/passwd")},
    };
    for (const auto& c : cases) {
        auto up = serve(manifest(c.version, c.signature), pkg, c.extra);
        Release release{c.version, std::nullopt, std::nullopt, server_->url("/pkg.tgz"), c.signature};
        const size_t asked = server_->requests().size();
        auto r = up.install(release, "0.1.7", install_dir_, "vexlume");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.reason) << c.label;
        EXPECT_EQ(snapshot(home_.root() / "apps"), before_) << c.label;  // nothing left beside it either
        if (c.label == "other key") {
            EXPECT_EQ(server_->requests().size(), asked);  // refused before the download
        }
    }
}

TEST_F(UpdaterTest, PackagesWithoutARunnableProgramAreNotSwappedIn) {
    std::string foreign = program();
    foreign[18] = char(foreign[18] ^ 0x40);  // e_machine: another processor
    struct Case {
        std::string label;
        std::string pkg;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing", archive::testing::make_tar_gz({{"readme.txt", "x"}}), fmt::format(msg::kNoExecutable, "vexlume")},
        {"link", package({"vexlume", "/bin/sh", Entry::Type::symlink, 0755}), fmt::format(msg::kNotPlainEntry, "vexlume")},
        {"hard link", archive::testing::make_tar_gz({{"lib/x", program(), Entry::Type::file, 0755},
                                                     {"vexlume", "lib/x", Entry::Type::hardlink, 0755}}),
         fmt::format(msg::kNotPlainEntry, "vexlume")},
        {"device", archive::testing::make_tar_gz({{"vexlume", program(), Entry::Type::file, 0755},
                                                  {"lib/null", "", Entry::Type::device, 0644}}),
         fmt::format(msg::kNotPlainEntry, "lib/null")},
        // A zip FIFO reads as an empty file to the archive reader.
        {"fifo", archive::testing::make_raw_zip({{"vexlume", program(), 0100755}, {"lib/pipe", "", 010644}}),
         fmt::format(msg::kNotPlainEntry, "lib/pipe")},
        {"bomb", archive::testing::make_tar_gz({{"vexlume", program(), Entry::Type::file, 0755},
                                                {"lib/zeros", std::string(64 << 20, '\0')}}),
         fmt::format(msg::kExtractFailed, "lib/zeros: 解压比超过 200:1（疑似压缩炸弹）")},
        {"script", package({"vexlume", "#!/bin/sh\necho new\n", Entry::Type::file, 0755}),
         fmt::format(msg::kNotRunnable, "vexlume")},
        {"other machine", package({"vexlume", foreign, Entry::Type::file, 0755}),
         fmt::format(msg::kNotRunnable, "vexlume")},
    };
    for (const auto& c : cases) {
        auto up = serve(manifest("0.2.0", sign(c.pkg, "version:0.2.0", keys_)), c.pkg);
        auto r = up.install(up.check("0.1.7").value().value(), "0.1.7", install_dir_, "vexlume");
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.reason) << c.label;
        EXPECT_EQ(snapshot(home_.root() / "apps"), before_) << c.label;
    }
}

}  // namespace
}  // namespace vx::updater
