// vexlume-prompt-worker: the prompt worker's line protocol. Session, init
// {"cmd":"init","model_dir"} first; "optimize" {text, negative, seed}
// answers every slot (engine "standin"; negative "blurry, lowres" unless the
// job names one), "render" {slots, target} puts the prompt together from the
// slots, "storyboard" {text, seed} answers first, last, first_edit, motion,
// negative and text. The same input always gives the same answer; control
// "drop": [field, ...] leaves fields out of it.
#include "standin.h"

#include <array>

namespace vx::standin {

namespace {

constexpr std::array<const char*, 12> kSlots = {"style",    "shot",        "subject", "action",
                                                "camera",   "lighting",    "environment", "quality",
                                                "audio",    "music",       "dialogue", "negative"};

// "[target] " and the non-empty slots but the negative, joined with ", ".
vx::Json render(const vx::Json& slots, const std::string& target) {
    std::string text = "[" + target + "]";
    const char* sep = " ";
    for (std::size_t k = 0; k + 1 < kSlots.size(); ++k)
        if (auto v = text_of(slots, kSlots[k]); !v.empty()) {
            text += sep + v;
            sep = ", ";
        }
    return {{"text", text}, {"negative", text_of(slots, "negative")}, {"slots", slots}};
}

vx::Json storyboard(const std::string& text) {
    vx::Json out = {{"first", "first frame: " + text}, {"last", "last frame: " + text},
                    {"first_edit", "pose the person: " + text}, {"motion", "motion: " + text},
                    {"negative", "blurry, lowres"}, {"engine", "standin"}};
    out["text"] = "首帧：" + out["first"].get<std::string>() + "\n尾帧：" + out["last"].get<std::string>();
    return out;
}

vx::Json answer(const std::string& cmd, const vx::Json& job) {
    if (cmd == "storyboard") return {{"output", storyboard(text_of(job, "text"))}};
    if (cmd == "render") {
        vx::Json slots = vx::Json::object();
        for (const char* k : kSlots) slots[k] = text_of(job.value("slots", vx::Json::object()), k);
        return {{"output", render(slots, job.contains("target") ? text_of(job, "target") : "video")}};
    }
    if (cmd == "optimize") {
        const std::string text = text_of(job, "text");
        const std::string seed = job.contains("seed") ? vx::json::write(job["seed"]) : "none";
        vx::Json slots = vx::Json::object();
        for (const char* k : kSlots) slots[k] = std::string(k) + ": " + text;
        slots["subject"] = text;
        slots["quality"] = "seed " + seed;
        const std::string negative = text_of(job, "negative");
        slots["negative"] = negative.empty() ? "blurry, lowres" : negative;
        vx::Json out = render(slots, job.contains("target") ? text_of(job, "target") : "video");
        out["engine"] = "standin";
        return {{"output", out}};
    }
    return error_reply("未知命令: " + cmd);
}

vx::Json prompt_job(Context& ctx, const vx::Json& job) {
    const std::string cmd = text_of(job, "cmd");
    vx::Json reply = answer(cmd, job);
    auto drop = control_entry(ctx, cmd).value("drop", vx::Json::array());
    if (auto out = reply.find("output"); out != reply.end() && out->is_object() && drop.is_array())
        for (const auto& field : drop)
            if (field.is_string()) out->erase(field.get<std::string>());
    return reply;
}

}  // namespace

void run_prompt_role(Context& ctx) { run_session(ctx, {true, prompt_job}); }

}  // namespace vx::standin
