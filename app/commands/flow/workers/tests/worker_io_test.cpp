// Tests of the shared worker pieces and one-shot workers: progress fractions
// of log lines, following a growing log (bad bytes, cut characters), log
// tails, exit-code texts, and run_oneshot_process with real children (the
// portrait stand-in, /bin/sh) for exit codes, signals, progress, cancel and a
// real MP4 output.
#include "vx/flow/workers/workers_messages.h"
#include "session_fixture.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vx::app::flow;
using vx::app::flow::testing::FastTimings;
using vx::app::flow::testing::make_run;
using vx::app::flow::testing::NodeProbe;

namespace {

TEST(LogProgress, FractionsFromLines) {
    // A pair with a zero total is passed over and the scan goes on, so "50/0 then 3/4" gives 0.75.
    // Results are capped at 1, as for 30/20. Only the digits touching the percent sign count, so
    // "12.5%" reads as 5%. In "epoch 2/ 5, 80%" the space after the slash breaks the pair, which
    // leaves the percentage.
    struct Case {
        std::string line;
        std::optional<float> want;
    } cases[] = {
        {"step 5/20", 0.25f},
        {"50/0 then 3/4", 0.75f},
        {"45%", 0.45f},
        {"12.5%", 0.05f},
        {"%", std::nullopt},
        {"loading model", std::nullopt},
        {"30/20", 1.0f},
        {"1/0/4", 0.0f},  // the M of a rejected pair is the N of the next
        {"epoch 2/ 5, 80%", 0.8f},
        {"[train] epoch 3/10 loss=0.5", 0.3f},
        {"99999999999999999999/99999999999999999999", 1.0f},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = progress_from_log_line(c.line);
        // Presence is compared first and ends the test on a mismatch, since the value check below
        // dereferences both sides.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.want) << c.line;
        }
    }
}

TEST(LogFollower, NewCompleteLinesOnly) {
    vx::testing::TestHome home;
    const fs::path log = home.root() / "w.log";
    std::ofstream out(log, std::ios::binary);
    LogFollower f(log);
    // The follower reads the file itself, so each write is flushed; otherwise the text could still
    // sit in the stream's buffer.
    auto write = [&](std::string_view s) {
        out << s;
        out.flush();
    };
    EXPECT_TRUE(f.read_new_lines().empty());
    // Covers three rules at once: the carriage return is stripped, empty and blank lines are
    // dropped, and "b" is held back until its newline comes.
    write("a\r\n\n   \nb");
    EXPECT_EQ(f.read_new_lines(), (std::vector<std::string>{"a"}));
    // The held "b" joins "c" into one line. The two bytes after the newline wait for the rest of
    // their character and are not replaced as invalid.
    write("c\n\xE4\xB8");  // "中" cut after two of its three bytes
    EXPECT_EQ(f.read_new_lines(), (std::vector<std::string>{"bc"}));
    write("\xAD 45%\n");
    EXPECT_EQ(f.read_new_lines(), (std::vector<std::string>{"中 45%"}));
    // A byte that is not UTF-8 is replaced; the log is not silenced by it.
    write("bad \xFF byte\n\u3000after\u3000\n");
    // The ideographic spaces (U+3000) around "after" are trimmed like ordinary ones.
    EXPECT_EQ(f.read_new_lines(), (std::vector<std::string>{"bad \uFFFD byte", "after"}));
    EXPECT_TRUE(f.read_new_lines().empty());
    // The position counts bytes of the file, not of the returned text: dropped blank lines are
    // included, and the replaced byte counts as one although U+FFFD takes three in UTF-8.
    EXPECT_EQ(f.position(), fs::file_size(log));
    LogFollower missing(home.root() / "none.log");
    EXPECT_TRUE(missing.read_new_lines().empty());
}

TEST(LogTail, LastTwentyNonBlankLines) {
    vx::testing::TestHome home;
    const fs::path log = home.root() / "w.log";
    std::string text;
    for (int i = 1; i <= 25; ++i) text += fmt::format("line {}\r\n  \n", i);
    vx::testing::write_file(log, text);
    std::string want;
    // Every line of the tail has a newline before it, so the tail can be appended directly to an
    // error message, and an empty tail adds nothing. read_last_lines puts newlines only between
    // lines.
    for (int i = 6; i <= 25; ++i) want += fmt::format("\nline {}", i);
    EXPECT_EQ(log_tail(log), want);
    EXPECT_EQ(read_last_lines(log, 2), "line 24\nline 25");
    vx::testing::write_file(log, " \n\n");
    EXPECT_EQ(log_tail(log), "");
    EXPECT_EQ(log_tail(home.root() / "none.log"), "");
    // A sparse log of 1 TiB: only its end is read, from its first whole line.
    vx::testing::write_file(log, "");
    // Growing the file this way leaves a hole that reads as zero bytes, so the test needs no real
    // terabyte, while a reader that started at the beginning would not finish in reasonable time.
    fs::resize_file(log, std::uint64_t{1} << 40);
    // No newline separates "cut" from the zeros before it, so it is the end of a line whose start
    // lies outside the part read. It is dropped, and one line comes back although two were asked
    // for.
    std::ofstream(log, std::ios::app) << "cut\nlast\n";
    EXPECT_EQ(read_last_lines(log, 2), "last");
}

