// A fresh studio link from the running headless instance for a second start:
// the running one listens on a Unix socket beside the instance lock (a 0700
// folder of ours) and answers each peer of our own user with a new one-time
// start URL; the second start asks, prints the link and gives way.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vx::app::ui {

inline constexpr std::string_view kLinkSocketFile = "Vexlume.Studio.Link.sock";

// The socket's path in the instance lock's folder; none when that folder
// cannot be had.
std::optional<std::filesystem::path> link_socket_path();

// Serves `fresh_link` on `socket` until destroyed (a stale socket file is
// replaced: only the holder of the instance lock starts one).
class LinkService {
public:
    static std::unique_ptr<LinkService> start(const std::filesystem::path& socket,
                                              std::function<std::string()> fresh_link);
    ~LinkService();
    LinkService(const LinkService&) = delete;
    LinkService& operator=(const LinkService&) = delete;

    struct Impl;

private:
    explicit LinkService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Asks the instance behind `socket` for a link; none when nothing answers
// with one within `limit`.
std::optional<std::string> request_fresh_link(const std::filesystem::path& socket, std::chrono::milliseconds limit);

}  // namespace vx::app::ui
