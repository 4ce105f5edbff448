// The FLUX/SD1.5 operator commands (shared by vexlume-flux-worker and
// vexlume-sd15-worker) and vexlume-qwen-worker. Latents, conditionings and
// embeddings are small JSON files in VEXLUME_OUTPUT_DIR carrying width,
// height and seed; image commands write PNGs of that size. Every answer is
// {"output":{<port>:path}}.
#include "standin.h"

#include "vx/file.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

// These values stand wherever neither the job nor its input supplies one, so a bare
// op_empty_latent yields 1024 x 1024 with seed 42.
struct Size {
    uint32_t width = 1024, height = 1024;
    uint64_t seed = 42;
};

// The value is range-checked as a double before the cast, so negative, zero or huge numbers give
// the fallback instead of wrapping. Fractions are cut: 640.9 becomes 640, while 0.5 falls below 1
// and gives the fallback.
uint32_t dimension(const vx::Json& job, const char* key, uint32_t fallback) {
    auto it = job.find(key);
    if (it == job.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    return v >= 1 && v <= 16384 ? static_cast<uint32_t>(v) : fallback;
}

// The size a JSON intermediate or a PNG input carries; none when the key
// names neither.
std::optional<Size> size_of_input(const vx::Json& job, const char* key) {
    const std::string path = text_of(job, key);
    if (path.empty()) return std::nullopt;
    // A PNG is tried first, by its signature. Its header holds no seed, so the default 42 goes
    // with its size; any other file has to parse as a JSON object.
    if (auto png = png_size(path)) return Size{png->first, png->second, 42};
    auto text = vx::read_file(path);
    if (!text) return std::nullopt;
    auto v = vx::json::parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    Size s;
    s.width = dimension(*v, "width", s.width);
    s.height = dimension(*v, "height", s.height);
    if (auto seed = v->find("seed"); seed != v->end() && seed->is_number_unsigned()) s.seed = seed->get<uint64_t>();
    return s;
}

fs::path output_file(const std::string& stem, const char* extension) {
    // The process id keeps workers sharing the directory apart, and the counter, shared by both
    // extensions, keeps calls within one process apart: latent_4711_0.json, then image_4711_1.png.
    static std::atomic<int> serial{0};
    const char* dir = std::getenv("VEXLUME_OUTPUT_DIR");
    return fs::path(dir && *dir ? dir : ".") /
           (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + extension);
}

// The keys width, height and seed are the ones size_of_input reads back, which is how a size
// travels from one operator to the next. The port name serves as file stem, as "kind" and as key
// of the answer.
vx::Json write_json_port(const std::string& cmd, const char* port, const Size& s) {
    const fs::path file = output_file(port, ".json");
    // The error code is dropped because a missing directory makes the write below fail, and that
    // is reported.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const vx::Json body = {{"kind", port}, {"cmd", cmd}, {"width", s.width}, {"height", s.height}, {"seed", s.seed}};
    if (!vx::write_file(file, vx::json::write(body) + "\n")) return error_reply("写入失败: " + file.string());
    return {{"output", {{port, file.string()}}}};
}

vx::Json write_png_port(const char* port, const Size& s) {
    const fs::path file = output_file(port, ".png");
    // write_png creates the directory itself and refuses a zero side, so an upscale that rounds
    // down to 0 ends in this error reply.
    if (!write_png(file, s.width, s.height, s.seed)) return error_reply("写入失败: " + file.string());
    return {{"output", {{port, file.string()}}}};
}

struct Operator {
    std::string_view cmd;
    const char* port;       // what it answers
    const char* size_from;  // the input whose size it keeps; none: width/height of the job
    bool png;
};
// Chaining example: op_empty_latent sets 768 x 512 from the job, op_sample copies that from its
// "latent" file, and op_decode draws a PNG of the same size.
constexpr Operator kOperators[] = {
    {"op_text_encode", "conditioning", nullptr, false},   {"op_empty_latent", "latent", nullptr, false},
    {"op_latent_encode", "latent", "image", false},       {"op_sample", "latent", "latent", false},
    {"op_inpaint_sample", "latent", "image", false},      {"op_kontext_sample", "latent", "ref_image", false},
    {"op_pulid_sample", "latent", "latent", false},       {"op_pulid_id_encode", "id_emb", "face", false},
    {"op_redux_encode", "redux_emb", "image", false},     {"op_decode", "image", "latent", true},
    {"upscale", "image", "image", true},                  {"op_local_edit", "image", "image", true},
    {"op_crop_region", "image", "image", true},           {"op_paste_region", "image", "image", true},
};

}  // namespace

