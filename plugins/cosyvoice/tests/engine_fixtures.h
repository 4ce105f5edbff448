// The folders the build writes the speech engine's test fixtures into.
#pragma once

#include <filesystem>

namespace {

const std::filesystem::path kFixtures = VX_ENGINE_FIXTURES;
const std::filesystem::path kFlow = VX_FLOW_FIXTURES;

}  // namespace
