// Shared fixtures of the model tests: a temporary data home whose root the
// path resolver sees, and small writers of model files.
#pragma once

#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <filesystem>
#include <string>

namespace vx::models::test {

struct Home : vx::testing::TestHome {
    std::filesystem::path models() const { return models_dir(); }
    // Writes `bytes` bytes at the target under the models root.
    void put(const std::string& target, size_t bytes) const {
        auto p = models() / target;
        std::filesystem::create_directories(p.parent_path());
        vx::testing::write_file(p, std::string(bytes, 'x'));
    }
};

}  // namespace vx::models::test
