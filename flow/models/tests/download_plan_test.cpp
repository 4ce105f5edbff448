// Download plans: URLs and targets per source kind, the planning errors, and
// the refusal of targets that would leave the models root (lexically, and
// through a link on disk).
#include "models_test_util.h"
#include "vx/models/models_messages.h"
#include "vx/models/readiness.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Leaves host, revision and dest at their defaults, so a test that sets one of them shows the
// effect of that field alone.
ModelSource hf(std::string repo, std::vector<std::string> files) {
    ModelSource s;
    s.kind = "huggingface";
    s.repo = std::move(repo);
    s.files = std::move(files);
    return s;
}

TEST(DownloadPlan, RepositoryAndUrlJobs) {
    // No revision is set, so the URL takes "main". The '/' that ends dest is not doubled: "x/" and
    // "a/b.bin" give "x/a/b.bin".
    ModelSource plain = hf("org/model", {"a/b.bin"});
    plain.dest = "x/";
    auto jobs = source_download_jobs(plain);
    ASSERT_TRUE(jobs) << jobs.error();
    EXPECT_THAT(*jobs, ElementsAre(DownloadJob{std::string(kHuggingfaceHub) + "/org/model/resolve/main/a/b.bin",
                                               "x/a/b.bin"}));

    // This kind carries the file and the revision in the query instead of the path. A dest of
    // slashes alone adds no folder, so the target is the bare file name.
    ModelSource ms;
    ms.kind = "modelscope";
    ms.repo = "Qwen/Qwen2.5-7B";
    ms.revision = "master";
    ms.dest = "///";
    ms.files = {"tokenizer.json"};
    jobs = source_download_jobs(ms);
    ASSERT_TRUE(jobs) << jobs.error();
    EXPECT_THAT(*jobs, ElementsAre(DownloadJob{std::string(kModelscopeApi) +
                                                   "/Qwen/Qwen2.5-7B/repo?FilePath=tokenizer.json&Revision=master",
                                               "tokenizer.json"}));

    // Both slashes at the end of the host go, a revision of blanks counts as none and gives
    // "main", and the space in "f 1.bin" reaches the URL unescaped.
    ModelSource mirror = hf("o/r", {"f 1.bin", "g.bin"});
    mirror.host = "https://mirror.example//";
    mirror.revision = "  ";
    // path_leaves_root answers true for "/", yet this plan has to succeed, so a dest must lose its
    // outer slashes before it is judged.
    mirror.dest = "/";
    jobs = source_download_jobs(mirror);
    ASSERT_TRUE(jobs);
    EXPECT_THAT(*jobs, ElementsAre(DownloadJob{"https://mirror.example/o/r/resolve/main/f 1.bin", "f 1.bin"},
                                   DownloadJob{"https://mirror.example/o/r/resolve/main/g.bin", "g.bin"}));
    // A host of blanks counts as absent and gives the default endpoint of the kind.
    mirror.host = "   ";
    EXPECT_EQ(source_host(mirror), kHuggingfaceHub);

    ModelSource url;
    url.kind = "url";
    url.dest = "upscalers";
    // A url entry pairs a file name with its address: the name makes the target under dest, and
    // the address is used as it stands.
    url.urls = {{"R.pth", "https://example.invalid/R.pth"}};
    jobs = source_download_jobs(url);
    ASSERT_TRUE(jobs);
    EXPECT_THAT(*jobs, ElementsAre(DownloadJob{"https://example.invalid/R.pth", "upscalers/R.pth"}));
}

