// Self-update through the real programs, on a portable install (the data
// home is the installation folder) and a signed package from the loopback
// HTTP stand-in: an install killed between carrying the user's folders out
// and the swap, followed by starts of `vexlume` after other folders took
// their places; `vxinvoke update_install` with models/ linked to another
// disk; and updates racing a start or a second update, one side killed.
#include "vx/archive/testing/zip_fixture.h"
#include "vx/http_standin/server.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/updater/testing/signing.h"
#include "vx/updater/updater_messages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <csignal>
#include <map>
#include <thread>

namespace vx {
namespace {

namespace fs = std::filesystem;
using archive::testing::Entry;

// A program this machine runs, as the new version's executable.
std::string program() { return testing::read_file("/bin/true"); }

// The program under test at `exe`: a hard link where the file system allows one, else a copy.
void place_program(const fs::path& from, const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    std::error_code ec;
    fs::create_hard_link(from, exe, ec);
    if (ec) fs::copy_file(from, exe);
}

// The folders beside `install_dir`.
std::vector<fs::path> beside(const fs::path& install_dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(install_dir.parent_path()))
        if (e.path() != install_dir) out.push_back(e.path());
    return out;
}

class UpdateProcess : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = http_standin::Server::start(Json{{"routes", Json::array()}});
        ASSERT_TRUE(s);
        server_ = std::move(*s);
        key_ = testing::make_key(home_.root(), "k");
    }
    std::string pubkey() const { return key_.pub_b64; }
    std::string endpoint() const { return server_->url("/download/latest.json"); }

    std::optional<CollectedOutput> run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        ProcessOptions o;
        o.argv = std::move(argv);
        o.extra_env = std::move(env);
        auto p = Process::start(std::move(o));
        EXPECT_TRUE(p) << (p ? "" : p.error());
        if (!p) return std::nullopt;
        auto done = p->collect(testing::work_deadline());
        EXPECT_TRUE(done);
        return done ? std::optional(std::move(*done)) : std::nullopt;
    }
    // Publishes release 0.2.0 as a signed tar.gz of `entries`.
    void publish(const std::vector<Entry>& entries) {
        const fs::path pkg = home_.root() / "pkg.tgz";
        testing::write_file(pkg, archive::testing::make_tar_gz(entries));
        const Json manifest = {
            {"version", "0.2.0"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_->url("/pkg.tgz")}, {"signature", testing::sign_file(pkg, "version:0.2.0", key_)}}}}}};
        server_->set_script(Json{{"routes", Json::array({{{"path", "/download/latest.json"}, {"body", manifest.dump()}},
                                                         {{"path", "/pkg.tgz"}, {"file", pkg.string()}}})}});
    }
    // The environment of a program of the portable install at `install_dir`.
    std::vector<std::string> portable_env(const fs::path& install_dir) const {
        std::vector<std::string> env;
        for (const std::string& e : home_.env())
            if (!e.starts_with("VEXLUME_HOME=")) env.push_back(e);
        env.push_back("VEXLUME_HOME=" + install_dir.string());
        return env;
    }
    // Starts `vexlume --headless` of the installation and lets it end.
    void start_vexlume(const fs::path& install_dir) {
        Process p = launch_start(install_dir);
        ASSERT_TRUE(p.valid());
        auto done = p.collect(testing::work_deadline());
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status.code, 0) << done->err;
    }
    // The environment of an update of the portable install at `install_dir`.
    std::vector<std::string> update_env(const fs::path& install_dir) const {
        std::vector<std::string> env = portable_env(install_dir);
        env.push_back("VEXLUME_UPDATE_ENDPOINT=" + endpoint());
        env.push_back("VEXLUME_UPDATE_PUBKEY=" + pubkey());
        return env;
    }
    fs::path app_log() const { return home_.appdata() / "vexlume" / "logs" / "app.log"; }

    // `vxinvoke update_install` of the installation, under way.
    Process launch_update(const fs::path& install_dir) {
        ProcessOptions o;
        o.argv = {(install_dir / "vxinvoke").string(), "update_install"};
        o.extra_env = update_env(install_dir);
        o.stdout_to = Output::null();
        auto p = Process::start(std::move(o));
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? std::move(*p) : Process();
    }
    // `vexlume --headless` of the installation, under way: it clears what
    // updates left, starts and ends.
    Process launch_start(const fs::path& install_dir) {
        ProcessOptions o;
        o.argv = {(install_dir / "vexlume").string(), "--headless"};
        o.extra_env = portable_env(install_dir);
        o.extra_env.push_back("VEXLUME_HOLD_STDIN=1");
        o.stdin_mode = StdinMode::Pipe;
        o.stdout_to = Output::null();
        auto p = Process::start(std::move(o));
        EXPECT_TRUE(p) << (p ? "" : p.error());
        if (!p) return Process();
        p->close_stdin();
        return std::move(*p);
    }

    // An update of a portable install races `other` (a start of the
    // program, or a second update) 20 times, started at a phase of the
    // update and a delay that vary from run to run; in most runs one side
    // is killed (SIGKILL), at a moment that varies too. After each
    // run the user starts the program again, which gives back what a killed
    // update had carried out: then every file of the user's is in the
    // installation, which holds its program and lib/, the old version's or
    // the new one's. `refused` counts the updates refused as another held
    // the installation.
    void race_updates(bool other_is_update, int& refused) {
        const fs::path install_dir = home_.root() / "apps" / "studio";
        place_program(VX_VXINVOKE_EXE, install_dir / "vxinvoke");
        place_program(VX_VEXLUME_EXE, install_dir / "vexlume");
        testing::write_file(install_dir / "lib" / "x.txt", "old");
        // Model files flat in models/, which the package brings too, so that
        // each is carried on its own; renders in output/, carried whole.
        std::map<fs::path, std::string> users;
        for (int i = 0; i < 3000; ++i) users[fmt::format("models/m{:04}.gguf", i)] = fmt::format("weights {}", i);
        for (int i = 0; i < 300; ++i) users[fmt::format("output/renders/r{:03}.mp4", i)] = fmt::format("render {}", i);
        users["notes.txt"] = "mine";
        for (const auto& [file, text] : users) testing::write_file(install_dir / file, text);
        // The package brings the program itself (a start runs it), the
        // command line (a program this machine runs), lib/ and models/.
        publish({{"vexlume", testing::read_file(VX_VEXLUME_EXE), Entry::Type::file, 0755},
                 {"vxinvoke", program(), Entry::Type::file, 0755},
                 {"lib/x.txt", "new"},
                 {"models/README.txt", "about models"}});
        start_vexlume(install_dir);  // the data home's own files, as a user's install has them

        const std::string busy = fmt::format(updater::msg::kInstallBusy, install_dir.string());
        // How far the first update is: 1 once a folder of its is beside the
        // installation, 2 once it carries the user's entries.
        auto phase = [&] {
            int reached = 0;
            for (const fs::path& p : beside(install_dir))
                if (p.filename().string().starts_with(".studio.update-"))
                    reached = std::max(reached, fs::exists(p / "carried") ? 2 : 1);
            return reached;
        };
        for (int run = 0; run < 20; ++run) {
            const int starts_at = run % 3;                  // with the update, at its first folder, at its carry
            const int killed = run % 4 == 3 ? 0 : run % 4;  // none, the first update, the other side
            const auto later = std::chrono::milliseconds(run * 29 % 120);
            const auto after = std::chrono::milliseconds(10 + run * 53 % 700);
            SCOPED_TRACE(fmt::format("run {}: the other side {} ms after phase {}, kill {} after {} ms", run,
                                     later.count(), starts_at, killed, after.count()));
            Process first = launch_update(install_dir);
            ASSERT_TRUE(first.valid());
            testing::wait_until([&] { return phase() >= starts_at || first.try_wait(); });
            std::this_thread::sleep_for(later);
            Process second = other_is_update ? launch_update(install_dir) : launch_start(install_dir);
            ASSERT_TRUE(second.valid());
            if (killed != 0) {
                std::this_thread::sleep_for(after);
                (void)(killed == 1 ? first : second).signal(SIGKILL);
            }
            for (Process* p : {&first, &second}) {
                auto done = p->collect(testing::work_deadline());
                ASSERT_TRUE(done);
                const bool update = p == &first || other_is_update;
                const bool victim = killed == (p == &first ? 1 : 2);
                if (update && done->status.code == 1 && done->err.find(busy) != std::string::npos) {
                    ++refused;
                } else if (!(victim && done->status.signal == SIGKILL)) {
                    EXPECT_TRUE(done->status.success()) << done->status.describe() << "\n" << done->err;
                }
            }
            start_vexlume(install_dir);

            int kept = 0;
            for (const auto& [file, text] : users) kept += testing::read_file(install_dir / file) == text;
            ASSERT_EQ(kept, int(users.size()));
            struct stat st {};
            ASSERT_EQ(::stat((install_dir / "vxinvoke").c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
            ASSERT_TRUE(uintmax_t(st.st_size) == fs::file_size(VX_VXINVOKE_EXE) ||
                        testing::read_file(install_dir / "vxinvoke") == program());
            const std::string lib = testing::read_file(install_dir / "lib" / "x.txt");
            ASSERT_TRUE(lib == "old" || lib == "new") << lib;
            // The next run updates from the old version again.
            fs::remove(install_dir / "vxinvoke");
            place_program(VX_VXINVOKE_EXE, install_dir / "vxinvoke");
        }
    }

    testing::TestHome home_;
    testing::SigningKey key_;
    std::unique_ptr<http_standin::Server> server_;
};

// The user's 500 renders in output/ and a model in models/ were carried into
// the new tree when the install was killed. A render then made output/
// again, one of its files under a name of the user's, and a worker an empty
// models/. The start merges the user's files into both folders; the staging
// folder stays with the one file whose name is taken, and the log names it,
// until a later start can give that one back too.
TEST_F(UpdateProcess, AStartAfterAKilledInstallMergesTheUsersFoldersIntoThoseThatTookTheirPlace) {
    const fs::path install_dir = home_.root() / "apps" / "vexlume";
    place_program(VX_VEXLUME_EXE, install_dir / "vexlume");
    testing::write_file(install_dir / "models" / "flux" / "my.gguf", "weights");
    auto render = [](int i) { return fmt::format("r{:03}.mp4", i); };
    for (int i = 0; i < 500; ++i) testing::write_file(install_dir / "output" / "flow" / render(i), render(i));
    publish({{"vexlume", program(), Entry::Type::file, 0755}, {"lib/x.txt", "new"}});

    auto killed = run({VX_STOPPED_INSTALL, endpoint(), pubkey(), install_dir.string(), "vexlume"});
    ASSERT_TRUE(killed);
    ASSERT_EQ(killed->status.signal, SIGKILL) << killed->err;
    ASSERT_FALSE(fs::exists(install_dir / "output"));
    ASSERT_FALSE(fs::exists(install_dir / "models"));

    testing::write_file(install_dir / "output" / "flow" / "new.mp4", "made meanwhile");
    testing::write_file(install_dir / "output" / "flow" / render(7), "newer");
    fs::create_directories(install_dir / "models");
    start_vexlume(install_dir);

    auto users_renders = [&] {
        int n = 0;
        for (int i = 0; i < 500; ++i) n += testing::read_file(install_dir / "output" / "flow" / render(i)) == render(i);
        return n;
    };
    EXPECT_EQ(users_renders(), 499);
    EXPECT_EQ(testing::read_file(install_dir / "output" / "flow" / "new.mp4"), "made meanwhile");
    EXPECT_EQ(testing::read_file(install_dir / "output" / "flow" / render(7)), "newer");
    EXPECT_EQ(testing::read_file(install_dir / "models" / "flux" / "my.gguf"), "weights");
    const auto left = beside(install_dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(testing::read_file(left[0] / "new" / "output" / "flow" / render(7)), render(7));
    const std::string log = testing::read_file(app_log());
    EXPECT_NE(log.find(fmt::format(updater::msg::kStagingKept, left[0].string(), "output/flow/" + render(7))),
              std::string::npos)
        << log;

    fs::remove(install_dir / "output" / "flow" / render(7));
    start_vexlume(install_dir);
    EXPECT_EQ(users_renders(), 500);
    EXPECT_TRUE(beside(install_dir).empty());
}

// models/ is a link to another disk and the package brings a models/ folder
// of its own: after the install the link is still there, the package's
// files went into the linked folder where it had none of their names, and
// nothing of the previous version is left beside the installation.
TEST_F(UpdateProcess, VxinvokeUpdateInstallKeepsALinkedModelsFolderAndClearsThePreviousVersion) {
    const fs::path install_dir = home_.root() / "apps" / "studio";
    place_program(VX_VXINVOKE_EXE, install_dir / "vxinvoke");
    const fs::path disk = home_.root() / "disk2" / "models";
    for (int i = 0; i < 200; ++i) testing::write_file(disk / "flux" / fmt::format("m{:03}.gguf", i), "weights");
    testing::write_file(disk / "catalog.json", "mine");
    fs::create_directory_symlink(disk, install_dir / "models");
    publish({{"vxinvoke", program(), Entry::Type::file, 0755},
             {"models/catalog.json", "the package's"},
             {"models/README.txt", "about models"}});

    std::vector<std::string> env = update_env(install_dir);
    env.push_back("VEXLUME_LOG=vexlume::updater=warn");
    // The install restarts into the new vxinvoke, which here is /bin/true.
    auto done = run({(install_dir / "vxinvoke").string(), "update_install"}, env);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->status.success()) << done->err;
    EXPECT_EQ(testing::read_file(install_dir / "vxinvoke"), program());

    ASSERT_TRUE(fs::is_symlink(install_dir / "models"));
    EXPECT_EQ(fs::read_symlink(install_dir / "models"), disk);
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(disk)) files += e.is_regular_file();
    EXPECT_EQ(files, 202);
    EXPECT_EQ(testing::read_file(disk / "catalog.json"), "mine");
    EXPECT_EQ(testing::read_file(disk / "README.txt"), "about models");
    EXPECT_NE(done->err.find(fmt::format(updater::msg::kLeftOutOfLink, "models/catalog.json", updater::msg::kNameTaken)),
              std::string::npos)
        << done->err;
    EXPECT_TRUE(beside(install_dir).empty());
}

// An update while the program starts from the same folder: the start's
// clean-up leaves the folders of an update that is alive to it, and clears
// those of one that was killed.
TEST_F(UpdateProcess, AnUpdateRacingAStartLosesNoUserFile) {
    int refused = 0;
    race_updates(false, refused);
    const std::string log = testing::read_file(app_log());
    EXPECT_NE(log.find(fmt::format(updater::msg::kLeftoversKept, (home_.root() / "apps" / "studio").string(),
                                   updater::msg::kUpdateRunning)),
              std::string::npos)
        << "no start met an update under way";
}

// Two updates of one install: while one is alive the other is refused; a
// killed one is a leftover to the next.
TEST_F(UpdateProcess, TwoUpdatesRacingLoseNoUserFile) {
    int refused = 0;
    race_updates(true, refused);
    EXPECT_GT(refused, 0) << "the updates never met";
}

}  // namespace
}  // namespace vx
