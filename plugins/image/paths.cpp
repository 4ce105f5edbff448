// The model files' places under the models folder and the facts derived from
// the chosen FLUX file's name.
#include "vx/plugins/image/paths.h"

#include "vx/utf8.h"

#include <system_error>

namespace vx::plugins::image {

namespace {
// Bytes that are not valid UTF-8 are replaced, so the name tests below search well-formed text.
std::string file_name(const fs::path& p) { return vx::utf8::lossy(p.filename().native()); }
}  // namespace

// Probes the disk at each call and keeps no answer, so two calls can differ if a file appears or
// vanishes in between. flux_is_gguf, flux_is_dev and flux_config each come through here again.
fs::path flux_model_path(const fs::path& models) {
    // Stops one short of the end: the last candidate is the fallback below, returned even if
    // absent so that callers get a path to name.
    for (size_t i = 0; i + 1 < kFluxCandidates.size(); ++i) {
        fs::path p = models / "flux" / kFluxCandidates[i];
        std::error_code ec;
        auto st = fs::status(p, ec);  // a file or a folder of that name counts
        // A candidate whose status can't be read, for instance for lack of permission, is passed
        // over like a missing one.
        if (!ec && fs::exists(st)) return p;
    }
    return models / "flux" / kFluxCandidates.back();
}

fs::path vae_path(const fs::path& models) { return models / "shared" / "flux" / "ae.safetensors"; }
fs::path t5_path(const fs::path& models) { return models / "text_encoders" / "t5xxl_fp16.safetensors"; }
fs::path clip_path(const fs::path& models) { return models / "text_encoders" / "clip_l.safetensors"; }
fs::path t5_tokenizer_path(const fs::path& models) { return models / "tokenizers" / "t5-v1_1-xxl.tokenizer.json"; }
fs::path clip_tokenizer_path(const fs::path& models) {
    return models / "tokenizers" / "clip-vit-large-patch14.tokenizer.json";
}
fs::path redux_path(const fs::path& models) { return models / "shared" / "redux" / "flux1-redux-dev.safetensors"; }
fs::path siglip_path(const fs::path& models) {
    return models / "shared" / "redux" / "sigclip_vision_patch14_384.safetensors";
}

std::array<CoreFile, 6> core_files(const fs::path& models) {
    return {{{"FLUX", flux_model_path(models)},
             {"VAE", vae_path(models)},
             {"T5", t5_path(models)},
             {"CLIP", clip_path(models)},
             {"T5 Tk", t5_tokenizer_path(models)},
             {"CLIP Tk", clip_tokenizer_path(models)}}};
}

// Case-sensitive: "flux1-dev-Q6_K.gguf" matches, "flux1-schnell-Q8_0.gguf" does not.
bool is_dev_model_name(std::string_view name) { return name.find("dev") != std::string_view::npos; }

bool flux_is_gguf(const fs::path& models) {
    std::string name = file_name(flux_model_path(models));
    size_t dot = name.rfind('.');
    // A leading dot does not start an extension, so a bare ".gguf" would not count.
    return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "gguf";
}

bool flux_is_dev(const fs::path& models) { return is_dev_model_name(file_name(flux_model_path(models))); }

// Fields other than guidance_embed keep FluxConfig's defaults.
FluxConfig flux_config(const fs::path& models) {
    FluxConfig c;
    c.guidance_embed = flux_is_dev(models);
    return c;
}

}  // namespace vx::plugins::image
