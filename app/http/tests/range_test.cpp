// Files and Range: which files may be served (regular files only, opened
// without blocking), the Range header read against a size under each rule
// (the page's lists, the agents' single range), and the answers built from
// it over a real connection (never more bytes than the file, always the real
// total).
#include "vx/http/range.h"
#include "vx/http/test_client.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

using namespace vx::http;
using namespace vx::http::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Kind = RangeRequest::Kind;

// Turns a parse result into short text so the tables below can compare by string: "whole", "416",
// or the inclusive first-last pairs joined by commas, so pairs 1-2 and 4-5 give "1-2,4-5".
std::string ranges_text(const RangeRequest& r) {
    if (r.kind == Kind::whole) return "whole";
    if (r.kind == Kind::unsatisfiable) return "416";
    std::string out;
    for (const auto& b : r.ranges) out += fmt::format("{}{}-{}", out.empty() ? "" : ",", b.first, b.last);
    return out;
}

// Calls parse_range without a rule argument, which selects the list rule. A malformed header, or a
// list this rule turns down, falls back to the whole file, while one range past the end makes the
// entire list a 416, as "0-1,2000-3000" does at size 1000.
TEST(HttpRange, HeaderAgainstSize) {
    std::string sixteen, seventeen, flood;
    // Builds 0-1,10-11 and so on up to 150-151: ascending, disjoint and inside 1000 bytes, so
    // nothing but the number of ranges is under test.
    for (int i = 0; i < 16; ++i) sixteen += fmt::format("{}{}-{}", i ? "," : "", i * 10, i * 10 + 1);
    const std::string sixteen_ranges = sixteen;
    // 500-501 still follows in order without overlap, so a result of "whole" can come from the
    // seventeenth range alone.
    seventeen = sixteen + ",500-501";
    for (int i = 0; i < 1800; ++i) flood += "0-1,";
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        std::string want;
    } cases[] = {
        {std::nullopt, 1000, "whole"},
        {"bytes=100-199", 1000, "100-199"},
        {"bytes=990-", 1000, "990-999"},
        {"bytes=-5", 1000, "995-999"},
        {"bytes=-5000", 1000, "0-999"},
        {"bytes=0-99999", 1000, "0-999"},
        {"bytes= 1-2 , 4-5", 1000, "1-2,4-5"},
        {"bytes=0-9,10-19", 1000, "0-9,10-19"},
        {"bytes=2000-3000", 1000, "416"},
        {"bytes=5-1", 1000, "416"},
        {"bytes=-0", 1000, "416"},
        {"bytes=0-1,2000-3000", 1000, "416"},
        {"bytes=18446744073709551616-", 1000, "416"},
        {"bytes=0-", 0, "416"},
        {"bytes=-5", 0, "416"},
        {"items=0-1", 1000, "whole"},
        {"bytes=abc", 1000, "whole"},
        {"bytes=1-2-3", 1000, "whole"},
        {"bytes=", 1000, "whole"},
        {"bytes=0-,0-", 1000, "whole"},      // overlapping
        {"bytes=10-20,0-5", 1000, "whole"},  // out of order
        {"bytes=" + sixteen, 1000, sixteen_ranges},
        {"bytes=" + seventeen, 1000, "whole"},
        {"bytes=" + flood, 1 << 20, "whole"},
    };
    for (const auto& c : cases) {
        std::string label = c.header ? c.header->substr(0, 60) : "(none)";
        // A null pointer stands for a request without the header, which is a different case from
        // an empty value. The label is cut to 60 characters because the flood header runs to about
        // 7,200.
        EXPECT_EQ(ranges_text(parse_range(c.header ? &*c.header : nullptr, c.size)), c.want) << label;
    }
}

