// The chat-completions plugin against the loopback HTTP stand-in playing the
// service: where the key and model come from, the request as the service
// sees it, and how replies (status, charset, fences, shapes) are read.
#include "vx/plugins/llm.h"

#include "vx/http_standin/server.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vx::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the plugin's two operations through real HTTP exchanges with a local server that plays
// scripted answers. A test sets the key by configure or the environment, scripts the reply with
// serve or reply_content, runs analyze or storyboard, and compares the resulting text;
// server->requests() shows what was sent. The environment variable belongs to the whole process,
// so the fixture clears it before and after each test.
vx::Json chat_reply(const vx::Json& content) { return {{"choices", {{{"message", {{"content", content}}}}}}}; }

struct Llm : ::testing::Test {
    vx::testing::TestHome home;
    std::unique_ptr<http_standin::Server> server = http_standin::Server::start(vx::Json::object()).value();
    kernel::Kernel kernel;

    void SetUp() override { unsetenv("DEEPSEEK_API_KEY"); }
    void TearDown() override { unsetenv("DEEPSEEK_API_KEY"); }

    // A kernel whose configuration holds this [llm] table.
    void configure(std::string_view llm_table) {
        const auto file = home.root() / "config.toml";
        vx::testing::write_file(file, "[llm]\n" + std::string(llm_table));
        // A fatal assertion leaves only this function; the test that called it goes on.
        ASSERT_TRUE(kernel.init(file));
    }
    // Without the kernel the plugin depends on the environment and the built-in model, so such
    // tests need no configure.
    LlmPlugin plugin(bool with_kernel = true, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        LlmPlugin p(LlmHttpParams{server->url(""), timeout});
        return with_kernel ? attach_kernel(std::move(p), kernel) : p;
    }
    // Scripts a single route; a test calls this again to change the answer for its next request.
    void serve(vx::Json route) {
        route["path"] = "/chat/completions";
        route["method"] = "POST";
        server->set_script({{"routes", {route}}});
    }
    // The content is wrapped as a JSON value before writing, so a string that is itself JSON gets
    // its quotes escaped.
    void reply_content(const vx::Json& content) { serve({{"body", vx::json::write(chat_reply(content))}}); }
    // Success and failure both come back as text, so one comparison serves either. Writing the
    // record out again also shows which keys were dropped and which were filled in as null.
    std::string analyze(const LlmPlugin& p) {
        auto a = p.analyze_script("剧本");
        return a ? vx::to_json_text(*a) : a.error().display();
    }
    std::string storyboard(const LlmPlugin& p) {
        auto s = p.generate_storyboard("剧本");
        return s ? vx::to_json_text(*s) : s.error().display();
    }
};

// Written in the record's key order and without spaces, so that an analysis parsed and written
// again equals it byte for byte.
constexpr std::string_view kAnalysis = R"({"title":"T","characters":["A"],"scenes":["S"],"summary":"x"})";

TEST_F(Llm, KeyFromConfigurationThenEnvironment) {
    // Both settings are present but empty: the empty key counts as unset, the empty model does
    // not.
    configure("api_key = \"\"\nmodel = \"\"\n");
    reply_content(kAnalysis);
    EXPECT_EQ(analyze(plugin()), "Configuration: DeepSeek API key not set. Configure llm.api_key or set DEEPSEEK_API_KEY env var");
    EXPECT_TRUE(server->requests().empty());  // nothing left the process

    // The configuration stays the same; the call now succeeds because the environment is read
    // during the operation.
    setenv("DEEPSEEK_API_KEY", "env-key", 1);
    EXPECT_EQ(analyze(plugin()), kAnalysis);
    auto sent = server->requests().back();
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer env-key");
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    // The configured model, even empty, and the request in its key order.
    EXPECT_EQ(sent["body"], R"({"model":"","messages":[{"role":"system","content":)" +
                                vx::json::write(vx::Json(std::string(llm::kAnalysisPrompt))) +
                                R"(},{"role":"user","content":"剧本"}],"temperature":0.7,"max_tokens":4096,"stream":false})");

    // Without a kernel: the environment and the built-in model.
    EXPECT_EQ(analyze(plugin(false)), kAnalysis);
    EXPECT_THAT(server->requests().back()["body"].get<std::string>(), StartsWith(R"({"model":"deepseek-chat",)"));
}