TEST(ExitCodeText, CodesSignalsAndNone) {
    // A status carries either an exit code or a signal. The signal is shown negated, so 11 becomes
    // Some(-11), while a status that is absent altogether reads None.
    vx::ExitStatus code3{3, std::nullopt}, sig11{std::nullopt, 11}, zero{0, std::nullopt};
    EXPECT_EQ(exit_code_text(code3), "Some(3)");
    EXPECT_EQ(exit_code_text(zero), "Some(0)");
    EXPECT_EQ(exit_code_text(sig11), "Some(-11)");
    EXPECT_EQ(exit_code_text(std::nullopt), "None");
}

class Oneshot : public ::testing::Test {
protected:
    // Declared first because run is built from it; members are destroyed in reverse order, so the
    // folder also outlives the run.
    vx::testing::TestHome home;
    FastTimings fast;
    std::shared_ptr<RunContext> run = make_run(home);
    NodeProbe node;

    // The worker name only labels the run and its messages; the program started is the shell given
    // in argv.
    std::expected<fs::path, std::string> run_sh(const std::string& script) {
        vx::ProcessOptions o;
        o.argv = {"/bin/sh", "-c", script};
        return run_oneshot_process(*run, "liveportrait", o, node.context());
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& [m, f] : node.progress()) out.push_back(m);
        return out;
    }
};

TEST_F(Oneshot, ExitCodesAndLogTails) {
    // The scripts write to stderr because that is what the log, and so the progress, is made of:
    // "echo ignored" goes to stdout and appears in neither. In the last row the shell kills itself
    // with signal 11, hence Some(-11).
    struct Case {
        std::string script;
        std::optional<std::string> error;  // none: success
        std::vector<std::string> progress;
    } cases[] = {
        {"echo kept >&2; exit 0", std::nullopt, {"kept"}},
        {"echo a >&2; echo b >&2; echo ignored; exit 3", "liveportrait 退出码 Some(3)\na\nb", {"a", "b"}},
        {"exit 1", "liveportrait 退出码 Some(1)", {}},
        {"echo step 1/2 >&2; kill -SEGV $$", "liveportrait 退出码 Some(-11)\nstep 1/2", {"step 1/2"}},
    };
    for (const auto& c : cases) {
        // The probe collects lines for as long as it lives, so each case needs a fresh one to
        // compare its own progress alone.
        node = NodeProbe{};
        auto r = run_sh(c.script);
        if (c.error) {
            ASSERT_FALSE(r) << c.script;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(log_tail(*r), "\nkept") << "success hands back the worker's log";
        }
        EXPECT_EQ(lines(), c.progress) << c.script;
        // The pid must leave the run's set however the child ended, be it success, failure or
        // signal.
        EXPECT_TRUE(run->pids->snapshot().empty());
    }
    // Four cases under one worker name leave four files: each run writes a log of its own and
    // overwrites none.
    EXPECT_EQ(std::distance(fs::directory_iterator(run->run_dir / "logs"), fs::directory_iterator()), 4);
}

// The child goes on only when the test has seen its last line as progress,
// so each line is shown while the child still runs.
TEST_F(Oneshot, ProgressWhileRunningWithFractions) {
    const fs::path go = home.root() / "go";
    std::vector<bool> seen_while_running;
    // run_sh blocks until the child ends, so the files that let the child go on have to come from
    // a second thread.
    std::thread release([&] {
        for (std::size_t n : {1u, 2u}) {
            // The outcome is stored and the file written either way, so a line that was not seen
            // shows up as false and does not leave the child looping.
            seen_while_running.push_back(vx::testing::wait_until([&] { return node.progress().size() >= n; }));
            vx::testing::write_file(go.string() + std::to_string(n), "");
        }
    });
    auto r = run_sh(fmt::format("echo 'step 1/4' >&2; until [ -e {0}1 ]; do sleep 0.01; done; echo '50%' >&2; "
                                "until [ -e {0}2 ]; do sleep 0.01; done; echo 'done' >&2",
                                go.string()));
    // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    release.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seen_while_running, (std::vector<bool>{true, true}));
    auto seen = node.progress();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<float>>{"step 1/4", 0.25f}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<float>>{"50%", 0.5f}));
    EXPECT_EQ(seen[2], (std::pair<std::string, std::optional<float>>{"done", std::nullopt}));
}

