// Model downloads on a temporary models root against the in-process HTTP
// stand-in: events in order, .part files and resumes, digests, cancels and
// the faults the task guards against (spliced or changed resumes, complete
// parts answered 416, stalls, foreign schemes, a .part shared by two writers).
#include "vx/file.h"
#include "vx/file_lock.h"
#include "vx/flow/downloads/downloads.h"
#include "vx/flow/downloads/downloads_messages.h"
#include "vx/flow/downloads/sha256.h"
#include "vx/http_client/part_fetch_messages.h"
#include "vx/http_standin/server.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/record.h"
#include "vx/testing/mounts.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vx::app::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::ModelDownloadProgress;
using records::ModelEntry;

// Deterministic test bytes: each position steps by 7 within a cycle of 26, and each 251 bytes
// shift the cycle by one more. With the default seed, index 1 gives 7, 'h'; index 251 gives (1757
// + 1) % 26 = 16, 'q', where the plain step would give 'p'. The shift keeps the text from simply
// repeating every 26 bytes, so a resume joined at a wrong offset is likely to show in a
// comparison.
std::string pattern(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 251) % 26);
    return s;
}

// Most tests go through run(), which calls the download task in the test's own thread and returns
// the model events it sent. Tests of start_model_download get a background task instead, so they
// wait for it to go idle before they read the events through taken().
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.root() / "models";
        fs::create_directories(home_.root() / "srv");
        // The listener may be called from a background task's thread, hence the lock around the
        // append. A payload that does not parse as ModelDownloadProgress throws at value() instead
        // of being skipped.
        listener_ = events().listen([this](const Event& e) {
            if (e.name != kModelEvent) return;
            std::lock_guard lock(mutex_);
            events_.push_back(vx::from_json_value<ModelDownloadProgress>(e.payload).value());
        });
        params_ = default_download_params();
    }
    // The listener captures the fixture, so it has to go before the fixture does; a later event
    // would otherwise reach a destroyed object.
    void TearDown() override { events().unlisten(listener_); }

    // A served file under srv/ and the route to it.
    Json serve_file(const std::string& name, const std::string& bytes, Json extra = Json::object()) {
        // Writes the bytes first, so that the file exists by the time the route is used. Keys in
        // extra are copied last and win over path and file; {"close_after", 40000}, for instance,
        // adds a fault to an otherwise plain route.
        const fs::path p = home_.root() / "srv" / name;
        EXPECT_TRUE(write_file(p, bytes));
        Json r = {{"path", "/" + name}, {"file", p.string()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
        return r;
    }
    // Assigning server_ destroys the server before it, along with its request log and its address.
    // Entries that name a path on the server have to be built after this call, since entry() turns
    // the path into a full address at once.
    void start_server(Json routes) {
        auto s = http_standin::Server::start(Json{{"routes", std::move(routes)}});
        ASSERT_TRUE(s);
        server_ = std::move(*s);
    }
    // An entry of one url source: {name, url path, sha256 or ""} per file.
    ModelEntry entry(std::vector<std::tuple<std::string, std::string, std::string>> files) {
        // Every file lands under "m", because the source's dest and the target prefix agree;
        // file() and part() rely on the same name.
        ModelEntry e;
        e.id = "test/model";
        e.title = "测试模型";
        records::ModelSource src;
        src.kind = "url";
        src.dest = "m";
        for (auto& [name, path, digest] : files) {
            src.urls.push_back({name, path.starts_with("/") ? server_->url(path) : path});
            records::ModelFile f;
            f.target = "m/" + name;
            // An empty digest leaves sha256 unset, and such a file runs without a "verifying"
            // event.
            if (!digest.empty()) f.sha256 = digest;
            e.files.push_back(f);
        }
        e.sources.push_back(src);
        return e;
    }
    // Runs one download to its end and returns its events in order. A caller that wants to cancel
    // passes its own flag; otherwise a flag that stays false is made here.
    std::vector<ModelDownloadProgress> run(const ModelEntry& e, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        {
            // The inner scope ends the lock before the task starts: the listener and taken() lock
            // the same mutex, which is not recursive, so holding it here would hang the test.
            std::lock_guard lock(mutex_);
            events_.clear();
        }
        auto table = std::make_shared<DownloadTable>();
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        // The task is called directly, so the id is entered in the table by hand. The check after
        // the call then shows that the task took its own id out again, whether it ended as done,
        // error or cancelled.
        table->running[e.id] = cancel;
        download_model_task({}, table, root_, e.id, e, cancel, params_);
        EXPECT_TRUE(table->running.empty());
        return taken();
    }
    // Returns a copy made under the lock, so the caller can walk it while a background task still
    // appends.
    std::vector<ModelDownloadProgress> taken() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Progress events are left out because their number depends on timing and on how the body is
    // split into pieces; the phases that remain can be compared exactly.
    static std::vector<std::string> phases(const std::vector<ModelDownloadProgress>& ev) {
        std::vector<std::string> out;
        for (const auto& e : ev)
            if (e.phase != "progress") out.push_back(e.phase);
        return out;
    }
    fs::path file(const std::string& name) const { return root_ / "m" / name; }
    fs::path part(const std::string& name) const { return root_ / "m" / (name + ".part"); }
    std::string read(const fs::path& p) const { return read_file(p).value_or("<none>"); }

    // Declared first and therefore destroyed last: server_ serves files from below this directory
    // and is gone before it.
    testing::TestHome home_;
    fs::path root_;
    // Null until start_server() runs; a test that never starts one may only use entries with full
    // addresses.
    std::unique_ptr<http_standin::Server> server_;
    // Reset to the defaults for each test. A change, such as a shorter stall limit, has to be made
    // before run(), which hands the parameters to the task.
    DownloadParams params_;
    uint64_t listener_ = 0;
    // Guards events_, which the listener fills and which the test clears and copies.
    std::mutex mutex_;
    std::vector<ModelDownloadProgress> events_;
};

// Two files without digests, so no "verifying" phase appears between the last "file_done" and
// "done".
TEST_F(Downloads, FetchesMissingFilesInOrderWithTheirEvents) {
    const std::string a = pattern(200000), b = pattern(5000, 'k');
    start_server(Json::array({serve_file("a.bin", a), serve_file("b.bin", b)}));
    auto ev = run(entry({{"a.bin", "/a.bin", ""}, {"b.bin", "/b.bin", ""}}));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"start", "file_done", "start", "file_done", "done"}));
    // file_index counts from 1, and total is the size the server states. The closing event belongs
    // to the model and not to a file: its target is empty and its numbers are all 0.
    EXPECT_EQ(ev.front(), (ModelDownloadProgress{"test/model", "m/a.bin", 1, 2, 0, 200000, "start", std::nullopt}));
    EXPECT_EQ(ev.back(), (ModelDownloadProgress{"test/model", "", 0, 0, 0, 0, "done", "2 个文件下载完成"}));
    EXPECT_EQ(read(file("a.bin")), a);
    EXPECT_EQ(read(file("b.bin")), b);
    EXPECT_FALSE(fs::exists(part("a.bin")));
    // With no .part on disk there is nothing to resume, so neither request may carry a range.
    for (const auto& r : server_->requests()) {
        EXPECT_EQ(r["user_agent"], "vexlume/0.1.7");
        EXPECT_TRUE(r["range"].is_null());
    }
    // Everything in place: one "done" and no request.
    ev = run(entry({{"a.bin", "/a.bin", ""}, {"b.bin", "/b.bin", ""}}));
    EXPECT_EQ(ev, (std::vector<ModelDownloadProgress>{{"test/model", "", 0, 0, 0, 0, "done", "所有文件已在位"}}));
    // Still the two requests of the first run; the second run decided from the disk alone.
    EXPECT_EQ(server_->requests().size(), 2u);
}

