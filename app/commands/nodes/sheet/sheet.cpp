// Composing and cutting character sheets: the board geometry (integer
// arithmetic, subtractions held at 0), the close-up cut from a view's head,
// fitting into cells with our own separable Lanczos-3 resampler (stb has
// none), trimming a cut cell, and the PNG written into the run's artifacts.
#include "vx/flow/nodes/sheet.h"
#include "vx/ascii.h"

#include "vx/flow/nodes/sheet_messages.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/log.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace vx::app::flow::sheet {

namespace {

using pixels::Image;

constexpr std::string_view kLog = "vexlume::flow::nodes";

// Out-of-range values are moved to the nearer bound instead of being refused, so the geometry
// below can rely on its ranges.
int64_t clamped_arg(const vx::Json& args, std::string_view key, int64_t fallback, int64_t lo, int64_t hi) {
    return std::clamp(int_arg_or(args, key, fallback), lo, hi);
}

int sub0(int a, int b) { return a > b ? a - b : 0; }

// f32 product rounded half away from zero, as the geometry rules want.
int round_f32(float v) { return static_cast<int>(std::round(v)); }

std::expected<Image, std::string> load_labeled(const std::string& path, std::string_view label) {
    auto img = pixels::load_rgba(path);
    if (!img) return std::unexpected(fmt::format(msg::kReadFailed, label, path, img.error()));
    return img;
}

// The square close-up at the top centre of a full-body view.
Image head_of(const Image& view) {
    const int w = view.width, h = view.height;
    // The side is about a quarter of the height, but no more than the shorter edge and at least 1.
    // A 1000 × 2000 view gives s = 520, x = 240 and y = 40; a 300 × 2000 one is held to s = 300.
    const int s = std::min(std::max(std::min(w, h), 1), std::max(round_f32(0.26f * static_cast<float>(h)), 1));
    const int x = sub0(w, s) / 2;
    // Starts slightly below the top edge, held back so that the square still ends inside the view;
    // crop itself does not clip.
    const int y = std::min(round_f32(0.02f * static_cast<float>(h)), sub0(h, s));
    return pixels::crop(view, x, y, std::min(sub0(w, x), s), std::min(sub0(h, y), s));
}

// Lays `images` side by side in one row of the board, `gap` apart.
void lay_row(Image& board, const std::vector<const Image*>& images, int y, int height, int gap, const Rgba& bg) {
    // The list must not be empty, because n divides the width below; compose checks both rows
    // before calling.
    const int n = static_cast<int>(images.size());
    // Four images on a 1536 wide board with gap 16 get (1536 - 48) / 4 = 372 columns each. A
    // remainder stays as background at the right edge. If the gaps use up the width, c is 0 and
    // fit_into_cell returns a one-pixel-wide strip of background.
    const int c = sub0(board.width, (n - 1) * gap) / n;
    int x = 0;
    for (const Image* img : images) {
        pixels::copy_over(board, fit_into_cell(*img, c, height, bg), x, y);
        x += c + gap;
    }
}

// Loads the inputs, fills in missing close-ups, lays both rows and writes the board. Any failed
// input ends the run before an artifact path is requested.
exec::NodeOutcome compose(RunContext& run, const vx::Json& args) {
    const int W = static_cast<int>(clamped_arg(args, "width", 1536, 256, 4096));
    const int H = static_cast<int>(clamped_arg(args, "height", 896, 128, 4096));
    const int G = static_cast<int>(clamped_arg(args, "gap", 16, 0, 128));
    auto bg_it = args.find("background");
    // A missing or non-string background falls back to black; a string that is no colour is an
    // error.
    const std::string bg_text = bg_it != args.end() && bg_it->is_string() ? bg_it->get<std::string>() : "#000000";
    auto bg = parse_sheet_color(bg_text);
    if (!bg) return std::unexpected(bg.error());

    std::array<std::optional<Image>, 4> views;
    static constexpr std::string_view kViews[] = {"b1", "b2", "b3", "b4"};
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (auto path = connected_path_arg(args, kViews[i])) {
            auto img = load_labeled(*path, kViews[i]);
            if (!img) return std::unexpected(img.error());
            views[i] = std::move(*img);
        }
    }
    // The pointers refer into the fixed views array, which must outlive them and is not changed
    // afterwards. Empty slots are skipped, so b1 and b3 alone make two columns, not four.
    std::vector<const Image*> top;
    for (const auto& v : views)
        if (v) top.push_back(&*v);
    if (top.empty()) return std::unexpected(std::string(msg::kNoBody));

