// The denoising loops: exactly, with a fake model that returns a known
// velocity and records what it was given; then on the tiny FLUX against the
// torch loop, with the identity hook at every step, a failing hook and a stop
// request mid-loop. Packing, unpacking and position ids beside them.
#include "flux_fixture.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "vx/image_flux/flux_messages.h"
#include "vx/image_flux/loops.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/testing/wait.h"

using namespace flux_test;
using namespace vx::plugins::image::flux;
using vx::tensor::Result;

namespace {

// A fake model: pred = velocity (one value per token feature), recording the
// timesteps and guidance of every call.
struct Fake {
    // The failing call is counted from 1, and the default SIZE_MAX means that no call fails.
    explicit Fake(std::vector<float> v, size_t fail = SIZE_MAX) : velocity(std::move(v)), fail_at(fail) {}
    std::vector<float> velocity;
    std::vector<std::vector<float>> timesteps, guidance;
    // Addresses kept for comparison alone: equal ones across two calls show that the loop reuses
    // one guidance vector.
    std::vector<const float*> guidance_data;
    size_t fail_at = SIZE_MAX;

    ModelCall call() {
        // The lambda captures this, so the Fake must outlive the loop that runs it.
        return [this](const StepInputs& s) -> Result<HostTensor> {
            timesteps.emplace_back(s.timesteps.begin(), s.timesteps.end());
            guidance.emplace_back(s.guidance.begin(), s.guidance.end());
            guidance_data.push_back(s.guidance.data());
            // Checked after recording, so the failing call is itself included in timesteps.size().
            if (timesteps.size() == fail_at) return std::unexpected(std::string("module 3 failed"));
            // Claims the shape of the input whatever the length of velocity, which lets a test
            // return a tensor whose shape and values disagree.
            return HostTensor{s.img.shape, velocity};
        };
    }
};

HostTensor tokens(int64_t batch, int64_t n, int64_t c, float first = 0.0f) {
    HostTensor t{{batch, n, c}, std::vector<float>(size_t(batch * n * c))};
    // Multiples of 0.25 are exact in F32, so the loop tests can compare with equality.
    for (size_t i = 0; i < t.values.size(); ++i) t.values[i] = first + 0.25f * float(i);
    return t;
}

TEST(EulerLoop, OneStepFromOneToZeroReturnsImgMinusPred) {
    const HostTensor img = tokens(1, 2, 3);
    Fake fake(std::vector<float>{1.5f, -2.0f, 0.25f, 3.0f, 0.0f, -1.0f});
    const std::vector<double> schedule{1.0, 0.0};
    auto out = denoise_unguided(fake.call(), img, schedule);
    ASSERT_TRUE(out) << out.error();
    // A schedule of two entries makes one call, at the first entry; the closing 0.0 is a target
    // and is never passed to the model.
    ASSERT_EQ(fake.timesteps, (std::vector<std::vector<float>>{{1.0f}}));
    for (size_t i = 0; i < img.values.size(); ++i) EXPECT_EQ(out->values[i], img.values[i] - fake.velocity[i]);
}

TEST(EulerLoop, StepsUseTheFactorInDoublePrecision) {
    // 0.3 − 0.9 is −0.6000000000000001 in f64; the F32 product keeps that factor.
    const HostTensor img{{1, 1, 1}, {1.0f}};
    Fake fake({1.0f / 3.0f});
    const std::vector<double> schedule{0.9, 0.3};
    auto out = denoise_unguided(fake.call(), img, schedule);
    ASSERT_TRUE(out);
    // Mirrors the loop's arithmetic: product and sum in double, rounded once to F32 at the end.
    // Rounding the factor to F32 first could move the last bit.
    EXPECT_EQ(out->values[0], float(1.0 + double(1.0f / 3.0f) * (0.3 - 0.9)));
    EXPECT_EQ(fake.timesteps[0][0], 0.9f);
}

TEST(EulerLoop, ShortSchedulesMakeNoCall) {
    const HostTensor img = tokens(1, 2, 2);
    // n entries describe n − 1 steps, so none and one both leave nothing to do, and img must come
    // back unchanged.
    for (const std::vector<double>& schedule : {std::vector<double>{}, std::vector<double>{0.5}}) {
        Fake fake(std::vector<float>(4, 1.0f));
        auto out = denoise_guided(fake.call(), img, schedule, kGuidance);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, img);
        EXPECT_TRUE(fake.timesteps.empty());
    }
}

