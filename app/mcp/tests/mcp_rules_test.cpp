// The MCP server's pure rules as tables: where each setting comes from, the
// allow list, the token rule, peer texts, origin and host checks, the
// remote-admin rule, the HTTP utilities (percent coding, types, entity tags,
// base64), the head parser and the "initialize" answer. Its Range rule is the
// HTTP layer's and is tested there.
#include "vx/kernel/kernel.h"
#include "vx/kernel/settings.h"
#include "vx/mcp/config.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/policy.h"
#include "vx/mcp/server.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace vx::mcp;
namespace fs = std::filesystem;

namespace {

// Holds bare pointers without owning the text; the tables here fill it with string literals.
struct Env {
    const char* name;
    const char* value;  // nullptr: unset
};

// Changes the environment of the whole process and does not restore it. Variables not in the list
// keep what an earlier call gave them, so callers clear what they need cleared.
void set_env(const std::vector<Env>& vars) {
    for (const auto& v : vars) v.value ? ::setenv(v.name, v.value, 1) : ::unsetenv(v.name);
}

}  // namespace

// For each setting a variable that is not blank decides, then the stored setting, then the
// default. Each row sets up both sources and compares the loaded result.
TEST(McpConfig, EnvironmentThenSettingThenDefault) {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    ASSERT_TRUE(kernel.init());
    struct Case {
        const char* what;
        std::vector<Env> env;  // rows own their arrays: an initializer_list's ends with the row's full-expression
        std::vector<std::pair<const char*, const char*>> settings;
        std::string host;
        std::uint16_t port;
        std::vector<std::string> allow;
    };
    const std::vector<Case> cases = {
        {"nothing", {{"VEXLUME_MCP_PORT", nullptr}}, {}, "127.0.0.1", 38300, {}},
        {"host variable trimmed", {{"VEXLUME_MCP_HOST", "  10.0.0.5 "}, {"VEXLUME_MCP_PORT", nullptr}}, {{"mcp_lan", "1"}}, "10.0.0.5", 38300, {}},
        {"blank host variable", {{"VEXLUME_MCP_HOST", "   "}, {"VEXLUME_MCP_PORT", nullptr}}, {{"mcp_lan", " 1 "}}, "0.0.0.0", 38300, {}},
        {"lan words", {{"VEXLUME_MCP_PORT", nullptr}}, {{"mcp_lan", "true"}}, "127.0.0.1", 38300, {}},
        {"port variable", {{"VEXLUME_MCP_PORT", " +38400 "}}, {{"mcp_port", "38310"}}, "127.0.0.1", 38400, {}},
        {"port letters ignore the setting", {{"VEXLUME_MCP_PORT", "abc"}}, {{"mcp_port", "38310"}}, "127.0.0.1", 38300, {}},
        {"port overflow", {{"VEXLUME_MCP_PORT", "70000"}}, {}, "127.0.0.1", 38300, {}},
        {"inner space", {{"VEXLUME_MCP_PORT", "38 400"}}, {}, "127.0.0.1", 38300, {}},
        {"minus", {{"VEXLUME_MCP_PORT", "-1"}}, {}, "127.0.0.1", 38300, {}},
        {"port zero", {{"VEXLUME_MCP_PORT", "0"}}, {}, "127.0.0.1", 0, {}},
        {"blank port variable", {{"VEXLUME_MCP_PORT", "  "}}, {{"mcp_port", "38310"}}, "127.0.0.1", 38310, {}},
        {"bad port setting", {{"VEXLUME_MCP_PORT", nullptr}}, {{"mcp_port", "x"}}, "127.0.0.1", 38300, {}},
        {"allow list", {{"VEXLUME_MCP_PORT", nullptr}, {"VEXLUME_MCP_ALLOW", "192.168.1., ,,10.0.0.7,"}}, {{"mcp_allow", "1.2.3."}},
         "127.0.0.1", 38300, {"192.168.1.", "10.0.0.7"}},
        {"single comma", {{"VEXLUME_MCP_PORT", nullptr}, {"VEXLUME_MCP_ALLOW", ","}}, {{"mcp_allow", "1.2.3."}}, "127.0.0.1", 38300, {}},
        {"allow setting", {{"VEXLUME_MCP_PORT", nullptr}, {"VEXLUME_MCP_ALLOW", nullptr}}, {{"mcp_allow", " 1.2.3. "}}, "127.0.0.1", 38300, {"1.2.3."}},
    };
    for (const auto& c : cases) {
        // Clears the host and allow variables left by the previous row. The port variable is not
        // cleared here, so every row has to name it.
        set_env({{"VEXLUME_MCP_HOST", nullptr}, {"VEXLUME_MCP_ALLOW", nullptr}});
        set_env(c.env);
        // Stored settings outlive a row, so they are blanked before the row's own values are
        // written.
        for (const char* k : {"mcp_lan", "mcp_port", "mcp_allow"}) ASSERT_TRUE(vx::kernel::set_setting(kernel, k, ""));
        for (const auto& [k, v] : c.settings) ASSERT_TRUE(vx::kernel::set_setting(kernel, k, v));
        const McpConfig got = load_mcp_config(kernel);
        EXPECT_EQ(got.host, c.host) << c.what;
        EXPECT_EQ(got.port, c.port) << c.what;
        EXPECT_EQ(got.allow, c.allow) << c.what;
    }

    // The upload limit: "0" removes it; an unparsable variable lets the setting decide.
    set_env({{"VEXLUME_MCP_UPLOAD_MB", "0"}});
    EXPECT_EQ(upload_limit_bytes(kernel), 0u);
    set_env({{"VEXLUME_MCP_UPLOAD_MB", "lots"}});
    ASSERT_TRUE(vx::kernel::set_setting(kernel, "mcp_upload_max_mb", "3"));
    // The setting is in units of 1048576 bytes, so "3" gives 3145728.
    EXPECT_EQ(upload_limit_bytes(kernel), 3u * 1048576);
    // The variable still holds "lots" and the setting is now blank, so neither source gives a
    // number and the default of 512 units applies.
    ASSERT_TRUE(vx::kernel::set_setting(kernel, "mcp_upload_max_mb", " "));
    EXPECT_EQ(upload_limit_bytes(kernel), 512u * 1048576);
}

