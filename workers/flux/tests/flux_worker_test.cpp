// The FLUX worker as a child process on the tiny models folder: its thread
// count under a CPU set of one core; a copy installed in a data home computes
// on the best variant of the CPU backend, and one whose libggml has no
// variants beside it says so; a chain of
// text encode, empty latent, sample and decode gives the very picture of the
// engine's own text-to-image call from the same noise, and a t2i task line
// writes the engine's pictures for its seeds, a Redux encoding gives the
// engine's weighted tokens, a face-locked sample checks its inputs, the
// face-locked jobs run on the tiny identity models; sampling from a source
// latent keeps it at denoise 0, an inpaint keeps the source latent where the
// mask is black and a local edit changes nothing outside its box; commands
// whose networks this build lacks, missing and damaged inputs are error
// replies after which the session goes on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sched.h>

#include "vx/file.h"
#include "vx/image_codecs/codecs.h"
#include "vx/image_generate/call_steps.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/image_pulid_gen/pulid_text_to_image.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/worker/tensor_file.h"
#include "pulid_gen_fixture.h"

namespace fs = std::filesystem;
using namespace vx::plugins;

namespace {

const fs::path kModels = fs::path(VX_TINY_MODELS) / "models";
const fs::path kIdentityModels = VX_PULID_GEN_FIXTURES;  // the tiny models with the identity models beside them
// A guard against a hang only: on two busy cores one engine reply can take minutes.
const auto kWait = vx::testing::scaled(std::chrono::minutes(5));

class FluxWorker : public ::testing::Test {
protected:
    // Writes every line at once, then reads one reply per job until the exit;
    // `runner` goes before the worker's path on the command line.
    std::vector<vx::Json> session(const std::vector<vx::Json>& lines, std::string threads = "VEXLUME_THREADS=2",
                                  std::vector<std::string> runner = {}, const fs::path& models = kModels) const {
        vx::ProcessOptions options;
        options.argv = std::move(runner);
        options.argv.push_back(exe_.string());
        options.cwd = home_.data_home();
        options.extra_env = {std::move(threads), "VEXLUME_MODELS_DIR=" + models.string(),
                             "VEXLUME_OUTPUT_DIR=" + out().string()};
        options.extra_env.insert(options.extra_env.end(), env_.begin(), env_.end());
        options.stdin_mode = vx::StdinMode::Pipe;
        options.stderr_to = vx::Output::null();
        auto p = vx::Process::start(std::move(options));
        EXPECT_TRUE(p) << p.error();
        if (!p) return {};
        std::string all;
        for (const auto& l : lines) all += vx::json::write(l) + "\n";
        all += R"({"cmd":"shutdown"})" "\n";
        EXPECT_TRUE(p->write_all(all));
        std::vector<vx::Json> replies;
        while (auto line = p->read_line(vx::deadline_after(kWait))) {
            auto j = vx::json::parse(*line);
            EXPECT_TRUE(j) << *line;
            if (j) replies.push_back(*j);
        }
        auto status = p->wait(vx::deadline_after(kWait));
        EXPECT_TRUE(status && status->success());
        return replies;
    }

    static std::string port(const vx::Json& reply, const char* name) {
        auto out = reply.find("output");
        return out != reply.end() && out->is_object() ? out->value(name, "") : "";
    }

    fs::path out() const { return home_.data_home() / "artifacts"; }
    vx::testing::TestHome home_;
    fs::path exe_ = VX_WORKER_EXE;
    std::vector<std::string> env_;  // beside the session's own variables
};

// Under a CPU set of one core the worker computes on one thread (not one per
// CPU of the machine) unless VEXLUME_THREADS names a count.
TEST_F(FluxWorker, ComputesOnTheCpusItMayUse) {
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mask)) ++cpu;
    struct Case {
        const char* env;
        int threads;
    } cases[] = {{"VEXLUME_THREADS=", 1}, {"VEXLUME_THREADS=3", 3}};
    for (const auto& c : cases) {
        auto replies = session({{{"cmd", "init"}}}, c.env, {"taskset", "-c", std::to_string(cpu)});
        ASSERT_EQ(replies.size(), 1u) << c.env;
        EXPECT_EQ(replies[0].value("threads", 0), c.threads) << c.env << ": " << vx::json::write(replies[0]);
    }
}