TEST(DownloadPlan, FaultySources) {
    // Has files but no urls: for this kind the files do not stand in for the missing urls.
    ModelSource url_with_files;
    url_with_files.kind = "url";
    url_with_files.files = {"a"};
    // Repo and files are both missing here, and the expected error is the one about the repo, so
    // the repo has to be checked first. The modelscope copy below pins the same order.
    ModelSource blank_repo = hf(" ", {});
    ModelSource ms_blank = blank_repo;
    ms_blank.kind = "modelscope";
    ModelSource ms_no_files = ms_blank;
    ms_no_files.repo = "o/r";
    ModelSource hf_no_files = hf("o/r", {});
    // Complete but for the letter case of its kind: kinds match exactly, and the message repeats
    // the kind as written.
    ModelSource upper = hf("o/r", {"a"});
    upper.kind = "HuggingFace";
    struct Case {
        const char* name;
        ModelSource source;
        std::string error;
    };
    const Case cases[] = {
        {"url without urls", url_with_files, msg::kUrlSourceWithoutUrls},
        {"blank hf repo", blank_repo, msg::kHuggingfaceWithoutRepo},
        {"blank modelscope repo", ms_blank, msg::kModelscopeWithoutRepo},
        {"modelscope without files", ms_no_files, msg::kModelscopeWithoutFiles},
        {"huggingface without files", hf_no_files, msg::kHuggingfaceWithoutFiles},
        {"kind in other case", upper, fmt::format(msg::kUnknownSourceKind, "HuggingFace")},
    };
    for (const auto& c : cases) {
        auto r = source_download_jobs(c.source);
        // ASSERT leaves the test at once, so error() is not asked of a result that holds jobs. The
        // case name tells which row stopped it.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(DownloadPlan, TargetsOutsideTheModelsRootAreRefused) {
    // The file name is harmless, so only the dest can cause the refusal.
    auto with_dest = [](std::string dest) {
        ModelSource s = hf("o/r", {"a.bin"});
        s.dest = std::move(dest);
        return s;
    };
    auto url_named = [](std::string name) {
        ModelSource s;
        s.kind = "url";
        s.urls = {{std::move(name), "https://example.invalid/f"}};
        return s;
    };
    struct Case {
        ModelSource source;
        // What the message has to quote: the offending dest, file or name by itself, as written,
        // not the target joined from them.
        std::string path;
    };
    // The rule is lexical. A ".." component refuses the path even where it would resolve inside:
    // "models/.." is the root itself. A backslash counts as a separator, so "..\escape.bin" has a
    // ".." component and the share path counts as absolute; "C:" is refused as a drive prefix.
    const Case cases[] = {
        {hf("o/r", {"../escape.bin"}), "../escape.bin"},
        {hf("o/r", {"a/../../escape.bin"}), "a/../../escape.bin"},
        {hf("o/r", {"/etc/passwd"}), "/etc/passwd"},
        {hf("o/r", {"C:/Windows/x.dll"}), "C:/Windows/x.dll"},
        {hf("o/r", {"..\\escape.bin"}), "..\\escape.bin"},
        {with_dest("../up"), "../up"},
        {with_dest("models/.."), "models/.."},
        {url_named("../../x.pth"), "../../x.pth"},
        {url_named("\\\\server\\share\\x"), "\\\\server\\share\\x"},
    };
    for (const auto& c : cases) {
        auto r = source_download_jobs(c.source);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), fmt::format(msg::kTargetOutsideRoot, c.path));
    }
    // Names that merely contain dots stay inside.
    EXPECT_TRUE(source_download_jobs(hf("o/r", {"a..b/..c.bin", "./x"})));
}

TEST(DownloadPlan, PlanConcatenatesSourcesAndStopsAtTheFirstFault) {
    ModelEntry e;
    e.id = "m";
    e.title = "t";
    // An entry without sources plans successfully with no jobs; that is not an error.
    EXPECT_TRUE(plan_model_download(e)->empty());
    // Both sources list "1", so the plan holds two jobs with the same target; code that runs a
    // plan must expect that.
    e.sources = {hf("o/a", {"1", "2"}), hf("o/b", {"3", "1"})};
    auto plan = plan_model_download(e);
    ASSERT_TRUE(plan);
    std::vector<std::string> targets;
    for (auto& j : *plan) targets.push_back(j.target);
    EXPECT_THAT(targets, ElementsAre("1", "2", "3", "1"));  // not de-duplicated

    // Two good sources come before the faulty one, yet the result is the error alone and their
    // four jobs are not handed out.
    e.sources.push_back(hf("o/c", {}));
    auto faulty = plan_model_download(e);
    ASSERT_FALSE(faulty);
    EXPECT_EQ(faulty.error(), msg::kHuggingfaceWithoutFiles);
}