TEST(McpAccess, AllowListTokenAndPeers) {
    struct Allow {
        std::string peer;
        std::vector<std::string> list;
        bool allowed;
    };
    for (const auto& c : std::vector<Allow>{
             {"8.8.8.8", {}, true},
             {"192.168.20.5", {"192.168.2."}, false},
             {"192.168.2.200", {"192.168.2."}, true},
             {"10.0.0.50", {"10.0.0.5"}, true},
             {"127.0.0.1", {"10."}, true},
             {"::1", {"10."}, true},
             {"::ffff:127.0.0.1", {"10."}, false},
             {"unknown", {"10."}, false},
         })
        EXPECT_EQ(client_allowed(c.peer, c.list), c.allowed) << c.peer;
    EXPECT_FALSE(is_remote_peer("::ffff:127.0.0.1"));
    EXPECT_TRUE(is_remote_peer("127.0.0.2"));
    EXPECT_TRUE(is_remote_peer("unknown"));
    EXPECT_EQ(normalize_peer("::ffff:192.168.1.9"), "192.168.1.9");
    EXPECT_EQ(normalize_peer("fe80::1"), "fe80::1");

    struct Token {
        std::string authorization, target;
        bool ok;
    };
    // Header and query are alternatives, so a wrong header does not spoil a right query token. In
    // the query %2B decodes to a plus and a bare plus stays one, while a leading %20 is kept and
    // spoils the match; spaces around the header's token are dropped. "Bearer" and "token" are
    // matched with their case.
    for (const auto& c : std::vector<Token>{
             {"Bearer a+b", "/health", true},
             {"Bearer    a+b  ", "/health", true},
             {"bearer a+b", "/health", false},
             {"bearer a+b", "/health?token=a+b", true},
             {"Bearer wrong", "/mcp?token=a%2Bb", true},
             {"", "/mcp?token=%20a+b", false},
             {"", "/mcp?Token=a+b", false},
             {"", "/health", false},
             {"Bearer", "/health", false},
         })
        EXPECT_EQ(request_authorized(c.authorization, c.target, "a+b"), c.ok) << c.authorization << " " << c.target;

    // A request without an Origin passes; one that has it needs an entry in the list, so an empty
    // list refuses it.
    EXPECT_TRUE(origin_allowed(std::nullopt, {}));
    EXPECT_FALSE(origin_allowed("http://evil.example", {}));
    EXPECT_TRUE(origin_allowed("http://tool.local", {"http://tool.local"}));
    // The flag turns the check on. The name must then be a loopback one and the port must equal
    // the server's; a missing Host is refused. With the flag off, as in the last line, the value
    // does not matter.
    EXPECT_TRUE(host_allowed("127.0.0.1:38300", true, 38300));
    EXPECT_TRUE(host_allowed("localhost:38300", true, 38300));
    EXPECT_TRUE(host_allowed("[::1]:38300", true, 38300));
    EXPECT_FALSE(host_allowed("evil.example:38300", true, 38300));
    EXPECT_FALSE(host_allowed("127.0.0.1:38301", true, 38300));
    EXPECT_FALSE(host_allowed(std::nullopt, true, 38300));
    EXPECT_TRUE(host_allowed("anything", false, 38300));
}