    std::array<std::optional<Image>, 2> faces;
    static constexpr std::string_view kFaces[] = {"f1", "f2"};
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (auto path = connected_path_arg(args, kFaces[i])) {
            auto img = load_labeled(*path, kFaces[i]);
            if (!img) return std::unexpected(img.error());
            faces[i] = std::move(*img);
        } else if (views[i]) {
            // A missing f1 is cut from b1 and a missing f2 from b2; b3 and b4 supply no close-up.
            // If only b3 is connected, the bottom row stays empty.
            faces[i] = head_of(*views[i]);
        }
    }
    std::vector<const Image*> bottom;
    for (const auto& f : faces)
        if (f) bottom.push_back(&*f);

    Image board = Image::filled(W, H, bg->v);
    // Both rows share what the gap leaves. With H = 896 and G = 16, R is 440 and the lower row
    // starts at 456 with 440 rows; with H = 897 the lower row takes the odd one and gets 441.
    const int R = sub0(H, G) / 2;
    // H - G >= 2 is the same as R >= 1. With height 128 and gap 128 neither row has room, and the
    // board is written as plain background.
    if (H >= G && H - G >= 2) lay_row(board, top, 0, R, G, *bg);
    if (!bottom.empty() && R + G < H) lay_row(board, bottom, R + G, H - G - R, G, *bg);

    auto path = node_artifact_path(run, "sheet", "png");
    if (!path) return std::unexpected(path.error());
    if (auto written = pixels::write_png(*path, board); !written)
        return std::unexpected(fmt::format(msg::kSheetSaveFailed, path->string(), written.error()));
    VX_INFO(kLog, msg::kSheetLog, W, H, top.size(), bottom.size(), path->string());
    return vx::Json{{"image", path->string()}};
}

// Repeats the geometry of compose in reverse. The board image does not carry its layout, so gap
// and column counts must match those it was composed with: a board of two views needs cols_top 2.
exec::NodeOutcome cut(RunContext& run, const vx::Json& args) {
    auto board_path = connected_path_arg(args, "image");
    if (!board_path) return std::unexpected(std::string(msg::kNoBoard));
    auto board = load_labeled(*board_path, msg::kBoardLabel);
    if (!board) return std::unexpected(board.error());
    const int G = static_cast<int>(clamped_arg(args, "gap", 16, 0, 128));
    const int cols_top = static_cast<int>(clamped_arg(args, "cols_top", 4, 1, 8));
    const int cols_bottom = static_cast<int>(clamped_arg(args, "cols_bottom", 2, 1, 8));
    const int cell = static_cast<int>(clamped_arg(args, "cell", 1, 1, 6));
    const int pad = static_cast<int>(clamped_arg(args, "pad", 8, 0, 128));

    const int W = board->width, H = board->height;
    const int R = sub0(H, G) / 2;
    const bool top_row = cell <= 4;
    // Cells 1 to 4 are the upper row and 5 and 6 the lower one, so cell 6 becomes index 1 there.
    const int index = top_row ? cell - 1 : cell - 5;
    const int columns = top_row ? cols_top : cols_bottom;
    const int row_y = top_row ? 0 : G + R;
    const int row_h = top_row ? R : sub0(H, R + G);
    if (index >= columns) return std::unexpected(fmt::format(msg::kNoSuchCell, columns, top_row ? 1 : 2, cell));
    const int avail = sub0(W, G * (columns - 1));
    // Fewer available pixels than columns would make C zero, so this is refused before the
    // division result is used.
    if (row_h == 0 || avail < columns) return std::unexpected(std::string(msg::kBoardTooSmall));
    const int C = avail / columns;
    // On a default 1536 × 896 board cell 6 gives C = 760, x = 1 * (16 + 760) = 776 and y = 456, a
    // part of 760 × 440. The bounds on position and size keep the rectangle inside the board, as
    // crop requires.
    const int x = std::min(W, index * (G + C)), y = std::min(H, row_y);
    Image part = trim_to_content(pixels::crop(*board, x, y, std::min(W - x, C), std::min(H - y, row_h)), pad);
    // Measured after trimming, margin included: content 10 pixels wide with pad 8 comes to at most
    // 26 and is refused.
    if (part.width < 32 || part.height < 32)
        return std::unexpected(fmt::format(msg::kCellEmpty, cell, part.width, part.height));

    auto path = node_artifact_path(run, "cell", "png");
    if (!path) return std::unexpected(path.error());
    if (auto written = pixels::write_png(*path, part); !written)
        return std::unexpected(fmt::format(msg::kCellSaveFailed, path->string(), written.error()));
    VX_INFO(kLog, msg::kCellLog, cell, part.width, part.height, path->string());
    return vx::Json{{"image", path->string()}};
}

