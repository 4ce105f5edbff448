// vexlume-flux-worker: one resident session over the image engine's pieces.
// op_text_encode (T5 and CLIP into a conditioning), op_empty_latent (seeded
// noise), op_latent_encode and op_decode (the autoencoder), op_sample (the
// FLUX loop, from noise or, with denoise < 1, from a source latent) and
// op_inpaint_sample (the loop keeping the source where the mask is black)
// pass their results as tensor files in VEXLUME_OUTPUT_DIR; the models under
// VEXLUME_MODELS_DIR are opened on first use and kept between jobs. Jobs
// whose networks this build lacks answer an error naming them. op_local_edit
// runs the inpaint on the mask's box and writes the whole picture back. The
// task lines t2i, i2i and portrait run the engine's whole pipelines and name
// the PNGs they wrote; op_redux_encode and op_pulid_id_encode write a
// reference picture's Redux tokens and a face's identity embedding, which
// op_pulid_sample locks into the loop through the kept identity models.
#include "flux_worker_messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <map>
#include <memory>
#include <random>

#include "vx/image_codecs/codecs.h"
#include "vx/image_encoders/autoencoder.h"
#include "vx/image_flux/loops.h"
#include "vx/image_flux/model.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/call_steps.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/redux_join.h"
#include "vx/image_generate/text.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/image_i2i/image_to_image.h"
#include "vx/image_pulid_gen/identity.h"
#include "vx/image_pulid_gen/pulid_gen_messages.h"
#include "vx/paths.h"
#include "vx/plugins/image.h"
#include "vx/plugins/image/helpers.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/threads.h"
#include "vx/uuid.h"
#include "vx/worker/session.h"
#include "vx/worker/tensor_file.h"
#include "vx/worker/worker_messages.h"

namespace fs = std::filesystem;
namespace img = vx::plugins::image;
namespace flux = vx::plugins::image::flux;
namespace encoders = vx::plugins::image::encoders;
namespace pulid = vx::plugins::image::pulid;
namespace pulid_gen = vx::plugins::image::pulid_gen;
using flux::HostTensor;
using vx::records::I2IRequest;
using vx::records::PortraitRequest;
using vx::records::T2IRequest;

