// Face detection and embedding: each decoding rule on chosen detector
// outputs (threshold, clamping, suppression at and above IoU 0.4, the largest
// box), the detector's canvas, alignment against numpy references, and the
// scripted ONNX models end to end with the texts of missing and broken files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vx/image_pulid/face.h"
#include "pulid_fixture.h"
#include "vx/testing/test_home.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::plugins::image::pulid;
using vx::image_codecs::Rgb;
using namespace pulid_test;

// The tests follow a photograph through the face stage: it is scaled onto the detector's canvas,
// the raw outputs become candidate boxes, overlaps are suppressed, and the largest remaining box
// is mapped back to photograph pixels. Its five landmarks then give a similarity transform to a
// fixed template, the warped crop goes to the recogniser, and the embedding is scaled to unit
// length. The steps are first checked one at a time on hand-made data, then joined through
// FaceAnalyzer with small model files.
std::vector<float> values(const std::string& name) { return npy(name).values; }

// Detector outputs of zeros, with anchors placed by hand.
struct Outputs {
    // Nine arrays in the order the decoder expects: scores at 0 to 2, boxes at 3 to 5 and
    // landmarks at 6 to 8, each group for strides 8, 16 and 32.
    std::vector<std::vector<float>> v;
    Outputs() {
        for (int per : {1, 4, 10})
            for (int stride : {8, 16, 32}) v.emplace_back(size_t(2 * (640 / stride) * (640 / stride) * per), 0.0f);
    }
    void place(size_t s, int row, int col, int anchor, float score, std::array<float, 4> d) {
        // Row-major cells with the two anchors side by side: stride index 0, cell (10, 10), anchor
        // 0 gives (10 × 80 + 10) × 2 = 1620. The index s must be 0 to 2 and the anchor 0 or 1.
        const size_t k = size_t((row * (640 >> (3 + s)) + col) * 2 + anchor);
        v[s][k] = score;
        // Distances are left, top, right and bottom in units of the stride, not in pixels.
        for (size_t j = 0; j < 4; ++j) v[s + 3][4 * k + j] = d[j];
        for (size_t j = 0; j < 10; ++j) v[s + 6][10 * k + j] = float(j) * 0.1f;
    }
    // The spans look into v, so this object must outlive them, and they must be taken again after
    // an array is resized.
    std::vector<std::span<const float>> spans() const { return {v.begin(), v.end()}; }
};

TEST(FaceDecode, ThresholdClampingSuppressionAndTheLargestBox) {
    struct Anchor {
        size_t s;
        int row, col, anchor;
        float score;
        std::array<float, 4> d;
    };
    // Stride 8, cell (10, 10): centre (84, 84); d = 5 gives [44, 44, 124, 124].
    const Anchor a{0, 10, 10, 0, 0.9f, {5, 5, 5, 5}};
    struct Case {
        const char* name;
        std::vector<Anchor> anchors;
        size_t candidates, kept;
        float chosen_score;  // 0: no face
    };
    // Areas behind the cases: box a is 80 × 80 = 6400. The 0.8 box of the third case is 64 × 40 =
    // 2560 inside it, an IoU of exactly 0.4, and only a greater overlap suppresses. In the fourth,
    // 80 × 76 = 6080 gives 0.95. At stride 32 a distance of 3 makes sides of 192, and at stride 16
    // a distance of 2.5 makes 80 again, hence the tie. In the clamped case both x edges fall at −4
    // and are pulled to 0, leaving no width.
    const Case cases[] = {
        {"below the threshold", {{0, 10, 10, 0, 0.4999f, {5, 5, 5, 5}}}, 0, 0, 0},
        {"clamped empty", {{0, 0, 0, 0, 0.99f, {1, 1, -1, 1}}}, 0, 0, 0},
        {"IoU exactly 0.4 keeps both", {a, {0, 10, 10, 1, 0.8f, {4, 2.5f, 4, 2.5f}}}, 2, 2, 0.9f},
        {"above 0.4 keeps the higher score", {{0, 10, 10, 1, 0.8f, {5, 5, 5, 4.5f}}, a}, 2, 1, 0.9f},
        {"the larger box beats the score", {a, {2, 8, 8, 1, 0.6f, {3, 3, 3, 3}}}, 2, 2, 0.6f},
        {"of equal boxes the later wins", {a, {1, 10, 30, 0, 0.7f, {2.5f, 2.5f, 2.5f, 2.5f}}}, 2, 2, 0.7f},
    };
    for (const Case& c : cases) {
        Outputs o;
        for (const Anchor& x : c.anchors) o.place(x.s, x.row, x.col, x.anchor, x.score, x.d);
        auto cand = decode_candidates(o.spans());
        ASSERT_TRUE(cand) << c.name << ": " << cand.error();
        EXPECT_EQ(cand->size(), c.candidates) << c.name;
        // Suppression runs before the choice by size, so a large box can still lose to an
        // overlapping one with a higher score.
        const auto kept = suppress(*cand);
        EXPECT_EQ(kept.size(), c.kept) << c.name;
        const auto best = largest(*cand, kept, 1.0f);
        EXPECT_EQ(best.has_value(), c.chosen_score > 0) << c.name;
        if (best && c.chosen_score > 0) {
            EXPECT_FLOAT_EQ(best->score, c.chosen_score) << c.name;
        }
    }

    // The chosen face goes back to the photograph's pixels; landmarks too.
    Outputs o;
    o.place(0, 10, 10, 0, 0.9f, {5, 5, 5, 5});
    auto cand = decode_candidates(o.spans());
    ASSERT_TRUE(cand);
    // The last argument is the canvas scale, by which coordinates are divided: [44, 44, 124, 124]
    // at scale 2 becomes [22, 22, 62, 62].
    const auto best = largest(*cand, suppress(*cand), 2.0f);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->bbox, (std::array<float, 4>{22, 22, 62, 62}));
    // Landmark 4's y is the tenth value, 0.9, in strides from the centre: (84 + 7.2) / 2 = 45.6.
    EXPECT_FLOAT_EQ(best->kps[4][1], (84 + 0.9f * 8) / 2);
}

