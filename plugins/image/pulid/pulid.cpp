// The identity model set of pulid.h: loading its three stages with their
// timing lines, and the chain from a photograph to identity tokens with the
// face and length lines (the length read back only when its line is on).
#include "vx/image_pulid/pulid.h"

#include <fmt/format.h>

#include <cmath>

#include "layers.h"
#include "vx/image_pulid/pulid_messages.h"
#include "vx/log.h"
#include "vx/image_flux/elapsed.h"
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

// The number of consecutive indices 0, 1, ... for which `has` holds.
template <class Has>
size_t count(Has has) {
    // The first gap ends the count: with indices 0, 1 and 3 present the result is 2. Zero means
    // that index 0 is absent, and callers then keep their default.
    size_t n = 0;
    while (has(n)) ++n;
    return n;
}

}  // namespace

// The order matters: the image size is computed from the patch, and the head count from the width,
// so both are settled first. A head width of 64 in a tower of width 1024 gives 16 heads; one that
// does not divide the width leaves the default.
EvaConfig eva_geometry(const EvaWeights& w, EvaConfig c) {
    // ggml order: the innermost axis first
    auto ne = [&](const char* key, int axis) -> int64_t {
        // A failed lookup becomes 0, which every caller below treats as "keep the default".
        auto t = w.get(key);
        return t ? (*t)->ne[axis] : 0;
    };
    // The convolution kernel is stored with its output channels outermost, so ggml's axis 3 is the
    // tower width and axis 0 the patch side.
    if (const int64_t width = ne("visual.patch_embed.proj.weight", 3); width > 0) c.width = size_t(width);
    if (const int64_t patch = ne("visual.patch_embed.proj.weight", 0); patch > 0) c.patch = size_t(patch);
    if (const int64_t tokens = ne("visual.pos_embed", 1); tokens > 1) {
        // One token is the class token and the rest form a square grid: 577 tokens leave 576 = 24
        // × 24, and with patch 14 the image side is 336. A count that is not a square leaves the
        // image size alone.
        const auto grid = size_t(std::lround(std::sqrt(double(tokens - 1))));
        if (int64_t(grid * grid) == tokens - 1) c.image = grid * c.patch;
    }
    if (const int64_t embed = ne("visual.head.weight", 1); embed > 0) c.embed = size_t(embed);
    // the rotary tables hold one column per channel of a head
    if (const int64_t head = ne("visual.blocks.0.attn.rope.freqs_cos", 0); head > 0 && c.width % size_t(head) == 0)
        c.heads = c.width / size_t(head);
    if (const size_t blocks = count([&](size_t i) { return bool(w.get(fmt::format("visual.blocks.{}.norm1.weight", i))); });
        blocks > 0)
        c.blocks = blocks;
    return c;
}

// Expects c.eva to hold the tower's real sizes already, because the recognition width is what
// remains of the identity vector: 1280 − 768 = 512. Head counts are taken from `c` since the
// projection shapes show only heads × head width.
PulidConfig identity_geometry(const tensor::WeightFile& f, PulidConfig c) {
    // outer axis first, as stored; 0 when the tensor is absent
    auto dim = [&](const std::string& name, size_t axis) -> int64_t {
        // An axis beyond the tensor's rank also reads as 0, so an unexpected rank falls back to
        // the default.
        const tensor::TensorEntry* e = f.find(name);
        return e && axis < e->shape.size() ? e->shape[axis] : 0;
    };
    IdFormerConfig& e = c.idformer;
    const std::string enc = "pulid_encoder.";
    if (const int64_t width = dim(enc + "latents", 2); width > 0) e.width = width;
    if (const int64_t queries = dim(enc + "latents", 1); queries > 0) e.queries = queries;
    if (const int64_t out = dim(enc + "proj_out", 1); out > 0) e.out = out;
    // The query projection has heads × dim_head rows: 1024 rows over 16 heads give 64. An uneven
    // division keeps the default.
    if (const int64_t inner = dim(enc + "layers.0.0.to_q.weight", 0); inner > 0 && inner % e.heads == 0)
        e.dim_head = inner / e.heads;
    if (const int64_t ff = dim(enc + "layers.0.1.1.weight", 0); ff > 0) e.ff = ff;
    if (const int64_t id = dim(enc + "id_embedding_mapping.0.weight", 1); id > 0) e.id_width = id;
    // The mapping's last layer emits all identity tokens in one row, so 5120 rows at width 1024
    // make 5 tokens. The width must have been read before this.
    if (const int64_t rows = dim(enc + "id_embedding_mapping.6.weight", 0); rows > 0 && rows % e.width == 0)
        e.id_tokens = rows / e.width;
    if (const size_t layers = count([&](size_t k) { return f.find(fmt::format("{}layers.{}.0.to_q.weight", enc, k)); }))
        e.layers = layers;
    if (const size_t maps = count([&](size_t k) { return f.find(fmt::format("{}mapping_{}.0.weight", enc, k)); }))
        e.maps = maps;

    IdCrossConfig& a = c.ca;
    if (const int64_t query = dim("pulid_ca.0.to_q.weight", 1); query > 0) a.query = query;
    // The same split as in the encoder: 2048 rows over 16 heads give a head width of 128.
    if (const int64_t inner = dim("pulid_ca.0.to_q.weight", 0); inner > 0 && inner % a.heads == 0)
        a.dim_head = inner / a.heads;
    if (const int64_t kv = dim("pulid_ca.0.to_kv.weight", 1); kv > 0) a.kv = kv;
    if (const size_t modules = count([&](size_t k) { return f.find(fmt::format("pulid_ca.{}.to_q.weight", k)); }))
        a.modules = modules;
    // the identity vector is the recognition embedding, then the tower's class embedding
    if (e.id_width > int64_t(c.eva.embed)) c.face_width = e.id_width - int64_t(c.eva.embed);
    return c;
}

