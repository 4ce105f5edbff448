// The speech plugin kind ("plugin-tts"): synthesis to a file, streamed
// synthesis into a chunk sink, and the voice list, which works before the
// plugin is initialised. The engine and the test fakes implement it.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/records/engine_requests.h"
#include "vx/records/result_records.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::plugins {

using records::TTSRequest;
using records::VoiceInfo;

// What a synthesis produced: the audio file written (empty when none) and
// the speech's length in milliseconds.
struct TtsAudio {
    std::string audio_path;
    uint64_t duration_ms = 0;
    bool operator==(const TtsAudio&) const = default;
};

// One piece of streamed speech: mono 16-bit samples, the last one finished.
struct TtsStreamChunk {
    std::vector<int16_t> pcm;
    uint32_t sample_rate = 0;
    bool finished = false;
};

// Called once per chunk, in order, before synthesize_stream returns; it may
// run on any thread and must not throw.
using TtsChunkSink = std::function<void(TtsStreamChunk)>;

class TtsPlugin : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Tts;
    template <class T>
    using Result = std::expected<T, kernel::KernelError>;

    virtual Result<TtsAudio> synthesize(TTSRequest request, std::stop_token stop = {}) = 0;
    virtual Result<TtsAudio> synthesize_stream(TTSRequest request, TtsChunkSink sink, std::stop_token stop = {}) = 0;
    virtual std::vector<VoiceInfo> list_voices() const = 0;
};

}  // namespace vx::plugins