// A copy of the worker in a data home, where the program installs it, loads
// the CPU backend's variants from beside its libggml, names the one it loaded
// (the one this process loaded on the same CPU) and computes. Beside a libggml
// without its variants every job that computes answers why and the session
// goes on.
TEST_F(FluxWorker, AnInstalledCopyComputesOnTheBestCpuVariant) {
    auto cpu = vx::tensor::cpu_backend();
    ASSERT_TRUE(cpu) << cpu.error();
    exe_ = home_.data_home() / "target" / "release" / "vexlume-flux-worker";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(VX_WORKER_EXE, exe_);
    const std::vector<vx::Json> jobs = {{{"cmd", "init"}},
                                        {{"cmd", "op_text_encode"}, {"prompt", "a red fox"}},
                                        {{"cmd", "op_empty_latent"}, {"width", 32}, {"height", 32}}};
    auto replies = session(jobs);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].value("cpu", ""), (*cpu)->variant) << vx::json::write(replies[0]);
    EXPECT_FALSE(port(replies[1], "conditioning").empty()) << vx::json::write(replies[1]);

    const fs::path bare = home_.root() / "ggml-alone";
    fs::create_directories(bare);
    for (const auto& e : fs::directory_iterator(vx::tensor::cpu_variant_dir())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("libggml") && !name.starts_with("libggml-cpu"))
            fs::copy(e.path(), bare / name, fs::copy_options::copy_symlinks);
    }
    env_ = {"LD_LIBRARY_PATH=" + bare.string()};
    replies = session(jobs);
    ASSERT_EQ(replies.size(), 3u);
    const std::string why = fmt::format(vx::tensor::msg::kNoCpuVariant, bare.string());
    EXPECT_EQ(replies[0].value("message", ""), why) << vx::json::write(replies[0]);
    EXPECT_NE(replies[1].value("message", "").find(why), std::string::npos) << vx::json::write(replies[1]);
    EXPECT_FALSE(port(replies[2], "latent").empty()) << vx::json::write(replies[2]);
}

TEST_F(FluxWorker, OperatorChainGivesTheEngineTextToImagePicture) {
    auto first = session({{{"cmd", "op_text_encode"}, {"prompt", "a red fox"}},
                          {{"cmd", "op_empty_latent"}, {"width", 64}, {"height", 64}, {"seed", 3}}});
    ASSERT_EQ(first.size(), 2u);
    const std::string cond = port(first[0], "conditioning"), latent = port(first[1], "latent");
    ASSERT_FALSE(cond.empty()) << vx::json::write(first[0]);
    ASSERT_FALSE(latent.empty()) << vx::json::write(first[1]);
    EXPECT_EQ(fs::path(latent).parent_path(), out());

    auto chain = session({{{"cmd", "op_sample"}, {"conditioning", cond}, {"latent", latent}, {"steps", 2}, {"seed", 9}}});
    ASSERT_EQ(chain.size(), 1u);
    const std::string sampled = port(chain[0], "latent");
    ASSERT_FALSE(sampled.empty()) << vx::json::write(chain[0]);
    auto decoded = session({{{"cmd", "op_decode"}, {"latent", sampled}}});
    ASSERT_EQ(decoded.size(), 1u);
    const std::string picture = port(decoded[0], "image");
    ASSERT_FALSE(picture.empty()) << vx::json::write(decoded[0]);

    const int64_t shape[] = {1, 16, 8, 8};
    auto noise = vx::worker::read_tensor(latent, vx::worker::DType::F32, shape);
    ASSERT_TRUE(noise) << noise.error();
    const image::flux::HostTensor start{{1, 16, 8, 8}, noise->f32};
    const fs::path engine_out = home_.root() / "engine";
    fs::create_directories(engine_out);
    ImageEnginePlugin engine({{}, kModels, engine_out});
    image::Job job;
    job.prompt = "a red fox";
    job.width = job.height = 64;
    job.steps = 2;
    vx::tensor::Generator rng(3);
    auto want = image::generate::run_text_to_image(
        engine, job, rng, {}, {.threads = 2, .noise = [&](vx::tensor::Generator&, uint32_t, uint32_t) { return start; }});
    ASSERT_TRUE(want) << want.error().display();
    EXPECT_EQ(vx::read_file(picture).value_or("a"), vx::read_file(*want).value_or("b"));
}