// Each case begins with the same true prefix of 30000 bytes and differs in how the server answers
// the range request. Whatever the answer, the finished file has to equal the original, so bytes
// may be appended only when they really continue the prefix.
TEST_F(Downloads, ResumesAPartAndRestartsWhenTheServerWillNot) {
    const std::string a = pattern(100000);
    struct Case {
        const char* name;
        Json route;
        std::optional<std::string> validator;  // in .part.etag
        // What the "start" event reports as already there: 30000 when the prefix is kept, 0 when
        // the transfer begins again from the first byte.
        uint64_t start_downloaded;
    } cases[] = {
        {"206", Json::object(), std::nullopt, 30000},
        {"ignores range", {{"ignore_range", true}}, std::nullopt, 0},
        {"wrong content-range start", {{"content_range_start", 1000}}, std::nullopt, 0},
        {"changed upstream", {{"etag", "\"new\""}}, "\"old\"", 0},
        {"same validator", {{"etag", "\"v1\""}}, "\"v1\"", 30000},
    };
    for (const auto& c : cases) {
        start_server(Json::array({serve_file("a.bin", a, c.route)}));
        // Without this the file finished by the previous case would be in place, and the task
        // would ask for nothing.
        fs::remove_all(root_);
        ASSERT_TRUE(fs::create_directories(root_ / "m"));
        ASSERT_TRUE(write_file(part("a.bin"), a.substr(0, 30000)));
        if (c.validator) {
            ASSERT_TRUE(write_file(root_ / "m" / "a.bin.part.etag", *c.validator));
        }
        auto ev = run(entry({{"a.bin", "/a.bin", ""}}));
        ASSERT_EQ(phases(ev).back(), "done") << c.name << ": " << ev.back().message.value_or("");
        // The first "start" is the one of interest; it is certain to exist only because the run
        // was just asserted to end in "done" with a served body.
        auto start = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.phase == "start"; });
        EXPECT_EQ(start->downloaded, c.start_downloaded) << c.name;
        // The total covers the whole file also on a resume, where only the remaining 70000 bytes
        // are sent.
        EXPECT_EQ(start->total, 100000u) << c.name;
        EXPECT_EQ(read(file("a.bin")), a) << c.name;
        EXPECT_FALSE(fs::exists(part("a.bin"))) << c.name;
        const auto log = server_->requests();
        // Only the first request is checked: it must try the resume in every case, while a restart
        // is free to take another request.
        EXPECT_EQ(log.front()["range"], "bytes=30000-") << c.name;
        if (c.validator) {
            // The stored validator goes out unchanged, quotes included, also when the server's has
            // changed. The server's answer to it is what tells "changed upstream" from "same
            // validator".
            EXPECT_EQ(log.front()["if_range"], *c.validator) << c.name;
        }
    }
}

// The connection closes after 40000 of 100000 bytes. The run has to fail, keep exactly those bytes
// under the .part name and leave the final name free, so that the next run can go on from there.
TEST_F(Downloads, EarlyEndsKeepThePartForTheNextRun) {
    const std::string a = pattern(100000);
    start_server(Json::array({serve_file("a.bin", a, {{"close_after", 40000}})}));
    auto ev = run(entry({{"a.bin", "/a.bin", ""}}));
    EXPECT_EQ(ev.back().phase, "error");
    EXPECT_EQ(ev.back().message, "「m/a.bin」下载不完整（40000/100000 字节），已保留断点，可重试续传");
    EXPECT_EQ(read(part("a.bin")), a.substr(0, 40000));
    EXPECT_FALSE(fs::exists(file("a.bin")));

    // The next run resumes with If-Range carrying the kept validator.
    server_->set_script(Json{{"routes", Json::array({serve_file("a.bin", a)})}});
    // Read before the second run, while the unfinished .part it belongs to is still there, and
    // compared afterwards with what that run sent.
    const std::string etag = read(root_ / "m" / "a.bin.part.etag");
    ev = run(entry({{"a.bin", "/a.bin", ""}}));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"start", "file_done", "done"}));
    EXPECT_EQ(read(file("a.bin")), a);
    // The range starts at the length of the kept .part, so the first missing byte is number 40000.
    EXPECT_EQ(server_->requests().back()["range"], "bytes=40000-");
    EXPECT_EQ(server_->requests().back()["if_range"], etag);
}

