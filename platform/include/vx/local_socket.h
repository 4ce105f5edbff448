// Unix-domain stream sockets on this machine: a listener at a path (the
// socket file 0600, a stale one replaced, removed again when the listener
// goes), accepted until a stop; the client's connect; and the short
// exchanges both sides have, each read and write bounded by a deadline.
#pragma once

#include "vx/deadline.h"
#include "vx/file.h"

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vx {

// One connected socket, either side.
class LocalStream {
public:
    explicit LocalStream(UniqueFd fd) : fd_(std::move(fd)) {}

    // The user of the process at the other end, when it can be read.
    std::optional<uid_t> peer_uid() const;
    // One line without its '\n', read before `deadline`; none on the
    // deadline, an error, the peer's end, or more than `cap` bytes before it.
    std::optional<std::string> read_line(std::size_t cap, Deadline deadline);
    // All of `bytes` written before `deadline`; false otherwise.
    bool write_all(std::string_view bytes, Deadline deadline);

private:
    UniqueFd fd_;
};

class LocalListener {
public:
    // Listens at `path` (a socket file left there is replaced); the error
    // names the step that failed ("bind failed: …").
    static std::expected<LocalListener, std::string> listen(const std::filesystem::path& path, int backlog = 4);
    LocalListener(LocalListener&&) noexcept = default;
    LocalListener& operator=(LocalListener&&) = delete;
    ~LocalListener();

    // The next peer, waiting until one comes or `stop` is requested; none
    // when stopped or when the accept failed.
    std::optional<LocalStream> accept(std::stop_token stop);

private:
    LocalListener(std::filesystem::path path, UniqueFd fd, UniqueFd stop)
        : path_(std::move(path)), fd_(std::move(fd)), stop_(std::move(stop)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
    UniqueFd stop_;  // an eventfd the stop callback signals
};

// Connects to the listener at `path`.
std::expected<LocalStream, std::string> connect_local(const std::filesystem::path& path);

}  // namespace vx
