// vexlume-cosyvoice3-worker and vexlume-indextts-worker: the speech workers'
// line protocol. Session, init {"cmd":"init","model_dir"} first; "tts"
// writes a 24 kHz mono s16 WAV at "output" (0.2 s per character of "text",
// or control "seconds": a number, or a list taken one entry per tts job)
// and answers {"output":<path>}. A blank text answers an error. IndexTTS
// prints its chunk lines first: control "chunks" of them (default 2 when the
// job asks to stream, else none), {"type":"chunk","index","total"}.
// Control "fail":"no_output" answers without writing the file; "error_at"
// (with "message") answers the tts job of that number (from 0) with an
// error, "stop_at" exits 0 instead of answering it; "after" lines follow the
// answer, and "crash_after" then dies of SIGSEGV.
#include "standin.h"

#include "vx/file.h"

#include <csignal>
#include <cmath>
#include <cstdint>
#include <string>

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

constexpr uint32_t kRate = 24000;

// A quiet 440 Hz tone of `seconds`.
bool write_tone(const fs::path& file, double seconds) {
    const auto samples = static_cast<uint32_t>(std::max(0.0, seconds) * kRate);
    std::string wav;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    wav += "RIFF";
    u32(36 + samples * 2);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    wav += "data";
    u32(samples * 2);
    for (uint32_t i = 0; i < samples; ++i)
        u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440 * i / kRate))));
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    return vx::write_file(file, wav).has_value();
}

struct Speech {
    bool chunks = false;   // IndexTTS streams chunk lines
    std::size_t jobs = 0;  // tts jobs so far
};

vx::Json tts_job(Context& ctx, const vx::Json& job, Speech& speech) {
    const std::string cmd = job.value("cmd", std::string());
    if (cmd.starts_with("op_")) return step_job(ctx, job);
    if (cmd != "tts") return error_reply("未知命令: " + cmd);
    if (auto missing = missing_input(job, {"reference_audio", "emo_audio"})) return *missing;
    const std::string text = job.value("text", std::string());
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return error_reply("文本为空");
    auto out = job.find("output");
    if (out == job.end() || !out->is_string()) return error_reply("缺少 output");
    const vx::Json entry = control_entry(ctx, "tts");
    const std::size_t index = speech.jobs++;
    if (entry.value("stop_at", -1) == static_cast<int>(index)) exit_recorded(ctx, 0);
    if (entry.value("error_at", -1) == static_cast<int>(index)) {
        vx::Json error = {{"status", "error"}};
        if (entry.contains("message")) error["message"] = entry["message"];
        return error;
    }

    double seconds = 0.2 * static_cast<double>(code_points(text));
    if (auto s = entry.find("seconds"); s != entry.end()) {
        if (s->is_number()) seconds = s->get<double>();
        if (s->is_array() && index < s->size() && (*s)[index].is_number()) seconds = (*s)[index].get<double>();
    }
    if (speech.chunks) {
        const uint64_t total = entry.contains("chunks") && entry["chunks"].is_number_unsigned()
                                   ? entry["chunks"].get<uint64_t>()
                                   : (job.value("stream", false) ? 2 : 0);
        for (uint64_t k = 0; k < total; ++k)
            reply({{"type", "chunk"}, {"index", k}, {"total", total}, {"samples", static_cast<uint64_t>(kRate / 10)}});
    }
    const fs::path file = out->get<std::string>();
    if (!file.empty() && entry.value("fail", "") != "no_output" && !write_tone(file, seconds))
        return error_reply("写入失败: " + file.string());
    const vx::Json answer = {{"output", file.string()}};
    auto after = entry.find("after");
    if (after == entry.end() && !entry.value("crash_after", false)) return answer;
    reply(answer);
    if (after != entry.end() && after->is_array())
        for (const auto& line : *after)
            if (line.is_string()) reply_line(line.get<std::string>());
    if (entry.value("crash_after", false)) die_by_signal(SIGSEGV);
    return {{"status", "working"}};  // neither an answer nor an error
}

[[noreturn]] void run_speech(Context& ctx, bool chunks) {
    Speech speech{chunks, 0};
    run_session(ctx, {true, [&speech](Context& c, const vx::Json& job) { return tts_job(c, job, speech); }});
}

}  // namespace

bool write_speech_tone(const fs::path& file, double seconds) { return write_tone(file, seconds); }

void run_cosyvoice3_role(Context& ctx) { run_speech(ctx, false); }
void run_indextts_role(Context& ctx) { run_speech(ctx, true); }

}  // namespace vx::standin