TEST(McpAccess, RemoteExportStaysInTheOutputFolder) {
    vx::testing::TestHome home;
    const fs::path out = vx::app::output_dir();
    // Spelled out instead of built from the message constant, so a change to the wording shows up
    // here.
    const std::string refusal = "远端调用只能把工作流包导出到输出目录 " + out.string() +
                                "（导出后可用 GET /output/<文件名> 取回）；本机界面不受此限制。";
    struct Case {
        std::string tool;
        vx::Json args;
        bool ok;
    };
    // The path is judged after ".." is resolved: out/sub/../../a.vxpkg starts inside the folder
    // but ends beside it and is refused. For the export tool a missing path or one that is not
    // text is refused too, while the other tool passes without any path.
    for (const auto& c : std::vector<Case>{
             {"vexlume_list_workflows", vx::Json::object(), true},
             {"vexlume_export_package", {{"path", (out / "sub" / "a.vxpkg").string()}}, true},
             {"vexlume_export_package", {{"path", (out / "sub" / ".." / ".." / "a.vxpkg").string()}}, false},
             {"vexlume_export_package", vx::Json::object(), false},
             {"vexlume_export_package", {{"path", 3}}, false},
         }) {
        auto r = check_remote_admin_path(c.tool, c.args);
        // A value in `r` is the refusal text, so an empty result is the permission.
        EXPECT_EQ(!r, c.ok) << c.args.dump();
        if (r) { EXPECT_EQ(*r, refusal); }
    }
    ::setenv("VEXLUME_MCP_REMOTE_ADMIN", "1", 1);
    // With the variable at "1" the rule is off altogether, which is why even a call without a path
    // passes.
    EXPECT_FALSE(check_remote_admin_path("vexlume_export_package", vx::Json::object()));
    ::unsetenv("VEXLUME_MCP_REMOTE_ADMIN");
}