// The task lines as the image commands write them: every request field beside "cmd".
template <class Request>
vx::Json task_line(const char* cmd, const Request& request) {
    vx::Json line = {{"cmd", cmd}};
    const vx::Json fields = vx::json::parse(vx::to_json_text(request)).value();
    for (auto& [key, value] : fields.items()) line[key] = value;
    return line;
}

TEST_F(FluxWorker, TaskLinesWriteTheEnginePictures) {
    fs::create_directories(out());
    const fs::path source = out() / "source.png";
    vx::image_codecs::Rgb src{48, 32, std::vector<uint8_t>(48 * 32 * 3)};
    for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = uint8_t(i * 7);
    ASSERT_TRUE(vx::image_codecs::write_rgb(source, src));
    vx::records::T2IRequest t2i;
    t2i.prompt = "a red fox";
    t2i.width = t2i.height = 64;
    t2i.steps = 2;
    t2i.seed = 3;
    t2i.count = 2;
    vx::records::I2IRequest i2i;
    i2i.prompt = "a cat";
    i2i.input_image = source.string();
    i2i.strength = 0.5f;
    i2i.steps = 2;
    auto replies = session({{{"cmd", "init"}}, task_line("t2i", t2i), task_line("i2i", i2i)});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].value("status", ""), "ok");  // the task frame fails on an error here
    replies.erase(replies.begin());

    const vx::Json made = replies[0].value("outputs", vx::Json::array());
    ASSERT_EQ(made.size(), 2u) << vx::json::write(replies[0]);
    const fs::path engine_out = home_.root() / "engine";
    fs::create_directories(engine_out);
    ImageEnginePlugin engine({{}, kModels, engine_out});
    image::Job job;
    job.prompt = t2i.prompt;
    job.width = job.height = 64;
    job.steps = 2;
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(made[k].value("seed", 0u), 3u + k);
        EXPECT_EQ(made[k].value("width", 0u), 64u);
        EXPECT_EQ(fs::path(made[k].value("path", "")).parent_path(), out());
        vx::tensor::Generator rng(3 + k);
        auto want = image::generate::run_text_to_image(engine, job, rng, {}, {.threads = 2});
        ASSERT_TRUE(want) << want.error().display();
        EXPECT_EQ(vx::read_file(made[k].value("path", "")).value_or("a"), vx::read_file(*want).value_or("b"));
    }
    EXPECT_NE(vx::read_file(made[0].value("path", "")), vx::read_file(made[1].value("path", "")));

    const vx::Json redrawn = replies[1].value("outputs", vx::Json::array());
    ASSERT_EQ(redrawn.size(), 1u) << vx::json::write(replies[1]);
    auto picture = vx::image_codecs::decode_rgb(redrawn[0].value("path", ""));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 48u);
    EXPECT_EQ(picture->height, 32u);
    EXPECT_EQ(redrawn[0].value("width", 0u), 48u);
}