// The tower comes first because the sizes found there feed identity_geometry. The first failure
// ends the load, and the stages built so far are released with the local set.
Result<PulidModels> PulidModels::load(const fs::path& models, const tensor::Device& identity, const tensor::Device& main,
                                      const PulidConfig& config) {
    const fs::path folder = pulid_folder(models);
    PulidModels m;
    m.config = config;
    auto t0 = Clock::now();
    VX_TRY(eva_weights, read_eva_weights(folder / kEvaFile));
    m.config.eva = eva_geometry(eva_weights, config.eva);
    VX_TRY(eva, EvaVisionTower::build(eva_weights, m.config.eva));
    m.eva.emplace(std::move(eva));
    info(fmt::format(msg::kEvaLoaded, elapsed_since(t0)));

    t0 = Clock::now();
    const fs::path weights = folder / kPulidFile;
    VX_TRY(encoder_file, open_pulid(weights));
    // Passing m.config rather than the caller's config carries the tower's measured embedding
    // width into the recognition width.
    m.config = identity_geometry(*encoder_file, m.config);
    VX_TRY(idformer, IDFormer::load(tensor::WeightStore(encoder_file).scope("pulid_encoder"), m.config.idformer));
    m.idformer.emplace(std::move(idformer));
    // A second opening for the main device, whose modules take its precision.
    VX_TRY(ca_file, open_pulid(weights));
    // The choice follows the main device because these modules join the denoising graph, not the
    // identity encoder's.
    const ggml_type ca_type = main.is_cuda() ? GGML_TYPE_BF16 : GGML_TYPE_F32;
    VX_TRY(ca, IdCrossAttention::load_all(tensor::WeightStore(ca_file).scope("pulid_ca"), ca_type, m.config.ca));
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
    // All three models are checked before any work, so a released encoder is reported before the
    // detector and the tower have run.
    if (!face) return std::unexpected(fmt::format(msg::kReleased, "face analyser"));
    if (!eva) return std::unexpected(fmt::format(msg::kReleased, "vision tower"));
    if (!idformer) return std::unexpected(fmt::format(msg::kReleased, "identity encoder"));
    VX_TRY(found, face->detect_best(photo));
    // An error has already returned above; an empty optional means the run succeeded without a
    // face.
    if (!found) return std::unexpected(std::string(msg::kNoFace));
    const FaceDetection& f = *found;
    info(fmt::format(msg::kFaceBox, f.bbox[0], f.bbox[1], f.bbox[2], f.bbox[3], f.score));

    auto arc = face->arcface_embedding(photo, f.kps);
    if (!arc) return std::unexpected(fmt::format(msg::kArcface, arc.error()));
    const int64_t fw = config.face_width;
    // The encoder takes a vector of fixed length, so the recognition part must fill exactly its
    // share of it.
    if (int64_t(arc->size()) != fw)
        return std::unexpected(fmt::format(tensor::msg::kElements, "the arcface embedding", arc->size(),
                                           tensor::shape_text(tensor::Shape{1, fw}), fw));

    if (photo.width == 0 || photo.height == 0 || photo.pixels.size() != size_t(photo.width) * photo.height * 3)
        return std::unexpected(std::string(msg::kAlignFailed));
    // The fit maps photograph landmarks to the 512 template, separately from the alignment used
    // for recognition. A degenerate fit gives the zero matrix and so a black crop, with no error
    // raised here.
    const image_codecs::Rgb crop = warp_affine(photo, estimate_similarity(f.kps, FACE_TEMPLATE_512), 512, 512);
    VX_TRY(x, eva_input_tensor(crop, eva->config().image));
    VX_TRY(vision, eva->forward(runner, x, stop));

    // The identity vector: the recognition embedding, then the unit-length
    // class embedding (all zeros stay zeros).
    std::vector<float> id(arc->begin(), arc->end());
    // Only this part needs scaling, as the recognition embedding already arrives at unit length.
    std::vector<float> cls = vision.embedding.values;
    l2_normalise(cls);
    id.insert(id.end(), cls.begin(), cls.end());
    // Braced initialisers are evaluated left to right, so the size is read before the vector is
    // moved away.
    const HostTensor identity{{1, int64_t(id.size())}, std::move(id)};
    VX_TRY(tokens, idformer->forward(runner, identity, vision.hidden, stop));

    if (vx::log::enabled(vx::log::Level::Info, kLogTarget)) {
        double sum = 0;
        // The embedding was copied into the identity vector, not moved, so it is still intact
        // here.
        for (float v : *arc) sum += double(v) * v;
        info(fmt::format(msg::kIdShape, tensor::shape_text(tokens.shape), std::sqrt(sum)));
    }
    return tokens;
}

// The closure keeps a reference and reads the list at each call, so the bound is checked against
// its current size.
flux::IdentityModule identity_module(const std::vector<IdCrossAttention>& ca) {
    return [&ca](tensor::Graph& g, size_t k, ggml_tensor* id, ggml_tensor* img) -> Result<ggml_tensor*> {
        if (k >= ca.size()) return std::unexpected(fmt::format(msg::kNoModule, k, ca.size()));
        return ca[k].forward(g, id, img);
    };
}

}  // namespace vx::plugins::image::pulid