std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts characters.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

float lanczos3(float x) {
    auto sinc = [](float t) {
        // The limit at 0, where sin(a) / a would divide zero by zero.
        if (t == 0.0f) return 1.0f;
        const float a = t * std::numbers::pi_v<float>;
        return std::sin(a) / a;
    };
    return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

// The taps of one output coordinate: the first source index and the weights.
struct Taps {
    // weights[k] belongs to source index first + k.
    int first = 0;
    std::vector<float> weights;
};

// Works out, for each output pixel, which source pixels contribute and how much. Both sizes must
// be at least 1. For 100 to 50 the ratio is 2 and the support 6; output 0 has its centre at 1 and
// takes source pixels 0 to 6.
std::vector<Taps> taps_for(int src, int dst) {
    std::vector<Taps> all(static_cast<std::size_t>(dst));
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    // When enlarging, the filter keeps its natural width; when shrinking it is stretched by the
    // ratio so that no source pixels are skipped.
    const float sratio = ratio < 1.0f ? 1.0f : ratio;
    const float support = 3.0f * sratio;
    for (int o = 0; o < dst; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        const int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, src - 1);
        // The end is exclusive, and left + 1 guarantees at least one tap. Since left is at most
        // src - 1, the clamp bounds stay in order.
        const int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, src);
        Taps& t = all[static_cast<std::size_t>(o)];
        t.first = left;
        float sum = 0.0f;
        for (int i = left; i < right; ++i) {
            // Subtracting 0.5 turns the centre from edge-based coordinates into pixel indices.
            const float w = lanczos3((static_cast<float>(i) - (centre - 0.5f)) / sratio);
            t.weights.push_back(w);
            sum += w;
        }
        // Scales the weights to a sum of 1. Taps cut off at the image border would otherwise
        // darken or brighten the edges.
        if (sum != 0.0f)
            for (float& w : t.weights) w /= sum;
    }
    return all;
}

}  // namespace

