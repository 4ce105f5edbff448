// What the export tests share: a temporary data home, tiny lavfi clips, the
// editor events an export sends, and a job of small frames.
#pragma once

#include "../../video/tests/media_fixtures.h"
#include "vx/events/events.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"
#include "vx/timeline/export_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vx::app::timeline::testing {

// The editor events of one task id, as the event hub delivers them.
class EditorEvents {
public:
    // The listener captures this, so the object must stay where it was built. The members, mu_ and
    // got_ included, are ready before the body runs, so an event that arrives during listen finds
    // them usable.
    explicit EditorEvents(std::string task_id) : task_id_(std::move(task_id)) {
        id_ = events().listen([this](const Event& e) {
            if (!e.name.starts_with("editor://") || !e.payload.is_object()) return;
            auto it = e.payload.find("taskId");
            // Compares a JSON value with a string, so a taskId of another type simply counts as
            // different.
            if (it == e.payload.end() || *it != task_id_) return;
            // An event can arrive on an export's thread while the test's thread reads the list.
            std::lock_guard lock(mu_);
            got_.push_back(e);
        });
    }
    ~EditorEvents() { events().unlisten(id_); }
    // Returns a copy made under the lock. The queries below work on that copy, so they hold no
    // lock while they search and may call each other although mu_ is not recursive.
    std::vector<Event> all() const {
        std::lock_guard lock(mu_);
        return got_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : all())
            if (e.name == kProgressEvent) out.push_back(e.payload["msg"].get<std::string>());
        return out;
    }
    // Matches a whole message; said_part is for a fragment, such as the fixed text around a number
    // that varies.
    bool said(std::string_view text) const {
        auto m = messages();
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    bool said_part(std::string_view text) const {
        for (const auto& m : messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    // Gives the first done event since this listener was made. A test that runs one id several
    // times needs a new EditorEvents per run to see the later ends.
    std::optional<Event> done() const {
        for (const auto& e : all())
            if (e.name == kDoneEvent) return e;
        return std::nullopt;
    }

private:
    std::string task_id_;
    mutable std::mutex mu_;
    std::vector<Event> got_;
    uint64_t id_ = 0;
};

class ExportTest : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    // Must be declared after home, whose root its initialiser reads.
    std::filesystem::path media = home.root() / "media";

    void SetUp() override {
        vx::paths::testing::reset();  // the data home of this test
        std::filesystem::create_directories(media);
    }
    // Runs while home still exists, since the members are destroyed after TearDown.
    void TearDown() override { vx::paths::testing::reset(); }

    // A source clip of `seconds` with picture and sound.
    std::string clip_file(const std::string& name, double seconds, int w = 64, int h = 36) {
        auto p = media / name;
        // A file is made once per name: a second call with the same name returns the first clip,
        // whatever length or size it asks for. Use another name for another clip.
        if (!std::filesystem::exists(p)) video::testing::make_clip(p, seconds, w, h, 25);
        return p.string();
    }

    static TimelineClip main_clip(std::string id, std::optional<std::string> video, double start, double duration) {
        TimelineClip c;
        c.id = id;
        // The progress messages show the label, so clip "a" appears in them as "La".
        c.label = "L" + id;
        c.videoPath = std::move(video);
        c.start = start;
        c.duration = duration;
        return c;
    }

    // The tests pass a total of 0 where the length should follow from the clips, and a positive
    // one to cut the track or pad its end.
    static ExportJob job(std::string id, std::vector<TimelineClip> clips, double total) {
        ExportJob j;
        j.taskId = std::move(id);
        j.settings.w = 64;
        j.settings.h = 36;
        j.settings.fps = 25;
        j.settings.crf = 30;
        j.settings.abitrate = "64k";
        j.settings.asr = 48000;
        j.clips = std::move(clips);
        j.total = total;
        return j;
    }

    // The non-hidden files of the parts folder whose names start with `prefix`.
    std::vector<std::filesystem::path> parts(std::string_view prefix) const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // A parts folder that does not exist yet gives an empty range instead of an exception. The
        // prefix has to match from the first character, so "clip_" skips the temporary ".clip_"
        // files and ".clip_" finds them.
        for (const auto& e : std::filesystem::directory_iterator(parts_dir(), ec))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        // Directory order is unspecified; sorting gives the tests a stable list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace vx::app::timeline::testing