namespace vx::flux_worker {

namespace {

using worker::error_reply;
using worker::text_of;

fs::path env_dir(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

std::string display(const kernel::KernelError& e) { return e.display(); }

worker::Tensor to_file(const HostTensor& t) {
    return worker::Tensor::floats({t.shape.begin(), t.shape.end()}, t.values);
}
HostTensor from_file(worker::Tensor t) { return {{t.shape.begin(), t.shape.end()}, std::move(t.f32)}; }

// A size or a count: `fallback` when absent, 0 when not in 1 ..= 1e6.
uint32_t dimension(const Json& job, std::string_view key, uint32_t fallback) {
    auto it = job.find(std::string(key));
    if (it == job.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    return v >= 1 && v <= 1e6 ? static_cast<uint32_t>(v) : 0;
}

std::optional<uint64_t> seed_of(const Json& job) {
    auto s = job.find("seed");
    if (s != job.end() && s->is_number_integer() && s->get<int64_t>() >= 0) return s->get<uint64_t>();
    return std::nullopt;
}

// The commands whose networks this build does not carry, and what they lack.
const std::map<std::string, std::string_view, std::less<>> kLacking = {
    {"upscale", msg::kUpscaler},           {"op_kontext_sample", msg::kKontext},
    {"op_crop_region", msg::kRegions},    {"op_paste_region", msg::kRegions},
};

// What a face-locked sample adds to the loop (null: nothing).
struct FaceLock {
    const flux::Identity* identity = nullptr;
    const encoders::ReduxTokens* redux = nullptr;
};

class Worker {
public:
    Worker() : models_(env_dir("VEXLUME_MODELS_DIR", paths::data_home_dir() / "models")),
               out_(env_dir("VEXLUME_OUTPUT_DIR", paths::data_home_dir() / "output")) {}

    Json handle(const Json& job, std::stop_token stop) {
        stop_ = stop;
        const std::string cmd = job.value("cmd", std::string());
        if (auto lacking = kLacking.find(cmd); lacking != kLacking.end())
            return error_reply(fmt::format(msg::kLacks, lacking->second, cmd));
        // The image commands open every task with an init line: models load
        // on first use, so there is nothing to do but load ggml's CPU backend
        // and say the session is up, on how many threads and with which
        // variant of the backend it computes.
        if (cmd == "init") {
            auto cpu = tensor::cpu_backend();
            if (!cpu) return error_reply(cpu.error());
            return {{"status", "ok"}, {"threads", tensor::engine_threads()}, {"cpu", (*cpu)->variant}};
        }
        if (cmd == "t2i") return task<T2IRequest>(job);
        if (cmd == "i2i") return task<I2IRequest>(job);
        if (cmd == "portrait") return task<PortraitRequest>(job);
        if (cmd == "op_text_encode") return text_encode(job);
        if (cmd == "op_empty_latent") return empty_latent(job);
        if (cmd == "op_latent_encode") return latent_encode(job);
        if (cmd == "op_sample") return sample(job);
        if (cmd == "op_inpaint_sample") return inpaint(job);
        if (cmd == "op_local_edit") return local_edit(job);
        if (cmd == "op_decode") return decode(job);
        if (cmd == "op_redux_encode") return redux_encode(job);
        if (cmd == "op_pulid_id_encode") return id_encode(job);
        if (cmd == "op_pulid_sample") return pulid_sample(job);
        return error_reply(fmt::format(worker::msg::kUnknownCommand, cmd));
    }

private:
    fs::path new_file(std::string_view prefix, std::string_view ext) const {
        std::error_code ec;
        fs::create_directories(out_, ec);
        return out_ / fmt::format("{}_{}.{}", prefix, short_uuid(), ext);
    }

    // The engine with its three pipelines, writing straight into the output folder.
    plugins::ImageEnginePlugin& engine() {
        if (!engine_) {
            const unsigned threads = unsigned(tensor::engine_threads());
            plugins::ImagePipelines table = img::generate::text_to_image_pipelines({}, {.threads = threads});
            table = img::pulid_gen::pulid_text_to_image_pipelines(std::move(table), {.threads = threads});
            table = img::i2i::image_to_image_pipelines(std::move(table), {.threads = threads});
            std::error_code ec;
            fs::create_directories(out_, ec);
            engine_ = std::make_unique<plugins::ImageEnginePlugin>(plugins::ImageEnginePlugin::Params{{}, models_, out_}, std::move(table));
        }
        return *engine_;
    }

    static Json output_of(const plugins::GeneratedImage& image, std::optional<uint64_t> seed) {
        Json o = {{"path", image.path}, {"width", image.width}, {"height", image.height}};
        if (seed) o["seed"] = *seed;
        return o;
    }

    // A task line: the request's fields beside "cmd", answered with every
    // written picture in {"outputs":[{"path","width","height","seed"}]}.
    // t2i draws `count` pictures (at least one) from seed, seed + 1, ...; a
    // request without a seed gets a random one so the reply can name it.
    // i2i runs on its input picture; a portrait is the reference picture
    // redrawn at `strength` with its own face locked in.
    template <class Request>
    Json task(const Json& job) {
        Json fields = job;
        fields.erase("cmd");
        auto request = from_json_value<Request>(fields);
        if (!request) return error_reply(fmt::format(msg::kBadTask, request.error()));
        Json outputs = Json::array();
        if constexpr (std::is_same_v<Request, T2IRequest>) {
            const uint64_t first = request->seed.value_or(std::random_device{}() >> 1);
            const uint32_t count = std::max(request->count, 1u);
            for (uint32_t k = 0; k < count; ++k) {
                request->seed = first + k;
                auto made = engine().generate(*request, stop_);
                if (!made) return error_reply(display(made.error()));
                outputs.push_back(output_of(*made, first + k));
                worker::progress(fmt::format(msg::kProgress, "image", k + 1, count));
            }
        } else {
            I2IRequest i2i;
            if constexpr (std::is_same_v<Request, PortraitRequest>)
                i2i = {request->prompt, request->reference_image, request->strength, 0, {request->reference_image}, {}};
            else
                i2i = std::move(*request);
            if (i2i.steps == 0) i2i.steps = 4;
            if (!fs::exists(i2i.input_image)) return error_reply(fmt::format(worker::msg::kInputMissing, i2i.input_image));
            auto made = engine().image_to_image(i2i, stop_);
            if (!made) return error_reply(display(made.error()));
            outputs.push_back(output_of(*made, std::nullopt));
        }
        return {{"outputs", std::move(outputs)}};
    }

    img::Result<tensor::Runner*> runner() {
        if (!runner_) {
            auto r = img::plain(tensor::Runner::create({.n_threads = tensor::engine_threads()}));
            if (!r) return std::unexpected(r.error());
            runner_ = std::move(*r);
        }
        return runner_.get();
    }

    img::Result<encoders::AutoEncoder*> autoencoder() {
        if (!ae_) {
            auto file = img::at_step(img::msg::kVaeMmap, tensor::WeightFile::open(img::vae_path(models_)));
            if (!file) return std::unexpected(file.error());
            auto ae = img::at_step(img::msg::kVaeLoad,
                                   encoders::AutoEncoder::load(*file, img::generate::autoencoder_geometry(**file)));
            if (!ae) return std::unexpected(ae.error());
            ae_ = std::make_unique<encoders::AutoEncoder>(std::move(*ae));
        }
        return ae_.get();
    }

    // The identity models at the sizes of their weight files: the face
    // finder, the vision tower, the identity encoder and the cross-attention
    // modules.
    img::Result<pulid::PulidModels*> identity_models() {
        if (!pulid_) {
            const tensor::Device main;
            auto set = pulid::PulidModels::load(models_, pulid_gen::identity_device(main), main);
            if (!set) return std::unexpected(img::step_failed(pulid_gen::msg::kPulidLoad, set.error()));
            pulid_ = std::make_unique<pulid::PulidModels>(std::move(*set));
        }
        return pulid_.get();
    }

    img::Result<flux::FluxModel*> model() {
        if (!flux_) {
            const bool gguf = img::flux_is_gguf(models_);
            auto file = img::at_step(gguf ? img::msg::kFluxGguf : img::msg::kFluxMmap,
                                     tensor::WeightFile::open(img::flux_model_path(models_)));
            if (!file) return std::unexpected(file.error());
            const flux::FluxConfig config = img::generate::flux_geometry(
                gguf ? img::flux_config(models_) : img::generate::flux_schnell_config(), **file);
            auto m = img::at_step(gguf ? img::msg::kFluxGgufLoad : img::msg::kFluxLoad,
                                  flux::FluxModel::load(config, tensor::WeightStore(*file)));
            if (!m) return std::unexpected(m.error());
            flux_ = std::make_unique<flux::FluxModel>(std::move(*m));
        }
        return flux_.get();
    }

    std::expected<worker::Tensor, Json> input(const Json& job, std::string_view key, std::span<const int64_t> shape) {
        auto path = text_of(job, key);
        if (!path || path->empty()) return std::unexpected(error_reply(fmt::format(worker::msg::kMissingKey, key)));
        if (!fs::exists(*path)) return std::unexpected(error_reply(fmt::format(worker::msg::kInputMissing, *path)));
        auto t = worker::read_tensor(*path, worker::DType::F32, shape);
        if (!t) return std::unexpected(error_reply(t.error()));
        return std::move(*t);
    }

    Json written(std::string_view port, const fs::path& path, const worker::Tensor& t) {
        if (auto ok = worker::write_tensor(path, t); !ok) return error_reply(ok.error());
        return {{"output", {{std::string(port), path.string()}}}};
    }

    // The conditioning is the T5 file; the CLIP vector lies beside it.
    static fs::path pooled_of(const fs::path& conditioning) { return conditioning.string() + ".pooled"; }

    // The T5 states and the CLIP vector of a prompt.
    std::expected<std::pair<HostTensor, HostTensor>, Json> encode_prompt(const std::string& prompt) {
        auto r = runner();
        if (!r) return std::unexpected(error_reply(display(r.error())));
        auto t5 = img::generate::encode_t5(models_, prompt, **r, stop_);
        if (!t5) return std::unexpected(error_reply(display(t5.error())));
        auto clip = img::generate::encode_clip(models_, prompt, **r, stop_);
        if (!clip) return std::unexpected(error_reply(display(clip.error())));
        return std::pair{std::move(*t5), std::move(*clip)};
    }

    Json text_encode(const Json& job) {
        auto cond = encode_prompt(text_of(job, "prompt").value_or(""));
        if (!cond) return cond.error();
        const fs::path path = new_file("cond", "vxt");
        if (auto ok = worker::write_tensor(pooled_of(path), to_file(cond->second)); !ok) return error_reply(ok.error());
        return written("conditioning", path, to_file(cond->first));
    }

    Json empty_latent(const Json& job) {
        const uint32_t w = dimension(job, "width", 1024), h = dimension(job, "height", 1024);
        if (w == 0 || h == 0) return error_reply(fmt::format(msg::kBadSize, job.value("width", 0), job.value("height", 0)));
        const img::Size size = img::clamp_resolution(w, h, img::kPlainBudget);
        tensor::Generator rng(seed_of(job));
        return written("latent", new_file("latent", "vxt"), to_file(flux::noise(rng, size.height, size.width)));
    }

    // The picture at its own size fitted to the budget, as [1, 3, H, W] in [-1, 1].
    static img::Result<img::PictureTensor> load_source(const std::string& path) {
        auto size = image_codecs::read_size(path);
        if (!size) return std::unexpected(img::inference_failed(size.error()));
        const img::Size fitted = img::clamp_resolution(size->width, size->height, img::kPlainBudget);
        return img::load_image_tensor(path, fitted.width, fitted.height);
    }

    img::Result<HostTensor> encode_source(img::PictureTensor picture) {
        auto r = runner();
        if (!r) return std::unexpected(r.error());
        auto ae = autoencoder();
        if (!ae) return std::unexpected(ae.error());
        return img::at_step("vae encode", (*ae)->encode(**r, HostTensor{picture.shape, std::move(picture.values)}, stop_));
    }

    Json latent_encode(const Json& job) {
        auto image = text_of(job, "image");
        if (!image || image->empty()) return error_reply(fmt::format(worker::msg::kMissingKey, "image"));
        if (!fs::exists(*image)) return error_reply(fmt::format(worker::msg::kInputMissing, *image));
        auto picture = load_source(*image);
        if (!picture) return error_reply(display(picture.error()));
        auto latent = encode_source(std::move(*picture));
        if (!latent) return error_reply(display(latent.error()));
        return written("latent", new_file("latent", "vxt"), to_file(*latent));
    }

    // The conditioning's two tensors: T5 states and the CLIP vector beside them.
    std::expected<std::pair<HostTensor, HostTensor>, Json> conditioning(const Json& job) {
        const int64_t t5_shape[] = {1, -1, -1}, clip_shape[] = {1, -1};
        auto t5 = input(job, "conditioning", t5_shape);
        if (!t5) return std::unexpected(t5.error());
        auto clip = worker::read_tensor(pooled_of(*text_of(job, "conditioning")), worker::DType::F32, clip_shape);
        if (!clip) return std::unexpected(error_reply(fmt::format(msg::kConditioningShape, clip.error())));
        return std::pair{from_file(std::move(*t5)), from_file(std::move(*clip))};
    }

    // The source latent mixed with noise at `t` (flow matching: t = 1 is pure noise).
    static HostTensor mix(const HostTensor& z, const HostTensor& noise, double t) {
        HostTensor x{z.shape, std::vector<float>(z.values.size())};
        for (size_t i = 0; i < x.values.size(); ++i)
            x.values[i] = z.values[i] * float(1.0 - t) + noise.values[i] * float(t);
        return x;
    }

    // The FLUX loop from `z` under the job's denoise: the full schedule at 1,
    // else the cut of image-to-image with the source mixed with the job's
    // seeded noise at its start. With `keep` (packed, 1 where the mask repaints) every step puts
    // the source, noised to the step's time, back where the mask is black.
    // A face lock joins its Redux tokens to the text first and runs the
    // identity loop with the identity at every model call.
    std::expected<HostTensor, Json> denoise(const Json& job, HostTensor t5, HostTensor clip, const HostTensor& z,
                                            const HostTensor* keep, FaceLock lock = {}) {
        const auto height = static_cast<uint32_t>(z.shape[2] * 8), width = static_cast<uint32_t>(z.shape[3] * 8);
        const uint32_t steps = dimension(job, "steps", 4) > 0 ? dimension(job, "steps", 4) : 4;
        const double strength = std::clamp(job.value("denoise", 1.0), 0.0, 1.0);
        tensor::Generator rng(seed_of(job));
        const HostTensor noise = flux::noise(rng, height, width);
        if (noise.shape != z.shape) return std::unexpected(error_reply(fmt::format(msg::kBadSize, width, height)));
        std::vector<double> times = strength >= 1.0 ? img::flux_schedule(models_, steps, width, height)
                                                    : img::img2img_schedule(models_, steps, width, height, float(strength)).times;
        if (times.size() < 2) return z;
        auto r = runner();
        if (!r) return std::unexpected(error_reply(display(r.error())));
        auto m = model();
        if (!m) return std::unexpected(error_reply(display(m.error())));
        // A plain sample at full strength starts from the latent it was given
        // (the noise of an empty latent); otherwise the source is noised.
        const HostTensor start = strength >= 1.0 && !keep ? z : mix(z, noise, times[0]);
        auto state = img::at_step(img::msg::kFluxState, flux::sampling_state(t5, clip, start));
        if (!state) return std::unexpected(error_reply(display(state.error())));
        if (lock.redux)
            if (auto joined = img::generate::join_redux(*state, *lock.redux); !joined)
                return std::unexpected(error_reply(display(joined.error())));
        const bool gguf = img::flux_is_gguf(models_);
        const bool faces = lock.identity != nullptr;
        const flux::LoopRow& row =
            flux::loop_row(faces ? flux::Pipeline::pulid_text_to_image : flux::Pipeline::text_to_image, gguf, faces);
        const flux::ModelCall call = flux::flux_call(**m, **r, *state, lock.identity, stop_);
        const float guidance = job.value("guidance", row.guidance.value_or(flux::kGuidance));
        auto run = [&](HostTensor x, std::span<const double> part, const flux::LoopControl& control) {
            if (faces)
                return flux::denoise_identity(call, std::move(x), part,
                                              row.guidance ? std::optional(guidance) : std::nullopt, control);
            return row.loop == flux::LoopKind::guided ? flux::denoise_guided(call, std::move(x), part, guidance, control)
                                                      : flux::denoise_unguided(call, std::move(x), part, control);
        };
        const size_t n = times.size() - 1;
        tensor::Result<HostTensor> out = std::move(state->img);
        if (!keep) {
            out = run(std::move(*out), times, {stop_, [](size_t k, size_t all) { worker::progress(fmt::format(msg::kProgress, "step", k, all)); }});
        } else {
            for (size_t k = 0; k < n && out; ++k) {
                out = run(std::move(*out), std::span(times).subspan(k, 2), {stop_, {}});
                if (!out) break;
                auto known = flux::pack(mix(z, noise, times[k + 1]));
                if (!known) return std::unexpected(error_reply(known.error()));
                for (size_t i = 0; i < out->values.size(); ++i)
                    out->values[i] = keep->values[i] * out->values[i] + (1 - keep->values[i]) * known->values[i];
                worker::progress(fmt::format(msg::kProgress, "step", k + 1, n));
            }
        }
        auto done = img::at_step(gguf ? img::msg::kFluxGgufDenoise : img::msg::kFluxDenoise, std::move(out));
        if (!done) return std::unexpected(error_reply(display(done.error())));
        auto unpacked = img::at_step(img::msg::kUnpack, flux::unpack(*done, height, width));
        if (!unpacked) return std::unexpected(error_reply(display(unpacked.error())));
        return std::move(*unpacked);
    }

    Json sample(const Json& job) {
        auto cond = conditioning(job);
        if (!cond) return cond.error();
        const int64_t latent_shape[] = {1, flux::kLatentChannels, -1, -1};
        auto latent = input(job, "latent", latent_shape);
        if (!latent) return latent.error();
        auto out = denoise(job, std::move(cond->first), std::move(cond->second), from_file(std::move(*latent)), nullptr);
        if (!out) return out.error();
        return written("latent", new_file("latent", "vxt"), to_file(*out));
    }

    // The loop over the source's latent with the mask over its latent cells
    // (the mean of each 8 × 8 block of the red plane `white`, in [-1, 1];
    // white = repaint), packed as the loop's tokens are.
    std::expected<HostTensor, Json> inpaint_latent(const Json& job, HostTensor t5, HostTensor clip,
                                                   img::PictureTensor picture, std::span<const float> white) {
        const auto width = size_t(picture.shape[3]);
        auto z = encode_source(std::move(picture));
        if (!z) return std::unexpected(error_reply(display(z.error())));
        const size_t h = size_t(z->shape[2]), w = size_t(z->shape[3]);
        HostTensor cells{z->shape, std::vector<float>(z->values.size())};
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                double sum = 0;
                for (size_t dy = 0; dy < 8; ++dy)
                    for (size_t dx = 0; dx < 8; ++dx) sum += white[(y * 8 + dy) * width + x * 8 + dx];
                const float v = std::clamp(float((sum / 64 + 1) / 2), 0.0f, 1.0f);
                for (size_t c = 0; c < size_t(flux::kLatentChannels); ++c) cells.values[(c * h + y) * w + x] = v;
            }
        auto keep = flux::pack(cells);
        if (!keep) return std::unexpected(error_reply(keep.error()));
        return denoise(job, std::move(t5), std::move(clip), *z, &*keep);
    }

    std::optional<Json> missing_paths(const Json& job, std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            auto path = text_of(job, key);
            if (!path || path->empty()) return error_reply(fmt::format(worker::msg::kMissingKey, key));
            if (!fs::exists(*path)) return error_reply(fmt::format(worker::msg::kInputMissing, *path));
        }
        return std::nullopt;
    }

    // The source at its own size fitted to the budget, the mask stretched over it.
    Json inpaint(const Json& job) {
        auto cond = conditioning(job);
        if (!cond) return cond.error();
        if (auto missing = missing_paths(job, {"image", "mask"})) return *missing;
        auto picture = load_source(*text_of(job, "image"));
        if (!picture) return error_reply(display(picture.error()));
        auto white = img::load_image_tensor(*text_of(job, "mask"), uint32_t(picture->shape[3]), uint32_t(picture->shape[2]));
        if (!white) return error_reply(display(white.error()));
        auto out = inpaint_latent(job, std::move(cond->first), std::move(cond->second), std::move(*picture), white->values);
        if (!out) return out.error();
        return written("latent", new_file("latent", "vxt"), to_file(*out));
    }

    // One sentence changes the mask's white area: the area's box grown by
    // "padding" (default 32) and to whole 16-pixel blocks is cut out,
    // inpainted, decoded and laid back over the source through the mask
    // softened by "feather" pixels (default 8); the rest stays as it was.
    Json local_edit(const Json& job) {
        if (auto missing = missing_paths(job, {"image", "mask"})) return *missing;
        const std::string prompt = text_of(job, "prompt").value_or("");
        if (prompt.find_first_not_of(" \t\r\n") == std::string::npos) return error_reply(std::string(msg::kBlankPrompt));
        auto source = image_codecs::decode_rgb(*text_of(job, "image"));
        if (!source) return error_reply(source.error());
        const size_t W = source->width, H = source->height;
        if (W < 16 || H < 16) return error_reply(fmt::format(msg::kBadSize, W, H));
        auto mask = img::load_image_tensor(*text_of(job, "mask"), uint32_t(W), uint32_t(H));
        if (!mask) return error_reply(display(mask.error()));
        size_t x0 = W, y0 = H, x1 = 0, y1 = 0;
        for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x)
                if (mask->values[y * W + x] > 0) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        if (x1 == 0) return error_reply(std::string(msg::kEmptyMask));
        const size_t pad = size_t(std::max(0, job.value("padding", 32)));
        // [a, b) grown by the padding and to a multiple of 16 that fits in n.
        auto span = [pad](size_t a, size_t b, size_t n) {
            a = a > pad ? a - pad : 0, b = std::min(n, b + pad);
            size_t len = std::min((b - a + 15) / 16 * 16, n / 16 * 16);
            a = std::min(a, n - len);
            return std::pair{a, len};
        };
        const auto [cx, cw] = span(x0, x1, W);
        const auto [cy, ch] = span(y0, y1, H);
        std::vector<uint8_t> crop(cw * ch * 3);
        std::vector<float> white(cw * ch);
        for (size_t y = 0; y < ch; ++y)
            for (size_t x = 0; x < cw; ++x) {
                for (size_t c = 0; c < 3; ++c) crop[(y * cw + x) * 3 + c] = source->pixels[((cy + y) * W + cx + x) * 3 + c];
                white[y * cw + x] = mask->values[(cy + y) * W + cx + x];
            }
        auto cond = encode_prompt(prompt);
        if (!cond) return cond.error();
        img::PictureTensor picture{{1, 3, int64_t(ch), int64_t(cw)}, img::rgb_to_chw(crop, uint32_t(cw), uint32_t(ch))};
        auto latent = inpaint_latent(job, std::move(cond->first), std::move(cond->second), std::move(picture), white);
        if (!latent) return latent.error();
        auto r = runner();
        if (!r) return error_reply(display(r.error()));
        auto ae = autoencoder();
        if (!ae) return error_reply(display(ae.error()));
        auto painted = (*ae)->decode(**r, *latent, stop_);
        if (!painted) return error_reply(fmt::format(msg::kStepFailed, img::msg::kVaeDecode, painted.error()));
        // The mask in [0, 1], box-blurred over the feather's radius along each axis.
        std::vector<float> alpha(cw * ch);
        for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = std::clamp((white[i] + 1) / 2, 0.0f, 1.0f);
        const size_t feather = size_t(std::max(0, job.value("feather", 8)));
        auto blur = [&](size_t n, size_t lines, auto at) {
            std::vector<float> line(n);
            for (size_t l = 0; l < lines; ++l) {
                for (size_t i = 0; i < n; ++i) line[i] = alpha[at(l, i)];
                for (size_t i = 0; i < n; ++i) {
                    double sum = 0;
                    const size_t a = i > feather ? i - feather : 0, b = std::min(n, i + feather + 1);
                    for (size_t k = a; k < b; ++k) sum += line[k];
                    alpha[at(l, i)] = float(sum / double(b - a));
                }
            }
        };
        if (feather > 0) {
            blur(cw, ch, [cw](size_t y, size_t x) { return y * cw + x; });
            blur(ch, cw, [cw](size_t x, size_t y) { return y * cw + x; });
        }
        image_codecs::Rgb result = std::move(*source);
        const size_t plane = cw * ch;
        for (size_t y = 0; y < ch; ++y)
            for (size_t x = 0; x < cw; ++x) {
                const float a = alpha[y * cw + x];
                if (a <= 0) continue;
                for (size_t c = 0; c < 3; ++c) {
                    const float v = (std::clamp(painted->values[c * plane + y * cw + x], -1.0f, 1.0f) + 1) * 127.5f;
                    uint8_t& px = result.pixels[((cy + y) * W + cx + x) * 3 + c];
                    px = uint8_t(std::clamp(a * v + (1 - a) * float(px) + 0.5f, 0.0f, 255.0f));
                }
            }
        const fs::path path = new_file("image", "png");
        if (auto ok = image_codecs::write_rgb(path, result); !ok) return error_reply(ok.error().text);
        return {{"output", {{"image", path.string()}}}};
    }