// Also reached from flux_job for commands it does not handle itself, hence defined outside the
// unnamed namespaces.
vx::Json flux_operator_job(Context&, const vx::Json& job) {
    const std::string cmd = text_of(job, "cmd");
    const Operator* op = nullptr;
    // The scan runs on after a match, which is harmless as long as each cmd stands in the table
    // once; with duplicates the last would win.
    for (const auto& o : kOperators)
        if (o.cmd == cmd) op = &o;
    if (!op) return error_reply("未知命令: " + cmd);
    if (auto missing = missing_input(job, {"image", "latent", "conditioning", "ref_image", "face", "id_emb", "mask"}))
        return *missing;
    Size s;
    // An operator that inherits its size ignores the job's own width and height; if the input
    // yields no size, the defaults stay.
    if (op->size_from) {
        if (auto from = size_of_input(job, op->size_from)) s = *from;
    } else {
        s.width = dimension(job, "width", s.width);
        s.height = dimension(job, "height", s.height);
    }
    // Must follow the block above, which replaces the whole Size, so that the job's seed wins over
    // the inherited one.
    if (auto seed = job.find("seed"); seed != job.end() && seed->is_number_unsigned()) s.seed = seed->get<uint64_t>();
    // Scales the inherited size: a 512 x 320 image with scale 1.5 gives 768 x 480, and without a
    // positive scale the factor is 2, giving 1024 x 640.
    if (cmd == "upscale") {
        auto scale = job.find("scale");
        const double k = scale != job.end() && scale->is_number() && scale->get<double>() > 0 ? scale->get<double>() : 2.0;
        s.width = static_cast<uint32_t>(std::lround(s.width * k));
        s.height = static_cast<uint32_t>(std::lround(s.height * k));
    }
    return op->png ? write_png_port(op->port, s) : write_json_port(cmd, op->port, s);
}

namespace {

// "image.edit": a PNG at "out", width x height (default: the first image's).
vx::Json qwen_job(Context&, const vx::Json& job) {
    const std::string cmd = text_of(job, "cmd");
    if (cmd != "image.edit") return error_reply("未知命令: " + cmd);
    const fs::path out = text_of(job, "out");
    if (out.empty()) return error_reply("缺少 out");
    Size s;
    if (auto images = job.find("images"); images != job.end() && images->is_array() && !images->empty()) {
        // Every listed path has to exist, though only the first image can set the size; empty
        // strings and non-string entries are passed over.
        for (const auto& p : *images)
            if (p.is_string() && !p.get<std::string>().empty() && !fs::exists(p.get<std::string>()))
                return error_reply("输入不存在: " + p.get<std::string>());
        if ((*images)[0].is_string())
            if (auto png = png_size((*images)[0].get<std::string>())) s.width = png->first, s.height = png->second;
    }
    // The size found so far is the fallback, so the job overrides each side separately: a width of
    // 800 with no height keeps the first image's height.
    s.width = dimension(job, "width", s.width);
    s.height = dimension(job, "height", s.height);
    // The seed is fixed, so the pixels depend on the size alone.
    if (!write_png(out, s.width, s.height, 7)) return error_reply("写入失败: " + out.string());
    return {{"output", {{"image", out.string()}}}};
}

}  // namespace

void run_qwen_role(Context& ctx) { run_session(ctx, {true, qwen_job}); }

}  // namespace vx::standin