// A chunked body states no length. Its end is then the only sign that it is complete, and the run
// succeeds with a total of 0 throughout.
TEST_F(Downloads, NoContentLengthMeansNoTotalAndNoCompletenessCheck) {
    const std::string a = pattern(300000);
    start_server(Json::array({serve_file("a.bin", a, {{"chunked", true}})}));
    // Every piece of the body reports: a paced body and a longer interval
    // leave the count to the scheduler (a loaded machine reads it in one go).
    params_.progress_interval = 0ms;
    auto ev = run(entry({{"a.bin", "/a.bin", ""}}));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"start", "file_done", "done"}));
    size_t progress = 0;
    for (const auto& e : ev) {
        // Leaves out the closing "done", which names no file and has a total of 0 in any case.
        if (!e.target.empty()) {
            EXPECT_EQ(e.total, 0u) << e.phase;
        }
        progress += e.phase == "progress";
    }
    // A lower bound only, since the number of pieces the body arrives in is not fixed.
    EXPECT_GE(progress, 1u);
    EXPECT_EQ(read(file("a.bin")), a);
}

// Covers the digest check after a transfer, for a good file that was resumed and for a bad one
// fetched whole.
TEST_F(Downloads, DigestsAreCheckedAndAFreshlyFetchedMismatchIsRemoved) {
    const std::string a = pattern(150000);
    Sha256 sha;
    sha.update(a);
    const std::string good = sha.finish().value();
    // Manifests may write the digest in capitals; the comparison must not depend on the case of
    // the hex letters.
    std::string upper = good;
    for (char& c : upper) c = char(std::toupper(c));

    // Matching, also after a resume (the prefix is hashed from the .part) and in capitals.
    start_server(Json::array({serve_file("a.bin", a)}));
    ASSERT_TRUE(fs::create_directories(root_ / "m"));
    // The first 70000 bytes never cross the wire in this run, so a digest fed only with received
    // bytes would not match.
    ASSERT_TRUE(write_file(part("a.bin"), a.substr(0, 70000)));
    auto ev = run(entry({{"a.bin", "/a.bin", upper}}));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"start", "file_done", "verifying", "done"}));
    // The event just before "done" names the file but carries no index, count or size.
    EXPECT_EQ(ev[ev.size() - 2], (ModelDownloadProgress{"test/model", "m/a.bin", 0, 0, 0, 0, "verifying", std::nullopt}));

    // A flipped byte: reported, and the file and its .part are gone, so it reads missing.
    fs::remove_all(root_);
    // One byte of the 150000 is changed and the length stays right, so a size check passes and
    // only the digest can tell.
    server_->set_script(Json{{"routes", Json::array({serve_file("a.bin", a, {{"flip_byte", 123456}})})}});
    const auto e = entry({{"a.bin", "/a.bin", good}});
    ev = run(e);
    ASSERT_EQ(ev.back().phase, "error");
    // The digest actually found is left unchecked; the test pins the expected one and the text on
    // both sides.
    EXPECT_TRUE(ev.back().message->starts_with("「m/a.bin」校验失败：期望 sha256 " + good + "，实际 "))
        << *ev.back().message;
    EXPECT_TRUE(ev.back().message->ends_with("（文件可能损坏，请重下）"));
    EXPECT_FALSE(fs::exists(file("a.bin")));
    // A .part with the wrong byte left behind would be taken up by the next run as a good prefix,
    // and that run would fail in the same way.
    EXPECT_FALSE(fs::exists(part("a.bin")));
    EXPECT_EQ(models::model_entry_readiness(root_, e), records::ModelReadiness::missing);

}