TEST_F(Llm, ConfiguredKeyWinsOverTheEnvironment) {
    configure("api_key = \"cfg-key\"\nmodel = \"m1\"\n");
    // Both sources hold a key, so the header shows which one was taken.
    setenv("DEEPSEEK_API_KEY", "env-key", 1);
    reply_content(kAnalysis);
    EXPECT_EQ(analyze(plugin()), kAnalysis);
    const auto sent = server->requests().back();
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer cfg-key");
    EXPECT_EQ(sent["target"], "/chat/completions");
    EXPECT_THAT(sent["body"].get<std::string>(), StartsWith(R"({"model":"m1",)"));
}

TEST_F(Llm, RepliesAreCleanedAndReadStrictly) {
    setenv("DEEPSEEK_API_KEY", "k", 1);
    const std::string body(kAnalysis);
    // The rows turn on the line count after trimming. The third has two lines left, so clean_reply
    // returns it whole, fence included, and the parse fails. The fourth has three, and dropping
    // the outer two leaves one body. Failure rows stop before the parser's own reason, which
    // StartsWith leaves open.
    const struct {
        vx::Json content;
        std::string want;  // the analysis as text, or the start of the failure
    } cases[] = {
        {"```json\n" + body + "\n```", body},
        {"\n  ```\r\n" + body + "\r\n```  \n\n", body},
        {"```json\n" + body + "\n", "Model inference failed: Failed to parse script analysis: "},  // last line dropped
        {"```json\n" + body + "\n" + body, body},                                                    // unclosed
        {"```" + body + "```", "Model inference failed: Failed to parse script analysis: "},
        {body + " Hope this helps!", "Model inference failed: Failed to parse script analysis: "},
        {R"({"characters":[],"scenes":[],"summary":"s"})", R"({"title":null,"characters":[],"scenes":[],"summary":"s"})"},
        {R"({"title":null,"characters":[],"scenes":[],"summary":"s","extra":1})",
         R"({"title":null,"characters":[],"scenes":[],"summary":"s"})"},
        {R"({"title":"t","characters":[],"scenes":[]})", "Model inference failed: Failed to parse script analysis: "},
        {nullptr, "Model inference failed: No response content from DeepSeek"},
    };
    for (const auto& c : cases) {
        reply_content(c.content);
        EXPECT_THAT(analyze(plugin(false)), StartsWith(c.want)) << c.content;
    }
    // An empty list of choices and a null content give the same message, as neither has a text to
    // clean.
    serve({{"body", R"({"choices":[]})"}});
    EXPECT_EQ(analyze(plugin(false)), "Model inference failed: No response content from DeepSeek");
    // The text after the closing brace fails the outer JSON, before the content is looked at.
    serve({{"body", R"({"choices":[{"message":{"content":"x"}}]} tail)"}});
    EXPECT_THAT(analyze(plugin(false)), StartsWith("Model inference failed: Failed to parse API response: "));
}

TEST_F(Llm, StoryboardShots) {
    setenv("DEEPSEEK_API_KEY", "k", 1);
    // The unknown key "mood" is dropped, and absent optional fields come back as null. Sequence 7
    // right after 1 passes, as gaps are not checked.
    reply_content(R"([{"id":"shot-001","sequence":1,"description":"d","prompt":"p","character_ref":null,"mood":"x"},)"
                  R"({"id":"shot-002","sequence":7,"description":"d2","prompt":"p2","character_ref":"A"}])");
    EXPECT_EQ(storyboard(plugin(false)),
              R"([{"id":"shot-001","sequence":1,"description":"d","prompt":"p","character_ref":null,"image_path":null,"video_path":null},)"
              R"({"id":"shot-002","sequence":7,"description":"d2","prompt":"p2","character_ref":"A","image_path":null,"video_path":null}])");
    EXPECT_THAT(server->requests().back()["body"].get<std::string>(),
                HasSubstr(vx::json::write(vx::Json(std::string(llm::kStoryboardPrompt)))));
    // These must fail: a sequence written as 1.0, a negative one, and an array wrapped in an
    // object.
    for (std::string bad : {R"([{"id":"s","sequence":1.0,"description":"d","prompt":"p"}])",
                            R"([{"id":"s","sequence":-1,"description":"d","prompt":"p"}])",
                            R"({"shots":[{"id":"s","sequence":1,"description":"d","prompt":"p"}]})"}) {
        reply_content(bad);
        EXPECT_THAT(storyboard(plugin(false)), StartsWith("Model inference failed: Failed to parse storyboard: ")) << bad;
    }
}