// The agents' rule (kSingleRange): one range, "bytes=" exactly, numbers with
// an optional "+" that fit in 64 bits.
TEST(HttpRange, SingleRangeHeaderAgainstSize) {
    // Several answers differ from the list rule on purpose: a reversed pair or a number past 64
    // bits gives "whole" here but 416 there. The order of checks shows as well: at size 0 even
    // "a-b" is a 416, and "2000-x" at size 1000 is a 416 because its start already lies past the
    // end.
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        const char* want;
    } cases[] = {
        {std::nullopt, 1000, "whole"},
        {"bytes=0-", 1000, "0-999"},
        {"bytes=500-2000", 1000, "500-999"},
        {"bytes=-200", 1000, "800-999"},
        {"bytes=-2000", 1000, "0-999"},
        {"bytes=1000-", 1000, "416"},
        {"bytes=-0", 1000, "416"},
        {"bytes=5-3", 1000, "whole"},
        {"bytes=2000-x", 1000, "416"},
        {"bytes=+5-+6", 1000, "5-6"},
        {"bytes=18446744073709551616-", 1000, "whole"},
        {"bytes=a-b", 0, "416"},
        {"bytes=a-b", 1000, "whole"},
        {"bytes=0-1,5-6", 1000, "whole"},
        {"Bytes=0-1", 1000, "whole"},
        {"  bytes= 10 - 20 ", 1000, "10-20"},
        {"bytes=0-", 0, "416"},
        {"bytes=+-", 1000, "whole"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ranges_text(parse_range(c.header ? &*c.header : nullptr, c.size, kSingleRange)), c.want)
            << c.header.value_or("(none)");
}

TEST(HttpRange, OnlyRegularFilesOpen) {
    vx::testing::TestHome home;
    fs::path fifo = home.root() / "pipe";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    vx::testing::write_file(home.root() / "empty", "");
    struct Case {
        // Kept as std::string because the last case has a NUL inside its 13 bytes. Cut at the NUL,
        // the path would name /etc/passwd, which exists; the expected ENOENT shows that the whole
        // string counts.
        std::string path;
        int error;  // 0: opens
    } cases[] = {
        {(home.root() / "empty").string(), 0},
        {fifo.string(), EINVAL},  // returns at once, no writer needed
        {"/dev/zero", EINVAL},
        {home.root().string(), EISDIR},
        {(home.root() / "missing").string(), ENOENT},
        {std::string("/etc/passwd\0x", 13), ENOENT},
    };
    for (const auto& c : cases) {
        auto f = File::open(c.path);
        // error() is read only when the open failed; success is mapped to 0 so that both outcomes
        // share one column.
        EXPECT_EQ(f ? 0 : f.error(), c.error) << c.path;
    }
}