TEST(FaceDecode, ShortOutputsGiveTheirStageText) {
    Outputs o;
    auto spans = o.spans();
    EXPECT_EQ(decode_candidates(std::span(spans).first(8)).error(), "scrfd kpss: the model has 8 outputs, output 8 is missing");
    // Outputs are read stride by stride, as score, box, landmarks. With two outputs the stride 8
    // scores are there, so output 3 is reported before the equally missing output 2.
    EXPECT_EQ(decode_candidates(std::span(spans).first(2)).error(), "scrfd bboxes: the model has 2 outputs, output 3 is missing");
    o.v[1].resize(10);
    // The spans are taken afresh so that the new length of 10 is seen; stride 16 needs 40 × 40 × 2
    // = 3200 scores.
    EXPECT_EQ(decode_candidates(o.spans()).error(), "scrfd scores: output 1 holds 10 values, needs 3200");
}

TEST(FaceDetectorInput, ScalesTheLongerSideTo640AtTheTopLeft) {
    // These are (0 − 127.5) / 128 and (255 − 127.5) / 128, so the unused canvas has the same value
    // as black pixels.
    constexpr float kFill = -0.99609375f, kWhite = 0.99609375f;
    struct Case {
        uint32_t w, h, filled_w, filled_h;
    };
    // The scale may enlarge or shrink: 100 × 80 grows by 6.4 to 640 × 512, and 1280 × 640 halves
    // to 640 × 320.
    for (const Case& c : {Case{100, 80, 640, 512}, Case{1280, 640, 640, 320}}) {
        Rgb img{c.w, c.h, std::vector<uint8_t>(size_t(c.w) * c.h * 3, 255)};
        const DetectorInput in = detector_input(img);
        ASSERT_EQ(in.values.size(), 3u * 640 * 640);
        for (size_t plane = 0; plane < 3; ++plane) {
            const float* p = &in.values[plane * 640 * 640];
            // The last filled pixel must be pure white, so scaling may not blend the picture's
            // border with the fill; the next check looks at the row right below.
            EXPECT_FLOAT_EQ(p[(c.filled_h - 1) * 640 + c.filled_w - 1], kWhite) << c.w;
            if (c.filled_h < 640) {
                EXPECT_FLOAT_EQ(p[c.filled_h * 640], kFill) << c.w;
            }
            EXPECT_FLOAT_EQ(p[639 * 640 + 639], c.filled_h == 640 ? kWhite : kFill) << c.w;
        }
    }
}