TEST_F(Llm, StatusBodyCharsetAndTransport) {
    setenv("DEEPSEEK_API_KEY", "k", 1);
    const std::string err = R"({"error":{"message":"Rate limit reached","type":"rate_limit"}})";
    // The error body goes into the message as received, without being parsed.
    serve({{"status", 429}, {"body", err}});
    EXPECT_EQ(analyze(plugin(false)), "Model inference failed: DeepSeek API error (429 Too Many Requests): " + err);

    // A redirect is not followed: it is the answer.
    serve({{"redirect", server->url("/elsewhere")}});
    // Nothing follows the last colon because the redirect's body is empty.
    EXPECT_EQ(analyze(plugin(false)), "Model inference failed: DeepSeek API error (302 Found): ");

    // A byte-order mark decides over the charset; a charset decides over UTF-8.
    const std::string text = vx::json::write(chat_reply(R"({"title":"é—","characters":[],"scenes":[],"summary":""})"));
    std::string utf16 = "\xFF\xFE";
    for (size_t i = 0; i < text.size();) {  // the ASCII-and-BMP text as UTF-16LE
        // Unsigned, because the comparisons below need bytes from 0x80 up to stay positive.
        unsigned char b = text[i];
        // The lead byte gives the length. é is C3 A9, so 0x03 << 6 | 0x29 gives 0xE9, written low
        // byte first as E9 00; the dash is E2 80 94, which gives 0x2014, written as 14 20.
        char32_t cp = b < 0x80 ? b : b < 0xE0 ? (b & 0x1F) << 6 | (text[i + 1] & 0x3F)
                                              : (b & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        utf16 += char(cp & 0xFF);
        utf16 += char(cp >> 8);
    }
    const auto file = home.root() / "utf16.json";
    vx::testing::write_file(file, utf16);
    // The header names a different charset on purpose: read that way the bytes would not parse, so
    // a good result shows that the mark won.
    serve({{"file", file.string()}, {"headers", {{"Content-Type", "application/json; charset=iso-8859-1"}}}});
    EXPECT_THAT(analyze(plugin(false)), StartsWith(R"({"title":"é—",)"));

    const auto latin = home.root() / "latin1.json";
    // The literal is split to put the single byte E9 in the middle. It is é in ISO-8859-1 but not
    // valid UTF-8 here.
    vx::testing::write_file(latin, R"({"choices":[{"message":{"content":"{\"title\":\")" "\xE9" R"(\",\"characters\":[],\"scenes\":[],\"summary\":\"\"}"}}]})");
    serve({{"file", latin.string()}, {"headers", {{"Content-Type", "application/json; charset=\"ISO-8859-1\""}}}});
    EXPECT_THAT(analyze(plugin(false)), StartsWith(R"({"title":"é",)"));
    // ICU has no such label, so the body is read as UTF-8 and the lone E9 becomes U+FFFD, the
    // bytes EF BF BD.
    serve({{"file", latin.string()}, {"headers", {{"Content-Type", "application/json; charset=no-such-set"}}}});
    EXPECT_THAT(analyze(plugin(false)), StartsWith("{\"title\":\"\xEF\xBF\xBD\","));

    // The time limit covers the whole exchange.
    serve({{"body", vx::json::write(chat_reply(kAnalysis))}, {"stall_before_headers_ms", 2000}});
    EXPECT_THAT(analyze(plugin(false, std::chrono::milliseconds(300))),
                StartsWith("Model inference failed: DeepSeek API request failed: "));
}

TEST(LlmLifecycle, InitialiseNamesTheBuiltInModel) {
    // The plugin reads nothing at initialise: no kernel, no key needed.
    EXPECT_TRUE(LlmPlugin().initialize());
    EXPECT_EQ(llm::clean_reply("  ```\nonly\n```  "), "only");
    // Two fence lines alone come back untouched, not as an empty text.
    EXPECT_EQ(llm::clean_reply("```\n```"), "```\n```");
}

}  // namespace
}  // namespace vx::plugins