    // The reference face's identity embedding [1, 32, 2048] through the
    // kept identity models, with the identity stage's step names (a
    // photograph without a face is its error).
    Json id_encode(const Json& job) {
        if (auto missing = missing_paths(job, {"face"})) return *missing;
        auto r = runner();
        if (!r) return error_reply(display(r.error()));
        auto set = identity_models();
        if (!set) return error_reply(display(set.error()));
        auto photo = image_codecs::decode_rgb(*text_of(job, "face"));
        if (!photo) return error_reply(display(img::step_failed(pulid_gen::msg::kRefFaceOpen, photo.error())));
        auto tokens = (*set)->identity_embedding(**r, *photo, stop_);
        if (!tokens) return error_reply(display(img::step_failed(pulid_gen::msg::kPulidEmbed, tokens.error())));
        return written("id_emb", new_file("id_emb", "vxt"), to_file(*tokens));
    }

    // The FLUX loop of op_sample with the face of "id_emb" locked in at
    // "id_weight" (default 0.8) and, when "redux_emb" names a file, the
    // reference picture's tokens joined to the text. The identity models
    // stay loaded for the next job.
    Json pulid_sample(const Json& job) {
        auto cond = conditioning(job);
        if (!cond) return cond.error();
        const int64_t latent_shape[] = {1, flux::kLatentChannels, -1, -1};
        auto latent = input(job, "latent", latent_shape);
        if (!latent) return latent.error();
        const int64_t id_shape[] = {1, -1, -1};  // its width is the modules' own, checked once they load
        auto id = input(job, "id_emb", id_shape);
        if (!id) return id.error();
        std::optional<encoders::ReduxTokens> redux;
        if (auto path = text_of(job, "redux_emb"); path && !path->empty()) {
            const int64_t redux_shape[] = {1, -1, cond->first.shape.back()};
            auto tokens = input(job, "redux_emb", redux_shape);
            if (!tokens) return tokens.error();
            HostTensor t = from_file(std::move(*tokens));
            const int64_t n = t.shape[1];
            redux = encoders::ReduxTokens{std::move(t), HostTensor{{1, n, 3}, std::vector<float>(size_t(n) * 3)}};
        }
        auto set = identity_models();
        if (!set) return error_reply(display(set.error()));
        if (id->shape[2] != (*set)->config.ca.kv)
            return error_reply(fmt::format(worker::msg::kTensorShape, *text_of(job, "id_emb"), fmt::join(id->shape, ", ")));
        const flux::Identity identity{from_file(std::move(*id)), job.value("id_weight", img::kDefaultIdWeight),
                                      flux::identity_hook(pulid::identity_module((*set)->ca))};
        auto out = denoise(job, std::move(cond->first), std::move(cond->second), from_file(std::move(*latent)), nullptr,
                           {&identity, redux ? &*redux : nullptr});
        if (!out) return out.error();
        return written("latent", new_file("latent", "vxt"), to_file(*out));
    }

