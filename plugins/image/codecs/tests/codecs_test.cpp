// The picture codecs and the resampler on files PIL wrote: decodes against
// PIL's own pixels, the header reads and their refusals (unknown extension,
// wrong content, oversized headers, a FIFO), writing, and the two kernels
// against PIL's resize.
#include "vx/image_codecs/codecs.h"
#include "vx/image_codecs/resample.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

using namespace vx::image_codecs;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = VX_PICTURE_FIXTURES;

std::vector<uint8_t> raw(const std::string& name) {
    std::string b = vx::testing::read_file(kFixtures / (name + ".rgb"));
    return {b.begin(), b.end()};
}

// Buffers of different size give 256, one more than two bytes can differ, so a wrong length fails
// each tolerance used here.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// A PNG signature and IHDR chunk declaring w × h, and nothing after it.
std::string png_header(uint32_t w, uint32_t h) {
    // The explicit length keeps the zero bytes; without it the string would end after the 8-byte
    // signature. The other 8 bytes are the chunk's length, 13, and its type.
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores numbers big-endian: 40000 goes out as 00 00 9C 40.
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xff));
    // Bit depth 8, colour type 2 (RGB), three zero method bytes, then four zeros in the place of
    // the CRC, so edge.png below passes only if the size read does not check it.
    b += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
    return b;
}

}  // namespace

// The size of 97×61 helps to expose layout errors: swapped sides show, and a BMP row of 291 bytes
// is padded to 292, so a reader that kept the padding would shift the rows after it.
TEST(Codecs, EveryFormatDecodesAsPilDoes) {
    struct Case {
        const char* file;
        const char* reference;
        int tolerance;
    } cases[] = {
        {"grad.png", "grad", 0},      {"grad.bmp", "grad", 0},     {"grad.tga", "grad", 0},
        {"grad.tiff", "grad", 0},     {"grad.webp", "grad", 0},    {"grad.gif", "grad_gif", 0},
        {"grad.jpg", "grad_jpg", 3},  // two JPEG decoders may round differently
    };
    for (const auto& c : cases) {
        auto img = decode_rgb(kFixtures / c.file);
        ASSERT_TRUE(img) << c.file << ": " << img.error();
        EXPECT_EQ(img->width, 97u) << c.file;
        EXPECT_EQ(img->height, 61u) << c.file;
        EXPECT_LE(max_difference(img->pixels, raw(c.reference)), c.tolerance) << c.file;
        auto size = read_size(kFixtures / c.file);
        ASSERT_TRUE(size) << c.file << ": " << size.error();
        EXPECT_EQ(*size, (Size{97, 61})) << c.file;
    }
}

TEST(Codecs, AlphaIsDroppedNotComposited) {
    auto img = decode_rgb(kFixtures / "alpha.png");
    ASSERT_TRUE(img) << img.error();
    // The first two pixels must keep their stored colour; blending over black would turn 200 at
    // half opacity into 100.
    EXPECT_EQ(std::vector<uint8_t>(img->pixels.begin(), img->pixels.begin() + 6),
              (std::vector<uint8_t>{200, 100, 50, 10, 20, 30}));
}

TEST(Codecs, OpenExrIsClampedToBytes) {
    vx::testing::TestHome home;
    fs::path file = home.root() / "lin.exr";
    Imf::Rgba px[4] = {{0, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 1}, {1, 1, 1, 1}, {2, -1, 1, 1}};
    {
        // The inner scope destroys the writer, which completes the file before it is read back.
        Imf::RgbaOutputFile out(file.c_str(), 4, 1, Imf::WRITE_RGBA);
        out.setFrameBuffer(px, 1, 4);
        out.writePixels(1);
    }
    EXPECT_EQ(read_size(file), (Size{4, 1}));
    auto img = decode_rgb(file);
    ASSERT_TRUE(img) << img.error();
    // The values are scaled without a transfer curve: 0.5 × 255 = 127.5 rounds to 128, where sRGB
    // encoding would give 188. The 2 is cut to 255 and the -1 to 0.
    EXPECT_EQ(img->pixels, (std::vector<uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255, 255, 0, 255}));
}

TEST(Codecs, RefusalsComeBeforeAnyDecode) {
    vx::testing::TestHome home;
    fs::path dir = home.root();
    // 40000×10 has few pixels but breaks the side limit; 12000×9000 keeps both sides but has
    // 108,000,000 pixels. Neither file holds picture data, so a size error shows that the limit
    // was checked first.
    vx::testing::write_file(dir / "wide.png", png_header(40000, 10));
    vx::testing::write_file(dir / "huge.png", png_header(12000, 9000));
    vx::testing::write_file(dir / "giant.png", png_header(100000, 100000));  // past stb's own limit
    // One more row, 3052, would make 100,007,936 pixels and exceed the limit.
    vx::testing::write_file(dir / "edge.png", png_header(32768, 3051));  // 99,975,168 pixels: allowed
    vx::testing::write_file(dir / "png.jpg", vx::testing::read_file(kFixtures / "grad.png"));
    // A blocking open of a FIFO without a writer waits, so a reader that opened it before checking
    // the file type would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    struct Case {
        fs::path file;
        std::string contains;
    } cases[] = {
        {kFixtures / "grad_jpeg", "could not be determined from its extension"},
        {dir / "wide.png", "40000×10, more than 100000000 pixels or a side above 32768"},
        {dir / "huge.png", "12000×9000"},
        {dir / "giant.png", "100000×100000, more than 100000000 pixels"},
        {dir / "png.jpg", "the content is not JPEG"},
        {dir / "fifo.png", "is not a regular file"},
        {dir / "absent.png", "No such file or directory"},
    };
    for (const auto& c : cases) {
        for (bool decode : {false, true}) {
            std::string error = decode ? decode_rgb(c.file).error() : read_size(c.file).error();
            EXPECT_NE(error.find(c.contains), std::string::npos) << c.file << ": " << error;
        }
    }
    EXPECT_EQ(read_size(dir / "edge.png"), (Size{32768, 3051}));
}

