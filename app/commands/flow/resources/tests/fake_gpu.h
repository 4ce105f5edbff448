// Test fixture of the GPU tests: a temporary data home whose PATH starts with
// a folder of its own, where a fake nvidia-smi can be installed that answers
// each of the three queries from a file and records its arguments. Without
// install, no nvidia-smi is found (the folders searched hold none).
#pragma once

#include "vx/log.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vx::app::test {

struct GpuHome : vx::testing::TestHome {
    GpuHome() {
        std::filesystem::create_directories(bin());
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~GpuHome() {
        ::setenv("PATH", old_path_.c_str(), 1);
    }
    std::filesystem::path bin() const { return root() / "bin"; }
    std::filesystem::path calls() const { return root() / "smi-calls.log"; }

    // The fake answers the reading query with `reading`, the process query
    // with `procs` and the feed with `feed` (printed once, or again every
    // 50 ms when `feed_forever`), exiting with `exit_code`. A feed writes its
    // pid first (feed_pid).
    void install_smi(const std::string& reading, const std::string& procs = "", const std::string& feed = "",
                     int exit_code = 0, bool feed_forever = false) const {
        auto dir = root() / "smi";
        std::filesystem::create_directories(dir);
        vx::testing::write_file(dir / "reading", reading);
        vx::testing::write_file(dir / "procs", procs);
        vx::testing::write_file(dir / "feed", feed);
        std::string d = dir.string();
        std::string feed_cmd = feed_forever
                                   ? "while :; do /bin/cat '" + d + "/feed'; /bin/sleep 0.05; done"
                                   : "/bin/cat '" + d + "/feed'";
        feed_cmd = "echo $$ > '" + d + "/feed.pid.tmp'; /bin/mv '" + d + "/feed.pid.tmp' '" + d + "/feed.pid'; " +
                   feed_cmd;
        std::string script = "#!/bin/sh\necho \"$@\" >> '" + calls().string() +
                             "'\n"
                             "case \"$1\" in\n"
                             "  --query-gpu=name,*) /bin/cat '" + d + "/reading' ;;\n"
                             "  --query-compute-apps=*) /bin/cat '" + d + "/procs' ;;\n"
                             "  --query-gpu=memory.used,*) " + feed_cmd + " ;;\n"
                             "esac\n"
                             "exit " + std::to_string(exit_code) + "\n";
        auto path = bin() / "nvidia-smi";
        vx::testing::write_file(path, script);
        ::chmod(path.c_str(), 0755);
    }
    // The pid of the last feed started; 0 before one has written it.
    pid_t feed_pid() const {
        const std::string text = vx::testing::read_file(root() / "smi" / "feed.pid");
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    // The argument lines the fake was called with, one per run.
    std::vector<std::string> smi_calls() const {
        std::vector<std::string> out;
        std::string text = vx::testing::read_file(calls());
        size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return out;
    }

private:
    std::string old_path_;
};

}  // namespace vx::app::test
