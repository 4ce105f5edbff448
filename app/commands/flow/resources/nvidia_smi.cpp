// The nvidia-smi queries: argv arrays, a bounded wait for the two one-shot
// queries, lossy UTF-8 decoding and the CSV line parsers. Any failure to run
// the tool gives "no reading".
#include "vx/flow/resources/nvidia_smi.h"

#include "vx/utf8.h"

#include <charconv>
#include <chrono>

namespace vx::app {
namespace {

// The one-shot queries end by themselves; a tool that hangs is treated as
// failing rather than blocking its caller for good.
constexpr auto kQueryLimit = std::chrono::seconds(15);


// Returns a view into the input, empty when there is nothing but whitespace.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Yields at least one field, even for an empty line, so callers may read fields[0] unchecked.
// "a,,b" gives three fields, the middle one empty. The views point into the line, whose text must
// outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (true) {
        auto comma = line.find(',');
        out.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::string> run_query(std::vector<std::string> argv) {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.stdout_to = Output::pipe();
    opts.stderr_to = Output::null();
    auto proc = Process::start(std::move(opts));
    if (!proc) return std::nullopt;
    auto got = proc->collect(deadline_after(kQueryLimit));
    // A time-out or an unsuccessful exit discards the output, so partial or error text does not
    // reach the parsers.
    if (!got || !got->status.success()) return std::nullopt;
    return utf8::lossy(got->out);
}

}  // namespace

std::vector<std::string> gpu_processes_query_argv() {
    return {std::string(kNvidiaSmi), "--query-compute-apps=pid,process_name,used_memory",
            "--format=csv,noheader,nounits"};
}
std::vector<std::string> gpu_reading_query_argv() {
    return {std::string(kNvidiaSmi), "--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits"};
}
// Used memory comes before total here, the reverse of the reading query. parse_hw_sample_line
// relies on this order.
std::vector<std::string> gpu_feed_query_argv() {
    return {std::string(kNvidiaSmi), "--query-gpu=memory.used,memory.total,utilization.gpu",
            "--format=csv,noheader,nounits", "--loop-ms=1000"};
}

std::optional<uint64_t> parse_unsigned_field(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Requires a digit right after the optional plus, which rejects "-5", "+ 5" and an empty
    // field.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12 MiB"; a value beyond 64 bits fails through
    // ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<GpuReading> parse_gpu_reading(std::string_view output) {
    // Only the first line is used, so further GPUs are ignored.
    auto line = output.substr(0, output.find('\n'));
    auto fields = split_fields(line);
    if (fields.size() < 3) return std::nullopt;
    auto total = parse_unsigned_field(fields[1]);
    auto used = parse_unsigned_field(fields[2]);
    // Both figures must parse. Unlike in parse_gpu_processes, an unreadable one voids the whole
    // reading instead of counting as 0.
    if (!total || !used) return std::nullopt;
    return GpuReading{std::string(fields[0]), *total, *used};
}

std::vector<GpuProcess> parse_gpu_processes(std::string_view output) {
    std::vector<GpuProcess> out;
    while (!output.empty()) {
        auto nl = output.find('\n');
        auto line = output.substr(0, nl);
        // A last line without a newline is still parsed, and the emptied output then ends the
        // loop.
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = split_fields(line);
        auto pid = parse_unsigned_field(fields[0]);
        // The pid must fit 32 bits, as it is narrowed below.
        if (!pid || *pid > UINT32_MAX || fields.size() < 2) continue;
        // "4120, worker.exe, [N/A]" is kept with 0 MiB used, so the process still appears in the
        // list.
        uint64_t used = fields.size() >= 3 ? parse_unsigned_field(fields[2]).value_or(0) : 0;
        out.push_back({static_cast<uint32_t>(*pid), std::string(fields[1]), used});
    }
    return out;
}

std::optional<GpuReading> query_gpu_info() {
    auto out = run_query(gpu_reading_query_argv());
    if (!out) return std::nullopt;
    return parse_gpu_reading(*out);
}

// An empty list means either that no process was reported or that the query failed; callers cannot
// tell which.
std::vector<GpuProcess> query_gpu_processes() {
    auto out = run_query(gpu_processes_query_argv());
    if (!out) return {};
    return parse_gpu_processes(*out);
}

// No time limit applies here, unlike in run_query, because the feed loops until it is ended.
std::expected<Process, std::string> start_gpu_feed() {
    ProcessOptions opts;
    opts.argv = gpu_feed_query_argv();
    opts.stdout_to = Output::pipe();
    opts.stderr_to = Output::null();
    return Process::start(std::move(opts));
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(GpuProcess)

}  // namespace vx::app
