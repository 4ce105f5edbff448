// Image datasets for LoRA training cut from a video: frames sampled by
// ffmpeg at a bounded rate and width into a dataset folder, each with a
// caption file beside it.
#pragma once

#include "vx/json.h"
#include "vx/requests/training.h"

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace vx::app::train {

// The request's folder: out_dir trimmed, else <app root>/character/dataset/<video stem>.
std::filesystem::path frames_folder(const ExtractFramesRequest& request);
// "fps=<fps>,scale='min(<size>,iw)':-2" with fps >= 0.05 (1 when absent) and
// size within 256..768 (512 when absent).
std::string frames_filter(const ExtractFramesRequest& request);

// Samples the frames and captions them: the frames written by this run
// always, the folder's other images only where they have no caption yet.
// The reply is {"outDir", "frames"}, frames counting every image in the folder.
// A stop ends ffmpeg's process group.
std::expected<vx::Json, std::string> extract_frame_dataset(const ExtractFramesRequest& request,
                                                           std::stop_token stop = {});

}  // namespace vx::app::train
