// The data-home commands: storing a user-chosen data folder as the setting
// "data.home" (it takes effect at the next start through the start-up
// redirect) and reporting the folder in effect.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/record.h"

#include <expected>
#include <optional>
#include <string>

namespace vx::kernel {

struct DataHomeInfo {
    std::string home;          // the application root in effect
    std::string models;        // home joined with "models"
    std::string default_home;  // the executable's folder, "." when unknown
    bool custom = false;       // a non-blank "data.home" is stored
    std::optional<std::string> notice;  // what this start could not do with the user's files (start_notice)
};
VX_RECORD(DataHomeInfo,
    vx::field("home", &DataHomeInfo::home),
    vx::field("models", &DataHomeInfo::models),
    vx::field("default_home", &DataHomeInfo::default_home),
    vx::field("custom", &DataHomeInfo::custom),
    vx::field("notice", &DataHomeInfo::notice).omit_if_none())

// A text of this start for the user, shown with the data home: files of
// theirs that are not where they belong (a stopped update still holds them).
// Set once at the start, before the page can ask.
void set_start_notice(std::string text);

namespace commands {
std::expected<Json, std::string> set_data_home(const Kernel& kernel, const std::string& path);
std::expected<Json, std::string> data_home_info(const Kernel& kernel);
}  // namespace commands

}  // namespace vx::kernel
