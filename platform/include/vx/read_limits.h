// The largest file each kind of reader takes, in one table. Every bound lies
// far above what the program writes or a person edits by hand; a larger file
// is not one of these documents, and reading it whole would only fill memory.
#pragma once

#include <cstddef>

namespace vx::read_limits {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Saved graphs, flow documents and a run's graph.json.
inline constexpr std::size_t kGraph = 64 * kMiB;
// A flow package (a graph with its requirements and embedded texts).
inline constexpr std::size_t kPackage = 256 * kMiB;
// The supplementary model manifest (output/flow/packages/models.json).
inline constexpr std::size_t kModelManifest = 64 * kMiB;
// Every other JSON document: configuration, a plugin's plugin.json, a run's
// status and result, progress files, meta.json of voices and datasets, records.
inline constexpr std::size_t kJsonDocument = 16 * kMiB;
// A run's event log (one JSON line per event).
inline constexpr std::size_t kEventLog = 256 * kMiB;
// An update's journal of the entries it carried into its staging folder.
inline constexpr std::size_t kCarryJournal = 64 * kMiB;
// An ONNX model read whole into memory (protobuf reads no larger message).
inline constexpr std::size_t kOnnxModel = 2048 * kMiB;
// Plain text read whole: transcripts, subtitles, worker logs, feedback posts.
inline constexpr std::size_t kText = 64 * kMiB;

}  // namespace vx::read_limits