// A file under its final name with a digest counts once it has been hashed,
// and only as long as it stays as it was then: a wrong one (left by a build
// that renamed before it verified, or put there by hand) is fetched again, a
// right one is recorded once and never hashed or fetched again.
TEST_F(Downloads, AFileInPlaceCountsOnceItsDigestIsVerified) {
    const std::string a = pattern(150000);
    Sha256 sha;
    sha.update(a);
    const std::string good = sha.finish().value();
    // a.bin has a digest and b.bin has none, so b.bin counts as soon as it is there while a.bin
    // must be hashed first.
    start_server(Json::array({serve_file("a.bin", a), serve_file("b.bin", "b")}));
    const auto e = entry({{"a.bin", "/a.bin", good}, {"b.bin", "/b.bin", ""}});
    // Counts the requests since the server started. The test keeps one server to its end, so the
    // numbers add up across its steps.
    const auto requests = [&] { return server_->requests().size(); };
    const fs::path record = models::verification_record_path(file("a.bin"));
    ASSERT_TRUE(fs::create_directories(root_ / "m"));
    ASSERT_TRUE(write_file(file("a.bin"), "not it"));
    ASSERT_TRUE(write_file(file("b.bin"), "b"));
    // Partial and not missing, because b.bin already counts; the unverified a.bin does not,
    // although a file has its name.
    EXPECT_EQ(models::model_entry_readiness(root_, e), records::ModelReadiness::partial);

    // Wrong: hashed, then fetched again, recorded; the check after the
    // download uses the streamed digest.
    auto ev = run(e);
    // The first "verifying" is the hash of the file found in place, the second the check after the
    // new transfer.
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"verifying", "start", "file_done", "verifying", "done"}));
    EXPECT_EQ(ev.front(), (ModelDownloadProgress{"test/model", "m/a.bin", 0, 0, 0, 0, "verifying", std::nullopt}));
    // b.bin was in place and is not counted among the downloaded files.
    EXPECT_EQ(ev.back().message, "1 个文件下载完成");
    EXPECT_EQ(read(file("a.bin")), a);
    EXPECT_TRUE(fs::is_regular_file(record));
    EXPECT_EQ(models::model_entry_readiness(root_, e), records::ModelReadiness::ready);
    EXPECT_EQ(requests(), 1u);

    // Recorded: neither hashed nor fetched.
    ev = run(e);
    EXPECT_EQ(ev, (std::vector<ModelDownloadProgress>{{"test/model", "", 0, 0, 0, 0, "done", "所有文件已在位"}}));

    // Right but unrecorded (a build that kept no record, or a copy by hand),
    // and right again after a touch: hashed once, recorded, not fetched.
    for (const char* why : {"no record", "touched"}) {
        // Either way the record no longer matches what is on disk: it is gone, or the file's
        // modification time has moved back by 5 seconds. The bytes stay right, so one hash is
        // enough to restore the ready state.
        if (std::string_view(why) == "no record") ASSERT_TRUE(fs::remove(record));
        else fs::last_write_time(file("a.bin"), fs::last_write_time(file("a.bin")) - 5s);
        EXPECT_EQ(models::model_entry_readiness(root_, e), records::ModelReadiness::partial) << why;
        ev = run(e);
        EXPECT_EQ(phases(ev), (std::vector<std::string>{"verifying", "done"})) << why;
        EXPECT_EQ(ev.back().message, "所有文件已在位") << why;
        EXPECT_EQ(models::model_entry_readiness(root_, e), records::ModelReadiness::ready) << why;
        // The count stays at 1 from the first step; hashing again must not lead to fetching again.
        EXPECT_EQ(requests(), 1u) << why;
    }

    // Replaced by hand with other bytes of the same size: the record no
    // longer vouches for it.
    std::string other = a;
    // Flips one bit of byte 7, which leaves the size at 150000, so the size alone can't reveal the
    // change.
    other[7] ^= 1;
    ASSERT_TRUE(write_file(file("a.bin"), other));
    // Moves the time on by 5 seconds, so the change shows even where the file system's clock steps
    // are too coarse to tell the rewrite from the recorded time.
    fs::last_write_time(file("a.bin"), fs::last_write_time(file("a.bin")) + 5s);
    EXPECT_EQ(models::model_entry_readiness(root_, e), records::ModelReadiness::partial);
    ev = run(e);
    EXPECT_EQ(ev.back().message, "1 个文件下载完成");
    EXPECT_EQ(read(file("a.bin")), a);

    // A hand-installed model (no sources) with a wrong file: reported, not
    // ready; with the right one: recorded and ready. The command starts a
    // task for it only then, to verify.
    ModelEntry hand = e;
    hand.id = "test/hand";
    hand.sources.clear();
    // Drops b.bin, which leaves a.bin as the only file. With that one wrong nothing of the model
    // counts, and the state is missing where the two-file entry gave partial.
    hand.files.pop_back();
    auto table = std::make_shared<DownloadTable>();
    std::vector<ModelEntry> list{hand};
    // The record goes too, so that the hand-installed file has to be hashed by this run.
    ASSERT_TRUE(fs::remove(record));
    ASSERT_TRUE(write_file(file("a.bin"), other));
    ev = run(hand);
    // Without a source there is nothing to fetch after the failed hash, so the run ends in an
    // error where the entry with sources would begin a transfer.
    ASSERT_EQ(phases(ev), (std::vector<std::string>{"verifying", "error"}));
    EXPECT_TRUE(ev.back().message->starts_with("「m/a.bin」校验失败：期望 sha256 " + good)) << *ev.back().message;
    EXPECT_EQ(models::model_entry_readiness(root_, hand), records::ModelReadiness::missing);
    ASSERT_TRUE(write_file(file("a.bin"), a));
    { std::lock_guard lock(mutex_); events_.clear(); }
    // Accepted although the entry has no source, because the file is present but not yet verified.
    ASSERT_TRUE(start_model_download({}, table, list, hand.id, root_, params_));
    // The task runs in the background; its events and the record it writes may be read only once
    // it is idle.
    ASSERT_TRUE(wait_background_idle(vx::testing::work_limit()));
    EXPECT_EQ(taken().back().message, "所有文件已在位");
    EXPECT_EQ(models::model_entry_readiness(root_, hand), records::ModelReadiness::ready);
    // With the file verified, nothing is left to do and nothing can be fetched, so the same call
    // is now refused. The entry has no manual text, and the message ends without one.
    EXPECT_EQ(start_model_download({}, table, list, hand.id, root_, params_).error(), "模型「测试模型」没有可自动下载的来源");
    // The first request replaced the wrong file, the second the one changed by hand. Neither the
    // hand-installed entry nor the plain rechecks added any.
    EXPECT_EQ(requests(), 2u);
}

