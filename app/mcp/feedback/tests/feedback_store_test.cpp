// The feedback store against real files in a temporary home: what a post file
// holds, every refusal in its order, follow-ups and replies on the same post,
// the listing's filter, limit and order, and concurrent posts that must all
// land in files of their own.
#include "vx/mcp/feedback/feedback_store.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace vx::mcp::feedback;
namespace fs = std::filesystem;

namespace {

// The home is built before SetUp and destroyed after TearDown, so both path resets run while the
// temporary folder exists, and no path state carries over from one test to the next.
struct FeedbackStore : ::testing::Test {
    vx::testing::TestHome home;
    void SetUp() override { vx::paths::testing::reset(); }
    void TearDown() override { vx::paths::testing::reset(); }

    // For posts that must succeed. A failure is recorded without stopping the test, and a null
    // Json is returned. The error text is read only on failure, because gtest evaluates the
    // streamed message only then.
    vx::Json submit(const vx::Json& args) {
        auto r = submit_feedback(args);
        EXPECT_TRUE(r) << r.error();
        return r.value_or(vx::Json());
    }
    // Reads the bytes from disk rather than through get_feedback, so a fault in the reading
    // handler cannot hide one in what was written.
    std::string text_of(const std::string& id) { return vx::testing::read_file(feedback_dir() / (id + ".md")); }
    // Sets a post's modification time `seconds` from now.
    void touch(const std::string& id, int seconds) {
        // Explicit times make the listing order independent of how quickly the posts were written.
        fs::last_write_time(feedback_dir() / (id + ".md"),
                            fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
    }
};

// Folds reply and refusal into one string, so a call that succeeds unexpectedly shows its whole
// reply in the mismatch.
std::string outcome(const Outcome& r) {
    return r ? vx::json::write(*r) : r.error();
}

}  // namespace

// One post goes through the whole cycle: submit, follow-up, reply that closes, follow-up, reply
// that reopens, get. Each step works on the file the previous one left, so the steps cannot be
// reordered.
TEST_F(FeedbackStore, NewPostFileAndRepliesByteForByte) {
    // Title, body and severity carry outer white space that must be gone from the file, while the
    // line break inside the body must stay.
    const vx::Json posted = submit({{"title", "  渲染卡住 \n"},
                                    {"body", " 第一行\n第二行 "},
                                    {"severity", " high "},
                                    {"context", {{"graph", "a"}, {"n", 1}}}});
    const std::string id = posted["id"];
    ASSERT_TRUE(id.starts_with("fb-")) << id;
    // Comparing the whole object also catches an extra or missing key. The path is expected in
    // canonical form, with any links in the temporary home resolved.
    EXPECT_EQ(posted,
              (vx::Json{{"id", id},
                        {"path", fs::canonical(feedback_dir() / (id + ".md")).string()},
                        {"status", "open"},
                        {"hint",
                         "已记录。想知道回复：vexlume_get_feedback(id)，或 vexlume_list_feedback(status=replied)。"}}));
    const std::string text = text_of(id);
    const std::string created = feedback_meta_field(text, "创建");
    // The fixed width guards the substr calls below: date and time parts are cut at offsets 0, 5,
    // 8, 11, 14 and 17, skipping one separator each. With the dash they make 4+2+2+1+2+2+2 = 15
    // characters, the length taken from the id after "fb-".
    ASSERT_EQ(created.size(), 19u);
    // The id carries the same instant as the creation line.
    EXPECT_EQ(id.substr(3, 15), created.substr(0, 4) + created.substr(5, 2) + created.substr(8, 2) + "-" +
                                    created.substr(11, 2) + created.substr(14, 2) + created.substr(17, 2));
    // The whole file is compared, so field order and blank lines count too. The doubled braces in
    // the raw string are fmt escapes; the file holds single ones.
    EXPECT_EQ(text, fmt::format("# 渲染卡住\n\n- id: {0}\n- 状态: open\n- 严重度: high\n- 创建: {1}\n\n"
                                "## 提交 · {1} · 客户端\n\n第一行\n第二行\n\n**上下文**\n\n```\n"
                                R"({{"graph":"a","n":1}})"
                                "\n```\n",
                                id, created));

    // A follow-up appends without touching the status; a blank context adds no block.
    auto appended =
        submit_feedback({{"title", "x"}, {"body", "还是不行"}, {"thread_id", " " + id + " "}, {"context", "  "}});
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ((*appended)["appended"], true);
    EXPECT_EQ((*appended)["status"], "open");
    EXPECT_EQ((*appended)["id"], id);
    const std::string after_follow_up = text_of(id);
    // The old text must survive byte for byte as a prefix; only then is the substr below exactly
    // what the follow-up added.
    ASSERT_TRUE(after_follow_up.starts_with(text));
    const std::string follow = after_follow_up.substr(text.size());
    // The time between the two checked ends is left out, since the test cannot know it.
    EXPECT_TRUE(follow.starts_with("\n## 追加 · ")) << follow;
    EXPECT_TRUE(follow.ends_with(" · 客户端\n\n还是不行\n")) << follow;

    // A reply turns CRLF into LF, changes only the first status line and
    // counts the "## 回复" lines of its own body too.
    vx::testing::write_file(feedback_dir() / (id + ".md"), after_follow_up + "\r\n- 状态: 手写\r\n");
    auto replied =
        reply_feedback({{"id", id}, {"body", "试试 8 步\n## 回复 也算\n- 状态: 正文里的"}, {"status", "closed"}});
    ASSERT_TRUE(replied) << replied.error();
    EXPECT_EQ((*replied)["status"], "closed");
    // One heading is the reply's own, the other is the body line that happens to begin with "##
    // 回复".
    EXPECT_EQ((*replied)["replies"], 2);
    EXPECT_EQ((*replied)["hint"], "客户端下次 vexlume_get_feedback 就能读到这条。");
    const std::string replied_text = text_of(id);
    EXPECT_EQ(replied_text.find('\r'), std::string::npos);
    // Matching the severity line right after it pins the change to the header's status line and
    // not to one further down.
    EXPECT_NE(replied_text.find("\n- 状态: closed\n- 严重度: high\n"), std::string::npos);
    EXPECT_NE(replied_text.find("\n- 状态: 手写\n"), std::string::npos);
    // No author was given, so the heading falls back to the default one.
    EXPECT_NE(replied_text.find(" · 维护者\n\n试试 8 步\n## 回复 也算\n- 状态: 正文里的\n"), std::string::npos);

    // A follow-up to a closed post keeps it closed; a reply without status sets "replied".
    EXPECT_EQ((*submit_feedback({{"title", "x"}, {"body", "b"}, {"thread_id", id}}))["status"], "closed");
    // Leaving out the status is not neutral for a reply: it moves this closed post to "replied",
    // whereas the follow-up above left it alone.
    EXPECT_EQ((*reply_feedback({{"id", id}, {"body", "b"}, {"author", " 小王 "}}))["status"], "replied");
    EXPECT_NE(text_of(id).find(" · 小王\n\nb\n"), std::string::npos);

    auto got = get_feedback({{"id", "  " + id}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["id"], id);
    // The follow-ups had to send a title of their own, "x", but the post keeps its first one.
    EXPECT_EQ((*got)["title"], "渲染卡住");
    EXPECT_EQ((*got)["status"], "replied");
    EXPECT_EQ((*got)["severity"], "high");
    EXPECT_EQ((*got)["created"], created);
    // Two from the first reply plus one from the second; the "## 追加" headings of the follow-ups do
    // not count.
    EXPECT_EQ((*got)["replies"], 3);
    EXPECT_EQ((*got)["text"], text_of(id));
    EXPECT_EQ((*got)["updated"].get<std::string>().size(), 19u);
}

// Several rows break two rules at once to fix which is reported first: a blank title beats a body
// that is no text, and a reply's missing body is reported before the unknown post is looked for.
TEST_F(FeedbackStore, RefusalsInTheirOrder) {
    // Exactly the limit. The row built from it has 1 + 32767 + 1 = 32769 bytes and is over only
    // because of its trailing space.
    const std::string big(kMaxBodyBytes, 'x');
    // Refusals quote the id after trimming, so an id of one space is shown as empty.
    auto bad_id = [](const std::string& id) { return "反馈号「" + id + "」不合法（只允许字母、数字、- 与 _）"; };
    struct Case {
        std::string_view handler;
        vx::Json args;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"submit", {{"body", "b"}}, "缺少参数 title"},
        {"submit", {{"title", " \t"}, {"body", 3}}, "title 不能为空"},
        {"submit", {{"title", "t"}, {"body", 3}}, "缺少参数 body"},
        {"submit", {{"title", "t"}, {"body", " \n "}}, "正文不能为空"},
        {"submit", {{"title", "t"}, {"body", "y" + big.substr(1) + " "}}, "正文 32769 字节，超过上限 32 KB"},
        {"submit",
         {{"title", "t"}, {"body", "b"}, {"severity", "High"}},
         "severity「High」不认识，可用：low / normal / high / blocker"},
        {"submit", {{"title", "t"}, {"body", "b"}, {"thread_id", "../etc/passwd"}}, bad_id("../etc/passwd")},
        {"submit",
         {{"title", "t"}, {"body", "b"}, {"thread_id", "fb-none"}},
         "读不到反馈「fb-none」：No such file or directory（先用 vexlume_list_feedback 看现有反馈号）"},
        {"get", vx::Json(), "缺少参数 id"},
        {"get", {{"id", "a.b"}}, bad_id("a.b")},
        {"get", {{"id", "a/b"}}, bad_id("a/b")},
        {"get", {{"id", " "}}, bad_id("")},
        {"get", {{"id", std::string(65, 'a')}}, bad_id(std::string(65, 'a'))},
        {"get", {{"id", "fb-none"}}, "读不到反馈「fb-none」：No such file or directory"},
        {"reply", {{"id", "fb-none"}}, "缺少参数 body"},
        {"reply",
         {{"id", "fb-none"}, {"body", "b"}, {"status", "open"}},
         "status「open」不认识，可用：replied / closed"},
        {"reply", {{"id", ".."}, {"body", "b"}}, bad_id("..")},
        {"reply", {{"id", "fb-none"}, {"body", "b"}}, "读不到反馈「fb-none」：No such file or directory"},
    };
    for (const Case& c : cases) {
        // Any handler name other than "submit" and "get" runs reply_feedback.
        const Outcome r = c.handler == "submit" ? submit_feedback(c.args)
                          : c.handler == "get"  ? get_feedback(c.args)
                                                : reply_feedback(c.args);
        EXPECT_EQ(outcome(r), c.outcome) << c.handler << " " << c.args.dump();
    }
    // No refused call wrote a post (the folder itself may exist).
    EXPECT_EQ((*list_feedback({}))["items"], vx::Json::array());

    // The limit counts before trimming; a severity that is no text, or empty, is "normal".
    for (const vx::Json& severity : {vx::Json(3), vx::Json(""), vx::Json(nullptr)}) {
        // A body of exactly kMaxBodyBytes must be accepted: the limit is inclusive. A severity of
        // the wrong type falls back silently, unlike the unknown text "High" refused above.
        const vx::Json posted = submit({{"title", "t"}, {"body", big}, {"severity", severity}});
        EXPECT_EQ(feedback_meta_field(text_of(posted["id"]), "严重度"), "normal");
    }
    // A null context is written as "null".
    EXPECT_NE(text_of(submit({{"title", "t"}, {"body", "b"}, {"context", nullptr}})["id"]).find("```\nnull\n```\n"),
              std::string::npos);
}

TEST_F(FeedbackStore, FieldsReadFromTheText) {
    std::string late;
    for (int i = 0; i < 16; ++i) late += "line\n";
    struct Case {
        std::string text;
        std::string status, severity, title;
    };
    // The second row shows that the first matching line wins even when blank: its empty status
    // reads as "open" and the later "closed" is ignored. Its title loses only the leading run of
    // "#", not the one after the space.
    for (const Case& c : std::vector<Case>{
             {"# T\n- 状态: closed\n- 严重度: low\n", "closed", "low", "T"},
             {"## #  多级标题 \r\n- 状态:   \n- 状态: closed\n", "open", "", "#  多级标题"},
             {"no title line\n", "open", "", "no title line"},
             {"#T\n" + late + "- 状态: closed\n", "open", "", "T"},
             {"", "open", "", ""},
         }) {
        EXPECT_EQ(feedback_status(c.text), c.status) << c.text;
        EXPECT_EQ(feedback_meta_field(c.text, "严重度"), c.severity) << c.text;
        EXPECT_EQ(feedback_title(c.text), c.title) << c.text;
    }
    // Without a status line none is inserted; only the line ends change, and the last line gains
    // its newline.
    EXPECT_EQ(set_feedback_status_line("a\r\nb", "closed"), "a\nb\n");
    // The "###" line does not count, because the match is on the exact start of the line.
    EXPECT_EQ(count_feedback_replies("## 回复 · x\n### 回复\n## 回复\n## 追加\n"), 2u);
}

TEST_F(FeedbackStore, ListingFilterLimitAndOrder) {
    auto empty = list_feedback({});
    EXPECT_EQ(*empty, (vx::Json{{"dir", feedback_dir().string()}, {"count", 0}, {"items", vx::Json::array()}}));

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(submit({{"title", fmt::format("t{}", i)}, {"body", "b"}})["id"]);
    // Gives the status filter something to separate: one replied post against three that read as
    // open.
    ASSERT_TRUE(reply_feedback({{"id", ids[1]}, {"body", "ok"}}));
    // Hand-written and foreign files: a valid name is listed; the rest are skipped.
    vx::testing::write_file(feedback_dir() / "hand_made.md", "# 手写\n");
    vx::testing::write_file(feedback_dir() / "notes.txt", "# no\n");
    vx::testing::write_file(feedback_dir() / ".md", "# no\n");
    // The name is an allowed id, so it is the content, which is not UTF-8, that keeps this file
    // out of the listing.
    vx::testing::write_file(feedback_dir() / "latin1.md", "# \xe9t\xe9\n");
    // The times are set last because the reply above rewrites its post and would otherwise disturb
    // the order.
    touch(ids[0], 30);
    touch(ids[1], 20);
    touch(ids[2], 10);
    touch("hand_made", -10);

    auto ids_of = [](const vx::Json& listing) {
        std::vector<std::string> out;
        for (const vx::Json& item : listing["items"]) out.push_back(item["id"]);
        return out;
    };
    auto all = list_feedback({});
    EXPECT_EQ((*all)["count"], 4);
    EXPECT_EQ(ids_of(*all), (std::vector<std::string>{ids[0], ids[1], ids[2], "hand_made"}));
    // "updated" is copied from the listing itself, so this row checks the other values and the set
    // of keys, not that time.
    EXPECT_EQ((*all)["items"][1], (vx::Json{{"id", ids[1]},
                                            {"title", "t1"},
                                            {"status", "replied"},
                                            {"severity", "normal"},
                                            {"created", feedback_meta_field(text_of(ids[1]), "创建")},
                                            {"updated", (*all)["items"][1]["updated"]},
                                            {"replies", 1}}));
    // A hand-written post has no severity line and reads as empty; "normal" is filled in only on
    // submit.
    EXPECT_EQ((*all)["items"][3]["severity"], "");
    EXPECT_TRUE(get_feedback({{"id", "hand_made"}}));

    // count is the number of posts that match the filter, items the number returned after the
    // limit.
    struct Case {
        vx::Json args;
        std::size_t count, items;
    };
    // A limit of 0 still returns one post, while a negative, fractional or text limit is ignored.
    // Status is trimmed but case-sensitive, and an unknown one matches nothing instead of being
    // refused. The hand-written post has no status line and counts as open, hence 3.
    for (const Case& c : std::vector<Case>{
             {{{"limit", 0}}, 4, 1},
             {{{"limit", 1000}}, 4, 4},
             {{{"limit", -5}}, 4, 4},
             {{{"limit", 2.5}}, 4, 4},
             {{{"limit", "1"}}, 4, 4},
             {{{"limit", 2}}, 4, 2},
             {{{"status", " open "}}, 3, 3},
             {{{"status", "Open"}}, 0, 0},
             {{{"status", "replied"}, {"limit", 0}}, 1, 1},
             {{{"status", 5}}, 4, 4},
         }) {
        auto listed = list_feedback(c.args);
        EXPECT_EQ((*listed)["count"], c.count) << c.args.dump();
        EXPECT_EQ((*listed)["items"].size(), c.items) << c.args.dump();
    }
}

TEST_F(FeedbackStore, ConcurrentPostsEachGetTheirOwnFile) {
    constexpr int kThreads = 8, kEach = 4;
    // Sized up front so that each thread writes only its own slots and needs no lock: thread 2,
    // post 3 writes index 2 * 4 + 3 = 11.
    std::vector<std::string> ids(kThreads * kEach);
    {
        // The jthreads join when this block ends, so the ids are complete before they are read
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto r = submit_feedback({{"title", fmt::format("t{}-{}", t, i)}, {"body", "b"}});
                    // A refused post leaves its slot empty for the checks after the join to meet.
                    if (r) ids[t * kEach + i] = (*r)["id"];
                }
            });
    }
    const std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), ids.size());
    std::set<std::string> titles;
    for (const std::string& id : ids) {
        const std::string text = text_of(id);
        EXPECT_NE(text.find("\n- id: " + id + "\n"), std::string::npos) << id;
        titles.insert(feedback_title(text));
    }
    // Titles differ for each thread and post, so as many titles as ids means no post overwrote
    // another.
    EXPECT_EQ(titles.size(), ids.size());
    // Ids of one second run base, base-2, base-3, … without a gap.
    for (const std::string& id : ids) {
        // A base id is "fb-" plus the 15 characters of the instant, 18 in all; a longer one has a
        // dash at 18 and its number from 19 on.
        if (id.size() == 18) continue;
        const int n = std::stoi(id.substr(19));
        // Each numbered id needs its predecessor: "-3" requires "-2", and "-2" requires the bare
        // base, as no id ends in "-1".
        EXPECT_TRUE(distinct.contains(n == 2 ? id.substr(0, 18) : fmt::format("{}-{}", id.substr(0, 18), n - 1))) << id;
    }
    EXPECT_EQ((*list_feedback({{"limit", 200}}))["count"], ids.size());
}