TEST(DownloadPlan, BuiltinModelPlanListsItsFilesWithTargets) {
    auto catalog = parse_model_catalog(builtin_manifest_text());
    ASSERT_TRUE(catalog);
    // The result of find_model is dereferenced directly, so this id has to stay in the built-in
    // manifest.
    auto plan = plan_model_download(*find_model(catalog->models, "qwen-image-edit"));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->size(), 8u);
    EXPECT_EQ((*plan)[0], (DownloadJob{std::string(kModelscopeApi) +
                                           "/unsloth/Qwen-Image-Edit-2511-GGUF/repo?FilePath="
                                           "qwen-image-edit-2511-Q4_K_M.gguf&Revision=master",
                                       "qwen-image-edit/qwen-image-edit-2511-Q4_K_M.gguf"}));
    // Positions are pinned as well as names: jobs follow the order of the sources and of the files
    // inside them, so reordering the manifest changes these indexes.
    EXPECT_EQ((*plan)[6].target, "qwen-image-edit/tokenizer.json");
    EXPECT_EQ((*plan)[7].target, "qwen-image-edit/loras/Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors");

    auto sd15 = plan_model_download(*find_model(catalog->models, "sd15"));
    ASSERT_TRUE(sd15);
    ASSERT_EQ(sd15->size(), 13u);
    EXPECT_EQ(sd15->back().target, "sd15/tokenizer/tokenizer.json");
    EXPECT_THAT(sd15->back().url, HasSubstr("/openai/clip-vit-large-patch14/resolve/main/tokenizer.json"));
}

TEST(DownloadPlan, LinksOutOfTheModelsRootAreRefused) {
    test::Home home;
    const auto root = home.models();
    const auto elsewhere = home.root() / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere);
    // Two links with opposite answers: "escape" leads to a folder beside the root, "alias" to one
    // inside it.
    fs::create_symlink(elsewhere, root / "escape");
    fs::create_directories(root / "inner");
    fs::create_symlink(root / "inner", root / "alias");

    ModelEntry e;
    e.id = "m";
    e.title = "t";
    e.sources = {hf("o/r", {"ok/a.bin"})};
    // The folder "ok" does not exist yet. A plan made before the first download has to pass, so
    // only existing folders can be resolved.
    EXPECT_TRUE(plan_model_download(e, root));
    e.sources[0].dest = "alias";  // a link that stays inside is fine
    EXPECT_TRUE(plan_model_download(e, root));

    // Without a ".." this path passes the lexical check. "deeper" does not exist, so the refusal
    // has to come from resolving "escape", the part that does.
    e.sources[0].dest = "escape/deeper";
    auto r = plan_model_download(e, root);
    ASSERT_FALSE(r);
    // This message quotes the whole target, dest and file joined, unlike the lexical refusal,
    // which quotes one part.
    EXPECT_EQ(r.error(), fmt::format(msg::kTargetLinksOutsideRoot, "escape/deeper/ok/a.bin"));

    // A link at the file itself.
    e.sources[0].dest.reset();
    fs::create_directories(root / "ok");
    // The link dangles, because "elsewhere/a.bin" is never created. It still has to be refused, so
    // a check that only asks whether the target exists would miss it.
    fs::create_symlink(elsewhere / "a.bin", root / "ok" / "a.bin");
    EXPECT_FALSE(plan_model_download(e, root));
}

}  // namespace
}  // namespace vx::models
