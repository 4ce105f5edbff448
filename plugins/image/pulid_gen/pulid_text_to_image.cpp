// The face-locked text-to-image call of vx/image_pulid_gen/pulid_text_to_image.h:
// the image pipeline with the identity, T5, CLIP and the Redux reference
// before the identity loop from noise.
#include "vx/image_pulid_gen/pulid_text_to_image.h"

#include <fmt/format.h>

#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/pipeline.h"
#include "vx/image_pulid_gen/identity.h"
#include "vx/image_pulid_gen/pulid_gen_messages.h"
#include "vx/log.h"
#include "vx/tensor/device.h"
#include "vx/utf8.h"

namespace vx::plugins::image::pulid_gen {

namespace fs = std::filesystem;
namespace step = image::msg;
namespace gmsg = generate::msg;

namespace {

// Describes the face-locked call as data and leaves the running to generate::run_image_call. The
// description lists the stages in order, the noise schedule, the step names for errors and the log
// callbacks. Each stage carries a pair of callbacks, one for its start and one that receives its
// result and the time it took. The last function binds options to the call and puts it into a
// pipeline table.
constexpr std::string_view kTarget = "vexlume::plugins::image::pulid_gen";

}  // namespace

Result<fs::path> run_pulid_text_to_image(const ImageEnginePlugin& engine, const Job& job, tensor::Generator& rng,
                                         std::stop_token stop, const PulidOptions& options) {
    // The `true` given to identity_stage keeps the face models loaded alongside the
    // cross-attention modules.
    generate::ImageCall call{
        .target = kTarget,
        .word = "pulid",
        .pipeline = flux::Pipeline::pulid_text_to_image,
        .threads = options.threads,
        .stages = {identity_stage(options.config, true,
                                  {[](const generate::CallContext& c) {
                                       VX_INFO(kTarget, msg::kIdentityEncoding, c.job.faces.size());
                                   },
                                   [&job](const IdentityEncoding& e, const std::string& took) {
                                       // This callback receives the encoding but no CallContext,
                                       // so it reads the face count from `job` by reference; that
                                       // holds because the call runs before this function returns.
                                       VX_INFO(kTarget, msg::kIdentityDone, tensor::shape_text(e.embedding.shape),
                                               job.faces.size(), took);
                                   }}),
                   generate::t5_stage({[](const generate::CallContext& c) {
                                           // T5 has its own device choice, so its line names the
                                           // device actually picked, whereas the other stage lines
                                           // carry a fixed "GPU".
                                           VX_INFO(kTarget, gmsg::kT5Encoding,
                                                   tensor::t5_device(c.engine.device()).is_cuda() ? "GPU" : "CPU");
                                       },
                                       [](const HostTensor&, const std::string& took) {
                                           VX_INFO(kTarget, msg::kT5Done, took);
                                       }}),
                   generate::clip_stage({[](const generate::CallContext&) { VX_INFO(kTarget, gmsg::kClipEncoding); },
                                         [](const HostTensor&, const std::string& took) {
                                             VX_INFO(kTarget, msg::kClipDone, took);
                                         }})},
        .schedule = generate::noise_schedule,
        .steps = {step::kFluxLoad, step::kFluxPulidDenoise, step::kFluxGgufPulidDenoise},
        .noise = options.noise,
        .denoising =
            [](const generate::CallContext& c) {
                VX_INFO(kTarget, msg::kFluxDenoising, c.size.width, c.size.height, c.job.steps, c.job.id_weight);
            },
        .saved = [](const generate::CallContext& c, const fs::path& path) {
            // A path need not be valid UTF-8; the lossy conversion affects only the log text, not
            // the path that is returned.
            VX_INFO(kTarget, gmsg::kSaved, c.size.width, c.size.height, vx::utf8::lossy(path.native()));
        }};
    // Appending to the list above makes Redux the fourth stage, after CLIP. Without a reference
    // picture the stage is absent, and so are its log lines.
    if (job.ref_image)
        call.stages.push_back(generate::redux_stage(generate::redux_log(kTarget, msg::kReduxEncoding, msg::kReduxDone)));
    return generate::run_image_call(engine, job, rng, stop, call);
}

// The table comes in by value and only one slot is replaced, so entries set earlier survive and
// such functions can be chained.
ImagePipelines pulid_text_to_image_pipelines(ImagePipelines table, PulidOptions options) {
    table.pulid_text_to_image = generate::call_with(run_pulid_text_to_image, std::move(options));
    return table;
}

}  // namespace vx::plugins::image::pulid_gen