TEST_F(FluxWorker, ReduxEncodeWritesTheEngineWeightedTokens) {
    const fs::path reference = fs::path(VX_TINY_MODELS) / "reference.png";
    auto replies = session({
        {{"cmd", "op_redux_encode"}, {"image", reference.string()}, {"weight", 0.5}},
        {{"cmd", "op_redux_encode"}, {"image", reference.string()}, {"downsample", 2}},
        {{"cmd", "op_redux_encode"}, {"image", (out() / "none.png").string()}},
    });
    ASSERT_EQ(replies.size(), 3u);
    const int64_t shape[] = {1, -1, -1};
    auto tokens = vx::worker::read_tensor(port(replies[0], "redux_emb"), vx::worker::DType::F32, shape);
    ASSERT_TRUE(tokens) << vx::json::write(replies[0]);
    auto runner = vx::tensor::Runner::create({.n_threads = 2});
    ASSERT_TRUE(runner);
    auto want = image::generate::encode_reference(kModels, reference, 0.5f, **runner, {});
    ASSERT_TRUE(want) << want.error().display();
    EXPECT_EQ(tokens->f32, want->tokens.values);
    EXPECT_NE(replies[1].value("message", "").find("downsample 1（收到 2）"), std::string::npos) << vx::json::write(replies[1]);
    EXPECT_NE(replies[2].value("message", "").find("输入不存在"), std::string::npos) << vx::json::write(replies[2]);
}

// The tiny models folder holds no identity models: the face-locked sample
// checks its inputs before it loads them and names the failed load, and the
// session goes on.
TEST_F(FluxWorker, PulidSampleChecksItsInputsThenNeedsTheIdentityModels) {
    auto made = session({{{"cmd", "op_text_encode"}, {"prompt", "a face"}},
                         {{"cmd", "op_empty_latent"}, {"width", 16}, {"height", 16}, {"seed", 3}}});
    ASSERT_EQ(made.size(), 2u);
    const std::string cond = port(made[0], "conditioning"), latent = port(made[1], "latent");
    ASSERT_FALSE(cond.empty() || latent.empty()) << vx::json::write(made[0]) << vx::json::write(made[1]);
    const fs::path id = out() / "id.vxt", thin_redux = out() / "thin_redux.vxt";
    ASSERT_TRUE(vx::worker::write_tensor(id, vx::worker::Tensor::floats({1, 32, 2048}, std::vector<float>(32 * 2048))));
    ASSERT_TRUE(vx::worker::write_tensor(thin_redux, vx::worker::Tensor::floats({1, 4, 3}, std::vector<float>(12))));
    const vx::Json base = {{"cmd", "op_pulid_sample"}, {"conditioning", cond}, {"latent", latent}, {"steps", 1}};
    auto with = [&](vx::Json extra) {
        vx::Json j = base;
        for (auto& [k, v] : extra.items()) j[k] = v;
        return j;
    };
    const std::vector<std::pair<vx::Json, std::string>> cases = {
        {base, "缺少 id_emb"},
        {with({{"id_emb", (out() / "none.vxt").string()}}), "输入不存在"},
        {with({{"id_emb", id.string()}, {"redux_emb", thin_redux.string()}}), "中间文件的形状不对"},
        {with({{"id_emb", id.string()}, {"latent", cond}}), "中间文件的形状不对"},
        {with({{"id_emb", id.string()}}), "pulid load"},
        {{{"cmd", "op_pulid_id_encode"}, {"face", id.string()}}, "pulid load"},  // the failed load is not kept
    };
    std::vector<vx::Json> lines;
    for (const auto& c : cases) lines.push_back(c.first);
    lines.push_back({{"cmd", "op_empty_latent"}, {"width", 16}, {"height", 16}});
    auto replies = session(lines);
    ASSERT_EQ(replies.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(replies[i].value("status", ""), "error") << i;
        EXPECT_NE(replies[i].value("message", "").find(cases[i].second), std::string::npos)
            << i << ": " << vx::json::write(replies[i]);
    }
    EXPECT_FALSE(port(replies.back(), "latent").empty()) << vx::json::write(replies.back());
}