    // The reference picture's Redux tokens [1, n, 4096], already weighted
    // by "weight" (default 1); their position ids are zeros and not stored.
    Json redux_encode(const Json& job) {
        if (auto missing = missing_paths(job, {"image"})) return *missing;
        if (job.value("downsample", 1) != 1) return error_reply(fmt::format(msg::kDownsample, job.value("downsample", 1)));
        auto r = runner();
        if (!r) return error_reply(display(r.error()));
        auto redux = img::generate::encode_reference(models_, *text_of(job, "image"),
                                                     job.value("weight", img::kDefaultReduxWeight), **r, stop_);
        if (!redux) return error_reply(display(redux.error()));
        return written("redux_emb", new_file("redux", "vxt"), to_file(redux->tokens));
    }

    Json decode(const Json& job) {
        const int64_t latent_shape[] = {1, flux::kLatentChannels, -1, -1};
        auto latent = input(job, "latent", latent_shape);
        if (!latent) return latent.error();
        auto r = runner();
        if (!r) return error_reply(display(r.error()));
        auto ae = autoencoder();
        if (!ae) return error_reply(display(ae.error()));
        auto picture = (*ae)->decode(**r, from_file(std::move(*latent)), stop_);
        if (!picture) return error_reply(fmt::format(msg::kStepFailed, img::msg::kVaeDecode, picture.error()));
        const fs::path path = new_file("image", "png");
        if (auto ok = img::generate::save_picture_file(*picture, path); !ok) return error_reply(display(ok.error()));
        return {{"output", {{"image", path.string()}}}};
    }

    fs::path models_, out_;
    std::unique_ptr<tensor::Runner> runner_;
    std::unique_ptr<plugins::ImageEnginePlugin> engine_;
    std::unique_ptr<encoders::AutoEncoder> ae_;
    std::unique_ptr<flux::FluxModel> flux_;
    std::unique_ptr<pulid::PulidModels> pulid_;
    std::stop_token stop_;  // of the job being handled
};

}  // namespace

}  // namespace vx::flux_worker

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") {
        std::cout << "vexlume-flux-worker: FLUX jobs over JSON lines (t2i, i2i, portrait, op_text_encode, "
                     "op_empty_latent, op_latent_encode, op_sample, op_inpaint_sample, op_local_edit, op_decode, "
                     "op_redux_encode, op_pulid_id_encode, op_pulid_sample)\n";
        return 0;
    }
    vx::flux_worker::Worker worker;
    vx::worker::run_session(std::cin, std::cout,
                            [&](const vx::Json& job, std::stop_token stop) { return worker.handle(job, stop); });
}
