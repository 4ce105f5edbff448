// The stand-in program as a child: it writes its port once listening, serves
// its script (a file route and a refused Range) and logs each request as one
// JSON line; a client hanging up mid-body ends only its connection; SIGTERM
// ends it.
#include "vx/file.h"
#include "vx/http_client/http_client.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

namespace vx {
namespace {

TEST(HttpStandinProgram, ServesItsScriptAndLogsEachRequest) {
    testing::TestHome home;
    const auto dir = home.root();
    ASSERT_TRUE(write_file(dir / "data.bin", "0123456789"));
    ASSERT_TRUE(write_file(dir / "big.bin", std::string(8u << 20, 'x')));
    Json script = {{"routes", Json::array({{{"path", "/data.bin"}, {"file", (dir / "data.bin").string()}},
                                           {{"path", "/whole"}, {"body", "abcdef"}, {"ignore_range", true}},
                                           {{"path", "/big.bin"}, {"file", (dir / "big.bin").string()}}})}};
    ASSERT_TRUE(write_file(dir / "script.json", json::write(script)));
    ProcessOptions options;
    options.argv = {VX_HTTP_STANDIN, "--script", (dir / "script.json").string(), "--port-file",
                    (dir / "port").string(), "--log", (dir / "log.jsonl").string()};
    auto proc = Process::start(std::move(options));
    ASSERT_TRUE(proc) << proc.error();
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "port"); }));
    const std::string port = std::to_string(std::stoi(*read_file(dir / "port")));

    auto fetch = [&](std::string path, std::optional<std::string> range) {
        std::string body;
        http_client::Handlers h{.on_response = {}, .on_body = [&](std::string_view b) { body += b; return true; },
                         .cancelled = {}};
        auto r = http_client::perform({.url = "http://127.0.0.1:" + port + path, .range = std::move(range)}, h,
                               {.user_agent = "vexlume/0.1.7"});
        EXPECT_TRUE(r) << path;
        return std::pair{r ? r->status : 0, body};
    };
    EXPECT_EQ(fetch("/data.bin", "4-"), (std::pair<long, std::string>{206, "456789"}));
    EXPECT_EQ(fetch("/whole", "2-"), (std::pair<long, std::string>{200, "abcdef"}));
    EXPECT_EQ(fetch("/nothing", std::nullopt).first, 404);

    // A client that hangs up before a file body is on its way: the body is
    // written with sendfile, which cannot be told to hold SIGPIPE back; the
    // program ends that connection only.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string get = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
        ::close(fd);
    }
    EXPECT_EQ(fetch("/whole", std::nullopt), (std::pair<long, std::string>{200, "abcdef"}));

    ASSERT_TRUE(proc->signal(SIGTERM));
    auto status = proc->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();

    std::istringstream lines(*read_file(dir / "log.jsonl"));
    std::vector<Json> log;
    for (std::string line; std::getline(lines, line);) log.push_back(*json::parse(line));
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0]["headers"]["range"], "bytes=4-");  // every header, by its lower-case name
    log[0].erase("headers");
    EXPECT_EQ(log[0], (Json{{"method", "GET"}, {"target", "/data.bin"}, {"range", "bytes=4-"}, {"if_range", nullptr},
                            {"user_agent", "vexlume/0.1.7"}, {"authorization", false}, {"body", ""}}));
    EXPECT_EQ(log[2]["target"], "/nothing");
}

}  // namespace
}  // namespace vx
