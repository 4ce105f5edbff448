// The tokenizer.json interpreter against independent references made at build
// time (llama.cpp's Qwen2 ids, sentencepiece's Unigram ids, a Python port of
// CLIP's BPE), and the load failures that name what is wrong.
#include "vx/tokenizer/tokenizer.h"

#include "vx/json.h"
#include "vx/testing/test_home.h"
#include "vx/tokenizer/tokenizer_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using vx::tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

namespace {

// Compares encode with ids stored in a fixture folder, then writes small tokenizer documents in
// place to check load errors, splitting and random charsmaps. The helpers pair files by name: load
// reads the tokenizer and cases the texts with their expected ids, so a fixture test is a loop
// over cases that calls one shared Tokenizer. The tests that build their own documents go through
// from_json instead and choose a vocabulary whose ids reveal how the text was cut.
const fs::path kFixtures = VX_TOKENIZER_FIXTURES;

// Each tokenizer is parsed once per process and then shared. The returned reference stays valid as
// more names are added, because std::map never moves its nodes. The cache has no lock, so call
// this before starting threads, as the threaded test does. A failed load throws, which ends the
// calling test with the load's error text.
const Tokenizer& load(const std::string& name) {
    static std::map<std::string, Tokenizer> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        auto t = Tokenizer::from_file(kFixtures / (name + "_tokenizer.json"));
        if (!t) throw std::runtime_error(t.error());
        it = cache.emplace(name, std::move(*t)).first;
    }
    return it->second;
}

// An empty list is refused as well as an unreadable one, since a loop over no cases would pass
// without checking anything.
vx::Json cases(const std::string& name) {
    auto j = vx::json::parse(vx::testing::read_file(kFixtures / (name + "_cases.json")));
    if (!j || !j->is_array() || j->empty()) throw std::runtime_error("no cases for " + name);
    return *j;
}

Ids ids_of(const vx::Json& list) { return list.get<Ids>(); }

Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Qwen2Tokenizer, EveryLlamaCppTestLineGivesItsIds) {
    const Tokenizer& t = load("qwen2");
    for (const auto& c : cases("qwen2")) {
        const auto text = c["text"].get<std::string>();
        EXPECT_EQ(t.encode(text, false), ids_of(c["ids"])) << text;
        EXPECT_EQ(t.encode(text, true), ids_of(c["ids"])) << "special tokens add nothing: " << text;
    }
}

TEST(Qwen2Tokenizer, AddedTokensDigitsAndInvalidText) {
    const Tokenizer& t = load("qwen2");
    const Ids eot{151643}, im_start{151644}, im_end{151645};
    EXPECT_EQ(t.encode("<|endoftext|>", false), eot);
    // The expected ids come from encoding the parts on their own: an added token cuts the text, so
    // nothing on its left can merge with anything on its right.
    EXPECT_EQ(t.encode("你好<|endoftext|>world", true), cat({t.encode("你好", false), eot, t.encode("world", false)}));
    EXPECT_EQ(t.encode("<|im_start|>user\n合成语音<|im_end|>", false),
              cat({im_start, t.encode("user\n合成语音", false), im_end}));
    EXPECT_NE(t.encode("<|endoftext", false), eot);  // a partial name is plain text

    Ids digits = t.encode("2026", false);
    // Must stop the test on a mismatch, because the loop below reads four elements.
    ASSERT_EQ(digits.size(), 4u);
    // Each digit has to be a token of its own, so "2026" gives the ids of "2", "0", "2" and "6",
    // never one for a longer number.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(digits[i], t.token_to_id(std::string(1, "2026"[i])));

    // Broken UTF-8 is read as U+FFFD, the same as the character itself.
    EXPECT_EQ(t.encode("a\xff" "b", false), t.encode("a\xEF\xBF\xBD" "b", false));
    EXPECT_EQ(t.token_to_id("<|im_end|>"), 151645u);
}

