// The one table of the program's 140 commands: for each its name, mode,
// arguments in the order they are obtained (payload key and kind, or the
// injected state) and its body. Commands whose feature is not built yet decode
// exactly as declared and answer from NotYet; unavailable_commands() lists them.
#include "vx/dispatch/command_table.h"

#include "vx/ffmpeg/discovery.h"
#include "vx/flow/estimate/estimate.h"
#include "vx/flow/plugins/dependency_check.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/flow/graphs/graphs.h"
#include "vx/flow/resources/hw_monitor.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/run/run_inspect.h"
#include "vx/flow/run/run_session.h"
#include "vx/flow/workers/services.h"
#include "vx/reveal/reveal.h"
#include "vx/video/analysis.h"
#include "vx/video/concat.h"
#include "vx/video/concat_mux.h"
#include "vx/video/encoder.h"
#include "vx/video/probe.h"
#include "vx/video/render.h"
#include "vx/video/transcode.h"
#include "vx/text_file/text_file.h"
#include "vx/requests/all.h"
#include "vx/graph/expand.h"
#include "vx/kernel/data_home.h"
#include "vx/kernel/kernel_info.h"
#include "vx/kernel/settings.h"
#include "vx/records/flow_doc_records.h"
#include "vx/records/graph_records.h"
#include "vx/records/render_records.h"
#include "vx/records/timeline_records.h"

