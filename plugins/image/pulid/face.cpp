// The face models of face.h: reading both files, sessions built from memory
// at optimisation level 3, the detector's input and decoding (anchor boxes,
// suppression, the largest face), the recogniser's aligned crop and its
// embedding. Every output of a model is checked for its type and length
// before a value of it is read.
#include "vx/image_pulid/face.h"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "layers.h"
#include "vx/file.h"
#include "vx/image_codecs/resample.h"
#include "vx/image_pulid/pulid_messages.h"
#include "vx/read_limits.h"
#include "vx/tensor/threads.h"
#include "vx/onnx/runtime.h"

namespace vx::plugins::image::pulid {

using image_codecs::Rgb;

namespace {

// The arguments are formatted at once into an owned string, so the result may outlive e.what() or
// any other text passed in.
template <class... A>
std::unexpected<std::string> face_failure(fmt::format_string<A...> f, A&&... a) {
    return std::unexpected(fmt::format(f, std::forward<A>(a)...));
}

// One environment serves both sessions. It is built on the first call, which session() makes after
// the runtime library has loaded and inside a try block, so a throwing constructor becomes a load
// failure.
Ort::Env& environment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vexlume-faces");
    return env;
}

// A stage's failure text around the underlying error.
using Wrap = std::string (*)(std::string_view);
// Lambdas without captures convert to plain function pointers, so a stage's wording can be passed
// as an argument to run() and floats() or stored in a table.
constexpr Wrap kScores = [](std::string_view e) { return fmt::format(msg::kScrfdScores, e); };
constexpr Wrap kBoxes = [](std::string_view e) { return fmt::format(msg::kScrfdBoxes, e); };
constexpr Wrap kKps = [](std::string_view e) { return fmt::format(msg::kScrfdKps, e); };
constexpr Wrap kScrfdIn = [](std::string_view e) { return fmt::format(msg::kScrfdInput, e); };
constexpr Wrap kScrfdRunning = [](std::string_view e) { return fmt::format(msg::kScrfdRun, e); };
constexpr Wrap kArcIn = [](std::string_view e) { return fmt::format(msg::kArcfaceInput, e); };
constexpr Wrap kArcRunning = [](std::string_view e) { return fmt::format(msg::kArcfaceRun, e); };
constexpr Wrap kArcOut = [](std::string_view e) { return fmt::format(msg::kArcfaceOutput, e); };
using LoadWrap = std::string (*)(const std::string&, std::string_view);
// Loading errors also name the model file, hence the second signature with the path.
constexpr LoadWrap kScrfdLoading = [](const std::string& p, std::string_view e) { return fmt::format(msg::kScrfdLoad, p, e); };
constexpr LoadWrap kGlintLoading = [](const std::string& p, std::string_view e) { return fmt::format(msg::kGlintLoad, p, e); };

constexpr int kStrides[3] = {8, 16, 32};
// A score equal to kScoreMin passes, and an overlap equal to kIouMax does not suppress.
constexpr float kScoreMin = 0.5f;
constexpr float kIouMax = 0.4f;

float area(const FaceDetection& f) { return (f.bbox[2] - f.bbox[0]) * (f.bbox[3] - f.bbox[1]); }

// Overlap divided by union. Clamping at zero stops two disjoint boxes from giving a positive
// product of two negative sides, and the 1e-12 floor avoids 0/0. Boxes [0,0,10,10] and [5,0,15,10]
// share 50 of 150, so 0.33, and suppress() keeps both.
float iou(const FaceDetection& a, const FaceDetection& b) {
    const float w = std::max(0.0f, std::min(a.bbox[2], b.bbox[2]) - std::max(a.bbox[0], b.bbox[0]));
    const float h = std::max(0.0f, std::min(a.bbox[3], b.bbox[3]) - std::max(a.bbox[1], b.bbox[1]));
    const float inter = w * h;
    return inter / std::max(area(a) + area(b) - inter, 1e-12f);
}

}  // namespace

