// Every failure text of the tensor layer, in the order a reader meets them:
// weight files, the weight store, the checked ops, the graph runner, the CPU
// backend's variants. Engines wrap these texts in their own error kinds; they
// are never shown alone.
#pragma once

#include <string_view>

namespace vx::tensor::msg {

// Weight files.
inline constexpr std::string_view kOpenFailed = "cannot open weight file {}: {}";
inline constexpr std::string_view kHeaderTruncated = "safetensors header of {} is truncated";
inline constexpr std::string_view kHeaderTooLarge = "safetensors header of {} is {} bytes, more than the limit of {}";
// The safetensors length field takes the first 8 bytes, so a 1000-byte file leaves 992 for the
// header, and a claim of 993 is already too many.
inline constexpr std::string_view kHeaderPastEnd = "safetensors header of {} claims {} bytes, the file has {} after the length";
inline constexpr std::string_view kHeaderNotJson = "safetensors header of {} is not valid JSON: {}";
inline constexpr std::string_view kHeaderNotObject = "safetensors header of {} is not an object";
inline constexpr std::string_view kEntryMalformed = "safetensors entry {} of {} is malformed: {}";
inline constexpr std::string_view kUnknownDtype = "tensor {} of {} has the unknown dtype {}";
inline constexpr std::string_view kOffsetsOutside = "tensor {} of {} lies outside the file (bytes {}..{} of {})";
// The second size follows from shape and type: F32 of shape [896, 128] needs 896 * 128 * 4 =
// 458752 bytes.
inline constexpr std::string_view kSizeMismatch = "tensor {} of {} holds {} bytes, its shape {} of {} needs {}";
inline constexpr std::string_view kOverlap = "tensors {} and {} of {} overlap";
inline constexpr std::string_view kSizeOverflow = "tensor {} of {}: the size of its shape {} of {} overflows 64 bits";
inline constexpr std::string_view kGgufUnreadable = "{} is not a readable GGUF file: {}";
inline constexpr std::string_view kGgufNoReason = "the GGUF reader gave no reason";
inline constexpr std::string_view kGgufNoTensor = "tensor {} has no header";
inline constexpr std::string_view kGgufSizeDiffers = "tensor {} of {}: the reader gives {} bytes, its shape {} of {} needs {}";
inline constexpr std::string_view kGgufOutside = "tensor {} of {} lies outside the file (bytes {}..{} of {})";
// The file's index keeps one position per name, so a second entry of the same name could not be
// reached by name. GGUF names lose their "model.diffusion_model." prefix, so two names that differ
// only by it become one.
inline constexpr std::string_view kDuplicateName = "tensor {} appears twice in {}";

// Weight store.
inline constexpr std::string_view kCannotFind = "cannot find tensor {}";
// Expected comes before got, both outer axis first. The match is exact: [1, 128] does not pass for
// [128], though both hold 128 values.
inline constexpr std::string_view kShapeMismatch = "shape mismatch for {}, expected: {}, got: {}";
inline constexpr std::string_view kNotAWeight = "tensor {} of type {} holds integers, not weights";
// A ggml tensor has four axes, so a higher rank cannot be represented.
inline constexpr std::string_view kRankTooHigh = "tensor {} has rank {}, more than 4";
inline constexpr std::string_view kOutOfMemory = "out of memory for tensor {} ({} bytes)";

// Checked ops: "{op}: {what}".
inline constexpr std::string_view kOpFailed = "{}: {}";
inline constexpr std::string_view kEmpty = "{} has no elements";
// The inner size is the last one printed: weights [896, 128] cannot multiply rows of [10, 64], as
// 128 differs from 64.
inline constexpr std::string_view kMulMatInner = "inner sizes differ: {} against {}";
// Each size of the smaller operand must divide its counterpart: [1, 128] repeats to [896, 128],
// but [3, 128] does not, since 896 leaves a remainder of 2.
inline constexpr std::string_view kBroadcast = "{} does not broadcast to {}";
// Ops count axes from the innermost while shapes print outer axis first, so axis 0 is the last
// size shown: [2, 8] and [2, 5] join along it, [2, 8] and [3, 5] do not.
inline constexpr std::string_view kConcatSizes = "{} and {} differ outside axis {}";
inline constexpr std::string_view kAxis = "axis {} outside 0..{}";
inline constexpr std::string_view kTypesDiffer = "types differ: {} and {}";
inline constexpr std::string_view kType = "{} input of type {}, needs {}";
// A reshape keeps the element count: [4, 6] has 24 elements and cannot become [5, 5], which needs
// 25.
inline constexpr std::string_view kElements = "{} has {} elements, the new shape {} needs {}";
inline constexpr std::string_view kNotContiguous = "{} is not contiguous";
inline constexpr std::string_view kViewOutside = "view {} at byte {} reaches past the {} bytes of {}";
// Each of 0 to 3 must appear exactly once; (0, 2, 2, 3) repeats 2 and loses axis 1.
inline constexpr std::string_view kPermutation = "({}, {}, {}, {}) is not a permutation of the four axes";
inline constexpr std::string_view kShapeArg = "{} is not a shape of rank 1 to 4 with positive sizes";
inline constexpr std::string_view kIndexShape = "indices {} do not fit {}";
inline constexpr std::string_view kIndexRange = "index {} outside 0..{}";
inline constexpr std::string_view kMaskShape = "mask {} does not fit {}";
// For frame columns the output length is T + left + right - k + 1, so 3 unpadded frames under a
// kernel of width 5 give -1.
inline constexpr std::string_view kKernelTooLarge = "kernel {} leaves no output of input {}";
inline constexpr std::string_view kChannels = "kernel {} expects other channels than input {}";
inline constexpr std::string_view kPadding = "padding is negative";
inline constexpr std::string_view kEpsilon = "epsilon {} is negative";
inline constexpr std::string_view kGroups = "{} groups do not divide {} channels";
inline constexpr std::string_view kRopeDims = "rotating {} of {} dimensions";
inline constexpr std::string_view kPositions = "positions {} do not fit {}";
// The limit is GraphParams::max_nodes, 16384 unless the caller sets another.
inline constexpr std::string_view kNodeLimit = "graph has more than {} nodes";
inline constexpr std::string_view kInputSize = "input {} of shape {} gets {} values";
inline constexpr std::string_view kNotAnInput = "the tensor is no input of this graph";

// Runner.
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kComputeFailed = "graph compute failed with status {}";
inline constexpr std::string_view kAllocFailed = "cannot allocate the compute buffers of the graph";
// A runner numbers its allocations and a graph remembers its own number. Once another graph is
// allocated or reserved there, the numbers differ and the old tensors' memory may be reused.
inline constexpr std::string_view kDisplaced = "the graph's buffers went to a later graph of this runner: build it again";
inline constexpr std::string_view kThreadPool = "cannot start a pool of {} threads";
inline constexpr std::string_view kBackend = "cannot start the CPU backend";

// CPU backend variants.
inline constexpr std::string_view kNoGgmlDir = "cannot tell the folder of the ggml library, where its CPU backend variants lie";
// The outcome of the first load is kept for the process, so adding a variant to the folder
// afterwards changes nothing until a restart.
inline constexpr std::string_view kNoCpuVariant =
    "no CPU backend of ggml loads from {}: the folder holds no libggml-cpu-*.so that runs on this CPU";
// The backend's functions are looked up through the registry and not linked, so a missing one
// shows only at run time.
inline constexpr std::string_view kCpuVariantIncomplete = "the CPU backend {} lacks functions this program calls";

}  // namespace vx::tensor::msg
