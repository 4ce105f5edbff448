// Speech-token generation's rules driven through the logits seam with
// hand-made score tables, so the expected tokens are exact: the length
// limits, the masks, the choice, the stop rule, the rows fed, the debug file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vx/testing/log_capture.h"
#include "vx/plugins/cosyvoice/debug_file.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/testing/test_home.h"

namespace fs = std::filesystem;
using namespace vx::plugins::cosyvoice;

namespace {

using Logits = std::vector<float>;
// Scores of step k: 6564 zeros changed by `fill`.
LogitsStep table(std::function<void(size_t k, Logits&)> fill, std::vector<std::vector<float>>* fed = nullptr) {
    auto k = std::make_shared<size_t>(0);
    return [=](std::span<const float> rows, size_t count, uint64_t) -> std::expected<Logits, vx::kernel::KernelError> {
        EXPECT_EQ(rows.size(), count * kHidden);
        if (fed) fed->emplace_back(rows.begin(), rows.end());
        Logits l(kHeadWidth, 0.0f);
        fill((*k)++, l);
        return l;
    };
}

std::vector<uint32_t> ids(size_t n) { return std::vector<uint32_t>(n, 0); }

std::vector<uint32_t> run(const LogitsStep& step, size_t n, const fs::path& debug = {}) {
    auto r = generate_speech_tokens(step, {}, ids(n), ids(3), debug);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<uint32_t>{};
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Generation, LengthLimitsMasksAndChoice) {
    // All scores equal: ties go to the highest id, 6560 is masked before
    // min_len (30 for 15 text ids), the last six are never repeated, and the
    // length caps at 300.
    auto flat = run(table([](size_t, Logits&) {}), 15);
    ASSERT_EQ(flat.size(), 300u);
    EXPECT_EQ(flat[0], 6559u);
    EXPECT_EQ(flat[6], 6553u);
    EXPECT_EQ(flat[7], 6559u);
    EXPECT_EQ(flat[30], 6560u);
    for (size_t i = 0; i < flat.size(); ++i)
        for (size_t j = i >= 6 ? i - 6 : 0; j < i; ++j) ASSERT_NE(flat[i], flat[j]) << i;

    // 150 text ids: min_len 300, so a huge end logit never stops it and 6560
    // is never chosen.
    auto never = run(table([](size_t, Logits& l) {
                         l[6560] = 50.0f;
                         l[kEndOfSpeech] = 1e9f;
                     }),
                     150);
    ASSERT_EQ(never.size(), 300u);
    EXPECT_EQ(std::count(never.begin(), never.end(), 6560u), 0);

    struct Case {
        const char* name;
        size_t n;
        std::function<void(size_t, Logits&)> fill;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"no text: no step", 0, [](size_t, Logits&) { ADD_FAILURE(); }, {}},
        {"end at exactly +3.0 continues, above it stops", 1,
         [](size_t k, Logits& l) {
             l[10 + k] = 1.0f;
             l[kEndOfSpeech] = k == 3 ? 4.5f : 4.0f;
         },
         {10, 11, 12}},
        {"end ignored before min_len", 2, [](size_t k, Logits& l) {
             l[20 + k] = 1.0f;
             l[kEndOfSpeech] = 100.0f;
         },
         {20, 21, 22, 23}},
        {"equal top scores: the higher id", 1,
         [](size_t, Logits& l) {
             l[7] = l[9] = 2.0f;
             l[kEndOfSpeech] = -100.0f;
         },
         {9, 7, 6560, 6559, 6558, 6557, 6556, 9, 7, 6560, 6559, 6558, 6557, 6556, 9, 7, 6560, 6559, 6558, 6557}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(table(c.fill), c.n), c.expected) << c.name;
}

TEST(Generation, FeedsTableRowsAndZerosOutsideThem) {
    vx::testing::LogCapture log;
    std::vector<float> text(2 * kHidden), start(2 * kHidden), speech(3 * kHidden);
    for (size_t i = 0; i < text.size(); ++i) text[i] = 1.0f + static_cast<float>(i / kHidden);  // rows of 1, 2
    for (size_t i = 0; i < start.size(); ++i) start[i] = 10.0f + static_cast<float>(i / kHidden);
    for (size_t i = 0; i < speech.size(); ++i) speech[i] = 100.0f + static_cast<float>(i / kHidden);
    std::vector<std::vector<float>> fed;
    // Token 2 (inside the speech table), then 6000 (outside it), then the end.
    auto step = table(
        [](size_t k, Logits& l) {
            l[k == 0 ? 2 : 6000] = 5.0f;
            l[0] = -1.5f;
            l[kEndOfSpeech] = k == 2 ? 9.0f : 0.0f;
        },
        &fed);
    const std::vector<uint32_t> instruct{1, 7}, text_ids{0};  // id 7 lies outside the text table
    auto tokens = generate_speech_tokens(step, {text, start, speech}, text_ids, instruct, {});
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ(*tokens, (std::vector<uint32_t>{2, 6000}));
    ASSERT_EQ(fed.size(), 3u);
    ASSERT_EQ(fed[0].size(), 5 * kHidden);  // start, instruction, two text rows, task
    const float firsts[] = {10, 2, 0, 1, 11};
    for (size_t r = 0; r < 5; ++r) EXPECT_EQ(fed[0][r * kHidden + kHidden - 1], firsts[r]) << r;
    EXPECT_EQ(fed[1], std::vector<float>(kHidden, 102.0f));
    EXPECT_EQ(fed[2], std::vector<float>(kHidden, 0.0f));
    EXPECT_TRUE(log.contains("[cosyvoice] step=0 seq=5 logits=[-1.5000,5.0000]"));
    EXPECT_TRUE(log.contains("[cosyvoice] step=2 seq=7 logits=[-1.5000,9.0000]"));
    // 6000 is masked as a repeat, so the best is another id with logit 0.
    EXPECT_TRUE(log.contains("[cosyvoice] EOS at step 2 (eos=9.00>best=0.00)"));
    EXPECT_TRUE(log.contains("[cosyvoice] Speech tokens: 2 tokens"));
}

TEST(Generation, DebugRecordStepFailureAndStop) {
    vx::testing::TestHome home;
    const fs::path dir = home.root();
    run(table([](size_t, Logits&) {}), 0, dir);
    auto three = table([](size_t k, Logits& l) {
        l[5 - k] = 1.0f;
        l[kEndOfSpeech] = k == 3 ? 9.0f : 0.0f;
    });
    run(three, 1, dir);
    EXPECT_EQ(read(dir / kDebugFileName),
              "[cosyvoice] Generated 0 speech tokens from 0 text tokens\n"
              "[cosyvoice] Speech tokens: first20=[], range=[0-0], unique=0\n"
              "  All tokens: []\n"
              "[cosyvoice] Generated 3 speech tokens from 1 text tokens\n"
              "[cosyvoice] Speech tokens: first20=[5, 4, 3], range=[3-5], unique=3\n"
              "  All tokens: [5, 4, 3]\n");

    // A record past 8 MiB is moved aside before the next one.
    std::ofstream(dir / kDebugFileName, std::ios::app) << std::string(8u * 1024 * 1024, 'x');
    append_debug_file(dir, "next\n");
    EXPECT_EQ(read(dir / kDebugFileName), "next\n");
    EXPECT_GT(fs::file_size(dir / kDebugPrevName), 8u * 1024 * 1024);

    // A failing step or a stop ends it with nothing written.
    auto broken = [](std::span<const float>, size_t, uint64_t) -> std::expected<Logits, vx::kernel::KernelError> {
        return std::unexpected(vx::kernel::KernelError::inference_failed("qwen2 forward: broken"));
    };
    auto r = generate_speech_tokens(broken, {}, ids(2), ids(1), dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Model inference failed: qwen2 forward: broken");
    std::stop_source stop;
    stop.request_stop();
    r = generate_speech_tokens(table([](size_t, Logits&) {}), {}, ids(2), ids(1), dir, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Model inference failed: cancelled");
    EXPECT_EQ(read(dir / kDebugFileName), "next\n");
}

}  // namespace