TEST(EulerLoop, TimestepAndGuidanceVectorsOfEachForm) {
    // A batch of two is what separates the forms: guided and unguided calls pass one timestep per
    // item, the identity forms a single entry for the whole batch.
    const HostTensor img = tokens(2, 1, 2);
    const std::vector<double> schedule{1.0, 0.5, 0.0};
    struct Case {
        const char* name;
        std::function<Result<HostTensor>(const ModelCall&)> run;
        size_t timestep_entries;
        std::vector<float> guidance;
    } cases[] = {
        {"guided", [&](const ModelCall& c) { return denoise_guided(c, img, schedule, kGuidance); }, 2, {4.0f, 4.0f}},
        {"unguided", [&](const ModelCall& c) { return denoise_unguided(c, img, schedule); }, 2, {}},
        {"identity, GGUF", [&](const ModelCall& c) { return denoise_identity(c, img, schedule, kGuidance); }, 1, {4.0f}},
        {"identity, dense", [&](const ModelCall& c) { return denoise_identity(c, img, schedule, std::nullopt); }, 1, {}},
    };
    for (const auto& c : cases) {
        Fake fake(std::vector<float>(4, 2.0f));
        auto out = c.run(fake.call());
        ASSERT_TRUE(out) << c.name;
        // Two steps of 2 × (−0.5) each.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out->values[i], img.values[i] - 2.0f) << c.name;
        ASSERT_EQ(fake.timesteps.size(), 2u) << c.name;
        EXPECT_EQ(fake.timesteps[0], std::vector<float>(c.timestep_entries, 1.0f)) << c.name;
        EXPECT_EQ(fake.timesteps[1], std::vector<float>(c.timestep_entries, 0.5f)) << c.name;
        EXPECT_EQ(fake.guidance[0], c.guidance) << c.name;
        // Compares addresses, not values: a vector rebuilt at each step could hold the same
        // numbers and would go unnoticed otherwise.
        EXPECT_EQ(fake.guidance_data[0], fake.guidance_data[1]) << c.name << ": guidance made once";
    }
}

TEST(EulerLoop, FailuresStopsAndProgress) {
    const HostTensor img = tokens(1, 1, 2);
    const std::vector<double> schedule{1.0, 0.75, 0.5, 0.25, 0.0};
    {
        // Fails at the second of four steps. The error text must arrive unaltered, and the count
        // of 2 shows that no further call follows.
        Fake fake({1.0f, 1.0f}, 2);
        auto out = denoise_identity(fake.call(), img, schedule, kGuidance);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "module 3 failed");
        EXPECT_EQ(fake.timesteps.size(), 2u);
    }
    {
        Fake fake({1.0f});  // fewer values than the tokens have
        auto out = denoise_unguided(fake.call(), img, schedule);
        ASSERT_FALSE(out);
        // Both shapes in the message are equal because the fake reports the right shape with one
        // value too few; the loop has to compare the number of values as well.
        EXPECT_EQ(out.error(), fmt::format(msg::kPredShape, "[1, 1, 2]", "[1, 1, 2]"));
    }
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        Fake fake({1.0f, bad}, SIZE_MAX);
        auto out = denoise_unguided(fake.call(), img, schedule);
        ASSERT_FALSE(out);
        // The check runs after every step, so the bad value is reported at step 1 of 4 and costs
        // one call instead of four.
        EXPECT_EQ(out.error(), fmt::format(msg::kLatentNotFinite, 1, 4));
        EXPECT_EQ(fake.timesteps.size(), 1u);
    }
    {
        Fake fake({1.0f, 1.0f});
        std::stop_source stop;
        std::vector<std::pair<size_t, size_t>> steps;
        LoopControl control{stop.get_token(), [&](size_t s, size_t n) {
                                steps.emplace_back(s, n);
                                // The stop is requested from inside the progress callback of step
                                // 2. The loop must notice it before a third call and return the
                                // cancel text, not a half-denoised latent.
                                if (s == 2) stop.request_stop();
                            }};
        auto out = denoise_guided(fake.call(), img, schedule, kGuidance, control);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), vx::tensor::msg::kCancelled);
        EXPECT_EQ(fake.timesteps.size(), 2u);
        EXPECT_EQ(steps, (std::vector<std::pair<size_t, size_t>>{{1, 4}, {2, 4}}));
    }
}