// The second round keeps the .part of the first: a run cancelled before its headers must not drop
// what an earlier one stored.
TEST_F(Downloads, CancelEndsTheRunAndKeepsThePart) {
    // Both stall far beyond the stall limit, so only the cancel ends them as
    // cancelled: one after part of its body, one before its headers.
    const std::string a = pattern(100000);
    start_server(Json::array({serve_file("a.bin", a, {{"stall_after", 20000}, {"stall_ms", 600000}}),
                              {{"path", "/silent"}, {"body", "x"}, {"stall_before_headers_ms", 600000}}}));
    for (const char* path : {"/a.bin", "/silent"}) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // Taken before the thread starts, so that a request from the first round is not mistaken
        // for the one now awaited.
        const size_t asked = server_->requests().size();
        // run() blocks this thread until the download ends, so the cancel has to come from another
        // one.
        std::thread later([&] {
            // Cancelled once the transfer is under way: the request is in and, for
            // a body, the .part holds some of it (an empty one would go).
            vx::testing::wait_until([&] {
                std::error_code ec;
                const auto size = fs::file_size(part("a.bin"), ec);
                // For /silent the new request alone decides. The .part seen then is the one from
                // the first round and says nothing about this transfer.
                return server_->requests().size() > asked && (std::string_view(path) != "/a.bin" || (!ec && size > 0));
            });
            cancel->store(true);
        });
        auto ev = run(entry({{"a.bin", path, ""}}), cancel);
        // The thread refers to locals of this round, so it has to finish before they go out of
        // scope.
        later.join();
        EXPECT_EQ(ev.back(), (ModelDownloadProgress{"test/model", "", 0, 0, 0, 0, "cancelled", "下载已取消"})) << path;
    }
    EXPECT_TRUE(fs::exists(part("a.bin")));
}

