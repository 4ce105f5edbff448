// For tests of the worker commands: a temporary data home with a kernel on
// its own config.toml, stand-in roles installed where the program looks,
// their control entries scripted and their records read back, and the wait
// for a task record to settle (in a table, or through the dispatcher).
#pragma once

#include "vx/dispatch/invoke.h"
#include "vx/events/events.h"
#include "vx/kernel/kernel.h"
#include "vx/paths.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::worker_task::testing {

struct TaskFixture : ::testing::Test {
    vx::testing::TestHome home;
    kernel::Kernel kernel;
    vx::Json control = vx::Json::object();

    void SetUp() override {
        vx::paths::testing::reset();
        configure("");
    }
    void TearDown() override {
        wait_background_idle(vx::testing::work_limit());
        vx::paths::testing::reset();
    }
    // A fresh kernel whose configuration holds `sections` (TOML) after the database.
    void configure(const std::string& sections) {
        const std::filesystem::path file = home.root() / "config.toml";
        vx::testing::write_file(file, fmt::format("[db]\npath = \"{}\"\n{}\n", (home.root() / "data.db").string(), sections));
        kernel = kernel::Kernel();
        ASSERT_TRUE(kernel.init(file));
    }
    // Sets the control file's entry role -> cmd to the entry's JSON.
    void script(std::string_view role, const char* cmd, const char* entry) {
        control[std::string(role)][cmd] = vx::json::parse(entry).value();
        vx::standin::write_control(control);
    }
    // The role's recorded events of one kind; for "stdin" the lines themselves.
    std::vector<vx::Json> events(std::string_view role, std::string_view kind) {
        std::vector<vx::Json> out;
        for (auto& e : vx::standin::read_record(role))
            if (e.value("event", "") == kind) out.push_back(kind == "stdin" ? e["line"] : e);
        return out;
    }
    // The record once it has left "running" and its background task has ended.
    template <class Table>
    auto settled(Table& table, const std::string& id) {
        decltype(table.find(id)) r;
        EXPECT_TRUE(vx::testing::wait_until([&] {
            r = table.find(id);
            return r && r->status != "running" && background_tasks() == 0;
        })) << id;
        return r.value_or(typename decltype(r)::value_type{});
    }
    // The same through the dispatcher's own table: the status command's reply.
    vx::Json settled_reply(const char* status_command, const vx::Json& id) {
        vx::Json reply;
        EXPECT_TRUE(vx::testing::wait_until([&] {
            auto r = invoke(status_command, {{"taskId", id}});
            if (r) reply = *r;
            return r && reply.is_object() && reply["status"] != "running" && background_tasks() == 0;
        })) << reply;
        return reply;
    }
};

}  // namespace vx::app::worker_task::testing