// ---- alignment ------------------------------------------------------------------

Similarity estimate_similarity(const Points& src, const Points& dst) {
    // Normal equations of X = a·x + b·y + tx, Y = −b·x + a·y + ty over (a, b, tx, ty).
    double s2 = 0, sx = 0, sy = 0, p = 0, q = 0, sX = 0, sY = 0;
    // Sums over the five landmark pairs, in double because squared pixel coordinates lose digits
    // quickly in float. p and q are the right-hand sides belonging to a and b.
    for (size_t i = 0; i < 5; ++i) {
        const double x = src[i][0], y = src[i][1], X = dst[i][0], Y = dst[i][1];
        s2 += x * x + y * y;
        sx += x;
        sy += y;
        p += x * X + y * Y;
        q += y * X - x * Y;
        sX += X;
        sY += Y;
    }
    // One row per unknown, with the right-hand side in column 4. The 5s are the number of points
    // and must change with the loop bound above.
    double m[4][5] = {{s2, 0, sx, sy, p}, {0, s2, sy, -sx, q}, {sx, sy, 5, 0, sX}, {sy, -sx, 0, 5, sY}};
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
        // No usable pivot means the system is singular, as when the five source points coincide.
        // The negated comparison also catches NaN, for which a plain "less than" would be false.
        if (!(std::abs(m[pivot][c]) >= 1e-12)) return Similarity{};
        std::swap(m[c], m[pivot]);
        // The pivot is copied because the loop below overwrites m[c][c] with 1 part way through; f
        // is copied for the same reason.
        const double d = m[c][c];
        for (double& v : m[c]) v /= d;
        // Rows above the pivot are cleared as well as those below, so column 4 ends up holding the
        // solution and no back substitution is needed.
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double f = m[r][c];
            for (int k = 0; k < 5; ++k) m[r][k] -= f * m[c][k];
        }
    }
    const float a = float(m[0][4]), b = float(m[1][4]);
    // Row-major 2×3 matrix: a, b, tx, then −b, a, ty. warp_affine relies on this order and takes
    // ty from index 5.
    return Similarity{a, b, float(m[2][4]), -b, a, float(m[3][4])};
}

// Walks the output pixels and maps each back into the source, so the result has no holes. The
// matrix maps source to output and is inverted here in closed form: with a = 2, b = 0, tx = 10,
// output x = 20 reads source x = 2·10/4 = 5.
Rgb warp_affine(const Rgb& image, const Similarity& m, uint32_t width, uint32_t height) {
    Rgb out{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0)};
    const double a = m[0], b = m[1], tx = m[2], ty = m[5];
    const double den = a * a + b * b;
    // den is the squared scale, so zero means the matrix has no inverse. The black image returned
    // then still has the requested size, and callers may index it without a check.
    if (!(den > 0) || !std::isfinite(den) || image.pixels.size() != size_t(image.width) * image.height * 3) return out;
    const int64_t W = image.width, H = image.height;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const float sx = float((a * (x - tx) - b * (y - ty)) / den);
            const float sy = float((b * (x - tx) + a * (y - ty)) / den);
            // Far outside (or not a number): every neighbour is black.
            if (!(sx > -2.0f && sy > -2.0f && sx < float(W) + 1 && sy < float(H) + 1)) continue;
            // The range test above also keeps these conversions defined, since casting NaN or a
            // huge float to an integer is not. floor, unlike truncation, gives −1 for −0.5.
            const float fx0 = std::floor(sx), fy0 = std::floor(sy);
            const int64_t x0 = int64_t(fx0), y0 = int64_t(fy0);
            const float fx = sx - fx0, fy = sy - fy0;
            // Bilinear weights in the order of nx and ny, summing to 1. For sx = 3.25, sy = 7.5
            // they are 0.375, 0.125, 0.375 and 0.125.
            const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            const int64_t nx[4] = {x0, x0 + 1, x0, x0 + 1}, ny[4] = {y0, y0, y0 + 1, y0 + 1};
            float sum[3] = {0, 0, 0};
            for (int n = 0; n < 4; ++n) {
                // A neighbour outside the image adds nothing and the other weights are not
                // rescaled, so borders fade to black: at sx = −0.5 on a whole row the pixel gets
                // half the brightness of column 0.
                if (nx[n] < 0 || ny[n] < 0 || nx[n] >= W || ny[n] >= H) continue;
                const uint8_t* px = &image.pixels[size_t(ny[n] * W + nx[n]) * 3];
                for (int c = 0; c < 3; ++c) sum[c] += w[n] * float(px[c]);
            }
            uint8_t* o = &out.pixels[(size_t(y) * width + x) * 3];
            // The cast truncates, so 199.9 becomes 199. The clamp catches sums that rounding
            // pushes just past 255.
            for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::clamp(sum[c], 0.0f, 255.0f));
        }
    }
    return out;
}

