// The folders the build writes the speech engine's test fixtures into, by
// the short names this folder's tests use.
#pragma once

#include "vx/plugins/cosyvoice/testing/engine_folder.h"

namespace {

const std::filesystem::path& kFixtures = vx::plugins::cosyvoice::testing::kEngineFixtures;
const std::filesystem::path& kFlow = vx::plugins::cosyvoice::testing::kFlowFixtures;

}  // namespace
