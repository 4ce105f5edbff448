// The identity model set of pulid.h: loading its three stages with their
// timing lines, and the chain from a photograph to identity tokens with the
// face and length lines (the length read back only when its line is on).
#include "vx/image_pulid/pulid.h"

#include <fmt/format.h>

#include <cmath>

#include "layers.h"
#include "vx/image_pulid/pulid_messages.h"
#include "vx/log.h"
#include "vx/plugins/image/elapsed.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::pulid {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path pulid_folder(const fs::path& models) { return models / "shared" / "pulid"; }

namespace {

void info(const std::string& line) { vx::log::write(vx::log::Level::Info, kLogTarget, line); }

Result<std::shared_ptr<tensor::WeightFile>> open_pulid(const fs::path& path) {
    auto f = tensor::WeightFile::open(path);
    if (!f) return std::unexpected(fmt::format(msg::kPulidMmap, f.error()));
    return *f;
}

}  // namespace

Result<PulidModels> PulidModels::load(const fs::path& models, const tensor::Device& identity, const tensor::Device& main,
                                      const PulidConfig& config) {
    const fs::path folder = pulid_folder(models);
    PulidModels m;
    m.config = config;
    auto t0 = Clock::now();
    VX_TRY(eva, EvaVisionTower::load(folder / kEvaFile, config.eva));
    m.eva.emplace(std::move(eva));
    info(fmt::format(msg::kEvaLoaded, elapsed_since(t0)));

    t0 = Clock::now();
    const fs::path weights = folder / kPulidFile;
    VX_TRY(encoder_file, open_pulid(weights));
    VX_TRY(idformer, IDFormer::load(tensor::WeightStore(encoder_file).scope("pulid_encoder"), config.idformer));
    m.idformer.emplace(std::move(idformer));
    // A second opening for the main device, whose modules take its precision.
    VX_TRY(ca_file, open_pulid(weights));
    const ggml_type ca_type = main.is_cuda() ? GGML_TYPE_BF16 : GGML_TYPE_F32;
    VX_TRY(ca, IdCrossAttention::load_all(tensor::WeightStore(ca_file).scope("pulid_ca"), ca_type, config.ca));
    m.ca = std::move(ca);
    info(fmt::format(msg::kIdLoaded, elapsed_since(t0)));

    t0 = Clock::now();
    auto face = FaceAnalyzer::load(folder);
    if (!face) return std::unexpected(fmt::format(msg::kFacePreprocess, face.error()));
    m.face.emplace(std::move(*face));
    info(fmt::format(msg::kFaceLoaded, elapsed_since(t0)));
    m.device = identity;
    return m;
}

Result<HostTensor> PulidModels::identity_embedding(tensor::Runner& runner, const image_codecs::Rgb& photo,
                                                   std::stop_token stop) const {
    if (!face) return std::unexpected(fmt::format(msg::kReleased, "face analyser"));
    if (!eva) return std::unexpected(fmt::format(msg::kReleased, "vision tower"));
    if (!idformer) return std::unexpected(fmt::format(msg::kReleased, "identity encoder"));
    VX_TRY(found, face->detect_best(photo));
    if (!found) return std::unexpected(std::string(msg::kNoFace));
    const FaceDetection& f = *found;
    info(fmt::format(msg::kFaceBox, f.bbox[0], f.bbox[1], f.bbox[2], f.bbox[3], f.score));

    auto arc = face->arcface_embedding(photo, f.kps);
    if (!arc) return std::unexpected(fmt::format(msg::kArcface, arc.error()));
    const int64_t fw = config.face_width;
    if (int64_t(arc->size()) != fw)
        return std::unexpected(fmt::format(tensor::msg::kElements, "the arcface embedding", arc->size(),
                                           tensor::shape_text(tensor::Shape{1, fw}), fw));

    if (photo.width == 0 || photo.height == 0 || photo.pixels.size() != size_t(photo.width) * photo.height * 3)
        return std::unexpected(std::string(msg::kAlignFailed));
    const image_codecs::Rgb crop = warp_affine(photo, estimate_similarity(f.kps, FACE_TEMPLATE_512), 512, 512);
    VX_TRY(x, eva_input_tensor(crop, eva->config().image));
    VX_TRY(vision, eva->forward(runner, x, stop));

    // The identity vector: the recognition embedding, then the unit-length
    // class embedding (all zeros stay zeros).
    std::vector<float> id(arc->begin(), arc->end());
    std::vector<float> cls = vision.embedding.values;
    l2_normalise(cls);
    id.insert(id.end(), cls.begin(), cls.end());
    const HostTensor identity{{1, int64_t(id.size())}, std::move(id)};
    VX_TRY(tokens, idformer->forward(runner, identity, vision.hidden, stop));

    if (vx::log::enabled(vx::log::Level::Info, kLogTarget)) {
        double sum = 0;
        for (float v : *arc) sum += double(v) * v;
        info(fmt::format(msg::kIdShape, tensor::shape_text(tokens.shape), std::sqrt(sum)));
    }
    return tokens;
}

flux::IdentityModule identity_module(const std::vector<IdCrossAttention>& ca) {
    return [&ca](tensor::Graph& g, size_t k, ggml_tensor* id, ggml_tensor* img) -> Result<ggml_tensor*> {
        if (k >= ca.size()) return std::unexpected(fmt::format(msg::kNoModule, k, ca.size()));
        return ca[k].forward(g, id, img);
    };
}

}  // namespace vx::plugins::image::pulid