TEST(Qwen2Tokenizer, OneTokenizerServesSeveralThreadsAtOnce) {
    const Tokenizer& t = load("qwen2");
    // Parsed before the threads start and only read by them, as is the tokenizer.
    const vx::Json all = cases("qwen2");
    std::vector<std::thread> threads;
    // The threads count mismatches here and the main thread checks the total once; a plain int
    // would be a data race between the four of them.
    std::atomic<int> wrong{0};
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round)
                for (const auto& c : all)
                    if (t.encode(c["text"].get<std::string>(), false) != ids_of(c["ids"])) ++wrong;
        });
    // The threads hold references to this function's locals, so they must end before it returns,
    // and before the count is final.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(UnigramTokenizer, MatchesSentencepieceWithAndWithoutTheEndToken) {
    const Tokenizer& t = load("unigram");
    for (const auto& c : cases("unigram")) {
        const auto text = c["text"].get<std::string>();
        EXPECT_EQ(t.encode(text, false), ids_of(c["ids"])) << text;
        EXPECT_EQ(t.encode(text, true), ids_of(c["ids_special"])) << text;
    }
    // Empty text has no pieces, yet the end token is still added.
    EXPECT_EQ(t.encode("", true), Ids{1});
}

TEST(ClipTokenizer, MatchesThePortOfClipsBpe) {
    const Tokenizer& t = load("clip");
    for (const auto& c : cases("clip")) {
        const auto text = c["text"].get<std::string>();
        EXPECT_EQ(t.encode(text, false), ids_of(c["ids"])) << text;
        EXPECT_EQ(t.encode(text, true), ids_of(c["ids_special"])) << text;
    }
    // Word ends are "</w>" pieces; case is folded before the vocabulary is read.
    auto a_end = t.token_to_id("a</w>");
    // Stops here if the piece is absent, as the next line dereferences the optional.
    ASSERT_TRUE(a_end.has_value());
    EXPECT_EQ(t.encode("a", false), Ids{*a_end});
    EXPECT_EQ(t.encode("A PHOTO", false), t.encode("a photo", false));
    auto start = t.token_to_id("<|startoftext|>"), end = t.token_to_id("<|endoftext|>");
    ASSERT_TRUE(start && end);
    EXPECT_EQ(t.encode("", true), (Ids{*start, *end}));
}

