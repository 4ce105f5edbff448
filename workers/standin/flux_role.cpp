// vexlume-flux-worker: the FLUX worker's command protocol. Session lines,
// the optional {"cmd":"init"} first; "t2i", "i2i" and "portrait" write
// `count` PNGs (one for i2i and portrait) of the requested size (the input
// image's for i2i and portrait) into VEXLUME_OUTPUT_DIR and answer
// {"outputs":[{"path","width","height","seed"}]}. Control "fail":"no_output"
// answers the same but writes no file.
#include "standin.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

uint32_t u32_or(const vx::Json& job, const char* key, uint32_t fallback) {
    auto it = job.find(key);
    return it != job.end() && it->is_number_unsigned() ? it->get<uint32_t>() : fallback;
}

vx::Json flux_job(Context& ctx, const vx::Json& job) {
    const std::string cmd = job.value("cmd", std::string());
    uint32_t width = 1024, height = 1024, count = 1;
    if (cmd == "t2i") {
        width = u32_or(job, "width", width);
        height = u32_or(job, "height", height);
        count = u32_or(job, "count", 1);
    } else if (cmd == "i2i" || cmd == "portrait") {
        const char* input = cmd == "i2i" ? "input_image" : "reference_image";
        if (auto missing = missing_input(job, {input})) return *missing;
        if (auto size = png_size(job.value(input, std::string()))) std::tie(width, height) = *size;
    } else {
        return flux_operator_job(ctx, job);  // the operator commands (image_ops_role.cpp)
    }
    const char* out_env = std::getenv("VEXLUME_OUTPUT_DIR");
    const fs::path out_dir = fs::path(out_env && *out_env ? out_env : ".") / "flux";
    const uint64_t seed = job.contains("seed") && job["seed"].is_number_unsigned() ? job["seed"].get<uint64_t>() : 42;
    const bool write = control_entry(ctx, cmd).value("fail", "") != "no_output";
    static std::atomic<int> serial{0};
    vx::Json outputs = vx::Json::array();
    for (uint32_t k = 0; k < count; ++k) {
        const fs::path file = out_dir / (cmd + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".png");
        if (write && !write_png(file, width, height, seed + k)) return error_reply("写入失败: " + file.string());
        outputs.push_back({{"path", file.string()}, {"width", width}, {"height", height}, {"seed", seed + k}});
    }
    return {{"outputs", outputs}};
}

}  // namespace

void run_flux_role(Context& ctx) { run_session(ctx, {false, flux_job}); }

}  // namespace vx::standin
