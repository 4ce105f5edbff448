// One worker session over JSON lines: jobs are read from standard input one
// line at a time and answered in order with exactly one compact JSON line
// each; {"cmd":"shutdown"} and the end of input end the session. Progress
// goes to standard error, never to the reply stream.
#pragma once

#include "vx/json.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vx::worker {

using JobHandler = std::function<Json(const Json& job)>;

// Runs the session until shutdown or end of input; returns the exit code (0).
// A line that is not a JSON object is answered with an error reply; blank
// lines are skipped. A handler that throws is answered with its text.
int run_session(std::istream& in, std::ostream& out, const JobHandler& handle);

// {"status":"error","message":text}.
Json error_reply(std::string text);

// The job's text under `key`, or nothing when it is absent or not a text.
std::optional<std::string> text_of(const Json& job, std::string_view key);

// A progress line on standard error.
void progress(std::string_view line);

// The threads a job may use: VEXLUME_THREADS when it is a positive number,
// else one per core.
int job_threads();

}  // namespace vx::worker
