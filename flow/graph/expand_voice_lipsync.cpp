// The operator-chain templates of the speech and lip-sync task cards: which
// engine the card's "model" picks, the chain nodes by suffix with the params
// taken from the card, the edges inside the chain and the card-port maps.
// Applying a template to a canvas is the editor's work, not done here.
#include "vx/graph/expand.h"
#include "vx/graph/graph_messages.h"

#include <fmt/format.h>

namespace vx::graph {

namespace {

using records::ExpandedSpec;
using Params = vx::OrderedMap<vx::Json>;

const vx::Json* param(const vx::Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(std::string(key));
    return it == params.end() ? nullptr : &*it;
}

// True when the param is a JSON string equal to `want`.
bool param_is(const vx::Json& params, std::string_view key, std::string_view want) {
    const auto* v = param(params, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

bool is_non_empty_string(const vx::Json* v) {
    return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

ExpandedSpec lipsync_chain(const vx::Json& params) {
    const bool latentsync = param_is(params, "model", "latentsync");
    const auto* fps_given = param(params, "fps");
    const vx::Json fps = fps_given ? *fps_given : vx::Json(25);
    const Params with_fps{{"fps", fps}};

    ExpandedSpec s;
    s.nodes = {
        {"af", latentsync ? "latentsync:ls.audio_features" : "musetalk:lip.audio_features", with_fps},
        {"fa", latentsync ? "latentsync:ls.face_align" : "musetalk:lip.face_align", with_fps},
        {"dn", latentsync ? "latentsync:ls.denoise" : "musetalk:lip.denoise", {}},
        {"cp", latentsync ? "latentsync:ls.restore" : "musetalk:lip.composite", with_fps},
    };
    s.edges = {
        {"af", "features", "dn", "features"},
        {"fa", "meta", "dn", "meta"},
        {"fa", "meta", "cp", "meta"},
        {"dn", "faces", "cp", "faces"},
    };
    s.inputs = {
        {"video", "fa", "video"},
        {"video", "cp", "video"},
        {"audio", "af", "audio"},
        {"audio", "cp", "audio"},
    };
    s.outputs = {{"video", "cp", "video"}};
    return s;
}

ExpandedSpec speech_chain(const vx::Json& params) {
    ExpandedSpec s;
    if (param_is(params, "model", "indextts")) {
        const auto* lang = param(params, "lang");
        s.nodes = {
            {"ref", "indextts:it.ref_feat", {}},
            {"tok", "indextts:it.token_gen", {{"lang", lang ? *lang : vx::Json("zh")}}},
            {"voc", "indextts:it.vocode", {}},
        };
        s.edges = {
            {"ref", "ref", "tok", "ref"},
            {"ref", "ref", "voc", "ref"},
            {"tok", "codes", "voc", "codes"},
        };
    } else {
        Params tok;
        if (const auto* prompt = param(params, "prompt_text"); is_non_empty_string(prompt))
            tok.insert_or_assign("prompt_text", *prompt);
        s.nodes = {
            {"ref", "cosyvoice3:cv.ref_feat", {}},
            {"tok", "cosyvoice3:cv.token_gen", std::move(tok)},
            {"voc", "cosyvoice3:cv.vocode", {}},
        };
        s.edges = {
            {"ref", "ref", "tok", "ref"},
            {"ref", "ref", "voc", "ref"},
            {"tok", "tokens", "voc", "tokens"},
        };
    }
    // The card's "ref_text" has no counterpart in either chain.
    s.inputs = {{"text", "tok", "text"}, {"ref_audio", "ref", "audio"}};
    s.outputs = {{"audio", "voc", "audio"}};
    return s;
}

}  // namespace

std::expected<ExpandedSpec, std::string> expand_voice_lipsync_card(std::string_view node_type,
                                                                   const vx::Json& params) {
    if (node_type == "lipsync:video.lipsync") return lipsync_chain(params);
    if (node_type == "tts:tts.synthesize") {
        // A trained voice cannot be expressed by a chain that starts from a
        // reference recording.
        if (is_non_empty_string(param(params, "voice"))) return std::unexpected(msg::kCardUsesTrainedVoice);
        return speech_chain(params);
    }
    return std::unexpected(fmt::format(msg::kCardHasNoChain, node_type));
}

std::expected<ExpandedSpec, std::string> expand_node_spec(const std::string& node_type,
                                                          const std::optional<vx::Json>& params) {
    static const vx::Json empty = vx::Json::object();
    const bool usable = params && params->is_object();
    return expand_voice_lipsync_card(node_type, usable ? *params : empty);
}

}  // namespace vx::graph