TEST(EulerLoop, EachPipelineFindsItsRow) {
    for (auto p : {Pipeline::text_to_image, Pipeline::pulid_text_to_image, Pipeline::image_to_image})
        for (bool gguf : {false, true})
            for (bool faces : {false, true}) {
                const LoopRow& r = loop_row(p, gguf, faces);
                EXPECT_EQ(r.pipeline, p);
                EXPECT_EQ(r.gguf, gguf);
                // The faces argument counts for image_to_image alone: text_to_image rows have it
                // false and pulid_text_to_image rows have it true, whatever the caller passes.
                EXPECT_EQ(r.faces, p == Pipeline::pulid_text_to_image || (p == Pipeline::image_to_image && faces));
                // GGUF rows have a guidance value whatever their model kind; among the others it
                // is tied to the dense kind.
                EXPECT_EQ(r.guidance.has_value(), gguf || r.model == ModelKind::dense);
            }
}

// --- sampling helpers -------------------------------------------------------------

TEST(Sampling, PackUnpackAndIds) {
    // 1 × 16 × 4 × 6 with distinct values: h = 64 gives 2⌈64/16⌉ = 8 rows,
    // so a 4 × 6 latent comes from a 32 × 48 picture.
    HostTensor latent{{1, 16, 4, 6}, std::vector<float>(16 * 24)};
    // Each value is its own index, so any misplaced element shows where it came from.
    for (size_t i = 0; i < latent.values.size(); ++i) latent.values[i] = float(i);
    auto packed = pack(latent);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->shape, (vx::tensor::Shape{1, 6, 64}));
    // Token (row 1, column 2): channel 0's patch at latent rows 2–3, columns 4–5, then channel 1.
    const float* t = packed->values.data() + (1 * 3 + 2) * 64;
    // The token is number 1 · 3 + 2 = 5. Its patch starts at latent row 2, column 4, which is
    // index 2 · 6 + 4 = 16; the next row adds 6, giving 22, and the next channel adds 4 · 6 = 24.
    EXPECT_EQ(std::vector<float>(t, t + 5), (std::vector<float>{16, 17, 22, 23, 24 + 16}));
    auto back = unpack(*packed, 32, 48);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, latent);
    // A height of 64 asks for 4 × 3 = 12 tokens where the tensor has 6.
    EXPECT_EQ(unpack(*packed, 64, 48).error(), fmt::format(msg::kTokensShape, "[1, 6, 64]", 64, 48));
    // Three latent rows cannot be cut into patches two rows high.
    EXPECT_FALSE(pack(HostTensor{{1, 16, 3, 6}, std::vector<float>(16 * 18)}));

    const HostTensor ids = image_ids(1, 3, 2);
    EXPECT_EQ(ids.shape, (vx::tensor::Shape{1, 6, 3}));
    EXPECT_EQ(ids.values, (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 1}));

    vx::tensor::Generator gen(5);
    const HostTensor n = noise(gen, 100, 33);
    // 100 pixels round up to 7 patches and 33 to 3, and each patch covers two latent cells a side:
    // 14 × 6.
    EXPECT_EQ(n.shape, (vx::tensor::Shape{1, 16, 14, 6}));
    // The embeddings have a batch of 1 and the latent one of 2, so the state must repeat the
    // former. A 2 × 2 latent is a single patch, hence one image id per item.
    auto state = sampling_state(HostTensor{{1, 2, 4}, std::vector<float>(8, 1.0f)}, HostTensor{{1, 3}, {1, 2, 3}},
                                HostTensor{{2, 16, 2, 2}, std::vector<float>(128)});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->txt.shape, (vx::tensor::Shape{2, 2, 4}));
    EXPECT_EQ(state->txt_ids, (HostTensor{{2, 2, 3}, std::vector<float>(12, 0.0f)}));
    EXPECT_EQ(state->y.values, (std::vector<float>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(state->img_ids.shape, (vx::tensor::Shape{2, 1, 3}));
}

// --- on the tiny FLUX --------------------------------------------------------------

class FluxLoopTest : public ::testing::Test {
protected:
    // Loads the model and builds the state from the same inputs the torch loop had. A failed
    // assertion here keeps the test body from running with a null model_.
    void SetUp() override {
        auto m = FluxModel::load(tiny_config(), vx::tensor::WeightStore(open(fixtures() / "flux_f32.safetensors")));
        ASSERT_TRUE(m) << m.error();
        model_ = std::make_unique<FluxModel>(std::move(*m));
        auto s = sampling_state(in_.txt, in_.y, npy("latent"));
        ASSERT_TRUE(s) << s.error();
        state_ = std::move(*s);
    }
    std::unique_ptr<vx::tensor::Runner> runner_ = runner();
    std::unique_ptr<FluxModel> model_;
    Inputs in_;
    SamplingState state_;
};

TEST_F(FluxLoopTest, TwoStepsMatchTheTorchLoop) {
    // Checked first and exactly, so a fault in packing or ids is told apart from a numerical
    // difference in the loop.
    EXPECT_EQ(state_.img, in_.img) << "packing differs from the reference's";
    EXPECT_EQ(state_.img_ids, in_.img_ids);
    // Steps of unequal length, −0.4 and −0.6, so a loop that assumed even steps would miss the
    // reference.
    const std::vector<double> schedule{1.0, 0.6, 0.0};
    auto out = denoise_unguided(flux_call(*model_, *runner_, state_, nullptr, {}), state_.img, schedule);
    ASSERT_TRUE(out) << out.error();
    EXPECT_LE(rel_l2(out->values, npy("loop_unguided").values), 3e-3);
}

TEST_F(FluxLoopTest, IdentityLoopCallsTheHookTwentyTimesPerStep) {
    std::vector<size_t> ks;
    Identity id{{{1, 32, 2048}, std::vector<float>(32 * 2048, 0.1f)}, 0.8f, nullptr};
    id.hook = identity_hook([&](vx::tensor::Graph& g, size_t k, ggml_tensor*, ggml_tensor* img32) {
        ks.push_back(k);
        return g.scale(img32, 0.01f);
    });
    const std::vector<double> schedule{1.0, 0.5, 0.0};
    auto with = denoise_identity(flux_call(*model_, *runner_, state_, &id, {}), state_.img, schedule, std::nullopt);
    ASSERT_TRUE(with) << with.error();
    ASSERT_EQ(ks.size(), 40u);
    // Two steps of 20 calls each; the index starts again at 0 with the second step, so ks[20] is
    // 0.
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(ks[i], i % 20);

    // Weight 0 gives the loop without identity, and no hook call.
    ks.clear();
    id.weight = 0.0f;
    auto off = denoise_identity(flux_call(*model_, *runner_, state_, &id, {}), state_.img, schedule, std::nullopt);
    auto plain = denoise_identity(flux_call(*model_, *runner_, state_, nullptr, {}), state_.img, schedule, std::nullopt);
    ASSERT_TRUE(off && plain);
    EXPECT_EQ(off->values, plain->values);
    // Proves that the hook did change the result, without which the equality for weight 0 would
    // say little.
    EXPECT_NE(with->values, plain->values);
    EXPECT_TRUE(ks.empty());

    // A failing module ends the loop with its own text.
    id.weight = 0.8f;
    id.hook = identity_hook([](vx::tensor::Graph&, size_t, ggml_tensor*, ggml_tensor*) -> Result<ggml_tensor*> {
        return std::unexpected(std::string("to_q: inner sizes differ"));
    });
    auto failed = denoise_identity(flux_call(*model_, *runner_, state_, &id, {}), state_.img, schedule, kGuidance);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "to_q: inner sizes differ");
}