TEST(McpHttpUtil, PercentAndTypes) {
    // Broken escapes stay as written and a plus is not turned into a space. A decoded byte that is
    // not valid UTF-8, such as FF, becomes the replacement character EF BF BD.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"a%4", "a%4"}, {"%zz", "%zz"}, {"%E4%BD%A0", "你"}, {"a+b", "a+b"}, {"%ff", "\xEF\xBF\xBD"}})
        EXPECT_EQ(percent_decode(in), out) << in;
    EXPECT_EQ(percent_encode_path("a b"), "a%20b");
    EXPECT_EQ(percent_encode_path("你"), "%E4%BD%A0");
    EXPECT_EQ(percent_encode_path("Az09-_.~"), "Az09-_.~");
    // Both slashes are escaped, so an encoded name remains a single path segment.
    EXPECT_EQ(percent_encode_path("a/b\\c"), "a%2Fb%5Cc");
    // The extension is matched without regard to case, and a name that merely begins with a dot,
    // like ".srt", counts as having none.
    for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"a.MP4", "video/mp4"}, {"a.mov", "application/octet-stream"}, {"a.m4a", "application/octet-stream"},
             {".srt", "application/octet-stream"}, {"a.srt", "text/plain; charset=utf-8"}, {"..", "application/octet-stream"},
             {"x.jpeg", "image/jpeg"}, {"noext", "application/octet-stream"}})
        EXPECT_EQ(mime_for_extension(name), type) << name;
    for (auto [name, ext] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"a.PNG", "png"}, {"a.tar.gz", std::nullopt}, {"nodot", std::nullopt}, {"a.Webm", "webm"}, {"a.", std::nullopt}})
        EXPECT_EQ(upload_extension(name).transform([](auto v) { return std::string(v); }), ext) << name;
    // make_etag takes a file-clock time, whose epoch may differ from the system clock's;
    // converting from known system seconds makes the expected number portable. The quotes belong
    // to the tag.
    const auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
    EXPECT_EQ(make_etag(1234, t), "\"1234-1700000000\"");
}

TEST(McpHttpUtil, Base64) {
    struct B64 {
        std::string in;
        std::expected<std::string, std::string> out;
    };
    // Padding is optional, line breaks are skipped and decoding ends at the first "=", so what
    // follows is ignored. A lone "Q" carries six bits, too few for a byte, and gives nothing.
    // Error positions count from 1: the "-" in "ab-c" is character 3.
    for (const auto& c : std::vector<B64>{
             {"QQ==", "A"}, {"QQ", "A"}, {"Q", ""}, {"QU\nJD", "ABC"}, {"QQ==garbage!", "A"}, {"", ""},
             {"ab-c", std::unexpected("第 3 个字符不是 base64")},
             {"data:image/png;base64,QQ==", std::unexpected("第 5 个字符不是 base64")},
         })
        EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
}

TEST(McpHttp, HeadParsingAndInitialize) {
    // Covers lenient parsing: extra spaces before the target, header names in any case, a repeated
    // Range where the last one wins, and a line without a colon that is skipped.
    const RequestHead h = parse_request_head(
        "POST  /mcp?x=1 HTTP/1.1\r\nContent-Length: 12a\r\nAUTHORIZATION:  Bearer t \r\nRange: bytes=1-\r\n"
        "Range: bytes=2-\r\nnocolon\r\nHost: 127.0.0.1:1");
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/mcp?x=1");
    EXPECT_EQ(h.path, "/mcp");
    // The whole value has to be a number, so "12a" gives 0 and not 12; a leading plus is accepted,
    // as the "+42" case shows.
    EXPECT_EQ(h.content_length, 0u);
    EXPECT_EQ(h.authorization, "Bearer t");
    EXPECT_EQ(h.range, "bytes=2-");
    EXPECT_EQ(h.host, "127.0.0.1:1");
    EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\ncontent-length: +42").content_length, 42u);
    EXPECT_EQ(parse_request_head("").method, "");

    EXPECT_EQ(http_reason_phrase(416), "Range Not Satisfiable");

    // Any version sent as a string is echoed, even an unfamiliar one like "1999-01-01". The
    // server's own version is used only if the value is not a string or there are no params.
    for (auto [sent, answered] : std::vector<std::pair<vx::Json, std::string>>{
             {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
             {{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
             {{{"protocolVersion", "1999-01-01"}}, "1999-01-01"},
             {{{"protocolVersion", "1.0"}}, "1.0"},
             {{{"protocolVersion", 3}}, "2025-06-18"},
             {nullptr, "2025-06-18"}})
        EXPECT_EQ(vx::json::write(initialize_result(sent)),
                  R"({"protocolVersion":")" + answered +
                      R"(","capabilities":{"tools":{}},"serverInfo":{"name":"vexlume","version":"0.1.7"}})");
}