namespace vx::app::dispatch_detail {

namespace {

using namespace vx::records;
using kernel::Kernel;
using Str = std::string;
using Strs = std::vector<std::string>;
template <class T>
using Opt = std::optional<T>;

constexpr Mode S = Mode::sync;
constexpr Mode A = Mode::async;
constexpr NotYet todo{};

auto kernel_arg() { return inject<Kernel>("kernel"); }
template <class S>
auto tasks() { return inject<S>("tasks"); }

std::vector<Command> build() {
    std::vector<Command> t;
    t.reserve(140);

    // ---- flow, run, resource and template commands ----
    t.push_back(command("flow_run", A,
                        [](const Call&, AppHandle app, Kernel* k, FlowState* st, ServiceDir* svc, RunQueue* q,
                           Graph& graph, Opt<Str>& id, Opt<Str>& label, Opt<Strs>& targets, Opt<bool>& refresh,
                           Opt<bool>& ephemeral, Opt<bool>& quiet, Opt<bool>& low_priority) {
                            return to_reply(vx::app::commands::flow_run(
                                app, *k, *st, *svc, *q, std::move(graph), std::move(id), std::move(label),
                                std::move(targets), refresh, ephemeral, quiet, low_priority));
                        },
                        App{}, kernel_arg(), inject<FlowState>("state"),
                        inject<ServiceDir>("svc"), inject<RunQueue>("q"), req<Graph>("graph"),
                        opt<Str>("executionId"), opt<Str>("label"), opt<Strs>("targets"), opt<bool>("refresh"),
                        opt<bool>("ephemeral"), opt<bool>("quiet"), opt<bool>("lowPriority")));
    t.push_back(command(
        "flow_validate", A, [](const Call&, Kernel* k, Graph& g) { return flow::commands::flow_validate(*k, g); },
        kernel_arg(), req<Graph>("graph")));
    t.push_back(command(
        "flow_estimate", A, [](const Call&, Kernel* k, Graph& g) { return flow::commands::flow_estimate(*k, g); },
        kernel_arg(), req<Graph>("graph")));
    t.push_back(command(
        "flow_check_graph", A,
        [](const Call&, Kernel* k, Graph& g) { return flow::commands::flow_check_graph(*k, g); }, kernel_arg(),
        req<Graph>("graph")));
    t.push_back(command(
        "flow_get_run", A, [](const Call&, Str& id) { return to_reply(vx::app::commands::flow_get_run(id)); },
        req<Str>("executionId")));
    t.push_back(command(
        "flow_cancel", S,
        [](const Call&, AppHandle app, FlowState* st, RunQueue* q, Str& id) {
            return to_reply(vx::app::commands::flow_cancel(app, *st, *q, id));
        },
        App{}, inject<FlowState>("state"), inject<RunQueue>("q"), req<Str>("executionId")));
    t.push_back(command(
        "flow_list_queue", S, [](const Call&, RunQueue* q) { return to_reply(vx::app::commands::flow_list_queue(*q)); },
        inject<RunQueue>("q")));
    t.push_back(command(
        "flow_clear_queue", S,
        [](const Call&, AppHandle app, RunQueue* q) { return to_reply(vx::app::commands::flow_clear_queue(app, *q)); },
        App{}, inject<RunQueue>("q")));
    t.push_back(command(
        "flow_list_node_types", A, [](const Call&, Kernel* k) { return flow::commands::flow_list_node_types(*k); },
        kernel_arg()));
    t.push_back(command(
        "flow_list_plugins", A, [](const Call&, Kernel* k) { return flow::commands::flow_list_plugins(*k); },
        kernel_arg()));
    t.push_back(command("flow_list_templates", S, todo));
    t.push_back(command(
        "flow_expand_spec", S,
        [](const Call&, Str& node_type, Opt<Json>& params) {
            return to_reply(vx::graph::expand_node_spec(node_type, params));
        },
        req<Str>("nodeType"), opt<Json>("params")));
    t.push_back(command(
        "flow_list_graphs", S, [](const Call&) { return to_reply(flow_graphs::flow_list_graphs()); }));
    t.push_back(command(
        "flow_load_graph", S, [](const Call&, Str& name) { return to_reply(flow_graphs::flow_load_graph(name)); },
        req<Str>("name")));
    t.push_back(command(
        "flow_save_graph", S,
        [](const Call&, Str& name, FlowDoc& doc) { return to_reply(flow_graphs::flow_save_graph(name, doc)); },
        req<Str>("name"), req<FlowDoc>("doc")));
    t.push_back(command(
        "flow_rename_graph", S,
        [](const Call&, Str& from, Str& to) { return to_reply(flow_graphs::flow_rename_graph(from, to)); },
        req<Str>("from"), req<Str>("to")));
    t.push_back(command(
        "flow_delete_graph", S,
        [](const Call&, Str& name) { return to_reply(flow_graphs::flow_delete_graph(name)); },
        req<Str>("name")));
    t.push_back(command(
        "flow_write_mask", S,
        [](const Call&, std::vector<uint8_t>& bytes) { return to_reply(flow_graphs::flow_write_mask(bytes)); },
        req<std::vector<uint8_t>>("bytes")));
    t.push_back(command("flow_list_models", A, todo, kernel_arg()));
    t.push_back(command("flow_download_model", A, todo, App{}, kernel_arg(), inject<ModelDownloads>("dl"),
                        req<Str>("modelId")));
    t.push_back(command("flow_cancel_model_download", S, todo, inject<ModelDownloads>("dl"), req<Str>("modelId")));
    t.push_back(command("flow_list_model_downloads", S, todo, inject<ModelDownloads>("dl")));
    t.push_back(command("flow_install_plugin", A, todo, App{}, inject<PluginInstalls>("dl"), req<Str>("name")));
    t.push_back(command("flow_cancel_plugin_install", S, todo, inject<PluginInstalls>("dl"), req<Str>("name")));
    t.push_back(command("flow_export_package", A, todo, kernel_arg(), req<Str>("path"), req<Str>("name"),
                        opt<Str>("desc"), req<FlowDoc>("doc")));
    t.push_back(command("flow_import_package", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command(
        "flow_list_services", A,
        [](const Call&, ServiceDir* svc) -> Reply { return vx::to_json_value(flow_list_services(*svc)); },
        inject<ServiceDir>("svc")));
    t.push_back(command(
        "flow_stop_service", S,
        [](const Call&, ServiceDir* svc, Str& worker) { return to_reply(flow_stop_service(*svc, worker)); },
        inject<ServiceDir>("svc"), req<Str>("worker")));
    t.push_back(command(
        "flow_stop_all_services", S,
        [](const Call&, ServiceDir* svc) -> Reply { return Json(flow_stop_all_services(*svc)); },
        inject<ServiceDir>("svc")));
    t.push_back(command(
        "flow_kill_process", S, [](const Call&, uint32_t& pid) { return to_reply(flow_kill_process(pid)); },
        req<uint32_t>("pid")));
    t.push_back(command("flow_hardware", S, [](const Call&) -> Reply { return vx::to_json_value(hardware_report()); }));
    t.push_back(command(
        "flow_set_vram_budget", S, [](const Call&, Opt<uint32_t>& gb) { return to_reply(set_vram_budget(gb)); },
        opt<uint32_t>("gb")));

    // ---- kernel, settings, update and MCP-information commands ----
    t.push_back(command(
        "get_setting", A, [](const Call&, Kernel* k, Str& key) { return kernel::commands::get_setting(*k, key); },
        kernel_arg(), req<Str>("key")));
    t.push_back(command(
        "set_setting", A,
        [](const Call&, Kernel* k, Str& key, Str& value) { return kernel::commands::set_setting(*k, key, value); },
        kernel_arg(), req<Str>("key"), req<Str>("value")));
    t.push_back(command(
        "get_settings", A, [](const Call&, Kernel* k) { return kernel::commands::get_settings(*k); }, kernel_arg()));
    t.push_back(command(
        "update_settings", A,
        [](const Call&, Kernel* k, AppSettings& s) { return kernel::commands::update_settings(*k, s); },
        kernel_arg(), req<AppSettings>("settings")));
    t.push_back(command(
        "get_config", A, [](const Call&, Kernel* k, Str& key) { return kernel::commands::get_config(*k, key); },
        kernel_arg(), req<Str>("key")));
    t.push_back(command(
        "get_plugins", A, [](const Call&, Kernel* k) { return kernel::commands::get_plugins(*k); }, kernel_arg()));
    t.push_back(command(
        "data_home_info", A, [](const Call&, Kernel* k) { return kernel::commands::data_home_info(*k); },
        kernel_arg()));
    t.push_back(command(
        "set_data_home", A,
        [](const Call&, Kernel* k, Str& path) { return kernel::commands::set_data_home(*k, path); }, kernel_arg(),
        req<Str>("path")));
    t.push_back(command("update_check", A, todo, App{}));
    t.push_back(command("update_install", A, todo, App{}));
    t.push_back(command("mcp_info", S, todo));

    // ---- generation, voice and face commands ----
    t.push_back(command("generate_image", A, todo, tasks<ImageTaskState>(), req<T2IRequest>("params")));
    t.push_back(command("generate_portrait", A, todo, tasks<ImageTaskState>(), req<PortraitRequest>("params")));
    t.push_back(command("image_to_image", A, todo, tasks<ImageTaskState>(), req<I2IRequest>("params")));
    t.push_back(command("get_image_status", A, todo, tasks<ImageTaskState>(), req<Str>("taskId")));
    t.push_back(command("generate_ltx2", A, todo, kernel_arg(), tasks<Ltx2State>(), req<Ltx2Request>("params")));
    t.push_back(command("get_ltx2_status", A, todo, tasks<Ltx2State>(), req<Str>("taskId")));
    t.push_back(command("optimize_ltx2_prompt", A, todo, kernel_arg(), req<OptimizeRequest>("params")));
    t.push_back(command("render_optimized_prompt", A, todo, kernel_arg(), req<RenderRequest>("params")));
    t.push_back(command("list_voices", A, todo, kernel_arg()));
    t.push_back(command("synthesize_tts", A, todo, kernel_arg(), req<TTSRequest>("params")));
    t.push_back(command("synthesize_tts_stream", A, todo, kernel_arg(), req<TTSRequest>("params"), Chan{"channel"}));
    t.push_back(command("t2i", A, todo, kernel_arg(), req<LegacyT2IRequest>("request")));
    t.push_back(command("t2v", A, todo, kernel_arg(), req<Str>("prompt")));
    t.push_back(command("transcribe_audio", A, todo, req<Str>("audioPath")));
    t.push_back(command("extract_audio", A, todo, req<Str>("videoPath")));
    t.push_back(command("extract_clip_audio", A, todo, req<Str>("videoPath"), req<double>("start"),
                        req<double>("duration")));
    t.push_back(command("generate_cosyvoice3", A, todo, kernel_arg(), tasks<Cosyvoice3State>(),
                        req<Cosyvoice3Request>("params")));
    t.push_back(command("get_cosyvoice3_status", A, todo, tasks<Cosyvoice3State>(), req<Str>("taskId")));
    t.push_back(command("generate_cosyvoice3_batch", A, todo, kernel_arg(), req<Cosyvoice3BatchRequest>("params")));
    t.push_back(command("generate_indextts", A, todo, App{}, kernel_arg(), tasks<IndexttsState>(),
                        req<IndexttsRequest>("params")));
    t.push_back(command("get_indextts_status", A, todo, tasks<IndexttsState>(), req<Str>("taskId")));
    t.push_back(command("generate_lipsync", A, todo, kernel_arg(), tasks<LipSyncState>(),
                        req<LipSyncRequest>("params")));
    t.push_back(command("get_lipsync_status", A, todo, tasks<LipSyncState>(), req<Str>("taskId")));
    t.push_back(command("generate_musetalk", A, todo, kernel_arg(), tasks<MuseTalkState>(),
                        req<MuseTalkRequest>("params")));
    t.push_back(command("get_musetalk_status", A, todo, tasks<MuseTalkState>(), req<Str>("taskId")));
    t.push_back(command("generate_liveportrait", A, todo, kernel_arg(), tasks<LivePortraitState>(),
                        req<LivePortraitRequest>("params")));
    t.push_back(command("get_liveportrait_status", A, todo, tasks<LivePortraitState>(), req<Str>("taskId")));

    // ---- media, editor and file commands ----
    t.push_back(command(
        "probe_media", S, [](const Call&, Str& path) { return video::commands::probe_media(path); },
        req<Str>("path")));
    t.push_back(command(
        "probe_video_duration", S,
        [](const Call&, Str& path) { return video::commands::probe_video_duration(path); }, req<Str>("path")));
    t.push_back(command(
        "analyze_frame", S,
        [](const Call&, Str& file, double& time) { return video::commands::analyze_frame(file, time); },
        req<Str>("video"), req<double>("time")));
    t.push_back(command(
        "audio_peaks", A,
        [](const Call&, Str& path, Opt<double>& start, Opt<double>& duration, Opt<uint32_t>& buckets) {
            return video::commands::audio_peaks(video::PeaksRequest{path, start, duration, buckets});
        },
        req<Str>("path"), opt<double>("start"), opt<double>("duration"),
                        opt<uint32_t>("buckets")));
    t.push_back(command(
        "ensure_video_proxy", A,
        [](const Call&, Str& input, Opt<uint32_t>& max_width) {
            return video::commands::ensure_video_proxy(input, max_width);
        },
        req<Str>("input"), opt<uint32_t>("maxWidth")));
    t.push_back(command(
        "cover_frame", A,
        [](const Call&, Str& file, double& time) { return video::commands::cover_frame(file, time); },
        req<Str>("video"), req<double>("time")));
    t.push_back(command(
        "transcode_video", S,
        [](const Call&, Str& input, Str& output, uint32_t& width, uint32_t& height, uint32_t& fps,
           Opt<uint32_t>& crf, Opt<Str>& audio_bitrate, Opt<uint32_t>& sample_rate, Opt<float>& volume,
           Opt<float>& speed, Opt<Str>& speed_curve, Opt<KfPoint>& kf_from, Opt<KfPoint>& kf_to,
           Opt<std::vector<KfPointSpec>>& kf_points, Opt<ColorSpec>& color, Opt<MaskSpec>& mask,
           Opt<ChromaSpec>& chroma, Opt<Str>& bg, Opt<double>& duration, Opt<double>& trim_start,
           Opt<double>& trim_len, Opt<Str>& flip, Opt<AudioFxSpec>& audio_fx, Opt<PipSpec>& pip,
           Opt<CropSpec>& crop) -> Reply {
            video::TranscodeArgs a{std::move(input), std::move(output), width, height, fps, crf,
                                   std::move(audio_bitrate), sample_rate, volume, speed, std::move(speed_curve),
                                   std::move(kf_from), std::move(kf_to), std::move(kf_points), std::move(color),
                                   std::move(mask), std::move(chroma), std::move(bg), duration, trim_start,
                                   trim_len, std::move(flip), std::move(audio_fx), std::move(pip), std::move(crop)};
            auto r = video::transcode_video(a);
            if (!r) return std::unexpected(std::move(r.error()));
            return Json(std::move(*r));
        },
        req<Str>("input"), req<Str>("output"), req<uint32_t>("width"),
                        req<uint32_t>("height"), req<uint32_t>("fps"), opt<uint32_t>("crf"), opt<Str>("audioBitrate"),
                        opt<uint32_t>("sampleRate"), opt<float>("volume"), opt<float>("speed"),
                        opt<Str>("speedCurve"), opt<KfPoint>("kfFrom"), opt<KfPoint>("kfTo"),
                        opt<std::vector<KfPointSpec>>("kfPoints"), opt<ColorSpec>("color"), opt<MaskSpec>("mask"),
                        opt<ChromaSpec>("chroma"), opt<Str>("bg"), opt<double>("duration"), opt<double>("trimStart"),
                        opt<double>("trimLen"), opt<Str>("flip"), opt<AudioFxSpec>("audioFx"), opt<PipSpec>("pip"),
                        opt<CropSpec>("crop")));
    t.push_back(command(
        "make_black_clip", S,
        [](const Call&, double& duration, Str& output, uint32_t& width, uint32_t& height, uint32_t& fps,
           Opt<uint32_t>& crf, Opt<Str>& audio_bitrate, Opt<uint32_t>& sample_rate) {
            return video::commands::make_black_clip(video::BlackClip{duration, std::move(output), width, height, fps,
                                                                     crf, std::move(audio_bitrate), sample_rate});
        },
        req<double>("duration"), req<Str>("output"),
                        req<uint32_t>("width"), req<uint32_t>("height"), req<uint32_t>("fps"), opt<uint32_t>("crf"),
                        opt<Str>("audioBitrate"), opt<uint32_t>("sampleRate")));
    t.push_back(command(
        "concat_with_transitions", S,
        [](const Call&, Strs& parts, std::vector<double>& durations, std::vector<TransitionSpec>& transitions,
           Str& out, Opt<uint32_t>& crf, Opt<Str>& audio_bitrate, Opt<uint32_t>& sample_rate) {
            return video::commands::concat_with_transitions(
                video::TransitionJoin{std::move(parts), std::move(durations), std::move(transitions), std::move(out),
                                      crf, std::move(audio_bitrate), sample_rate});
        },
        req<Strs>("parts"), req<std::vector<double>>("durations"),
                        req<std::vector<TransitionSpec>>("transitions"), req<Str>("out"), opt<uint32_t>("crf"),
                        opt<Str>("audioBitrate"), opt<uint32_t>("sampleRate")));
    t.push_back(command(
        "finalize_video", S,
        [](const Call&, Str& file, std::vector<AudioTrackSpec>& tracks, std::vector<SubSpec>& subs,
           std::vector<OverlaySpec>& overlays, double& total, Str& out, bool& video_muted, Opt<uint32_t>& crf,
           Opt<Str>& audio_bitrate, Opt<uint32_t>& sample_rate, Opt<double>& loudness) -> Reply {
            video::FinalizeArgs a{std::move(file), std::move(tracks), std::move(subs), std::move(overlays),
                                  total, std::move(out), video_muted, crf, std::move(audio_bitrate),
                                  sample_rate, loudness};
            auto r = video::finalize_video(a);
            if (!r) return std::unexpected(std::move(r.error()));
            return Json(std::move(*r));
        },
        req<Str>("video"),
                        req<std::vector<AudioTrackSpec>>("audioTracks"), req<std::vector<SubSpec>>("subs"),
                        req<std::vector<OverlaySpec>>("overlays"), req<double>("total"), req<Str>("out"),
                        req<bool>("videoMuted"), opt<uint32_t>("crf"), opt<Str>("audioBitrate"),
                        opt<uint32_t>("sampleRate"), opt<double>("loudness")));
    t.push_back(command(
        "concat_videos", A,
        [](const Call&, Strs& parts, Opt<Str>& out_name) { return video::commands::concat_videos(parts, out_name); },
        req<Strs>("parts"), opt<Str>("outName")));
    t.push_back(command(
        "mux_audio", A,
        [](const Call&, Str& file, Str& audio, Opt<Str>& out_name) {
            return video::commands::mux_audio(file, audio, out_name);
        },
        req<Str>("video"), req<Str>("audio"), opt<Str>("outName")));
    t.push_back(command("ffmpeg_status", A, [](const Call&) -> Reply { return video::commands::ffmpeg_status(); }));
    t.push_back(command("probe_ffmpeg", A, [](const Call&) -> Reply { return ffmpeg::commands::probe_ffmpeg(); }));
    t.push_back(command(
        "set_ffmpeg_path", A,
        [](const Call&, Kernel* k, Str& path) { return ffmpeg::commands::set_ffmpeg_path(*k, path); }, kernel_arg(),
        req<Str>("path")));
    t.push_back(command(
        "set_encoder_pref", S, [](const Call&, bool& hardware) -> Reply { return video::commands::set_encoder_pref(hardware); },
        req<bool>("hardware")));
    t.push_back(command("timeline_export", A, todo, App{}, inject<SynthesisState>("state"), kernel_arg(),
                        req<Str>("taskId"), req<std::vector<TimelineClip>>("clips"),
                        req<std::vector<double>>("starts"), req<double>("total"),
                        req<std::vector<TimelineClip>>("bgmClips"), req<std::vector<TimelineClip>>("subsClips"),
                        req<std::vector<TimelineClip>>("overlayClips"), req<bool>("audioMuted"),
                        req<bool>("videoMuted"), req<ExportSettings>("exportSet")));
    t.push_back(command("timeline_export_status", S, todo, inject<SynthesisState>("state"), req<Str>("taskId")));
    t.push_back(command("cancel_synthesis", S, todo, inject<SynthesisState>("state"), req<Str>("taskId")));
    t.push_back(command(
        "read_text_file", S,
        [](const Call&, Str& path) { return to_reply(text_file::read_text_file(path)); }, req<Str>("path")));
    t.push_back(command(
        "write_text_file", S,
        [](const Call&, Str& path, Str& content) { return text_file::write_text_file(path, content); },
        req<Str>("path"), req<Str>("content")));
    t.push_back(command(
        "reveal_in_folder", S, [](const Call&, Str& path) { return reveal::reveal_in_folder(path); },
        req<Str>("path")));

    // ---- studio library commands ----
    t.push_back(command("create_project", A, todo, kernel_arg(), req<CreateProjectRequest>("request")));
    t.push_back(command("get_project", A, todo, kernel_arg(), req<Str>("projectId")));
    t.push_back(command("list_projects", A, todo, kernel_arg()));
    t.push_back(command("update_project", A, todo, kernel_arg(), req<UpdateProjectRequest>("request")));
    t.push_back(command("delete_project", A, todo, kernel_arg(), req<Str>("projectId")));
    t.push_back(command("project_save_assets", A, todo, kernel_arg(), req<SaveAssetsRequest>("request")));
    t.push_back(command("project_update_asset", A, todo, kernel_arg(), req<Str>("projectId"), req<Str>("assetId"),
                        req<Str>("label")));
    t.push_back(command("project_delete_asset", A, todo, kernel_arg(), req<Str>("projectId"), req<Str>("assetId"),
                        opt<bool>("deleteFile")));
    t.push_back(command("project_scan_folder", A, todo, req<Str>("folderPath")));
    t.push_back(command("purge_dead_assets", A, todo, kernel_arg()));
    t.push_back(command("studio_save_project", A, todo, kernel_arg(), req<Str>("path"), req<Json>("doc")));
    t.push_back(command("studio_load_project", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("studio_recent_projects", A, todo, kernel_arg()));
    t.push_back(command("studio_forget_project", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("get_workspace_path", A, todo, kernel_arg()));
    t.push_back(command("set_workspace_path", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("workspace_list", A, todo, kernel_arg(), opt<Str>("sub")));
    t.push_back(command("workspace_scan_files", A, todo, kernel_arg()));
    t.push_back(command("workspace_import", A, todo, kernel_arg(), req<Strs>("sources")));
    t.push_back(command("workspace_delete", A, todo, kernel_arg(), req<Str>("path")));
    t.push_back(command("list_components", A, todo, kernel_arg()));
    t.push_back(command("save_component", A, todo, kernel_arg(), req<SaveComponentRequest>("request"),
                        opt<Str>("componentId")));
    t.push_back(command("delete_component", A, todo, kernel_arg(), req<Str>("componentId")));
    t.push_back(command("generator_list", A, todo, kernel_arg()));
    t.push_back(command("generator_publish", A, todo, kernel_arg(), req<Str>("name"), req<Str>("doc")));
    t.push_back(command("generator_update", A, todo, kernel_arg(), req<Str>("id"), req<Str>("doc")));
    t.push_back(command("generator_rename", A, todo, kernel_arg(), req<Str>("id"), req<Str>("name")));
    t.push_back(command("generator_delete", A, todo, kernel_arg(), req<Str>("id")));
    t.push_back(command("cleanup_cache", A, todo, kernel_arg()));

    // ---- training commands ----
    t.push_back(command("train_lora_start", A, todo, tasks<TrainState>(), req<LoraTrainRequest>("params")));
    t.push_back(command("get_lora_train_status", A, todo, tasks<TrainState>(), req<Str>("taskId")));
    t.push_back(command("train_extract_frames", A, todo, req<ExtractFramesRequest>("req")));
    t.push_back(command("train_voice_start", A, todo, tasks<VoiceTrainState>(), req<VoiceTrainRequest>("params")));
    t.push_back(command("get_voice_train_status", A, todo, tasks<VoiceTrainState>(), req<Str>("taskId")));
    t.push_back(command("voice_train_prepare", A, todo, req<VoiceDatasetRequest>("params")));
    t.push_back(command("voice_dataset_apply_edits", A, todo, req<VoiceDatasetApplyRequest>("params")));
    t.push_back(command("voice_dataset_save_texts", A, todo, req<VoiceDatasetSaveRequest>("params")));
    t.push_back(command("voice_dataset_delete_segment", A, todo, req<Str>("outDir"), req<Str>("fileName")));
    t.push_back(command("trained_voice_list", A, todo));
    t.push_back(command("trained_voice_delete", A, todo, req<Str>("name")));
    t.push_back(command("indextts_train_start", A, todo, tasks<IndexttsTrainState>(),
                        req<IndexttsTrainRequest>("params")));
    t.push_back(command("get_indextts_train_status", A, todo, tasks<IndexttsTrainState>(), req<Str>("taskId")));
    t.push_back(command("indextts_voice_list", A, todo));
    t.push_back(command("indextts_voice_delete", A, todo, req<Str>("name")));
    t.push_back(command("voice_library_list", A, todo));
    t.push_back(command("voice_library_save", A, todo, req<VoiceLibrarySaveRequest>("req")));
    t.push_back(command("voice_library_delete", A, todo, req<Str>("name")));
    t.push_back(command("voice_library_set_default", A, todo, kernel_arg(), req<Str>("name")));
    return t;
}

}  // namespace

const std::vector<Command>& commands() {
    static const std::vector<Command> table = build();
    return table;
}

}  // namespace vx::app::dispatch_detail
