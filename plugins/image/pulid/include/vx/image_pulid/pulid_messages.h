// Every failure and log text of the identity chain: the checkpoint reader,
// the vision tower, the identity encoder, the face models and the pipeline
// that joins them.
#pragma once

#include <string_view>

namespace vx::plugins::image::pulid::msg {

// Checkpoint archives and their pickle.
inline constexpr std::string_view kOpen = "cannot open {}: {}";
// The record sits at the tail of a zip archive and points to its central directory, so without it
// no entry can be located.
inline constexpr std::string_view kNoDirectory = "no zip end-of-directory record";
inline constexpr std::string_view kDirectoryOutside = "zip directory lies outside the file";
inline constexpr std::string_view kEntryBroken = "zip entry {} is malformed";
// Entries are viewed in place over the mapping, which only works for stored data. The method is
// the zip format's own number, such as 0 for stored and 8 for deflate.
inline constexpr std::string_view kEntryCompressed = "zip entry {} is compressed (method {})";
inline constexpr std::string_view kEntryOutside = "zip entry {} lies outside the file";
inline constexpr std::string_view kNoPickle = "no data.pkl in a single top folder";
inline constexpr std::string_view kPickleTruncated = "pickle ends inside an instruction at byte {}";
// The opcode is padded to two lower-case hex digits, so a value of 10 reads 0x0a. The x format
// needs it passed as an integer.
inline constexpr std::string_view kPickleOpcode = "opcode 0x{:02x} at byte {} is not allowed";
// The two placeholders join with a dot as Python writes a qualified name, for example
// collections.OrderedDict.
inline constexpr std::string_view kPickleGlobal = "global {}.{} is not allowed";
inline constexpr std::string_view kPickleStack = "pickle stack is malformed at byte {}";
// Pickle stores a value in a memo slot and fetches it later by number; fetching a slot that was
// not filled has nothing to push.
inline constexpr std::string_view kPickleMemo = "pickle memo {} is unset";
inline constexpr std::string_view kPickleDepth = "pickle nests deeper than {}";
inline constexpr std::string_view kPickleCall = "cannot call {} with these arguments";
inline constexpr std::string_view kPickleRoot = "pickle does not hold a dictionary";
inline constexpr std::string_view kPickleKey = "state dictionary key is not a text";
inline constexpr std::string_view kDuplicateKey = "key {} appears twice";
inline constexpr std::string_view kStorageMissing = "storage {} has no entry";
// The need is elements times element size: 10 elements of F32 take 40 bytes.
inline constexpr std::string_view kStorageSize = "storage {} of {} elements needs more than its {} bytes";
// A small view can reach far: shape [2, 2] with strides [10, 1] and offset 0 touches element 11,
// so its storage must hold at least 12 elements.
inline constexpr std::string_view kTensorOutside = "tensor {} reaches past its storage of {} elements";
// This differs from reaching outside: a stride of 0 repeats one element, so shape [1000] stays
// inside a storage of one element yet counts 1000.
inline constexpr std::string_view kTensorLarger = "tensor {} has {} elements, more than the {} of its storage";
inline constexpr std::string_view kNotFloat = "dtype {} is not a float type";

// Vision tower.
inline constexpr std::string_view kPickleRead = "pickle read: {}";
inline constexpr std::string_view kToF32 = "to f32 {}: {}";
inline constexpr std::string_view kToDevice = "to device {}: {}";
// eva_geometry drops this error and keeps its default size instead.
inline constexpr std::string_view kMissingWeight = "missing weight: {}";
inline constexpr std::string_view kEvaInput = "eva input: {}";
inline constexpr std::string_view kHiddenCount = "{} hidden states, needs {}";
inline constexpr std::string_view kEvaGeometry = "vision tower of width {} over {} heads, image {} by patch {}";

// Face models.
inline constexpr std::string_view kRead = "read {}";  // the file and the cause
inline constexpr std::string_view kOrtBuilder = "ort builder: {}";
inline constexpr std::string_view kOrtOpt = "ort opt: {}";
inline constexpr std::string_view kScrfdLoad = "scrfd load {}: {}";
inline constexpr std::string_view kGlintLoad = "glintr100 load {}: {}";
inline constexpr std::string_view kScrfdInput = "scrfd input: {}";
inline constexpr std::string_view kScrfdRun = "scrfd run: {}";
inline constexpr std::string_view kScrfdScores = "scrfd scores: {}";
inline constexpr std::string_view kScrfdBoxes = "scrfd bboxes: {}";
inline constexpr std::string_view kScrfdKps = "scrfd kpss: {}";
inline constexpr std::string_view kArcfaceInput = "arcface input: {}";
inline constexpr std::string_view kArcfaceRun = "arcface run: {}";
inline constexpr std::string_view kArcfaceOutput = "arcface output: {}";
inline constexpr std::string_view kNoInput = "the model has no input";
inline constexpr std::string_view kNoOutput = "the model has {} outputs, output {} is missing";
inline constexpr std::string_view kOutputValues = "output {} holds {} values, needs {}";
inline constexpr std::string_view kNotFloatOutput = "output {} is not a float tensor";

// The identity pipeline.
inline constexpr std::string_view kEvaLoaded = "[pulid] EVA-CLIP loaded in {}";
// The time spans both openings of the weight file, the encoder and the cross-attention modules.
inline constexpr std::string_view kIdLoaded = "[pulid] IDFormer + pulid_ca loaded in {}";
inline constexpr std::string_view kFaceLoaded = "[pulid] face models loaded in {}";
// Corners come as x1, y1, x2, y2 and are rounded to whole numbers; a score of 0.87654 prints as
// 0.877.
inline constexpr std::string_view kFaceBox = "[pulid] face bbox=[{:.0f},{:.0f},{:.0f},{:.0f}] score={:.3f}";
// The length is that of the recognition part alone, taken before the class embedding is appended.
inline constexpr std::string_view kIdShape = "[pulid] id_embedding shape {}, arcface L2={:.4f}";
// Returned whole when the detector ran but kept no face; a detector that failed passes on its own
// error instead.
inline constexpr std::string_view kNoFace =
    "参考脸照片里没检测到人脸：请换一张清晰的正脸照（脸部约占画面 1/3 以上，不要用全身照、侧脸、遮挡或二次元插画）";
inline constexpr std::string_view kArcface = "arcface: {}";
// Reported when a side of the photograph is zero or its pixel data is not width × height × 3 long.
inline constexpr std::string_view kAlignFailed = "face align failed";
inline constexpr std::string_view kPulidMmap = "pulid safetensors mmap: {}";
// Despite its wording, this wraps a failure to load the face models, not one while preparing a
// picture.
inline constexpr std::string_view kFacePreprocess = "face preprocess: {}";
// The index counts from 0, so with 20 modules the first one refused reads 20 among 20.
inline constexpr std::string_view kNoModule = "no identity module {} among {}";
// The placeholder takes a noun phrase, such as "vision tower".
inline constexpr std::string_view kReleased = "the {} of the identity models was released";

}  // namespace vx::plugins::image::pulid::msg