// Each case is one way for a transfer to fail, with the text the user gets and whether a .part may
// remain.
TEST_F(Downloads, RefusedAndFailedTransfers) {
    const std::string a = pattern(50000);
    // Started without routes first: the /loop route redirects to itself and needs the server's
    // address, which is known only once the server runs.
    start_server(Json::array());
    server_->set_script(Json{{"routes", Json::array({
        {{"path", "/gone"}, {"status", 404}, {"body", "no"}},
        {{"path", "/broken"}, {"status", 500}, {"body", "oops"}},
        {{"path", "/local"}, {"redirect", "file:///etc/hostname"}},
        {{"path", "/ftp"}, {"redirect", "ftp://127.0.0.1/a.bin"}},
        {{"path", "/gopher"}, {"redirect", "gopher:x"}},
        {{"path", "/dict"}, {"redirect", "DICT://127.0.0.1/d"}},
        {{"path", "/loop"}, {"redirect", server_->url("/loop")}},
        {{"path", "/silent"}, {"body", "x"}, {"stall_before_headers_ms", 60000}},
        serve_file("half.bin", a, {{"stall_after", 20000}, {"stall_ms", 60000}})})}});
    // Far below the 60 seconds the silent routes wait, so the stall ends these runs, and after
    // about a second each. The expected message repeats the number.
    params_.http.stall_limit = 1s;
    // The refused address is expected exactly as the redirect gave it, including the capitals of
    // "DICT".
    auto unsafe = [&](const char* path, const char* to) {
        return fmt::format("请求 {} 失败：重定向到不安全的地址（只允许 http 和 https）：{}", server_->url(path), to);
    };
    const std::string stalled = "「m/a.bin」下载中断（连接 1 秒没有收到数据），已保留断点，可重试续传";
    struct Case {
        const char* name;
        std::string url;
        std::string message_prefix;
        // True only for the transfer that stalls after part of its body arrived.
        bool keeps_part;
    } cases[] = {
        {"refused", "http://127.0.0.1:1/a.bin", "请求 http://127.0.0.1:1/a.bin 失败：连不上服务器", false},
        {"status", "/gone", fmt::format("下载 {} 失败：HTTP 404 Not Found", server_->url("/gone")), false},
        {"server error", "/broken", fmt::format("下载 {} 失败：HTTP 500 Internal Server Error", server_->url("/broken")),
         false},
        {"file scheme", "file:///etc/hostname", "请求 file:///etc/hostname 失败：地址无效", false},
        {"redirect to file", "/local", unsafe("/local", "file:///etc/hostname"), false},
        {"redirect to ftp", "/ftp", unsafe("/ftp", "ftp://127.0.0.1/a.bin"), false},
        {"redirect to gopher", "/gopher", unsafe("/gopher", "gopher:x"), false},
        {"redirect to dict", "/dict", unsafe("/dict", "DICT://127.0.0.1/d"), false},
        {"redirect loop", "/loop", fmt::format("请求 {} 失败：", server_->url("/loop")), false},
        {"stall", "/silent", stalled, false},
        {"stall mid-body", "/half.bin", stalled, true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty models root, so a .part found afterwards can only come
        // from that case.
        fs::remove_all(root_);
        auto ev = run(entry({{"a.bin", c.url, ""}}));
        ASSERT_EQ(ev.back().phase, "error") << c.name;
        EXPECT_TRUE(ev.back().message->starts_with(c.message_prefix)) << c.name << ": " << *ev.back().message;
        EXPECT_FALSE(fs::exists(file("a.bin"))) << c.name;
        // A .part exists only where a body began, and holds what came.
        EXPECT_EQ(fs::exists(part("a.bin")), c.keeps_part) << c.name;
    }
    // Reads what the last case left, so "stall mid-body" has to stay at the end of the table.
    EXPECT_EQ(read(part("a.bin")), a.substr(0, 20000));
    // A .part that a failed attempt leaves empty goes too.
    ASSERT_TRUE(write_file(part("a.bin"), ""));
    // The server answers 404 and no body comes, so the file of 0 bytes written just before holds
    // nothing worth resuming.
    EXPECT_EQ(run(entry({{"a.bin", "/gone", ""}})).back().phase, "error");
    EXPECT_FALSE(fs::exists(part("a.bin")));
}

// The entry states the file's size here, and that number limits the transfer from both sides: more
// is stopped, less is reported as incomplete even when the server gave no length.
TEST_F(Downloads, TheDeclaredSizeHoldsTheTransfer) {
    const std::string big = pattern(1 << 20), small = pattern(3000);
    // The first number is the declared size and the second what the source offers. The text is not
    // a compile-time constant, which is why it is passed through fmt::runtime.
    const std::string oversized = "「m/a.bin」比清单声明的 {} 字节大（来源给出 {} 字节），已停止下载";
    // The first two cases are refused from the size the server states, 1048576 bytes against 1000
    // or 2000. The chunked one states none and is stopped once it passes 100000; its message is
    // compared only up to the byte count, which depends on the pieces. "ends short" stops at 3000
    // of 5000 declared bytes, which the response itself does not reveal.
    struct Case {
        const char* name;
        const std::string& body;
        Json route;
        uint64_t declared;
        std::string message_prefix;
        // Empty means that no .part may exist: an oversized one is useless for a resume, and a
        // finished one has been renamed. Only the short body is kept.
        std::optional<std::string> part;  // what the .part holds afterwards
    } cases[] = {
        {"length promises more", big, Json::object(), 1000, fmt::format(fmt::runtime(oversized), 1000, 1 << 20),
         std::nullopt},
        {"range promises more", big, Json::object(), 2000, fmt::format(fmt::runtime(oversized), 2000, 1 << 20),
         std::nullopt},
        {"endless body", big, {{"chunked", true}}, 100000, "「m/a.bin」比清单声明的 100000 字节大（来源给出 ",
         std::nullopt},
        {"ends short", small, {{"no_length", true}}, 5000,
         "「m/a.bin」下载不完整（3000/5000 字节），已保留断点，可重试续传", small},
        {"exact", small, {{"chunked", true}}, 3000, "1 个文件下载完成", std::nullopt},
    };
    for (const auto& c : cases) {
        start_server(Json::array({serve_file("a.bin", c.body, c.route)}));
        fs::remove_all(root_);
        // A prefix of 1000 bytes is still below the 2000 declared, so the run resumes and meets
        // the excess in the answer to a range request.
        if (std::string_view(c.name) == "range promises more") {
            ASSERT_TRUE(fs::create_directories(root_ / "m"));
            ASSERT_TRUE(write_file(part("a.bin"), big.substr(0, 1000)));
        }
        auto e = entry({{"a.bin", "/a.bin", ""}});
        e.files[0].bytes = c.declared;
        auto ev = run(e);
        EXPECT_TRUE(ev.back().message->starts_with(c.message_prefix)) << c.name << ": " << *ev.back().message;
        // The expected message also tells success from failure: only texts that end in "下载完成"
        // require the file under its final name.
        EXPECT_EQ(read(file("a.bin")), c.message_prefix.ends_with("下载完成") ? c.body : "<none>") << c.name;
        EXPECT_EQ(fs::exists(part("a.bin")), c.part.has_value()) << c.name;
        if (c.part) {
            EXPECT_EQ(read(part("a.bin")), *c.part) << c.name;
        }
    }
}

// A file without a declared size is held to its entry's estimate (size_mb 1:
// 17 MiB) and to the disk's free space (a tmpfs of 1 MiB of the test's own;
// no validator, which would take a page of it): a body stated larger fails
// before a byte is written, one without a length stops where it passes the
// bound, and what it wrote is given back.
TEST_F(Downloads, AFileWithoutADeclaredSizeIsBoundedByItsEstimateAndTheDisk) {
    // 17 MiB is 17825792 bytes. The cases send 18 MiB, which is over it, and 16 MiB + 5 bytes,
    // which is over the 1 MB estimate itself but still within the bound.
    constexpr uint64_t kMiB = 1 << 20, kBound = 17 * kMiB;
    // A text up to the number a body that grows ends at (where the chunks fall).
    auto up_to_given = [](std::string text) { return text.substr(0, text.find("<n>")); };
    // "<n>" stands where the message puts the size reached. Cutting the text there leaves a prefix
    // that holds whatever that size turns out to be.
    const std::string past_bound = up_to_given(fmt::format(msg::kBeyondBound, "m/a.bin", kBound, "<n>"));
    const struct {
        const char* name;
        uint64_t bytes;
        Json route;
        std::string message_prefix;
    } estimates[] = {
        {"stated past the bound", 18 * kMiB, Json::object(), fmt::format(msg::kBeyondBound, "m/a.bin", kBound, 18 * kMiB)},
        {"grows past the bound", 18 * kMiB, {{"chunked", true}}, past_bound},
        {"within the bound", 16 * kMiB + 5, {{"chunked", true}}, "1 个文件下载完成"},
    };
    for (const auto& c : estimates) {
        SCOPED_TRACE(c.name);
        const std::string body = pattern(c.bytes);
        start_server(Json::array({serve_file("a.bin", body, c.route)}));
        fs::remove_all(root_);
        auto e = entry({{"a.bin", "/a.bin", ""}});
        e.size_mb = 1;
        auto ev = run(e);
        EXPECT_TRUE(ev.back().message->starts_with(c.message_prefix)) << *ev.back().message;
        // Compared as a yes or no, so that a failure does not print many megabytes of text.
        EXPECT_EQ(read(file("a.bin")) == body, c.message_prefix.ends_with("下载完成"));
        EXPECT_FALSE(fs::exists(part("a.bin")));
    }

    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directories(root_));
    const std::string two = pattern(2 * kMiB), small = pattern(300000);
    // The lambda runs with the small file system at root_. Where that can't be set up the result
    // holds an error, and the test is reported as skipped after the estimate cases above have run.
    auto mounted = testing::with_small_filesystem(root_, kMiB, [&] {
        auto free_bytes = [&] {
            // f_bavail counts the blocks open to an unprivileged user in units of f_frsize; the
            // product is the free space in bytes that the expected messages quote.
            struct statvfs v {};
            EXPECT_EQ(::statvfs(root_.c_str(), &v), 0);
            return uint64_t(v.f_bavail) * v.f_frsize;
        };
        ASSERT_TRUE(fs::create_directories(root_ / "m"));
        // Measured after m/ was created, so the directory can't appear later as space that a
        // failed download did not give back.
        const uint64_t free = free_bytes();
        const struct {
            const char* name;
            const std::string& body;
            Json route;
            std::string message_prefix;
        } disks[] = {
            {"stated past the free space", two, {{"no_validators", true}},
             fmt::format(http_client::msg::kNoSpace, part("a.bin").string(), two.size(), free)},
            {"grows past the free space", two, {{"chunked", true}, {"no_validators", true}},
             up_to_given(fmt::format(http_client::msg::kNoSpace, part("a.bin").string(), "<n>", free))},
            {"fits", small, {{"chunked", true}}, "1 个文件下载完成"},
        };
        // "fits" has to come last: it leaves a.bin in place, and any later case would find the
        // file there and ask for nothing.
        for (const auto& c : disks) {
            SCOPED_TRACE(c.name);
            start_server(Json::array({serve_file("a.bin", c.body, c.route)}));
            auto ev = run(entry({{"a.bin", "/a.bin", ""}}));
            EXPECT_TRUE(ev.back().message->starts_with(c.message_prefix)) << *ev.back().message;
            EXPECT_FALSE(fs::exists(part("a.bin")));
            if (!c.message_prefix.ends_with("下载完成")) {
                // The same number as before the run, so a failed attempt leaves neither a .part
                // nor any other file that takes up space.
                EXPECT_EQ(free_bytes(), free);
            }
        }
        EXPECT_EQ(read(file("a.bin")), small);
    });
    if (!mounted) GTEST_SKIP() << "no file system of the test's own: " << mounted.error();
}

