// The separable convolution resizer: per output coordinate, the kernel's
// weights over the input span it covers (the kernel widened by the reduction
// factor, normalised to sum 1), applied to rows, rounded to 8 bits, then to
// columns. Rows of a pass are shared out over the machine's cores.
#include "vx/image_codecs/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "vx/tensor/threads.h"

namespace vx::image_codecs {

namespace {

double sinc(double x) {
    // A tap exactly on the centre gives x = 0, as pixel 1 does when 9 pixels become 3 (centre
    // 1.5); 0 / 0 would make the weight sum NaN.
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}
double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) {
    x = std::abs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// Weights of each output coordinate: its first input index and its taps.
struct Taps {
    std::vector<uint32_t> first, count;
    std::vector<float> weights;  // `width` per output coordinate
    uint32_t width = 0;
};

// Input pixel i has its centre at i + 0.5. Lanczos3 from 100 to 40 gives scale 2.5, reach 7.5 and
// room for 17 taps; output 20 centres on 51.25 and takes the 15 inputs 44 to 58.
Taps taps(uint32_t in, uint32_t out, Filter filter) {
    double (*kernel)(double) = filter == Filter::lanczos3 ? lanczos3 : triangle;
    double support = filter == Filter::lanczos3 ? 3.0 : 1.0;
    double scale = double(in) / double(out);
    double filter_scale = std::max(scale, 1.0);
    double reach = support * filter_scale;
    Taps t;
    t.width = uint32_t(std::ceil(reach)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(size_t(out) * t.width, 0.0f);
    std::vector<double> w(t.width);
    for (uint32_t o = 0; o < out; ++o) {
        double center = (o + 0.5) * scale;
        // Adding 0.5 before the truncation selects the pixels whose centres lie within reach. From
        // 100 to 40, output 0 centres on 1.25, so lo is raised from -5 to 0 and hi is 9.
        int64_t lo = std::max<int64_t>(int64_t(center - reach + 0.5), 0);
        int64_t hi = std::min<int64_t>(int64_t(center + reach + 0.5), in);
        uint32_t n = uint32_t(std::min<int64_t>(hi - lo, t.width));
        double sum = 0;
        for (uint32_t k = 0; k < n; ++k) sum += w[k] = kernel((double(lo + k) - center + 0.5) / filter_scale);
        t.first[o] = uint32_t(lo);
        t.count[o] = n;
        // Dividing by the sum keeps flat areas flat, also where the picture's edge cuts taps off.
        // Triangle from 2 to 4 gives output 0 a lone tap of 0.75, which becomes 1.
        for (uint32_t k = 0; k < n; ++k) t.weights[size_t(o) * t.width + k] = float(sum != 0 ? w[k] / sum : 0);
    }
    return t;
}

// Lanczos3 has negative weights, so a sum can leave the byte range near hard edges; unclamped, 260
// would wrap to 4.
uint8_t to_byte(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// Runs body(first, last) over [0, n) in one slice per core.
template <class F>
void split_rows(uint32_t n, F body) {
    // The row count caps the slices as well, so small pictures start few threads: 40 rows give at
    // most 3 slices.
    uint32_t cores = std::min(uint32_t(tensor::engine_threads()), n / 16 + 1);
    if (cores == 1) return body(0u, n);
    // The jthreads join when this vector is destroyed, so the call returns after the last slice
    // and `body` outlives the workers that refer to it.
    std::vector<std::jthread> workers;
    for (uint32_t i = 0; i < cores; ++i)
        workers.emplace_back([&, i] { body(uint32_t(uint64_t(n) * i / cores), uint32_t(uint64_t(n) * (i + 1) / cores)); });
}

Rgb horizontal(const Rgb& src, uint32_t width, Filter filter) {
    Taps t = taps(src.width, width, filter);
    Rgb out{width, src.height, std::vector<uint8_t>(size_t(width) * src.height * 3)};
    split_rows(src.height, [&](uint32_t y0, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y) {
            const uint8_t* row = &src.pixels[size_t(y) * src.width * 3];
            uint8_t* dst = &out.pixels[size_t(y) * width * 3];
            for (uint32_t x = 0; x < width; ++x) {
                const float* w = &t.weights[size_t(x) * t.width];
                const uint8_t* p = row + size_t(t.first[x]) * 3;
                float r = 0, g = 0, b = 0;
                for (uint32_t k = 0; k < t.count[x]; ++k, p += 3) {
                    r += w[k] * p[0];
                    g += w[k] * p[1];
                    b += w[k] * p[2];
                }
                dst[x * 3] = to_byte(r);
                dst[x * 3 + 1] = to_byte(g);
                dst[x * 3 + 2] = to_byte(b);
            }
        }
    });
    return out;
}

Rgb vertical(const Rgb& src, uint32_t height, Filter filter) {
    Taps t = taps(src.height, height, filter);
    size_t stride = size_t(src.width) * 3;
    Rgb out{src.width, height, std::vector<uint8_t>(stride * height)};
    split_rows(height, [&](uint32_t y0, uint32_t y1) {
        // The sums belong to one slice, so no two threads add into the same buffer.
        std::vector<float> acc(stride);
        for (uint32_t y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* w = &t.weights[size_t(y) * t.width];
            for (uint32_t k = 0; k < t.count[y]; ++k) {
                const uint8_t* row = &src.pixels[(size_t(t.first[y]) + k) * stride];
                for (size_t i = 0; i < stride; ++i) acc[i] += w[k] * row[i];
            }
            uint8_t* dst = &out.pixels[size_t(y) * stride];
            for (size_t i = 0; i < stride; ++i) dst[i] = to_byte(acc[i]);
        }
    });
    return out;
}

}  // namespace

Rgb resize(const Rgb& src, uint32_t width, uint32_t height, Filter filter) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    if (src.width == 0 || src.height == 0) return {width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    // A side that already has its length skips its pass and that pass's rounding; if both do, the
    // result is a plain copy.
    Rgb out = src.width == width ? src : horizontal(src, width, filter);
    return out.height == height ? out : vertical(out, height, filter);
}

Size fit_within(Size picture, uint32_t width, uint32_t height) {
    // Guards the divisions below; an empty picture has no aspect to keep.
    if (picture.width == 0 || picture.height == 0) return {width, height};
    // The tighter side sets the ratio, which may exceed 1 and enlarge. 10×1000 into 40×40 gives
    // 0.04; the width of 0.4 rounds to 0 and is raised to 1.
    double ratio = std::min(double(width) / picture.width, double(height) / picture.height);
    auto side = [&](uint32_t v) { return uint32_t(std::max<double>(std::round(v * ratio), 1.0)); };
    return {side(picture.width), side(picture.height)};
}

}  // namespace vx::image_codecs
