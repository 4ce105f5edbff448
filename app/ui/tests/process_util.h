// Starting the real `vexlume` for the process and window tests: this test's
// environment (a TestHome) plus VEXLUME_HOLD_STDIN=1, so closing its stdin
// ends it the way a user's close does.
#pragma once

#include "vx/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

// `wrapper` runs it (as "prlimit --nofile=N:N" does) when given.
inline vx::Process start_vexlume(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    vx::ProcessOptions o;
    o.argv = std::move(wrapper);
    o.argv.push_back(VX_VEXLUME_EXE);
    for (auto& a : args) o.argv.push_back(std::move(a));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VEXLUME_HOLD_STDIN=1");
    o.env = std::move(env);
    o.stdin_mode = vx::StdinMode::Pipe;
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? std::move(*p) : vx::Process();
}