// No server is started: the entry holds a full address, and the refusal comes before any
// connection. Not even the model's directory may appear.
TEST_F(Downloads, ASourceRefusedBeforeAnyTransferCreatesNothing) {
    auto ev = run(entry({{"hostname", "file:///etc/hostname", ""}}));
    ASSERT_EQ(ev.back().phase, "error");
    EXPECT_TRUE(ev.back().message->starts_with("请求 file:///etc/hostname 失败：")) << *ev.back().message;
    EXPECT_FALSE(fs::exists(part("hostname")));
    EXPECT_FALSE(fs::exists(root_ / "m"));
}

// In both halves the range starts at or past the end of the 60000 bytes, and the server answers
// 416. Only the length of the .part tells a finished file from a useless one.
TEST_F(Downloads, ACompletePartAnswered416IsFinishedAndAnOversizedOneDropped) {
    const std::string a = pattern(60000);
    start_server(Json::array({serve_file("a.bin", a)}));
    ASSERT_TRUE(fs::create_directories(root_ / "m"));
    ASSERT_TRUE(write_file(part("a.bin"), a));
    auto ev = run(entry({{"a.bin", "/a.bin", ""}}));
    // No "start", because no body was transferred; the complete .part only had to take its final
    // name.
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"file_done", "done"}));
    EXPECT_EQ(read(file("a.bin")), a);

    fs::remove(file("a.bin"));
    // 60005 bytes, 5 more than the file has, so the .part can't be a prefix of it.
    ASSERT_TRUE(write_file(part("a.bin"), a + "extra"));
    ev = run(entry({{"a.bin", "/a.bin", ""}}));
    EXPECT_EQ(ev.back().message, fmt::format("下载 {} 失败：HTTP 416 Range Not Satisfiable", server_->url("/a.bin")));
    EXPECT_FALSE(fs::exists(part("a.bin")));
    // With the oversized .part dropped, the next run starts from nothing and succeeds; had it been
    // kept, each run would meet the same 416.
    ev = run(entry({{"a.bin", "/a.bin", ""}}));
    EXPECT_EQ(read(file("a.bin")), a);
}

TEST_F(Downloads, APartHeldByAnotherWriterIsLeftAlone) {
    start_server(Json::array({serve_file("a.bin", "abc")}));
    ASSERT_TRUE(fs::create_directories(root_ / "m"));
    // The lock lasts as long as held does, here to the end of the test, and so covers the whole
    // run.
    auto held = lock_file(part("a.bin"));
    ASSERT_TRUE(held);
    auto ev = run(entry({{"a.bin", "/a.bin", ""}}));
    EXPECT_EQ(ev.back().message, "「m/a.bin」正在被另一个下载写入");
    // The lock is tried before anything is asked of the server, so a second writer costs no
    // request.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Downloads, SourceFilesBeyondTheEntryAreFetchedWhenAbsent) {
    start_server(Json::array({serve_file("a.bin", "weights"), serve_file("tokens.txt", "tok")}));
    auto e = entry({{"a.bin", "/a.bin", ""}});
    // Listed by the source but not among the entry's files, as with small files that accompany the
    // weights.
    e.sources[0].urls.push_back({"tokens.txt", server_->url("/tokens.txt")});
    auto ev = run(e);
    EXPECT_EQ(ev.back().message, "2 个文件下载完成");
    EXPECT_EQ(read(file("tokens.txt")), "tok");
    fs::remove(file("tokens.txt"));
    ev = run(e);  // the entry file is in place; the token file comes back
    EXPECT_EQ(ev.back().message, "1 个文件下载完成");
}