TEST(FaceAlign, SimilarityAndWarpAgainstNumpy) {
    const std::vector<float> k = values("face_kps");
    Points kps;
    for (size_t i = 0; i < 5; ++i) kps[i] = {k[2 * i], k[2 * i + 1]};
    const Similarity m = estimate_similarity(kps, ARCFACE_TEMPLATE);
    const std::vector<float> want = values("face_similarity");
    // Relative for entries above 1, such as large translations, and absolute for smaller ones.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(m[i], want[i], 1e-4 * std::max(1.0f, std::abs(want[i]))) << i;

    const Rgb crop = warp_affine(photo(), m, 112, 112);
    const std::vector<float> ref = values("face_crop");
    ASSERT_EQ(crop.pixels.size(), ref.size());
    size_t off = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        // A single grey level of rounding difference is allowed per value, but the count below
        // keeps such differences under one percent, which is 376 of the 37632 values.
        EXPECT_LE(std::abs(float(crop.pixels[i]) - ref[i]), 1.0f) << i;
        off += float(crop.pixels[i]) != ref[i];
    }
    EXPECT_LT(off, ref.size() / 100);

    // Degenerate points give the zero matrix, and that an all-black crop.
    const Similarity zero = estimate_similarity(Points{}, ARCFACE_TEMPLATE);
    // Coinciding points have no spread to fit a scale or rotation to. The result has no inverse,
    // so the warp has no source pixel to read.
    EXPECT_EQ(zero, Similarity{});
    const Rgb black = warp_affine(photo(), zero, 8, 8);
    EXPECT_EQ(black.pixels, std::vector<uint8_t>(8 * 8 * 3, 0));

    // Half a pixel past the edge reads half black, truncated: 127.
    const Rgb white{4, 4, std::vector<uint8_t>(4 * 4 * 3, 255)};
    // The matrix maps source to output, so the warp samples through its inverse: output x = 0
    // reads source −0.5 and x = 4 reads 3.5, each half outside the four columns, and 127.5
    // truncates to 127. Output x = 1 reads 0.5, wholly inside.
    const Rgb shifted = warp_affine(white, {1, 0, 0.5f, 0, 1, 0}, 5, 4);
    EXPECT_EQ(shifted.pixels[0], 127);
    EXPECT_EQ(shifted.pixels[3], 255);
    EXPECT_EQ(shifted.pixels[4 * 3], 127);
    const Rgb far = warp_affine(white, {1, 0, 500, 0, 1, 500}, 4, 4);
    EXPECT_EQ(far.pixels, std::vector<uint8_t>(4 * 4 * 3, 0));
}

TEST(FaceAlign, NormalisedEmbeddingsHaveUnitLengthUnlessZero) {
    std::vector<float> v{3, 4, 0};
    l2_normalise(v);
    EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f, 0}));
    std::vector<float> z(4, 0.0f);
    // Dividing by a zero length would give NaN, so a zero vector must pass unchanged.
    l2_normalise(z);
    EXPECT_EQ(z, std::vector<float>(4, 0.0f));
}

TEST(FaceAnalyzer, ScriptedModelsFindTheLargestFaceAndItsEmbedding) {
    auto f = FaceAnalyzer::load(fixture("models/shared/pulid"));  // sessions at level 3
    ASSERT_TRUE(f) << f.error();
    auto face = f->detect_best(photo());
    ASSERT_TRUE(face) << face.error();
    // Two levels: the outer result fails on an error, the inner optional is empty when no face was
    // found.
    ASSERT_TRUE(face->has_value());
    const FaceDetection& d = **face;
    // The 320 × 240 photograph doubles to fill the canvas, so this is [176, 176, 368, 368] there.
    // The smaller face has the higher score of 0.9 and still loses.
    EXPECT_EQ(d.bbox, (std::array<float, 4>{88, 88, 184, 184}));
    EXPECT_FLOAT_EQ(d.score, 0.6f);
    const std::vector<float> k = values("face_kps");
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(d.kps[i][0], k[2 * i], 1e-4);

    auto e = f->arcface_embedding(photo(), d.kps);
    ASSERT_TRUE(e) << e.error();
    const std::vector<float> want = values("face_embedding");
    ASSERT_EQ(e->size(), want.size());
    double len = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR((*e)[i], want[i], 2e-3) << i;
        len += double((*e)[i]) * (*e)[i];
    }
    // The sum is the squared length, which is 1 exactly when the length is.
    EXPECT_NEAR(len, 1.0, 1e-5);

    auto none = FaceAnalyzer::load(fixture("models_noface/shared/pulid"));
    ASSERT_TRUE(none);
    auto nothing = none->detect_best(photo());
    ASSERT_TRUE(nothing);
    // A photograph without a face is a normal, empty answer at this level; turning it into a
    // message is left to the caller.
    EXPECT_FALSE(nothing->has_value());
}

TEST(FaceAnalyzer, MissingAndBrokenFilesGiveTexts) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "pulid";
    const fs::path face_dir = dir / "antelopev2";
    // The folder exists before the first load, so the error is about the file itself.
    fs::create_directories(face_dir);
    auto missing = FaceAnalyzer::load(dir);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "read " + (face_dir / "scrfd_10g_bnkps.onnx").string() + "：No such file or directory");

    // The recogniser is read before the detector is built.
    vx::testing::write_file(face_dir / "scrfd_10g_bnkps.onnx", "not a model");
    auto no_glint = FaceAnalyzer::load(dir);
    ASSERT_FALSE(no_glint);
    EXPECT_EQ(no_glint.error(), "read " + (face_dir / "glintr100.onnx").string() + "：No such file or directory");

    fs::copy_file(fixture("models/shared/pulid/antelopev2/glintr100.onnx"), face_dir / "glintr100.onnx");
    auto broken = FaceAnalyzer::load(dir);
    ASSERT_FALSE(broken);
    // With both files present, loading gets as far as building the detector. Only the start is
    // compared, since the rest of the text follows the stage and path.
    EXPECT_TRUE(broken.error().starts_with("scrfd load " + (face_dir / "scrfd_10g_bnkps.onnx").string() + ": "))
        << broken.error();
}

}  // namespace