TEST_F(FluxWorker, ImageToImageAndInpaintKeepTheSource) {
    fs::create_directories(out());
    const fs::path source = out() / "source.png", mask = out() / "mask.png";
    vx::image_codecs::Rgb src{64, 64, std::vector<uint8_t>(64 * 64 * 3)}, white{64, 64, std::vector<uint8_t>(64 * 64 * 3)};
    for (size_t i = 0; i < 64 * 64; ++i) {
        const size_t x = i % 64, y = i / 64;
        src.pixels[i * 3] = uint8_t(x * 4), src.pixels[i * 3 + 1] = uint8_t(y * 4), src.pixels[i * 3 + 2] = uint8_t((x ^ y) * 4);
        for (size_t c = 0; c < 3; ++c) white.pixels[i * 3 + c] = x >= 32 ? 255 : 0;  // repaint the right half
    }
    ASSERT_TRUE(vx::image_codecs::write_rgb(source, src));
    ASSERT_TRUE(vx::image_codecs::write_rgb(mask, white));

    auto first = session({{{"cmd", "op_text_encode"}, {"prompt", "a cat"}}, {{"cmd", "op_latent_encode"}, {"image", source.string()}}});
    ASSERT_EQ(first.size(), 2u);
    const std::string cond = port(first[0], "conditioning"), z = port(first[1], "latent");
    ASSERT_FALSE(z.empty()) << vx::json::write(first[1]);
    auto second = session({
        {{"cmd", "op_sample"}, {"conditioning", cond}, {"latent", z}, {"denoise", 0.0}},
        {{"cmd", "op_sample"}, {"conditioning", cond}, {"latent", z}, {"denoise", 0.5}, {"steps", 2}, {"seed", 1}},
        {{"cmd", "op_inpaint_sample"}, {"conditioning", cond}, {"image", source.string()}, {"mask", mask.string()},
         {"steps", 2}, {"seed", 1}},
        {{"cmd", "op_decode"}, {"latent", z}},
    });
    ASSERT_EQ(second.size(), 4u);
    const int64_t shape[] = {1, 16, 8, 8};
    auto source_latent = vx::worker::read_tensor(z, vx::worker::DType::F32, shape);
    auto kept = vx::worker::read_tensor(port(second[0], "latent"), vx::worker::DType::F32, shape);
    auto half = vx::worker::read_tensor(port(second[1], "latent"), vx::worker::DType::F32, shape);
    ASSERT_TRUE(source_latent && kept && half) << vx::json::write(vx::Json(second)) << (source_latent ? "" : source_latent.error());
    EXPECT_EQ(kept->f32, source_latent->f32);
    EXPECT_NE(half->f32, source_latent->f32);

    // The inpainted latent is the source's exactly where the mask is black
    // (latent columns 0-3); the decoder's attention spreads every latent over
    // the whole picture, so the pixels are not compared.
    auto painted = vx::worker::read_tensor(port(second[2], "latent"), vx::worker::DType::F32, shape);
    ASSERT_TRUE(painted) << vx::json::write(second[2]);
    size_t kept_cells = 0, changed_cells = 0;
    for (size_t i = 0; i < painted->f32.size(); ++i) {
        const bool same = painted->f32[i] == source_latent->f32[i];
        if (i % 8 < 4) kept_cells += same;
        else changed_cells += !same;
    }
    EXPECT_EQ(kept_cells, painted->f32.size() / 2);
    EXPECT_EQ(changed_cells, painted->f32.size() / 2);
    EXPECT_TRUE(vx::image_codecs::decode_rgb(port(second[3], "image")));
}