TEST(Codecs, DamagedFilesSayWhatIsWrong) {
    vx::testing::TestHome home;
    vx::testing::LogCapture log;
    const std::string png = vx::testing::read_file(kFixtures / "grad.png");
    const std::string jpg = vx::testing::read_file(kFixtures / "grad.jpg");
    // The signature and the IHDR chunk take 33 bytes, so 40 bytes end inside the head of the next
    // chunk.
    vx::testing::write_file(home.root() / "cut.png", png.substr(0, 40));
    vx::testing::write_file(home.root() / "half.png", png.substr(0, png.size() / 2));
    for (const char* name : {"cut.png", "half.png"}) {
        auto r = decode_rgb(home.root() / name);
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find("cannot be decoded: the file is cut short"), std::string::npos) << r.error();
    }
    // A JPEG cut in half decodes, as its decoder fills the rest; the log says so.
    vx::testing::write_file(home.root() / "half.jpg", jpg.substr(0, jpg.size() / 2));
    auto half = decode_rgb(home.root() / "half.jpg");
    ASSERT_TRUE(half) << half.error();
    EXPECT_TRUE(log.contains("half.jpg decoded with a warning: Premature end of JPEG file"));
    // Checked before grad.jpg is decoded as well, so a hit after the decode can come only from it.
    EXPECT_FALSE(log.contains("grad.jpg"));
    ASSERT_TRUE(decode_rgb(kFixtures / "grad.jpg"));
    EXPECT_FALSE(log.contains("grad.jpg"));
    // Where the decoder stops, the decode fails with its text.
    std::string broken = jpg;
    // The first three bytes stay FF D8 FF, so the content still looks like a JPEG and the error
    // has to come from the decoder.
    broken.replace(2, 2, "\xff\x01");  // a marker no JPEG has where the first segment starts
    vx::testing::write_file(home.root() / "broken.jpg", broken);
    auto bad = decode_rgb(home.root() / "broken.jpg");
    ASSERT_FALSE(bad);
    // The message ends with the decoder's reason, so a closing colon and space would mean that the
    // reason was empty.
    EXPECT_FALSE(bad.error().ends_with(": ")) << bad.error();
}

TEST(Codecs, WritingByExtension) {
    vx::testing::TestHome home;
    fs::path dir = home.root() / "w";
    // A directory of its own lets the count at the end see only what the writes left behind.
    fs::create_directory(dir);
    auto src = decode_rgb(kFixtures / "grad.png").value();
    for (const char* name : {"o.png", "o.bmp", "o.tga", "o.webp"}) {
        ASSERT_TRUE(write_rgb(dir / name, src)) << name;
        // The pixels must match exactly, so WebP has to be written losslessly too.
        EXPECT_EQ(decode_rgb(dir / name).value().pixels, src.pixels) << name;
    }
    auto jpg = write_rgb(dir / "o.jpg", src);
    ASSERT_TRUE(jpg);
    EXPECT_LE(max_difference(decode_rgb(dir / "o.jpg").value().pixels, src.pixels), 40);

    auto unknown = write_rgb(dir / "o.xyz", src);
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(fs::exists(dir / "o.xyz"));
    // The loop above wrote o.png, which is what makes this write fail with `name_taken`.
    auto taken = write_rgb(dir / "o.png", src, {.no_replace = true});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().name_taken);
    // 4×4 pixels need 48 bytes and the buffer has 10.
    auto short_buffer = write_rgb(dir / "s.png", Rgb{4, 4, std::vector<uint8_t>(10)});
    ASSERT_FALSE(short_buffer);
    EXPECT_FALSE(short_buffer.error().name_taken);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);  // the five written, no partial file
}

TEST(Resample, BothKernelsMatchPilWithinTwoLevels) {
    auto photo = decode_rgb(kFixtures / "photo.png").value();
    for (auto [tag, filter] : {std::pair{"lanczos", Filter::lanczos3}, std::pair{"triangle", Filter::triangle}})
        for (auto [w, h] : {std::pair{40u, 25u}, std::pair{97u, 30u}, std::pair{211u, 143u}}) {
            Rgb out = resize(photo, w, h, filter);
            ASSERT_EQ(out.width, w);
            ASSERT_EQ(out.height, h);
            std::string name = std::string("photo_") + tag + "_" + std::to_string(w) + "x" + std::to_string(h);
            // Both passes round to bytes, so slight differences in the weights can shift a value
            // by a level or so.
            EXPECT_LE(max_difference(out.pixels, raw(name)), 2) << name;
        }
}

TEST(Resample, FitKeepsTheAspect) {
    EXPECT_EQ(fit_within({1000, 500}, 384, 192), (Size{384, 192}));
    EXPECT_EQ(fit_within({383, 384}, 383, 384), (Size{383, 384}));
    // The ratio is min(1/3, 0.384), so the width comes to 1 and the height to 333.3, rounded to
    // 333.
    EXPECT_EQ(fit_within({3, 1000}, 1, 384), (Size{1, 333}));  // a side never below 1
}
