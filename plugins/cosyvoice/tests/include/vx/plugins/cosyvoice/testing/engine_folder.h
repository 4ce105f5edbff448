// The speech engine's tiny model folder for tests (vx_cosyvoice_testing):
// the files the build's fixture scripts write (make_engine_fixtures.py and
// the flow fixtures) laid out as the engine reads its folder.
#pragma once

#include <filesystem>

namespace vx::plugins::cosyvoice::testing {

inline const std::filesystem::path kEngineFixtures = VX_ENGINE_FIXTURES;
inline const std::filesystem::path kFlowFixtures = VX_FLOW_FIXTURES;

// The flow model a folder holds: none (zero-shot synthesis runs without
// one), the flow fixtures' tiny one (its estimator heads 16 wide, which
// Params.flow must name) or the wide-headed one the default geometry loads.
enum class FolderFlow { none, tiny, wide_heads };

// Lays the tiny engine folder out at `dir`, made with its parents: the
// language model's weights and tokenizer, the ONNX flow encoder, estimator
// and vocoder, the front end's models and the flow model asked for.
inline const std::filesystem::path& lay_engine_folder(const std::filesystem::path& dir, FolderFlow flow) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.parent_path());
    fs::copy(kEngineFixtures / "pipeline", dir, fs::copy_options::recursive);
    fs::copy_file(kEngineFixtures / "cfm" / "flow.decoder.estimator.fp32.onnx", dir / "flow.decoder.estimator.fp32.onnx");
    fs::copy_file(kEngineFixtures / "hift" / "hift_noistft.onnx", dir / "hift_noistft.onnx");
    for (const char* f : {"mel_fbank.onnx", "campplus.onnx", "whisper_logmel.onnx", "speech_tokenizer_v2.onnx",
                          "feat_mel_24k.onnx"})
        fs::copy_file(kEngineFixtures / "frontend" / f, dir / f);
    if (flow == FolderFlow::tiny) fs::copy_file(kFlowFixtures / "flow.safetensors", dir / "flow.safetensors");
    if (flow == FolderFlow::wide_heads)
        fs::copy_file(kEngineFixtures / "wide_heads" / "flow.safetensors", dir / "flow.safetensors");
    return dir;
}

}  // namespace vx::plugins::cosyvoice::testing