TEST_F(FluxLoopTest, AStopEndsAFourStepLoopQuickly) {
    std::stop_source stop;
    std::atomic<bool> first_step{false};
    LoopControl control{stop.get_token(), [&](size_t, size_t) { first_step = true; }};
    const std::vector<double> schedule{1.0, 0.75, 0.5, 0.25, 0.0};
    Result<HostTensor> out;
    std::atomic<bool> done{false};
    std::jthread loop([&] {
        // The token goes to the model call as well as to the loop control, so a stop can act
        // during a step and not just between two.
        out = denoise_unguided(flux_call(*model_, *runner_, state_, nullptr, stop.get_token()), state_.img, schedule,
                               control);
        // Set after out has been assigned, so a true value means the loop has returned.
        done = true;
    });
    // Waiting for the first step puts the stop in the middle of the loop; asked for earlier, it
    // might be seen before any work began.
    ASSERT_TRUE(vx::testing::wait_until([&] { return first_step.load(); }));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_TRUE(vx::testing::wait_until([&] { return done.load(); }));
    const auto took = std::chrono::steady_clock::now() - asked;
    // Joins before out is read, so the thread has finished with it. On an early return from an
    // assertion the jthread joins by itself, ahead of the variables it uses, because it was
    // declared after them.
    loop.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), vx::tensor::msg::kCancelled);
    // The time includes the polling of wait_until, so the bound covers more than the loop's own
    // reaction.
    EXPECT_LT(took, std::chrono::milliseconds(250));
}

}  // namespace