// Scales v in place to unit length: {3, 4} becomes {0.6, 0.8}. The floor on the length leaves an
// all-zero vector at zero instead of turning it into NaN.
void l2_normalise(std::span<float> v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    const float n = std::max(float(std::sqrt(sum)), 1e-12f);
    for (float& x : v) x /= n;
}

// ---- detection --------------------------------------------------------------------

DetectorInput detector_input(const Rgb& image) {
    const int S = kDetectorSide;
    // The fill value is a black pixel after the scaling used below, (0 − 127.5) · 0.0078125, so
    // padding looks like black image. An empty or inconsistent image yields this blank input with
    // scale 1.
    DetectorInput in{std::vector<float>(size_t(3) * S * S, -0.99609375f), 1.0f};
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
        return in;
    // The longer side becomes S and the aspect ratio is kept; smaller images are enlarged. If S
    // were 640, a 1920×1080 image would get scale 1/3 and become 640×360.
    in.scale = float(S) / float(std::max(image.width, image.height));
    // The lower bound keeps a very thin image at least one pixel wide, where rounding alone could
    // give 0.
    auto side = [&](uint32_t v) { return uint32_t(std::clamp(std::round(float(v) * in.scale), 1.0f, float(S))); };
    const uint32_t w = side(image.width), h = side(image.height);
    const Rgb r = image_codecs::resize(image, w, h, image_codecs::Filter::triangle);
    const size_t plane = size_t(S) * S;
    // The image goes in the top left corner, so there is no offset to undo and largest() gets back
    // to source pixels by dividing by the scale. Interleaved RGB becomes three separate planes.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c)
                in.values[c * plane + size_t(y) * S + x] =
                    (float(r.pixels[(size_t(y) * w + x) * 3 + c]) - 127.5f) * 0.0078125f;
    return in;
}

