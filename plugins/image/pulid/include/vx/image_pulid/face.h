// Faces in a reference photograph: the SCRFD detector (boxes with five
// landmarks, suppression, the largest face) and the ArcFace recogniser on
// ONNX Runtime's CPU sessions, and the five-point similarity estimate and
// affine warp that align a face to a template. The decoding steps are pure
// functions so that each rule can be checked on its own.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vx/image_codecs/codecs.h"
#include "vx/tensor/tensor.h"

namespace vx::plugins::image::pulid {

using tensor::Result;

// The two models, in this folder of the folder FaceAnalyzer::load is given.
inline constexpr std::string_view kFaceFolder = "antelopev2";
inline constexpr std::string_view kScrfdFile = "scrfd_10g_bnkps.onnx";
inline constexpr std::string_view kGlintFile = "glintr100.onnx";

using Points = std::array<std::array<float, 2>, 5>;
// [[a, b, tx], [−b, a, ty]] in row-major order.
using Similarity = std::array<float, 6>;

inline constexpr Points ARCFACE_TEMPLATE = {{{38.2946f, 51.6963f},
                                             {73.5318f, 51.5014f},
                                             {56.0252f, 71.7366f},
                                             {41.5493f, 92.3655f},
                                             {70.7299f, 92.2041f}}};

struct FaceDetection {
    std::array<float, 4> bbox{};  // x1, y1, x2, y2
    Points kps{};
    float score = 0;
};

// Least-squares fit of src onto dst (Gauss–Jordan in f64); a pivot below
// 1e-12 gives the all-zero matrix.
Similarity estimate_similarity(const Points& src, const Points& dst);
// width × height pixels, each read bilinearly at the inverse map of its
// integer coordinates; black outside the image and for a singular matrix.
image_codecs::Rgb warp_affine(const image_codecs::Rgb& image, const Similarity& m, uint32_t width, uint32_t height);
// Divided by the Euclidean length (at least 1e-12): all zeros stay zeros.
void l2_normalise(std::span<float> v);

inline constexpr int kDetectorSide = 640;
struct DetectorInput {
    std::vector<float> values;  // [1, 3, 640, 640]
    float scale = 1;            // 640 / the longer side
};
// The photograph scaled (triangle filter) so its longer side is 640, at the
// top left of a canvas of −0.99609375, values (v − 127.5) / 128.
DetectorInput detector_input(const image_codecs::Rgb& image);

// The candidates of the nine outputs (scores, boxes, landmarks for strides
// 8, 16, 32), in the 640 input space and in decoding order. Short outputs
// fail with their stage's text.
Result<std::vector<FaceDetection>> decode_candidates(std::span<const std::span<const float>> outputs);
// Indices kept by suppression above IoU 0.4, in score order (stable).
std::vector<size_t> suppress(const std::vector<FaceDetection>& candidates);
// The kept candidate with the largest box (a later one wins a tie), mapped
// back by 1 / scale; none when nothing was kept.
std::optional<FaceDetection> largest(const std::vector<FaceDetection>& candidates, std::span<const size_t> kept,
                                     float scale);

class FaceAnalyzer {
public:
    // The detector and the recogniser in kFaceFolder under `folder`, both
    // read before either session is built.
    static Result<FaceAnalyzer> load(const std::filesystem::path& folder);
    FaceAnalyzer(FaceAnalyzer&&) noexcept;
    FaceAnalyzer& operator=(FaceAnalyzer&&) noexcept;
    ~FaceAnalyzer();

    Result<std::optional<FaceDetection>> detect_best(const image_codecs::Rgb& image) const;
    // The unit-length embedding of the face aligned to the ArcFace template.
    Result<std::vector<float>> arcface_embedding(const image_codecs::Rgb& image, const Points& kps) const;

private:
    struct Sessions;
    FaceAnalyzer();
    std::unique_ptr<Sessions> s_;
};

}  // namespace vx::plugins::image::pulid