TEST(TokenizerLoad, FailuresNameTheProblem) {
    // A valid model to complete the documents whose mistake lies elsewhere. The post_processor
    // case depends on it: from_json builds the model first, so without one it would report the
    // missing model instead.
    const std::string model = R"("model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]})";
    struct Case {
        std::string json;
        std::string text;
    };
    // Messages are compared whole, so a change of wording shows up here. In the last case the
    // stray comma is column 53 and the error points at the brace after it, column 54.
    const Case cases[] = {
        {R"({"normalizer": {"type": "StripAccents"}, )" + model + "}", "unknown normalizer type: StripAccents"},
        {R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Digits"}]}, )" + model + "}",
         "unknown pre_tokenizer type: Digits"},
        {R"({"post_processor": {"type": "BertProcessing"}, )" + model + "}", "unknown post_processor type: BertProcessing"},
        {R"({"model": {"type": "WordPiece", "vocab": {}}})", "unknown model type: WordPiece"},
        {R"({"normalizer": null})", std::string(vx::tokenizer::msg::kNoModel)},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
         "BPE: merge \"a b\" names a token outside the vocabulary"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": "<unk>"}})",
         "BPE: token \"<unk>\" is not in the vocabulary"},
        {R"({"model": {"type": "Unigram", "vocab": [["a", -1.0]], "unk_id": 3}})", "Unigram: id 3 is out of range"},
        {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAAAQA=="}, )" + model + "}",
         "Precompiled: invalid precompiled_charsmap (the double array overruns the map)"},
        {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "@@"}, )" + model + "}",
         "Precompiled: invalid precompiled_charsmap (not base64)"},
        {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "BAAAAAAAAAD/AA=="}, )" + model + "}",
         "Precompiled: invalid precompiled_charsmap (a replacement is not UTF-8)"},
        {R"({"added_tokens": [{"content": "x"}], )" + model + "}", "added token has no id"},
        {R"({"model": {"type": "BPE", "vocab": [], "merges": []}})", "BPE.vocab is not an object"},
        {R"({"model": {"type": "BPE", "vocab": {}, "merges": []},})", "invalid tokenizer.json: trailing comma at line 1 column 54"},
    };
    for (const Case& c : cases) {
        auto t = Tokenizer::from_json(c.json);
        // error() may only be called on a result without a value, so a load that succeeds must end
        // the test here.
        ASSERT_FALSE(t.has_value()) << c.json;
        EXPECT_EQ(t.error(), c.text);
    }
    // Only the beginning of the message is fixed; what follows the quoted pattern is left open
    // apart from being printed on failure.
    auto bad_regex = Tokenizer::from_json(R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a"},
        "behavior": "Isolated"}, )" + model + "}");
    ASSERT_FALSE(bad_regex.has_value());
    EXPECT_TRUE(bad_regex.error().starts_with("Split: invalid pattern (a: ")) << bad_regex.error();
    // A huge pattern (50,000 groups) is quoted by its start and its length only.
    std::string groups;
    // With é as two bytes each group takes four, so the pattern is 200,001 bytes long once the
    // unclosed "(" below makes it invalid. A cut at a fixed byte could fall inside an é.
    for (int i = 0; i < 50000; ++i) groups += "(é)";
    groups += "(";
    auto huge = Tokenizer::from_json(R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": ")" + groups +
                                     R"("}, "behavior": "Isolated"}, )" + model + "}");
    ASSERT_FALSE(huge.has_value());
    EXPECT_LT(huge.error().size(), 500u) << huge.error().size();
    EXPECT_NE(huge.error().find(fmt::format("… ({} bytes): ", groups.size())), std::string::npos) << huge.error();

    auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "cannot read /nonexistent/tokenizer.json: No such file or directory");
}