// The child starts a process of its own and names it; once both run, the
// node is cancelled or stopped, and both must end.
TEST_F(Oneshot, CancelAndStopEndTheWholeGroup) {
    // Round 0 sets the cancel flag and round 1 requests a stop. Both must give the same error and
    // the same clean-up.
    for (int round = 0; round < 2; ++round) {
        node = NodeProbe{};
        const fs::path named = home.root() / fmt::format("grandchild{}", round);
        std::chrono::steady_clock::time_point asked;
        std::thread trigger([&] {
            vx::testing::wait_until([&] { return fs::exists(named); });
            // Taken just before the request, so the time measured below leaves out starting the
            // child.
            asked = std::chrono::steady_clock::now();
            if (round == 0)
                node.cancel->store(true);
            else
                node.stop.request_stop();  // a node time-out
        });
        // The pid is written to a temporary name and then moved into place, so once the file
        // exists it holds the whole number. The trigger looks only for its existence.
        auto r = run_sh(fmt::format("sleep 30 & echo $! > {0}.tmp && mv {0}.tmp {0}; sleep 30", named.string()));
        const auto took = std::chrono::steady_clock::now() - asked;
        trigger.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "liveportrait 已取消");
        EXPECT_LT(took, vx::testing::scaled(5s));
        EXPECT_TRUE(run->pids->snapshot().empty());
        ASSERT_TRUE(fs::exists(named));
        // This process was started by the shell and not by the test, so it is followed by its pid
        // and not through a Process.
        const pid_t grandchild = std::stoi(vx::testing::read_file(named));
        EXPECT_TRUE(vx::testing::ends_within(grandchild)) << "a process the worker started survived";
    }
}

TEST_F(Oneshot, StartFailure) {
    vx::ProcessOptions o;
    o.argv = {(home.root() / "no-such-worker").string()};
    auto r = run_oneshot_process(*run, "liveportrait", o, node.context());
    ASSERT_FALSE(r);
    // Only the beginning is compared; the text after it is left open.
    EXPECT_THAT(r.error(), ::testing::StartsWith("启动 liveportrait worker 失败: "));
}

// The portrait stand-in run once: a real MP4 as long as the driving video,
// capped by --max-frames.
TEST_F(Oneshot, PortraitStandInWritesVideo) {
    const fs::path img = home.root() / "face.png", drv = home.root() / "drive.mp4";
    // Makes the two inputs: a PNG of one frame, and a driving clip of 1.2 s at 25 frames a second,
    // which is 30 frames.
    for (auto argv : {std::vector<std::string>{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=64x48:rate=1", "-frames:v", "1", img.string()},
                      std::vector<std::string>{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=64x48:rate=25:duration=1.2", "-c:v", "libx264",
                                               "-pix_fmt", "yuv420p", drv.string()}}) {
        vx::ProcessOptions o;
        o.argv = argv;
        auto p = vx::Process::start(o);
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(p->wait(vx::testing::work_deadline())->success());
    }
    // The first extra argument is the output path, which follows the image and the driving video;
    // options come after it.
    auto make = [&](std::vector<std::string> extra) {
        vx::ProcessOptions o;
        o.argv = {vx::standin::role_exe("vexlume-liveportrait-worker").string(), "--run", img.string(), drv.string()};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        return o;
    };
    // The same node name and extension are asked for twice and must give two paths. With one path
    // the second run would replace the first video before its length is checked.
    auto full = node_artifact_path(*run, "portrait", "mp4");
    auto capped = node_artifact_path(*run, "portrait", "mp4");
    ASSERT_TRUE(full && capped);
    auto o1 = make({full->string(), "--fps", "25"});
    auto r = run_oneshot_process(*run, "liveportrait", o1, node.context());
    ASSERT_TRUE(r) << r.error();
    // Five frames at 10 a second make 0.5 s, well short of the 1.2 s driving clip, so the length
    // shows whether the cap was applied.
    auto o2 = make({capped->string(), "--fps", "10", "--max-frames", "5"});
    ASSERT_TRUE(run_oneshot_process(*run, "liveportrait", o2, node.context()));
    auto seconds = [](const fs::path& f) {
        vx::ProcessOptions o;
        // These options print the bare number without section or key names, so it can be parsed
        // directly.
        o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f.string()};
        auto p = vx::Process::start(o);
        auto out = p->collect(vx::testing::work_deadline());
        return std::stod(out->out);
    };
    EXPECT_NEAR(seconds(*full), 1.2, 0.15);
    EXPECT_NEAR(seconds(*capped), 0.5, 0.15);
    // Both runs report to the same probe, so the front is the first line of the uncapped run.
    EXPECT_THAT(node.progress().front().first, "step 1/4");

    // A missing input: exit 2 with the stand-in's message as the log tail.
    auto o3 = make({(run->run_dir / "x.mp4").string()});
    // Index 2 is the source image, after the program and --run. The driving video still exists, so
    // the message must name the image.
    o3.argv[2] = (home.root() / "nope.png").string();
    auto bad = run_oneshot_process(*run, "liveportrait", o3, node.context());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "liveportrait 退出码 Some(2)\n输入不存在: " + (home.root() / "nope.png").string());
}

}  // namespace
