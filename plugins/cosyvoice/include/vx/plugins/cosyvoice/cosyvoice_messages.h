// The speech engine's texts: the log records of its numeric routines, the
// failure texts of the routines that refuse inconsistent sizes (their callers
// wrap them) and the WAV writer's failure texts. Formatted with fmt.
#pragma once

#include <string_view>

namespace vx::plugins::cosyvoice::msg {

// Numeric routines (math).
inline constexpr std::string_view kNanReport =
    "[cosyvoice] NaN in {}: {}/{} values NaN, valid_range=[{:.4f}, {:.4f}], valid_mean={:.4f}";
// The slots are the input's name, its value count and the frame count. The count must reach nine
// times the frames: 10 frames need 90 values, so 89 is refused.
inline constexpr std::string_view kIstftTooShort = "istft: {} has {} values, fewer than 9 for each of {} frames";
inline constexpr std::string_view kLinearTooShort = "linear: {} has {} values, fewer than {}";
// A fragment with no routine or tensor named in it, so it makes sense only inside a longer text
// that says what was measured.
inline constexpr std::string_view kDims = "{} x {}";

// WAV output.
inline constexpr std::string_view kCreateWav = "create wav: {}";
inline constexpr std::string_view kWriteWav = "write wav: {}";
// The size fields of a RIFF header are 32 bits wide, so the sample bytes and the header together
// must stay below 4 GiB. At 2 bytes a sample that is a little under 2^31 samples.
inline constexpr std::string_view kWavTooLong = "{} samples do not fit in one WAV file";
// The count of bad samples comes first, then the total. They stay out of the peak because one
// infinity would make it infinite, and a level scaled by its inverse would drop to zero
// everywhere.
inline constexpr std::string_view kNonFiniteSamples =
    "[cosyvoice] {} of {} samples are not finite; written as 0 and left out of the peak";

// Language model (qwen2).
inline constexpr std::string_view kQwen2Rank = "qwen2 input has rank {}, needs 3";
// The value count is given beside the shape because the two can disagree: [1, 3, 8] is a valid
// shape for width 8 but needs 24 values.
inline constexpr std::string_view kQwen2Shape = "qwen2 input {} is not [1, L, {}] with {} values";
// Kept apart from the shape text because L = 0 with no values is consistent with [1, L, width] and
// would not be caught by a size comparison.
inline constexpr std::string_view kQwen2NoRows = "qwen2 input has no rows";
// The slots are capacity, positions in use and positions asked for. A cache of 100 that holds 98
// has room for 2 more, so a request for 3 is refused.
inline constexpr std::string_view kQwen2Capacity = "qwen2 cache of {} positions holds {}, no room for {} more";
// The second number is the last position that is still valid, not the number of positions: with
// 100 positions it must be 99.
inline constexpr std::string_view kQwen2Position = "qwen2 position {} is past the last position {}";
inline constexpr std::string_view kKvCacheAlloc = "cannot allocate a key/value cache of {} positions";
inline constexpr std::string_view kQwen2Loaded = "Qwen2 built: {} layers of width {}, {} heads over {}";

// Flow estimator and a trained voice's estimator weights (flow).
inline constexpr std::string_view kEstimatorInput = "estimator {} is {} with {} values, needs {}";
// This and the next three texts follow the order in which loading a voice's weights can fail: the
// bytes, the container, a key, the type of a tensor. The file is the first slot in the first two
// and the second slot in the others.
inline constexpr std::string_view kVoiceRead = "read {}: {}";
inline constexpr std::string_view kVoiceParse = "parse {}: {}";
inline constexpr std::string_view kVoiceMissing = "key '{}' not in {}";
// A tensor stored in another type is refused, not converted, so the type it has is part of the
// text.
inline constexpr std::string_view kVoiceDtype = "tensor {} of {} is stored as {}, not F32";
inline constexpr std::string_view kVoiceLoaded = "estimator weights swapped in: {} tensors from {}";

// Flow encoder (flow).
inline constexpr std::string_view kEncoderInput = "flow encoder input {} with {} values is not [1, T, {}]";
// T = 0 satisfies [1, T, width], so an empty input needs its own text beside the shape failure.
inline constexpr std::string_view kEncoderNoTokens = "flow encoder input has no tokens";

// Flow model (flow).
inline constexpr std::string_view kFlowLoad = "load flow.safetensors: {}";
// The count is of the tensors in the file, which need not equal the number the model uses.
inline constexpr std::string_view kFlowLoaded = "flow model loaded from {} ({} tensors in the file)";
inline constexpr std::string_view kFlowNoTokens = "no speech tokens to embed";
// Ids count from 0, so a table of 100 rows takes 0 to 99 and an id of 100 is already outside.
inline constexpr std::string_view kFlowTokenRange = "speech token {} is outside the {} rows of input_embedding";
inline constexpr std::string_view kSpeakerInput = "speaker embedding {} is not [1, {}]";

// Initialisation and model files (plugin, weights, onnx).
inline constexpr std::string_view kInitializing = "[cosyvoice] Initializing CosyVoice2 pipeline...";
inline constexpr std::string_view kShuttingDown = "[cosyvoice] Shutting down, releasing models...";
// Explains to a reader of the log why memory may not fall at shutdown: a running synthesis keeps
// its models until it ends.
inline constexpr std::string_view kShutdownBusy =
    "[cosyvoice] A synthesis is still running; its models are released when it ends";
inline constexpr std::string_view kLoadingTextEmbed = "[cosyvoice] Loading text_embed...";
inline constexpr std::string_view kTextEmbedLoaded = "[cosyvoice] text_embed loaded: {} elements";
inline constexpr std::string_view kLoadingExtra = "[cosyvoice] Loading llm_extra weights...";
inline constexpr std::string_view kExtraLoaded =
    "[cosyvoice] Extra weights: speech_embed={}, llm_decoder_w={}, llm_decoder_b={}, llm_embed={}";
inline constexpr std::string_view kLoadingFlowProj = "[cosyvoice] Loading flow projection...";
inline constexpr std::string_view kFlowProjLoaded = "[cosyvoice] spk_affine: w={}, b={}";
inline constexpr std::string_view kWeightsLoaded = "[cosyvoice] Weights loaded";
inline constexpr std::string_view kLoadingQwen2 = "[cosyvoice] Loading Qwen2 model from {}...";
inline constexpr std::string_view kQwen2NotFound = "[cosyvoice] Qwen2 safetensors not found at {}";
inline constexpr std::string_view kQwen2Store = "Qwen2 weight store {}: {}";
inline constexpr std::string_view kQwen2Ready = "[cosyvoice] Qwen2 model loaded";
inline constexpr std::string_view kQwen2Failed = "[cosyvoice] Failed to load Qwen2 model: {}";
inline constexpr std::string_view kFlowNotFound = "[cosyvoice] flow.safetensors not found at {}";
inline constexpr std::string_view kLoadingFlow = "[cosyvoice] Loading flow model from {}...";
inline constexpr std::string_view kFlowReady = "[cosyvoice] Flow model loaded";
inline constexpr std::string_view kFlowFailed = "[cosyvoice] Failed to load flow model: {}";
inline constexpr std::string_view kOnnxNotFound = "[cosyvoice] {} ONNX not found";
inline constexpr std::string_view kLoadingOnnxGpu = "[cosyvoice] Loading ONNX (GPU): {}";
inline constexpr std::string_view kOnnxLoadedGpu = "[cosyvoice] {} loaded (GPU)";
inline constexpr std::string_view kLoadingOnnxCpu = "[cosyvoice] Loading ONNX (CPU): {}";
inline constexpr std::string_view kOnnxLoadedCpu = "[cosyvoice] {} loaded (CPU)";
inline constexpr std::string_view kOnnxFailed = "[cosyvoice] Failed to load {}: {}";
inline constexpr std::string_view kOnnxSession = "create session {}: {}";
// The brackets are part of the text, so the shape goes in as bare, joined sizes. The value count
// has to equal their product: 1, 80, 40 takes 3200 values.
inline constexpr std::string_view kOnnxInputSize = "{} values do not fill the shape [{}]";
inline constexpr std::string_view kOnnxFewOutputs = "the model has {} outputs, needs {}";
// This and the int32 text are separate because an output is read as the one type its caller needs;
// neither carries a slot for the type found.
inline constexpr std::string_view kOnnxNotFloat = "output is not f32";
inline constexpr std::string_view kOnnxNotInt32 = "output is not int32";
inline constexpr std::string_view kFilesMissing = "model files missing in {}: {}";
// Begins with a space and stands in parentheses because it is a tail, set directly behind another
// text. The slots are the older folder, then the folder the files belong in.
inline constexpr std::string_view kOlderFolder = " (the older folder {} holds model files: move them into {})";
inline constexpr std::string_view kMkdir = "mkdir: {}";
// One text from three adjacent literals, which the compiler joins without a separator; the line
// breaks a user sees come only from the \n at the end of the first two.
inline constexpr std::string_view kTokenizerMissing =
    "Qwen2.5 tokenizer not found. Please download from:\n"
    "https://huggingface.co/Qwen/Qwen2.5-0.5B/resolve/main/tokenizer.json\n"
    "and save to models/cosyvoice3/tokenizer/tokenizer.json";
inline constexpr std::string_view kLoadTokenizer = "load tokenizer: {}";
inline constexpr std::string_view kTokenizerLoaded = "[cosyvoice] Tokenizer loaded";
// The backends are plain words here, not slots, so a change of provider or backend has to be made
// in this text as well.
inline constexpr std::string_view kAllLoaded =
    "[cosyvoice] All models loaded (ONNX sessions on the CPU provider, Qwen2 and flow on the ggml CPU backend)";
inline constexpr std::string_view kInitComplete = "[cosyvoice] Initialization complete";
// The failure that encode documents for models without a tokenizer; the wording is repeated there,
// so keep the two alike.
inline constexpr std::string_view kTokenizerNotLoaded = "tokenizer not loaded";
inline constexpr std::string_view kCancelled = "cancelled";

// Weight cells (weights).
inline constexpr std::string_view kWeightOpen = "open {}: {}";
inline constexpr std::string_view kWeightParse = "safetensors parse {}: {}";
// The slots are the key, the file, the reason and the names that are present. The quotes around
// the key make an empty name or a stray space visible.
inline constexpr std::string_view kWeightMissing = "key '{}' not found in {}: {} (available: {})";
inline constexpr std::string_view kWeightMissingReason = "tensor not found";
inline constexpr std::string_view kWeightDtype = "Expected F32 dtype for {}, got {}";

// Speech-token generation (infer).
inline constexpr std::string_view kGenStep = "[cosyvoice] step={} seq={} logits=[{:.4f},{:.4f}]";
// The end token wins when its score is above the best of the others. Both are rounded to two
// decimals, so 7.254 against 7.251 prints as 7.25>7.25 although the comparison was strict.
inline constexpr std::string_view kGenEos = "[cosyvoice] EOS at step {} (eos={:.2f}>best={:.2f})";
inline constexpr std::string_view kGenDone = "[cosyvoice] Speech tokens: {} tokens";
inline constexpr std::string_view kGenForward = "qwen2 forward: {}";
inline constexpr std::string_view kGenHead = "llm head: {}";
inline constexpr std::string_view kLanguageModelNotLoaded = "language model not loaded";
inline constexpr std::string_view kGenTablesNotLoaded = "language model tables not loaded";
// The debug texts carry their own line ends, unlike the log records, because append_debug_file
// takes the text to append as it stands.
inline constexpr std::string_view kDebugGenerated = "[cosyvoice] Generated {} speech tokens from {} text tokens\n";
// The lowest and highest id exist only when there is at least one token. A small unique count
// beside a large total points to generation that repeats itself.
inline constexpr std::string_view kDebugTokens = "[cosyvoice] Speech tokens: first20=[{}], range=[{}-{}], unique={}\n";
inline constexpr std::string_view kDebugAllTokens = "  All tokens: [{}]\n";

// Flow-matching solver (infer).
inline constexpr std::string_view kFlowDecoderNotLoaded = "flow decoder not loaded";
// Each input of the solver has its own prefix, so a failure names the tensor that caused it; the
// slot takes the underlying reason.
inline constexpr std::string_view kCfmX = "cfm x: {}";
inline constexpr std::string_view kCfmMask = "cfm mask: {}";
inline constexpr std::string_view kCfmMu = "cfm mu: {}";
inline constexpr std::string_view kCfmT = "cfm t: {}";
inline constexpr std::string_view kCfmSpks = "cfm spks: {}";
inline constexpr std::string_view kCfmCond = "cfm cond: {}";
inline constexpr std::string_view kCfmDecoder = "cfm decoder: {}";
inline constexpr std::string_view kCfmExtract = "cfm extract: {}";
// A reason without a prefix, worded to follow one of the input texts above, as in "cfm x: 40
// values, needs 80".
inline constexpr std::string_view kCfmShort = "{} values, needs {}";

// Vocoder (infer).
inline constexpr std::string_view kHiftNotLoaded = "hift not loaded";
inline constexpr std::string_view kHiftMel = "hift mel: {}";
inline constexpr std::string_view kHiftReal = "hift real: {}";
inline constexpr std::string_view kHiftImag = "hift imag: {}";
inline constexpr std::string_view kHiftRun = "hift: {}";
inline constexpr std::string_view kExtractMag = "extract mag: {}";
inline constexpr std::string_view kExtractPhase = "extract phase: {}";
// Magnitude and phase are combined value by value, so both must have the full count: 40 frames
// need 360 of each, and a surplus in one does not make up for the other.
inline constexpr std::string_view kHiftOutputSizes = "magnitude has {} values and phase {}, needs 9 per frame each";
inline constexpr std::string_view kHiftIstft = "hift istft: {}";
// The seconds are samples over the 24 kHz output rate: 48000 samples print as 2.0s.
inline constexpr std::string_view kHiftDone = "[cosyvoice] HiFTNet vocoder: {} STFT frames → {} audio samples ({:.1f}s)";
// Reference recordings (audio).
inline constexpr std::string_view kOpenWav = "open wav {}: {}";
// A reason for the second slot of the open failure. A rate of 0 leaves no ratio to resample by, so
// load_wav has to refuse it before any conversion.
inline constexpr std::string_view kWavNoRate = "the header gives a sample rate of 0";
// Channels are averaged by dividing by their count, so a header with none must be refused before
// that division.
inline constexpr std::string_view kWavNoChannels = "the header gives no channels";
inline constexpr std::string_view kWavFormat = "samples are neither 8 to 32-bit integers nor 32-bit floats";
inline constexpr std::string_view kWavHeader = "[cosyvoice] WAV: {}Hz, {}ch, {}bit, fmt={}, {} frames";
inline constexpr std::string_view kWavLoaded = "[cosyvoice] WAV loaded: {} samples ({:.2f}s)";

// Reference features (audio).
inline constexpr std::string_view kMelFbankNotLoaded = "mel fbank not loaded";
inline constexpr std::string_view kFbankInput = "fbank input: {}";
inline constexpr std::string_view kFbankRun = "fbank: {}";
inline constexpr std::string_view kFbankExtract = "extract fbank: {}";
// T and F must be known from the shape, since the mean is taken for each of the F bands over the T
// frames; a flat value count could not tell them apart.
inline constexpr std::string_view kFbankShape = "output shape [{}] is not [1, T, F]";
inline constexpr std::string_view kCampplusNotLoaded = "campplus not loaded";
inline constexpr std::string_view kCampplusInput = "campplus input: {}";
inline constexpr std::string_view kCampplusRun = "campplus: {}";
inline constexpr std::string_view kCampplusExtract = "campplus extract: {}";
inline constexpr std::string_view kWhisperNotLoaded = "whisper logmel not loaded";
inline constexpr std::string_view kWhisperInput = "whisper_logmel input: {}";
inline constexpr std::string_view kWhisperRun = "whisper_logmel: {}";
inline constexpr std::string_view kWhisperExtract = "whisper_logmel extract: {}";
// These samples are at 16 kHz, not the 24 kHz of the output, so 160000 of them are 10.0 s.
inline constexpr std::string_view kWhisperFrames = "[cosyvoice] Whisper logmel: {} frames ({} samples, {:.1f}s)";
inline constexpr std::string_view kSpeechTokenizerNotLoaded = "speech tokenizer not loaded";
// The tokenizer in this text and the next is the speech tokenizer, not the text one. Features and
// their length are two inputs and can fail separately.
inline constexpr std::string_view kTokenizerFeats = "tokenizer feats: {}";
inline constexpr std::string_view kTokenizerLen = "tokenizer len: {}";
inline constexpr std::string_view kSpeechTokenizerRun = "speech tokenizer: {}";
inline constexpr std::string_view kTokenizerExtract = "tokenizer extract: {}";
inline constexpr std::string_view kPromptTokens = "[cosyvoice] Prompt speech tokens: {} tokens, range=[{}-{}], unique={}";
inline constexpr std::string_view kFeatMelNotLoaded = "feat mel 24k not loaded";
inline constexpr std::string_view kFeatMelInput = "feat_mel input: {}";
inline constexpr std::string_view kFeatMelRun = "feat_mel_24k: {}";
inline constexpr std::string_view kFeatMelExtract = "feat_mel extract: {}";
inline constexpr std::string_view kPromptFeat = "[cosyvoice] Prompt speech feat: {} frames ({} samples at {}Hz)";

// Synthesis (tts).
inline constexpr std::string_view kSynthesize = "[cosyvoice] synthesize: text_len={}, voice={}";
inline constexpr std::string_view kTokenized = "[cosyvoice] Tokenized: {} text tokens {}";
// Counts only the ids left out of the printed list, so the list and this number add up to the
// whole.
inline constexpr std::string_view kMoreTokens = "[cosyvoice] ... and {} more text tokens";
// The leading line break sets a call apart from the record before it in the appended file.
inline constexpr std::string_view kDebugCall =
    "\n=== Synthesize call {} ===\ntext: {}\nvoice: {}\ntext_token_ids({}): {}\nhas_reference_audio: {}\n";
inline constexpr std::string_view kExtracting = "[cosyvoice] Extracting voice clone features from {}";
// Each kept prompt token goes with two mel frames, so the shorter side decides. With 100 tokens
// and 190 frames, 95 tokens and 190 frames stay; the totals show how much was cut.
inline constexpr std::string_view kAligned =
    "[cosyvoice] Aligned: prompt_tokens={} ({}/{}), prompt_feat={} frames ({}/{} total)";
inline constexpr std::string_view kPromptText = "[cosyvoice] Prompt text: {} tokens {}";
inline constexpr std::string_view kRefTextUnused = "[cosyvoice] Ref text available ({} tokens), but instruct2 mode: not in LLM";
inline constexpr std::string_view kSpeechTokens = "[cosyvoice] Speech tokens: {} tokens, range=[{}-{}], unique={}";
inline constexpr std::string_view kFlowMu = "[cosyvoice] Flow mu: {}x80 (prompt_tokens={}, generated={})";
// The difference is the prompt's share, two frames a token: 300 frames with 50 prompt tokens leave
// 200. Frames left over from the prompt would be heard as the reference at the start of the piece.
inline constexpr std::string_view kTrimmed = "[cosyvoice] Trimmed: {}→{} frames (prompt_tokens={})";
inline constexpr std::string_view kWaveform = "[cosyvoice] Audio waveform: {} samples ({:.1f}s)";
inline constexpr std::string_view kSynthesisComplete = "[cosyvoice] Synthesis complete: {} ({} ms)";
// speak fails with this when every piece came back empty. A single empty piece is skipped: pieces
// of 0, 40 and 0 tokens still succeed with 40. Its description in chain.h quotes the wording.
inline constexpr std::string_view kNoSpeechTokens = "LLM 未生成任何 speech tokens";
inline constexpr std::string_view kFlowEncoderNotLoaded = "flow encoder not loaded";
inline constexpr std::string_view kFlowEncTokens = "flow enc tokens: {}";
inline constexpr std::string_view kFlowEncLens = "flow enc lens: {}";
inline constexpr std::string_view kFlowEncRun = "flow encoder: {}";
inline constexpr std::string_view kFlowEncExtract = "flow enc extract: {}";
inline constexpr std::string_view kTrainedSynthesis = "[cosyvoice] Trained-voice synthesis: voice={}, dir={}";
inline constexpr std::string_view kTrainedTokenized = "[cosyvoice] Trained-voice tokenized: {} text tokens";
inline constexpr std::string_view kTrainedSpeechTokens = "[cosyvoice] Trained-voice speech tokens: {}";
inline constexpr std::string_view kTrainedMel = "[cosyvoice] Trained-voice mel: {}x80 (tokens={})";
inline constexpr std::string_view kTrainedComplete = "[cosyvoice] Trained-voice synthesis complete: {} ({} ms)";
inline constexpr std::string_view kFlowModelNotLoaded = "flow model not loaded";
inline constexpr std::string_view kTokenEmbeds = "token embeds: {}";
inline constexpr std::string_view kComputeMu = "compute mu: {}";
inline constexpr std::string_view kMuDim = "mu dim: {}";
// T is free, while the batch of 1 and the 80 mel values are fixed. The brackets are in the text,
// so the slot takes the joined sizes alone.
inline constexpr std::string_view kShape = "shape [{}] is not [1, 80, T]";
inline constexpr std::string_view kSpkTensor = "spk tensor: {}";
inline constexpr std::string_view kSpksFromEmb = "spks from emb: {}";
inline constexpr std::string_view kSolveEuler = "solve euler: {}";
inline constexpr std::string_view kMelVec = "mel vec: {}";
inline constexpr std::string_view kSynthesizeStream = "[cosyvoice] synthesize_stream: text_len={}, voice={}";
inline constexpr std::string_view kStreaming = "[cosyvoice] Streaming synthesis: voice={}, trained={}";
// The {:?} form prints the value quoted and escaped, so spaces and control characters in it show.
// It needs an argument type that has a debug format, such as a string.
inline constexpr std::string_view kStreamReference = "[cosyvoice] Streaming zero-shot: reference {:?}";
inline constexpr std::string_view kStreamTokenized = "[cosyvoice] Streaming tokenized: {} text tokens";
inline constexpr std::string_view kStreamSpeechTokens = "[cosyvoice] Streaming speech tokens: {}";
// Chunk frames count along the whole utterance, prompt included, so the first spoken frame is not
// 0 when there is a prompt. At 40 frames for 0.8 s, frames 100..140 stand for 19200 samples at 24
// kHz.
inline constexpr std::string_view kStreamChunk = "[cosyvoice] Stream chunk {}: frames {}..{} → {} samples ({:.1f}s)";
inline constexpr std::string_view kStreamNoAudio = "流式合成未生成任何音频数据";
inline constexpr std::string_view kStreamComplete = "[cosyvoice] Streaming synthesis complete: {} samples ({:.1f}s, {} chunks)";

// Trained voices (voice).
inline constexpr std::string_view kReadSpkEmb = "read spk_emb.json: {}";
inline constexpr std::string_view kParseSpkEmb = "parse spk_emb.json: {}";
// This and the next text give the reason only and name no file; they are worded to follow the
// parse prefix above.
inline constexpr std::string_view kSpkEmbNotArray = "the text is not one JSON array";
inline constexpr std::string_view kSpkEmbNotNumber = "an element is not a number";
// The length found comes first, then the length required. A wrong length is reported apart from a
// parse failure because the JSON itself is valid.
inline constexpr std::string_view kSpkEmbLength = "spk_emb length {} != {}";
inline constexpr std::string_view kLoadTrainedDecoder = "load trained decoder: {}";
inline constexpr std::string_view kTrainedVoiceLoaded = "[cosyvoice] Trained voice '{}' decoder weights loaded";

// Geometry read from the weight files (geometry).
inline constexpr std::string_view kGeometryMissing = "tensor '{}' not in the file: its shape gives the model's geometry";
// An axis of 0 is refused along with a wrong number of axes, because the sizes are used as
// divisors when heads are counted.
inline constexpr std::string_view kGeometryRank = "tensor '{}' has shape {}, expected {} axes of at least 1";
// The last slot takes one of the reasons below; their "its" refers to the tensor this text names.
inline constexpr std::string_view kGeometryMismatch = "tensor '{}' has shape {}: {}";
inline constexpr std::string_view kGeometryInputs = "its inputs are not the hidden width {}";
// The head count is rows over head width, so the division must leave nothing: at width 64, 896
// rows are 14 heads, while 900 leave 4 rows over.
inline constexpr std::string_view kGeometryHeads = "its rows are not whole heads of width {}";
// Two conditions in one: whole heads, and a count that divides the query heads so that each
// key/value head serves an equal group. With 14 query heads at width 64, 128 rows give 2 and pass;
// 192 rows give 3 and fail.
inline constexpr std::string_view kGeometryKvHeads = "its rows are not whole heads of width {} dividing the {} query heads";
// Rows can divide into whole heads and still not add up to the encoder: 8 heads of 64 fit a width
// of 512 and no other.
inline constexpr std::string_view kGeometrySplit = "heads times head width is not the encoder width {}";
inline constexpr std::string_view kGeometryMel = "its rows are not the estimator's {} mel channels";
}  // namespace vx::plugins::cosyvoice::msg