TEST(TokenizerSplit, EachBehaviourKeepsTheMatchesItsOwnWay) {
    // A vocabulary of exactly the expected pieces, looked up whole, shows the split.
    struct Case {
        const char* behavior;
        bool invert;
        std::vector<std::string> pieces;
    };
    // All cases split "a--b-" at "-". Merging with the previous piece gives "a-", then a lone "-"
    // because the piece before it is already a match, then "b-"; merging with the next mirrors
    // this, and the last "-" has nothing to join. Inverting swaps matches and gaps, so Removed
    // then drops the letters and keeps the three dashes.
    const Case cases[] = {
        {"Removed", false, {"a", "b"}},
        {"Isolated", false, {"a", "-", "-", "b", "-"}},
        {"MergedWithPrevious", false, {"a-", "-", "b-"}},
        {"MergedWithNext", false, {"a", "-", "-b", "-"}},
        {"Contiguous", false, {"a", "--", "b", "-"}},
        {"Removed", true, {"-", "-", "-"}},
        {"Isolated", true, {"a", "-", "-", "b", "-"}},
    };
    for (const Case& c : cases) {
        vx::Json vocab = vx::Json::object();
        Ids want;
        for (const std::string& p : c.pieces) {
            // The right side of an assignment is evaluated first, so size() is read before the new
            // entry exists and ids count from 0. A repeated piece keeps its first id: "a", "-",
            // "-", "b", "-" gives 0, 1, 1, 2, 1.
            if (!vocab.contains(p)) vocab[p] = static_cast<std::uint32_t>(vocab.size());
            want.push_back(vocab[p].get<std::uint32_t>());
        }
        vx::Json doc = {{"pre_tokenizer",
                         {{"type", "Split"}, {"pattern", {{"Regex", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}}},
                        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", vx::Json::array()}, {"ignore_merges", true}}}};
        auto t = Tokenizer::from_json(vx::json::write(doc));
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(t->encode("a--b-", false), want) << c.behavior << (c.invert ? " inverted" : "");
    }
}

TEST(TokenizerSplit, MetaspacePrependsAsItsSchemeSays) {
    // "▁a" = 0, "a" = 1, "▁b" = 2, "b" = 3; "<s>" an added token (9).
    struct Case {
        vx::Json metaspace;
        Ids want;
    };
    // The added token cuts "a<s>a b" into "a" and "a b". "always" marks both parts, giving 0, 9,
    // 0, 2; "first" marks only the part that opens the whole text, so the second "a" is 1; "never"
    // marks neither. The "b" is 2 throughout, because its mark comes from the space and not from
    // the scheme.
    const Case cases[] = {
        {{{"type", "Metaspace"}, {"add_prefix_space", true}}, {0, 9, 0, 2}},  // the older form: always
        {{{"type", "Metaspace"}, {"prepend_scheme", "always"}, {"split", true}}, {0, 9, 0, 2}},
        {{{"type", "Metaspace"}, {"prepend_scheme", "first"}, {"split", true}}, {0, 9, 1, 2}},
        {{{"type", "Metaspace"}, {"prepend_scheme", "never"}, {"split", true}}, {1, 9, 1, 2}},
    };
    for (const Case& c : cases) {
        vx::Json vocab = vx::Json::array();
        // A Unigram vocabulary is a list, and a piece's id is its position in it.
        for (const char* piece : {"\u2581a", "a", "\u2581b", "b"}) vocab.push_back(vx::Json::array({piece, -1.0}));
        vx::Json doc = {{"added_tokens", vx::Json::array({{{"id", 9}, {"content", "<s>"}, {"special", true}}})},
                        {"pre_tokenizer", c.metaspace},
                        {"model", {{"type", "Unigram"}, {"vocab", vocab}, {"unk_id", 1}}}};
        auto t = Tokenizer::from_json(vx::json::write(doc));
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(t->encode("a<s>a b", false), c.want) << vx::json::write(c.metaspace);
    }
}

// A charsmap is outside input: whatever its double array holds, normalizing
// stays inside the map and gives well-formed text.
TEST(TokenizerLoad, ArbitraryCharsmapsNeverReadOutsideTheMap) {
    // A fixed seed makes every run build the same 200 maps, so a failure can be repeated.
    std::mt19937 rng(5);
    // The explicit length keeps the NUL inside the last text; without it the string would end
    // after "a".
    const std::string texts[] = {"abc", "ＡＢＣ ﬁ ①", "栖岚作坊 \xF0\x9F\x9A\x80", std::string("a\0b", 3)};
    for (int round = 0; round < 200; ++round) {
        // Between 4 and 256 bytes, always whole four-byte units.
        const std::uint32_t bytes = 4 * (1 + rng() % 64);
        std::string blob(4 + bytes, '\0');
        // The stated length matches the array that follows, so the load gets past its overrun
        // check and the random units are really used.
        std::memcpy(blob.data(), &bytes, 4);
        for (std::size_t i = 4; i < blob.size(); ++i) blob[i] = static_cast<char>(rng());
        // Six replacements of zero to three letters, each closed by a NUL. They are plain ASCII,
        // so the load's UTF-8 check accepts them and the map must load.
        for (int k = 0; k < 6; ++k) blob += std::string(rng() % 4, 'x') + '\0';
        std::string b64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // The encoded length includes a closing NUL, which must not end up in the JSON string.
        b64.resize(std::strlen(b64.c_str()));
        vx::Json doc = {{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", b64}}},
                        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
                        {"model", {{"type", "Unigram"}, {"vocab", vx::Json::array({vx::Json::array({"a", -1.0}), vx::Json::array({"x", -2.0})})}, {"unk_id", 0}}}};
        auto t = Tokenizer::from_json(vx::json::write(doc));
        ASSERT_TRUE(t.has_value()) << t.error();
        // No ids are expected for random maps; the calls only have to come back.
        for (const std::string& text : texts) (void)t->encode(text, true);
    }
}
