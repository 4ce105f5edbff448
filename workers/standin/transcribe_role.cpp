// vexlume-transcribe-worker: one-shot transcription.
//   --model-dir D --punct-model P --audio A
// Prints {"output":{"text","segments"}} on stdout ("bare": true in the
// control entry drops the wrapper; "text" / "segments" replace the made-up
// answer: one segment "第N句" per 1.5 s of audio). Audio that is not a
// RIFF/WAVE file is refused: exit 2, the reason on stderr. The two steps:
//   --asr --model-dir D --audio A --out T   the same transcript, unpunctuated, into T
//   --punct --in T --punct-model P --out U  T's segments joined with "，" and
//                                           ended with "。", into U
#include "standin.h"

#include "vx/file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vx::standin {

namespace {

uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// Seconds of sound in a RIFF/WAVE file (byte rate of "fmt ", size of
// "data"), or none when the file is not one.
std::optional<double> wav_seconds(const std::filesystem::path& file) {
    auto bytes = vx::read_file(file);
    if (!bytes || bytes->size() < 12 || bytes->compare(0, 4, "RIFF") != 0 || bytes->compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    const std::string& b = *bytes;
    uint32_t byte_rate = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = le32(b, at + 4);
        if (id == "fmt " && at + 20 <= b.size()) byte_rate = le32(b, at + 16);
        if (id == "data") return byte_rate ? double(std::min<uint64_t>(size, b.size() - at - 8)) / byte_rate : 0.0;
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

bool has_flag(const Context& ctx, std::string_view flag) {
    return std::find(ctx.args.begin(), ctx.args.end(), flag) != ctx.args.end();
}

[[noreturn]] void write_transcript(const Context& ctx, const vx::Json& transcript) {
    const std::string out = arg_after(ctx, "--out");
    if (out.empty() || !vx::write_file_atomic(out, vx::json::write(transcript))) {
        std::fprintf(stderr, "cannot write transcript: %s\n", out.c_str());
        exit_recorded(ctx, 1);
    }
    exit_recorded(ctx, 0);
}

[[noreturn]] void punctuate(const Context& ctx) {
    const std::string in = arg_after(ctx, "--in");
    auto bytes = vx::read_file(in);
    auto transcript = bytes ? vx::json::parse(*bytes) : std::unexpected(vx::json::ParseError{});
    if (!transcript || !transcript->is_object()) {
        std::fprintf(stderr, "cannot read transcript: %s\n", in.c_str());
        exit_recorded(ctx, 2);
    }
    vx::Json segments = transcript->value("segments", vx::Json::array());
    std::string text;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const std::string mark = k + 1 == segments.size() ? "。" : "，";
        segments[k]["text"] = segments[k].value("text", std::string()) + mark;
        text += segments[k]["text"].get<std::string>();
    }
    if (segments.empty()) text = transcript->value("text", std::string()) + "。";
    write_transcript(ctx, {{"text", text}, {"segments", segments}});
}

}  // namespace

void run_transcribe_role(Context& ctx) {
    vx::Json entry = control_entry(ctx, "transcribe");
    bool ignore = false;
    if (!act_out(ctx, entry, ignore)) exit_recorded(ctx, 0);
    if (has_flag(ctx, "--punct")) punctuate(ctx);
    const std::string audio = arg_after(ctx, "--audio");
    auto seconds = wav_seconds(audio);
    if (!seconds) {
        std::fprintf(stderr, "not a RIFF/WAVE file: %s\n", audio.c_str());
        exit_recorded(ctx, 2);
    }
    vx::Json result = vx::Json::object();
    if (entry.contains("text") || entry.contains("segments")) {
        result["text"] = entry.value("text", vx::Json(""));
        result["segments"] = entry.value("segments", vx::Json::array());
    } else {
        std::string text;
        vx::Json segments = vx::Json::array();
        for (int n = 1; (n - 1) * 1.5 < *seconds || n == 1; ++n) {
            const std::string s = "第" + std::to_string(n) + "句";
            segments.push_back({{"start", (n - 1) * 1.5}, {"end", std::min(n * 1.5, *seconds)}, {"text", s}});
            text += s;
        }
        result["text"] = text;
        result["segments"] = segments;
    }
    if (has_flag(ctx, "--asr")) write_transcript(ctx, result);
    reply(entry.value("bare", false) ? result : vx::Json{{"output", result}});
    exit_recorded(ctx, 0);
}

}  // namespace vx::standin
