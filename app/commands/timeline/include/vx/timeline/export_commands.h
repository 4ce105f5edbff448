// The entries of a timeline export: the page's command, which waits for the
// file, and the agents' start, which returns the new task record at once.
// Both admit the job to the CPU gate ("成片导出") before anything is
// registered, then wait for a run permit and run the export on a pool thread.
#pragma once

#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/timeline/export_pipeline.h"
#include "vx/timeline/export_state.h"

#include <expected>
#include <optional>
#include <string>

namespace vx::app::timeline {

// `timeline_export`: the VideoInfo of the finished file, or the failure text
// ("已取消" for a cancel).
std::expected<Json, std::string> timeline_export(AppHandle app, SynthesisState& state, ExportJob job,
                                                 const ExportOptions& options = {});

// The agents' export: the initial record, the work left running in the
// background (vxinvoke --wait waits for it).
std::expected<TaskProgress, std::string> export_timeline_task(SynthesisState& state, AppHandle app, ExportJob job,
                                                              ExportOptions options = {});

// `timeline_export_status`: the record, or none for an unknown id.
std::optional<TaskProgress> timeline_export_status(const SynthesisState& state, const std::string& task_id);
// `cancel_synthesis`: the id joins the cancel set (running or not).
void cancel_synthesis(SynthesisState& state, const std::string& task_id);

}  // namespace vx::app::timeline