// Expects the outputs grouped by kind, then by stride: scores at 0 to 2, boxes at 3 to 5,
// landmarks at 6 to 8. Results are in pixels of the square detector input, not of the source
// image.
Result<std::vector<FaceDetection>> decode_candidates(std::span<const std::span<const float>> outputs) {
    std::vector<FaceDetection> out;
    for (size_t i = 0; i < 3; ++i) {
        const int stride = kStrides[i];
        const int n = kDetectorSide / stride;
        const size_t anchors = size_t(2) * n * n;
        struct Need {
            size_t output, per;
            Wrap text;
        };
        // The three outputs of a stride are checked before the loops index them without bounds
        // tests. Longer outputs are accepted and their tail is ignored.
        for (const Need& k : {Need{i, 1, kScores}, Need{i + 3, 4, kBoxes}, Need{i + 6, 10, kKps}}) {
            if (k.output >= outputs.size())
                return std::unexpected(k.text(fmt::format(msg::kNoOutput, outputs.size(), k.output)));
            if (outputs[k.output].size() < anchors * k.per)
                return std::unexpected(
                    k.text(fmt::format(msg::kOutputValues, k.output, outputs[k.output].size(), anchors * k.per)));
        }
        const auto scores = outputs[i], boxes = outputs[i + 3], kps = outputs[i + 6];
        for (int row = 0; row < n; ++row) {
            for (int col = 0; col < n; ++col) {
                for (int a = 0; a < 2; ++a) {
                    // Anchors run row by row with two per cell. With n = 80, row 1, column 2,
                    // second anchor gives (80 + 2) · 2 + 1 = 165.
                    const size_t k = size_t((row * n + col) * 2 + a);
                    if (!(scores[k] >= kScoreMin)) continue;
                    // Both anchors of a cell share its centre; at stride 8 the first one lies at
                    // 4.
                    const float cx = (float(col) + 0.5f) * float(stride), cy = (float(row) + 0.5f) * float(stride);
                    auto clamp = [](float v) { return std::clamp(v, 0.0f, float(kDetectorSide)); };
                    FaceDetection f;
                    // The model gives distances from the centre to the left, top, right and bottom
                    // edges, in strides. At stride 16, column 3 has cx = 56, and a left distance
                    // of 1.5 puts the edge at 32.
                    f.bbox = {clamp(cx - boxes[4 * k] * float(stride)), clamp(cy - boxes[4 * k + 1] * float(stride)),
                              clamp(cx + boxes[4 * k + 2] * float(stride)), clamp(cy + boxes[4 * k + 3] * float(stride))};
                    // Drops boxes that clamping made empty and those with NaN edges, which
                    // std::clamp lets through. Later area computations therefore see positive
                    // sides.
                    if (!(f.bbox[0] < f.bbox[2] && f.bbox[1] < f.bbox[3])) continue;
                    // Landmarks are signed offsets from the centre and are not clamped, so they
                    // may lie outside the input.
                    for (size_t j = 0; j < 5; ++j)
                        f.kps[j] = {cx + kps[10 * k + 2 * j] * float(stride), cy + kps[10 * k + 2 * j + 1] * float(stride)};
                    f.score = scores[k];
                    out.push_back(f);
                }
            }
        }
    }
    return out;
}

// Greedy suppression: the best remaining box is kept and those overlapping it too much are
// removed, until none remain. The result holds indices into c by falling score, with ties in
// decoding order.
std::vector<size_t> suppress(const std::vector<FaceDetection>& c) {
    std::vector<size_t> order(c.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return c[a].score > c[b].score; });
    std::vector<size_t> kept;
    while (!order.empty()) {
        const size_t i = order.front();
        kept.push_back(i);
        // Testing j == i removes the kept box whatever its overlap with itself comes to, so each
        // pass shrinks the list and the loop ends.
        std::erase_if(order, [&](size_t j) { return j == i || iou(c[i], c[j]) > kIouMax; });
    }
    return kept;
}

// Picks by area, not score; on equal areas the later entry, which has the lower or equal score,
// wins. Sizes are compared before the division because one common scale does not change their
// order. An empty list gives no face.
std::optional<FaceDetection> largest(const std::vector<FaceDetection>& c, std::span<const size_t> kept, float scale) {
    std::optional<FaceDetection> best;
    for (size_t i : kept)
        if (!best || area(c[i]) >= area(*best)) best = c[i];
    if (best) {
        for (float& v : best->bbox) v /= scale;
        for (auto& p : best->kps)
            for (float& v : p) v /= scale;
    }
    return best;
}

// ---- sessions ---------------------------------------------------------------------

struct FaceAnalyzer::Sessions {
    // Null until load() has filled them; detect_best and arcface_embedding dereference them
    // without a test.
    std::unique_ptr<Ort::Session> detector, recogniser;
};