TEST(HttpRange, AnswersNeverExceedTheFile) {
    vx::testing::TestHome home;
    std::string bytes;
    // The letters repeat every 26 bytes, so a slice taken at a wrong offset differs unless it is
    // off by a multiple of 26. The size is 1,048,576 bytes, the total expected in the
    // Content-Range fields below.
    for (int i = 0; i < (1 << 20); ++i) bytes += static_cast<char>('a' + i % 26);
    vx::testing::write_file(home.root() / "big", bytes);
    vx::testing::write_file(home.root() / "empty", "");
    // The handler uses home by reference while the server runs, so home has to stay declared
    // before server and thus be destroyed after it.
    auto server = Server::start({}, [&](Request r, Reply reply) {
        // Dropping the leading slash matters: joining a path with an absolute one would discard
        // home.root() and look up "/big" on the real file system.
        auto file = File::open((home.root() / r.path().substr(1)).string());
        if (!file) return reply.send(make_response(404, "", ""));
        if (auto times = query_param(r.target, "times")) {  // the file's span that many times over
            Response res;
            const std::uint64_t n = std::stoull(*times);
            // The declared length has to equal the sum of the parts appended below, since the
            // server answers 500 in place of a response whose length is not its body's. With
            // times=3 that is 3,145,728.
            res.add("Content-Length", std::to_string(n * (*file)->size()));
            for (std::uint64_t i = 0; i < n; ++i) res.append(FilePart{*file, 0, (*file)->size()});
            return reply.send(std::move(res));
        }
        Response res;
        res.add("Accept-Ranges", "bytes");
        // field() gives null when the request has no Range, which parse_range takes as the whole
        // file.
        set_file_body(res, (*file)->size(), *file, "text/plain", parse_range(r.field("Range"), (*file)->size()));
        reply.send(std::move(res));
    });
    ASSERT_TRUE(server) << server.error();
    Client c((*server)->port());

    // An empty file is a complete answer, and the connection goes on.
    auto empty = c.get("/empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200u);
    EXPECT_EQ(empty->head, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n");
    EXPECT_EQ(c.get("/empty", {{"Range", "bytes=0-"}})->head,
              "HTTP/1.1 416 Range Not Satisfiable\r\nAccept-Ranges: bytes\r\nContent-Range: bytes */0\r\n"
              "Content-Length: 0\r\n");

    auto one = c.get("/big", {{"Range", "bytes=100-199"}});
    EXPECT_EQ(one->status, 206u);
    EXPECT_EQ(*one->field("Content-Range"), "bytes 100-199/1048576");
    // Both ends of a range are inclusive, so 100-199 is 100 bytes.
    EXPECT_EQ(one->body, bytes.substr(100, 100));

    // Honoured literally, this header would ask for 1,800 copies of the file, nearly 1.9 GB. The
    // ranges overlap, so the answer must be a plain 200 with one copy.
    std::string flood = "bytes=";
    for (int i = 0; i < 1800; ++i) flood += "0-1048575,";
    auto whole = c.get("/big", {{"Range", flood}});
    EXPECT_EQ(whole->status, 200u);
    EXPECT_EQ(whole->body.size(), bytes.size());

    // Two ranges: two parts, each with the real total.
    auto two = c.get("/big", {{"Range", "bytes=0-2,-3"}});
    ASSERT_EQ(two->status, 206u);
    // A reference into the response held by two, so two must stay unchanged while type is in use.
    const std::string& type = *two->field("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    std::string tail = bytes.substr(bytes.size() - 3);
    // Each delimiter, the first included, starts with its own line break, and the closing one ends
    // in two more dashes. The comparison is byte for byte, with the boundary taken from the header
    // because the test cannot know it beforehand.
    EXPECT_EQ(two->body, fmt::format("\r\n--{0}\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-2/1048576\r\n\r\nabc"
                                     "\r\n--{0}\r\nContent-Type: text/plain\r\nContent-Range: bytes 1048573-1048575/1048576"
                                     "\r\n\r\n{1}\r\n--{0}--\r\n",
                                     boundary, tail));
    // The length covers the delimiters and part heads too, not just the six file bytes.
    EXPECT_EQ(std::stoul(*two->field("Content-Length")), two->body.size());

    // Long spans go out whole; a peer that leaves while one goes out ends its
    // connection, not the process, and the server goes on answering.
    auto many = c.get("/big?times=3");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->body, bytes + bytes + bytes);
    // Each round asks for 64 MiB, reads at least 100,000 bytes and closes, so the server is
    // normally left with most of the answer unsent. A write to a closed peer can raise SIGPIPE,
    // which by default would end this whole process, server and test alike.
    for (int i = 0; i < 4; ++i) {
        Socket gone = Socket::connect((*server)->port());
        ASSERT_TRUE(gone.send(request_text("GET", "/big?times=64", (*server)->port())));
        std::size_t got = 0;
        // Returning false stops the reading as soon as the count reaches 100,000; the 5 s limit
        // covers a server that stalls before that.
        gone.read_while([&](std::string_view b) { return (got += b.size()) < 100000; }, 5s);
        gone.close();
    }
    // The proof that the server outlived the four departures: a new request is still answered, and
    // with the right bytes.
    EXPECT_EQ(c.get("/big", {{"Range", "bytes=0-2"}})->body, "abc");
}

}  // namespace
