// One worker session over JSON lines: jobs are read from standard input one
// line at a time and answered in order with exactly one compact JSON line
// each; {"cmd":"shutdown"} (after the jobs before it) and the end of input end
// the session. {"cmd":"cancel"} is seen as soon as it arrives and stops the
// running job through its stop token. Progress goes to standard error.
#pragma once

#include "vx/json.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vx::worker {

using JobHandler = std::function<Json(const Json& job, std::stop_token stop)>;

// Runs the session until shutdown or end of input, then ends the process with
// exit code 0 (an input left open by the host is not waited for).
// A line that is not a JSON object is answered with an error reply; blank
// lines are skipped. A handler that throws is answered with its text. A
// cancel that finds no running job is dropped.
[[noreturn]] void run_session(std::istream& in, std::ostream& out, const JobHandler& handle);

// {"status":"error","message":text}.
Json error_reply(std::string text);

// The job's text under `key`, or nothing when it is absent or not a text.
std::optional<std::string> text_of(const Json& job, std::string_view key);

// A progress line on standard error.
void progress(std::string_view line);

}  // namespace vx::worker