FaceAnalyzer::FaceAnalyzer() : s_(std::make_unique<Sessions>()) {}
// The moves and the destructor are defaulted here because Sessions is complete at this point. A
// moved-from analyzer must not be used for detection.
FaceAnalyzer::FaceAnalyzer(FaceAnalyzer&&) noexcept = default;
FaceAnalyzer& FaceAnalyzer::operator=(FaceAnalyzer&&) noexcept = default;
FaceAnalyzer::~FaceAnalyzer() = default;

namespace {

// The runtime library has to be loaded before any Ort object is made. The options sit in an
// optional so that building them, setting them and creating the session can each fail with a text
// of its own.
Result<std::unique_ptr<Ort::Session>> session(const std::string& bytes, LoadWrap load_text, const std::string& path) {
    if (auto runtime = vx::onnx::load_onnx_runtime(); !runtime) return std::unexpected(load_text(path, runtime.error()));
    std::optional<Ort::SessionOptions> options;
    try {
        options.emplace();
    } catch (const Ort::Exception& e) {
        return face_failure(msg::kOrtBuilder, e.what());
    }
    try {
        // Level 3 is the layout level, which the headers we build against do
        // not name yet; the library takes it.
        options->SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
        options->SetIntraOpNumThreads(tensor::engine_threads());
    } catch (const Ort::Exception& e) {
        return face_failure(msg::kOrtOpt, e.what());
    }
    try {
        return std::make_unique<Ort::Session>(environment(), bytes.data(), bytes.size(), *options);
    } catch (const Ort::Exception& e) {
        return std::unexpected(load_text(path, e.what()));
    }
}

Result<std::string> first_input(Ort::Session& s, Wrap text) {
    try {
        if (s.GetInputCount() == 0) return std::unexpected(text(msg::kNoInput));
        Ort::AllocatorWithDefaultOptions allocator;
        // The name is copied because the allocated string is released at the end of this
        // statement.
        return std::string(s.GetInputNameAllocated(0, allocator).get());
    } catch (const Ort::Exception& e) {
        return std::unexpected(text(e.what()));
    }
}

// Runs `s` on one [1, 3, side, side] input and returns its first `wanted`
// outputs (fewer when the model has fewer).
Result<std::vector<Ort::Value>> run(Ort::Session& s, std::vector<float>& values, int64_t side, size_t wanted,
                                    Wrap input_text, Wrap run_text) {
    VX_TRY(name, first_input(s, input_text));
    std::optional<Ort::Value> input;
    const int64_t shape[] = {1, 3, side, side};
    try {
        auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
        // The tensor borrows the caller's buffer instead of copying it, so values must stay alive
        // and unchanged until Run returns.
        input.emplace(Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape, 4));
    } catch (const Ort::Exception& e) {
        return std::unexpected(input_text(e.what()));
    }
    try {
        Ort::AllocatorWithDefaultOptions allocator;
        // Owns the name strings that out_names points to. Growth of this vector moves the owners,
        // not the characters, so earlier pointers stay valid.
        std::vector<Ort::AllocatedStringPtr> held;
        std::vector<const char*> out_names;
        for (size_t i = 0; i < std::min(wanted, s.GetOutputCount()); ++i) {
            held.push_back(s.GetOutputNameAllocated(i, allocator));
            out_names.push_back(held.back().get());
        }
        const char* in_names[] = {name.c_str()};
        return s.Run(Ort::RunOptions{nullptr}, in_names, &*input, 1, out_names.data(), out_names.size());
    } catch (const Ort::Exception& e) {
        return std::unexpected(run_text(e.what()));
    }
}