// Goes through start_model_download as the command does: refusals come back from the call itself,
// while failures of the transfer arrive later as events.
TEST_F(Downloads, StartRefusalsRegistryAndTheBuiltInShapes) {
    // The second path names a file that does not exist, so the entries found here come from the
    // built-in manifest.
    auto catalog = models::load_model_manifest({}, home_.root() / "none.json");
    ASSERT_TRUE(catalog);
    auto table = std::make_shared<DownloadTable>();
    auto start = [&](std::span<const ModelEntry> list, std::string_view id) {
        return start_model_download({}, table, list, id, root_, params_);
    };
    EXPECT_EQ(start(catalog->models, "no-such").error(), "模型清单里没有「no-such」");
    const ModelEntry* ltx = models::find_model(catalog->models, "ltx2-25");
    ASSERT_TRUE(ltx && ltx->manual);
    // An entry that must be installed by hand carries its own instructions, and the refusal
    // appends them.
    EXPECT_EQ(start(catalog->models, "ltx2-25").error(), fmt::format("模型「{}」没有可自动下载的来源：{}", ltx->title, *ltx->manual));

    // A four-source entry shaped like qwen-image-edit, pointed at the stand-in.
    ModelEntry qwen = *models::find_model(catalog->models, "qwen-image-edit");
    // Started empty to learn its address; the plan, and from it the routes, can only be made once
    // the sources point there.
    start_server(Json::array());
    Json routes = Json::array();
    // Only the host changes, so repositories, paths and targets stay those of the built-in entry.
    for (auto& s : qwen.sources) s.host = server_->url("");
    const auto plan = models::plan_model_download(qwen).value();
    for (const auto& job : plan)
        routes.push_back({{"path", job.url.substr(server_->url("").size())}, {"body", job.target}});
    server_->set_script(Json{{"routes", routes}});
    std::vector<ModelEntry> list{qwen};
    ASSERT_TRUE(start(list, qwen.id));
    // The id is in the table from the moment the first call returns, so a second one at once is
    // refused instead of writing the same files.
    EXPECT_EQ(start(list, qwen.id).error(), fmt::format("模型「{}」正在下载中", qwen.title));
    ASSERT_TRUE(wait_background_idle(vx::testing::work_limit()));
    EXPECT_TRUE(table->running.empty());
    auto ev = taken();
    std::vector<std::string> targets;
    for (const auto& e : ev)
        if (e.phase == "start") {
            EXPECT_EQ(e.file_count, 8u);
            // At each "start" the targets collected so far are the files before it, so the index
            // has to be one more than their number.
            EXPECT_EQ(e.file_index, targets.size() + 1);
            targets.push_back(e.target);
        }
    std::vector<std::string> planned;
    for (const auto& j : plan) planned.push_back(j.target);
    EXPECT_EQ(targets, planned);
    // Every route answers with its own target as the body, so a file stored under another file's
    // name would show here.
    EXPECT_EQ(read(root_ / "qwen-image-edit" / "vae" / "diffusion_pytorch_model.safetensors"),
              "qwen-image-edit/vae/diffusion_pytorch_model.safetensors");

    // Started again once ended (everything is in place now).
    { std::lock_guard lock(mutex_); events_.clear(); }
    ASSERT_TRUE(start(list, qwen.id));
    ASSERT_TRUE(wait_background_idle(vx::testing::work_limit()));
    EXPECT_EQ(taken().back().message, "所有文件已在位");

    // A source without repo: the command answers null, the task fails.
    ModelEntry broken = qwen;
    broken.id = "broken";
    records::ModelSource no_repo;
    // A Hugging Face source with a file but no repo can't be turned into an address. The plan is
    // made in the task, so the call still answers null and the error comes only as an event.
    no_repo.kind = "huggingface";
    no_repo.files = {"x"};
    broken.sources = {no_repo};
    std::vector<ModelEntry> b{broken};
    { std::lock_guard lock(mutex_); events_.clear(); }
    EXPECT_EQ(start(b, "broken").value(), Json(nullptr));
    ASSERT_TRUE(wait_background_idle(vx::testing::work_limit()));
    EXPECT_EQ(taken().back(), (ModelDownloadProgress{"broken", "", 0, 0, 0, 0, "error", "huggingface 来源缺 repo"}));
}

// The flag is put into the table by hand, without a task behind it. Cancelling only sets that flag
// and tells whether the id was known; ending the transfer is left to the task that holds it.
TEST_F(Downloads, ListAndCancelCommands) {
    ModelDownloads dl;
    EXPECT_FALSE(flow_cancel_model_download(dl, "x"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    dl.table->running["x"] = flag;
    EXPECT_EQ(flow_list_model_downloads(dl), Json::array({"x"}));
    EXPECT_TRUE(flow_cancel_model_download(dl, "x"));
    EXPECT_TRUE(flag->load());
}

TEST(Sha256File, DigestsAndFailures) {
    testing::TestHome home;
    const auto p = home.root() / "f";
    ASSERT_TRUE(write_file(p, "abc"));
    // The published test value for "abc", which checks the hash itself; the larger file below only
    // compares two ways of computing it.
    EXPECT_EQ(sha256_file(p).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 2097169 bytes: more than fits into one read of a usual buffer size, and 17 bytes past a
    // multiple of SHA-256's 64-byte block, so the end is a partial block.
    std::string big = pattern((1 << 20) * 2 + 17);
    ASSERT_TRUE(write_file(p, big));
    Sha256 sha;
    sha.update(big);
    EXPECT_EQ(sha256_file(p).value(), sha.finish().value());
    // Only the start is compared, because the reason after it is the system's own text.
    EXPECT_TRUE(sha256_file(home.root() / "missing").error().starts_with("打开 " + (home.root() / "missing").string() + " 失败："));
    // A FIFO fails at once rather than waiting for a writer (one that never
    // came would hold the hash, and so the download, for good).
    const fs::path fifo = home.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Hashed in another thread so that the test can give up waiting. The future's destructor waits
    // for that thread as well, so a blocked hash has to be released before the test can end.
    auto hashed = std::async(std::launch::async, [&] { return sha256_file(fifo); });
    if (hashed.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "sha256_file waits on a FIFO";
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    auto fifo_hash = hashed.get();
    ASSERT_FALSE(fifo_hash);
    EXPECT_EQ(fifo_hash.error(), fmt::format(msg::kOpenFailed, fifo.string(), msg::kNotRegularFile));
    // Hex digests are equal whatever the case of their letters, but a digest that is merely the
    // beginning of another is not.
    EXPECT_TRUE(same_digest("ABcd", "abCD"));
    EXPECT_FALSE(same_digest("abc", "abcd"));
}

}  // namespace
}  // namespace vx::app::downloads
