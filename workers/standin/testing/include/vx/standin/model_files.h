// Stand-ins for downloaded models: the files of built-in models as sparse
// files of their sizes, so a run's model check passes without the weights.
// Users link vx_models.
#pragma once

#include "vx/models/manifest.h"
#include "vx/models/readiness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vx::standin {

template <class Ids>
void place_model_files_of(const Ids& ids) {
    auto catalog = vx::models::parse_model_catalog(vx::models::builtin_manifest_text());
    ASSERT_TRUE(catalog);
    for (auto id : ids) {
        const auto* entry = vx::models::find_model(catalog->models, id);
        ASSERT_NE(entry, nullptr) << id;
        for (const auto& f : entry->files) {
            const std::filesystem::path p = vx::models::model_target_path(vx::models::models_dir(), f.target);
            std::filesystem::create_directories(p.parent_path());
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << p;
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.bytes)), 0);
            ::close(fd);
        }
    }
}

inline void place_model_files(std::initializer_list<std::string_view> ids) { place_model_files_of(ids); }
inline void place_model_files(const std::vector<std::string>& ids) { place_model_files_of(ids); }

}  // namespace vx::standin
