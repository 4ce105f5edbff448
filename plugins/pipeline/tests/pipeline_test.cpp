// The pipeline plugin's status on a real kernel database file, its start, and
// the audio plugin's separation, both of which are not carried out yet.
#include "vx/plugins/audio.h"
#include "vx/plugins/pipeline.h"

#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace vx::plugins {
namespace {

// Checks the pipeline status against rows written straight into a real kernel database, and the
// fixed failures given without a kernel or database. SetUp opens the kernel, builds the plugin on
// it and adds project p; a test then inserts rows with row and compares status_text, which is one
// line of fields or the displayed error. The plugin holds the kernel only weakly, so the fixture
// keeps it alive as a member.
struct PipelineStatusTest : ::testing::Test {
    vx::testing::TestHome home;
    kernel::Kernel kernel;
    std::unique_ptr<PipelinePlugin> plugin;

    void SetUp() override {
        ASSERT_TRUE(kernel.init());
        plugin = std::make_unique<PipelinePlugin>(kernel);
        exec("INSERT INTO projects (id, title, created_at, updated_at) VALUES ('p', 't', 'c', 'u')");
    }
    void exec(std::string_view sql) { ASSERT_TRUE(kernel::db_execute(*kernel.db(), sql)) << sql; }
    // The values are pasted in as SQL expressions, so the caller brings the quotes: 'stuck' is
    // text, NULL is null and X'00' is a blob.
    void row(std::string_view id, std::string_view progress, std::string_view error, std::string_view step = "'done'") {
        exec(fmt::format("INSERT INTO pipelines (id, project_id, current_step, status, progress, error, created_at, "
                         "updated_at) VALUES ('{}', 'p', {}, 'failed', {}, {}, 'c', 'u')",
                         id, step, progress, error));
    }
    std::string status_text(const std::string& project = "p") {
        auto s = plugin->status(project);
        if (!s) return s.error().display();
        return fmt::format("{} {} {}", s->project_id, s->progress, s->error.value_or("-"));
    }
};

TEST_F(PipelineStatusTest, ReadsTheFirstRowOfTheProject) {
    EXPECT_EQ(status_text(), "Invalid parameter: No pipeline found");
    // The step 'video' is stored but must not show: the status below still reports ScriptAnalysis.
    row("a", "0.5", "NULL", "'video'");
    row("b", "1", "'later'");
    auto s = plugin->status("p");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (PipelineStatus{"p", PipelineStep::ScriptAnalysis, 0.5f, std::nullopt}));
    EXPECT_EQ(status_text("other"), "Invalid parameter: No pipeline found");
}

TEST_F(PipelineStatusTest, ARowThatDoesNotReadFailsTheWholeQuery) {
    // The last two rows fail on the error column: a blob is not text, and the byte FF is not valid
    // UTF-8. status reports a failed query just like an empty one.
    const struct {
        std::string progress, error, want;
    } cases[] = {
        {"2", "'stuck'", "p 2 stuck"},  // an integer progress is taken as a real
        {"NULL", "NULL", "Invalid parameter: No pipeline found"},
        {"'half'", "NULL", "Invalid parameter: No pipeline found"},
        {"0.5", "X'00'", "Invalid parameter: No pipeline found"},
        {"0.5", "CAST(X'FF' AS TEXT)", "Invalid parameter: No pipeline found"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM pipelines");
        row("a", c.progress, c.error);
        EXPECT_EQ(status_text(), c.want) << c.progress << " " << c.error;
    }
    // A sound first row does not help when a later one fails.
    exec("DELETE FROM pipelines");
    row("a", "0.5", "NULL");
    row("b", "NULL", "NULL");
    EXPECT_EQ(status_text(), "Invalid parameter: No pipeline found");
}

TEST(PipelinePlugin, WithoutKernelOrDatabase) {
    // Created before the calls, so that it is there to capture their log lines.
    vx::testing::LogCapture log;
    EXPECT_EQ(PipelinePlugin().status("p").error().display(), "Internal: Kernel not attached");
    EXPECT_TRUE(log.contains("[plugin-pipeline] Status for project: p"));
    // init is not called here, so the plugin gets past its kernel check and stops at the database
    // check.
    kernel::Kernel never_opened;
    EXPECT_EQ(PipelinePlugin(never_opened).status("p").error().display(), "Internal: Database not available");

    // start fails whatever the id is, so an empty one will do.
    EXPECT_EQ(PipelinePlugin().start("").error().display(), "Model inference failed: Pipeline not yet implemented");
    EXPECT_TRUE(log.contains("[plugin-pipeline] Starting pipeline for project: "));
    EXPECT_EQ(AudioPlugin().separate("/no/such.wav").error().display(),
              "Model inference failed: Audio separation not yet implemented");
    EXPECT_TRUE(log.contains("[plugin-audio] separate: input='/no/such.wav'"));
}

}  // namespace
}  // namespace vx::plugins