std::expected<Rgba, std::string> parse_sheet_color(std::string_view text) {
    std::string_view s = vx::paths::trim_white_space(text);
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    // Length is counted in characters, so a wrong count and wrong digits get different messages.
    // Six non-ASCII characters pass here and fail below, where the byte size is not 6.
    if (code_points(s) != 6) return std::unexpected(fmt::format(msg::kColorFormat, text));
    Rgba c;
    for (int i = 0; i < 3; ++i) {
        const int hi = s.size() == 6 ? vx::hex_value(s[2 * i]) : -1, lo = s.size() == 6 ? vx::hex_value(s[2 * i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::unexpected(fmt::format(msg::kColorInvalid, text));
        // "1A" gives 1 * 16 + 10 = 26.
        c.v[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return c;
}

// Target sizes must be at least 1, and the image may have at most four channels, the size of acc
// below.
Image resize_lanczos3(const Image& image, int w, int h) {
    const int ch = image.channels;
    // Vertical pass into floats, then horizontal into bytes.
    const auto vt = taps_for(image.height, h);
    // Source width by target height, still unrounded so that the second pass loses no precision.
    // The vector starts at zero, which the += below needs.
    std::vector<float> mid(static_cast<std::size_t>(image.width) * h * ch);
    for (int y = 0; y < h; ++y) {
        const Taps& t = vt[static_cast<std::size_t>(y)];
        float* out = mid.data() + static_cast<std::size_t>(y) * image.width * ch;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float wk = t.weights[k];
            const uint8_t* in = image.at(0, t.first + static_cast<int>(k));
            for (int i = 0; i < image.width * ch; ++i) out[i] += wk * static_cast<float>(in[i]);
        }
    }
    const auto ht = taps_for(image.width, w);
    Image out;
    out.width = w;
    out.height = h;
    out.channels = ch;
    out.data.resize(static_cast<std::size_t>(w) * h * ch);
    for (int y = 0; y < h; ++y) {
        const float* row = mid.data() + static_cast<std::size_t>(y) * image.width * ch;
        for (int x = 0; x < w; ++x) {
            const Taps& t = ht[static_cast<std::size_t>(x)];
            float acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const float* p = row + static_cast<std::size_t>(t.first + static_cast<int>(k)) * ch;
                for (int c = 0; c < ch; ++c) acc[c] += t.weights[k] * p[c];
            }
            uint8_t* o = out.at(x, y);
            // The filter has negative lobes, so sums near hard edges can fall below 0 or exceed
            // 255; converting them unclamped would give wrong bytes.
            for (int c = 0; c < ch; ++c) o[c] = static_cast<uint8_t>(std::round(std::clamp(acc[c], 0.0f, 255.0f)));
        }
    }
    return out;
}

Image fit_into_cell(const Image& image, int a, int b, const Rgba& background) {
    Image canvas = Image::filled(std::max(a, 1), std::max(b, 1), background.v);
    const int w = image.width, h = image.height;
    if (a <= 0 || b <= 0 || w <= 0 || h <= 0) return canvas;
    // The smaller ratio keeps the whole image visible. 1000 × 2000 into 372 × 440 gives s = 0.22,
    // hence 220 × 440 at x offset 76.
    const float s = std::min(static_cast<float>(a) / static_cast<float>(w), static_cast<float>(b) / static_cast<float>(h));
    // Holds rounding to the cell and keeps a very thin image at least one pixel wide, as taps_for
    // needs.
    const int nw = std::clamp(round_f32(static_cast<float>(w) * s), 1, a);
    const int nh = std::clamp(round_f32(static_cast<float>(h) * s), 1, b);
    if (nw == w && nh == h) {
        pixels::copy_over(canvas, image, (a - nw) / 2, (b - nh) / 2);
    } else {
        pixels::copy_over(canvas, resize_lanczos3(image, nw, nh), (a - nw) / 2, (b - nh) / 2);
    }
    return canvas;
}

Image trim_to_content(const Image& image, int margin) {
    if (image.width <= 0 || image.height <= 0) return image;
    const uint8_t* ref = image.at(0, 0);
    // The bounds start inverted, so with no content found min stays above max and the test after
    // the loop returns the image as it is.
    int min_x = image.width, max_x = -1, min_y = image.height, max_y = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = image.at(x, y);
            // The bytes are promoted to int, so the differences can be negative before abs. Alpha
            // plays no part.
            const bool content = std::abs(p[0] - ref[0]) > 16 || std::abs(p[1] - ref[1]) > 16 ||
                                 std::abs(p[2] - ref[2]) > 16;
            if (!content) continue;
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
            min_y = std::min(min_y, y);
            max_y = std::max(max_y, y);
        }
    }
    if (!(min_x < max_x && min_y < max_y)) return image;
    // Both ends are inclusive, hence the + 1 in the crop. Content in columns 100 to 500 of a 760
    // wide image with margin 8 gives 92 to 508, a width of 417.
    const int x0 = std::max(min_x - margin, 0), x1 = std::min(max_x + margin, image.width - 1);
    const int y0 = std::max(min_y - margin, 0), y1 = std::min(max_y + margin, image.height - 1);
    return pixels::crop(image, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// One operation serves both nodes and picks the path by capability; any other capability is
// reported as unsupported.
exec::NodeOutcome sheet_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                           const exec::NodeContext&) {
    if (type.capability == "image.sheet") return compose(run, args);
    if (type.capability == "image.cell") return cut(run, args);
    return std::unexpected(fmt::format(flow::msg::kUnsupportedCapability, type.capability));
}

void register_sheet_operations() { register_node_operation(std::string(op::kSheet), sheet_op); }

}  // namespace vx::app::flow::sheet