// The values of output i, which must be a float tensor.
Result<std::span<const float>> floats(Ort::Value& v, size_t i, Wrap text) {
    try {
        if (!v.IsTensor()) return std::unexpected(text(fmt::format(msg::kNotFloatOutput, i)));
        auto info = v.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return std::unexpected(text(fmt::format(msg::kNotFloatOutput, i)));
        // The span points into the tensor's own memory, so v has to outlive it.
        return std::span<const float>(v.GetTensorData<float>(), info.GetElementCount());
    } catch (const Ort::Exception& e) {
        return std::unexpected(text(e.what()));
    }
}

}  // namespace

Result<FaceAnalyzer> FaceAnalyzer::load(const std::filesystem::path& folder) {
    const std::filesystem::path scrfd = folder / kFaceFolder / kScrfdFile;
    const std::filesystem::path glint = folder / kFaceFolder / kGlintFile;
    constexpr std::size_t kBound = vx::read_limits::kOnnxModel;
    // Both files are read before either session is built, so an unreadable second file is reported
    // without first building the detector.
    auto scrfd_bytes = vx::read_file(scrfd, kBound);
    if (!scrfd_bytes) return face_failure(msg::kRead, vx::read_failure_text(scrfd, scrfd_bytes.error(), kBound));
    auto glint_bytes = vx::read_file(glint, kBound);
    if (!glint_bytes) return face_failure(msg::kRead, vx::read_failure_text(glint, glint_bytes.error(), kBound));
    FaceAnalyzer f;
    VX_TRY(det, session(*scrfd_bytes, kScrfdLoading, scrfd.string()));
    VX_TRY(rec, session(*glint_bytes, kGlintLoading, glint.string()));
    f.s_->detector = std::move(det);
    f.s_->recogniser = std::move(rec);
    return f;
}

// An empty optional means that no face was found, while an error means that a stage failed. outs
// must live until decoding is done, since views only refers to its memory.
Result<std::optional<FaceDetection>> FaceAnalyzer::detect_best(const Rgb& image) const {
    DetectorInput in = detector_input(image);
    VX_TRY(outs, run(*s_->detector, in.values, kDetectorSide, 9, kScrfdIn, kScrfdRunning));
    std::vector<std::span<const float>> views;
    for (size_t i = 0; i < outs.size(); ++i) {
        const Wrap text = i < 3 ? kScores : i < 6 ? kBoxes : kKps;
        VX_TRY(v, floats(outs[i], i, text));
        views.push_back(v);
    }
    // A model with fewer than nine outputs gets this far and is turned down by decode_candidates,
    // which names the missing one.
    VX_TRY(candidates, decode_candidates(views));
    const std::vector<size_t> kept = suppress(candidates);
    return largest(candidates, kept, in.scale);
}

// kps must be in pixels of the same image, as detect_best returns them. The crop has 112 × 112 × 3
// bytes even when the fit fails, so the loop below stays in range.
Result<std::vector<float>> FaceAnalyzer::arcface_embedding(const Rgb& image, const Points& kps) const {
    const Rgb crop = warp_affine(image, estimate_similarity(kps, ARCFACE_TEMPLATE), 112, 112);
    const size_t plane = 112 * 112;
    std::vector<float> input(3 * plane);
    // Interleaved bytes become planes in the range −1 to 1: 0 maps to −1 and 255 to 1. This
    // differs slightly from the detector's scaling.
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c) input[c * plane + i] = float(crop.pixels[i * 3 + c]) / 127.5f - 1.0f;
    VX_TRY(outs, run(*s_->recogniser, input, 112, 1, kArcIn, kArcRunning));
    if (outs.empty()) return face_failure(msg::kArcfaceOutput, fmt::format(msg::kNoOutput, 0, 0));
    VX_TRY(v, floats(outs[0], 0, kArcOut));
    if (v.empty()) return face_failure(msg::kArcfaceOutput, fmt::format(msg::kOutputValues, 0, 0, 1));
    std::vector<float> e(v.begin(), v.end());
    // With unit length, the dot product of two embeddings is their cosine similarity.
    l2_normalise(e);
    return e;
}

}  // namespace vx::plugins::image::pulid