TEST_F(FluxWorker, LocalEditChangesOnlyTheMaskBox) {
    fs::create_directories(out());
    const fs::path source = out() / "source.png", mask = out() / "mask.png";
    vx::image_codecs::Rgb src{80, 64, std::vector<uint8_t>(80 * 64 * 3)}, white{80, 64, std::vector<uint8_t>(80 * 64 * 3, 0)};
    for (size_t i = 0; i < 80 * 64; ++i) {
        const size_t x = i % 80, y = i / 80;
        src.pixels[i * 3] = uint8_t(x * 3), src.pixels[i * 3 + 1] = uint8_t(y * 4), src.pixels[i * 3 + 2] = 90;
        if (x >= 50 && x < 60 && y >= 40 && y < 50) white.pixels[i * 3] = white.pixels[i * 3 + 1] = white.pixels[i * 3 + 2] = 255;
    }
    ASSERT_TRUE(vx::image_codecs::write_rgb(source, src));
    ASSERT_TRUE(vx::image_codecs::write_rgb(mask, white));
    auto replies = session({
        {{"cmd", "op_local_edit"}, {"image", source.string()}, {"mask", mask.string()}, {"prompt", "a hat"},
         {"padding", 4}, {"feather", 2}, {"steps", 2}, {"seed", 5}},
        {{"cmd", "op_local_edit"}, {"image", source.string()}, {"mask", source.string()}, {"prompt", " "}},
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(replies[1].value("message", "").find("提示词为空"), std::string::npos);
    auto edited = vx::image_codecs::decode_rgb(port(replies[0], "image"));
    ASSERT_TRUE(edited) << vx::json::write(replies[0]);
    ASSERT_EQ(edited->width, 80u);
    ASSERT_EQ(edited->height, 64u);
    // The box: the padded x 46..64 and y 36..54 grown to 32 × 32, at x 46..78, y 32..64.
    size_t changed_inside = 0, changed_outside = 0;
    for (size_t i = 0; i < 80 * 64 * 3; ++i) {
        const size_t x = (i / 3) % 80, y = (i / 3) / 80;
        const bool differs = edited->pixels[i] != src.pixels[i];
        if (x >= 50 && x < 60 && y >= 40 && y < 50) changed_inside += differs;
        else if (x < 40 || y < 30) changed_outside += differs;
    }
    EXPECT_GT(changed_inside, 0u);
    EXPECT_EQ(changed_outside, 0u);
}

// The face-locked jobs on the identity models' tiny folder, whose sizes the
// worker reads from the weight files: t2i with a reference face gives the
// engine's face-locked picture for its seed and the identity encoding the
// engine's embedding of the face (both with the tiny sizes given outright);
// face-locked i2i and a portrait redraw the photograph at its size; a
// face-locked sample runs on the encoding and refuses one of another width.
TEST_F(FluxWorker, FaceLockedJobsOnTheTinyIdentityModels) {
    const fs::path models = kIdentityModels / "models", face = home_.root() / "face.png";
    const vx::image_codecs::Rgb photo = pulid_gen_test::photo(kIdentityModels);
    ASSERT_TRUE(vx::image_codecs::write_rgb(face, photo));
    vx::records::T2IRequest t2i;
    t2i.prompt = "a face";
    t2i.width = t2i.height = 64;
    t2i.steps = 2;
    t2i.seed = 4;
    t2i.pulid_ref_faces = {face.string()};
    vx::records::I2IRequest i2i{"a face", face.string(), 0.5f, 2, {face.string()}, 0.8f};
    const vx::records::PortraitRequest portrait{"a face", face.string(), 0.4f};
    auto first = session({task_line("t2i", t2i), task_line("i2i", i2i), task_line("portrait", portrait),
                          {{"cmd", "op_pulid_id_encode"}, {"face", face.string()}},
                          {{"cmd", "op_text_encode"}, {"prompt", "a face"}},
                          {{"cmd", "op_empty_latent"}, {"width", 32}, {"height", 32}, {"seed", 2}}},
                         "VEXLUME_THREADS=2", {}, models);
    ASSERT_EQ(first.size(), 6u);
    for (const auto& r : first) ASSERT_NE(r.value("status", ""), "error") << vx::json::write(r);

    const image::pulid::PulidConfig tiny = pulid_gen_test::tiny_config(128);
    const fs::path engine_out = home_.root() / "engine";
    fs::create_directories(engine_out);
    ImageEnginePlugin engine({{}, models, engine_out},
                             image::pulid_gen::pulid_text_to_image_pipelines(
                                 image::generate::text_to_image_pipelines({}, {.threads = 2}),
                                 {.threads = 2, .config = tiny}));
    auto want = engine.generate(t2i);
    ASSERT_TRUE(want) << want.error().display();
    const vx::Json made = first[0].value("outputs", vx::Json::array());
    ASSERT_EQ(made.size(), 1u) << vx::json::write(first[0]);
    EXPECT_EQ(vx::read_file(made[0].value("path", "")).value_or("a"), vx::read_file(want->path).value_or("b"));

    for (size_t i : {1, 2}) {
        const vx::Json redrawn = first[i].value("outputs", vx::Json::array());
        ASSERT_EQ(redrawn.size(), 1u) << vx::json::write(first[i]);
        auto picture = vx::image_codecs::decode_rgb(redrawn[0].value("path", ""));
        ASSERT_TRUE(picture) << vx::json::write(first[i]);
        EXPECT_EQ(picture->width, photo.width);
        EXPECT_EQ(picture->height, photo.height);
    }

    const int64_t id_shape[] = {1, -1, tiny.ca.kv};
    auto id = vx::worker::read_tensor(port(first[3], "id_emb"), vx::worker::DType::F32, id_shape);
    ASSERT_TRUE(id) << vx::json::write(first[3]);
    auto runner = vx::tensor::Runner::create({.n_threads = 2});
    ASSERT_TRUE(runner);
    auto set = image::pulid::PulidModels::load(models, {}, {}, tiny);
    ASSERT_TRUE(set) << set.error();
    auto tokens = set->identity_embedding(**runner, photo);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(id->f32, tokens->values);

    const fs::path thin = out() / "thin_id.vxt";
    ASSERT_TRUE(vx::worker::write_tensor(thin, vx::worker::Tensor::floats({1, 32, 8}, std::vector<float>(32 * 8))));
    const vx::Json sample = {{"cmd", "op_pulid_sample"}, {"conditioning", port(first[4], "conditioning")},
                             {"latent", port(first[5], "latent")}, {"steps", 1}};
    vx::Json locked = sample, refused = sample;
    locked["id_emb"] = port(first[3], "id_emb");
    refused["id_emb"] = thin.string();
    auto second = session({locked, refused}, "VEXLUME_THREADS=2", {}, models);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FALSE(port(second[0], "latent").empty()) << vx::json::write(second[0]);
    EXPECT_NE(second[1].value("message", "").find("中间文件的形状不对"), std::string::npos) << vx::json::write(second[1]);
}

TEST_F(FluxWorker, CancelStopsTheRunningSampleAndTheSessionGoesOn) {
    auto first = session({{{"cmd", "op_text_encode"}, {"prompt", "x"}},
                          {{"cmd", "op_empty_latent"}, {"width", 64}, {"height", 64}, {"seed", 1}}});
    ASSERT_EQ(first.size(), 2u);
    vx::ProcessOptions options;
    options.argv = {VX_WORKER_EXE};
    options.extra_env = {"VEXLUME_THREADS=2", "VEXLUME_MODELS_DIR=" + kModels.string(), "VEXLUME_OUTPUT_DIR=" + out().string()};
    options.stdin_mode = vx::StdinMode::Pipe;
    auto p = vx::Process::start(std::move(options));
    ASSERT_TRUE(p) << p.error();
    const vx::Json job = {{"cmd", "op_sample"}, {"conditioning", port(first[0], "conditioning")},
                          {"latent", port(first[1], "latent")}, {"steps", 100000}};
    ASSERT_TRUE(p->write_line(vx::json::write(job)));
    for (;;) {  // the loop is running once its first step is reported
        auto line = p->read_err_line(vx::deadline_after(kWait));
        ASSERT_TRUE(line);
        if (line->starts_with("step 1/")) break;
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->write_line(R"({"cmd":"cancel"})"));
    auto reply = p->read_line(vx::deadline_after(kWait));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(reply);
    auto j = vx::json::parse(*reply);
    ASSERT_TRUE(j && j->value("status", "") == "error") << *reply;
    EXPECT_LT(took, std::chrono::seconds(5));  // a whole run would take minutes
    ASSERT_TRUE(p->write_line(R"({"cmd":"op_empty_latent","width":16,"height":16})"));
    auto next = p->read_line(vx::deadline_after(kWait));
    ASSERT_TRUE(next);
    EXPECT_FALSE(port(*vx::json::parse(*next), "latent").empty()) << *next;
    ASSERT_TRUE(p->write_line(R"({"cmd":"shutdown"})"));
    auto status = p->wait(vx::deadline_after(kWait));
    EXPECT_TRUE(status && status->success());
}

TEST_F(FluxWorker, MissingNetworksAndBadInputsAreAnsweredAndTheSessionGoesOn) {
    fs::create_directories(out());
    const fs::path junk = out() / "junk.vxt", none = out() / "none.vxt";
    ASSERT_TRUE(vx::write_file(junk, R"({"width":64,"height":64})"));
    auto replies = session({
        {{"cmd", "upscale"}, {"image", junk.string()}},
        {{"cmd", "op_kontext_sample"}},
        {{"cmd", "t2i"}, {"prompt", "x"}, {"width", "wide"}},
        {{"cmd", "i2i"}, {"prompt", "x"}, {"input_image", none.string()}, {"strength", 0.5}, {"steps", 2}},
        {{"cmd", "portrait"}, {"prompt", "x"}, {"reference_image", none.string()}, {"strength", 0.5}},
        {{"cmd", "op_pulid_id_encode"}, {"face", none.string()}},
        {{"cmd", "op_pulid_id_encode"}, {"face", junk.string()}},  // this models folder has no identity models
        {{"cmd", "op_decode"}, {"latent", junk.string()}},
        {{"cmd", "op_decode"}, {"latent", none.string()}},
        {{"cmd", "op_inpaint_sample"}, {"conditioning", junk.string()}},
        {{"cmd", "op_empty_latent"}, {"width", -5}},
        {{"cmd", "op_nothing"}},
        {{"cmd", "op_empty_latent"}, {"width", 32}, {"height", 48}},
    });
    const std::vector<std::string> says = {
        "没有4× 超分网络（upscale）", "没有Kontext 采样模型", "任务字段无效", "输入不存在: " + none.string(),
        "输入不存在: " + none.string(), "输入不存在: " + none.string(), "pulid load", "不是中间文件",
        "输入不存在: " + none.string(), "不是中间文件", "尺寸无效", "未知命令: op_nothing"};
    ASSERT_EQ(replies.size(), says.size() + 1);
    for (size_t i = 0; i < says.size(); ++i) {
        EXPECT_EQ(replies[i].value("status", ""), "error") << i;
        EXPECT_NE(replies[i].value("message", "").find(says[i]), std::string::npos) << i << ": " << vx::json::write(replies[i]);
    }
    const int64_t shape[] = {1, 16, 6, 4};  // 48 high, 32 wide
    EXPECT_TRUE(vx::worker::read_tensor(port(replies.back(), "latent"), vx::worker::DType::F32, shape));
}

}  // namespace
