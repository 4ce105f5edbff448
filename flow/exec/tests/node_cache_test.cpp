// The node cache: the key stream and what changes the key, which node types
// take part, file names, and look-ups against real entry files (stale paths,
// corrupt files, texts that merely contain a slash).
#include "vx/exec/node_cache.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using vx::Json;
using vx::records::NodeType;
using vx::records::Port;
using vx::records::PortType;

NodeType cacheable_type() {
    NodeType t;
    t.key = "image:generate";
    t.cacheable = true;
    t.outputs = {Port{"image", "图像", PortType::image, true}};
    return t;
}

Json parse(std::string_view text) { return *vx::json::parse(text); }

fs::path entry(const fs::path& cache, uint64_t key) { return cache / vx::exec::cache_file_name(key); }

// The keys are pinned: they name cache files that must stay valid across
// versions. The values were computed once by a separate SipHash-1-3 (zero
// key) written in Python over the byte layout checked here.
TEST(NodeCache, KeyStreamLayoutAndHash) {
    auto bytes = vx::exec::node_cache_key_bytes("t:x", parse(R"({"a":1,"b":"/"})"), "fp");
    EXPECT_EQ(bytes, std::string("\x02\x00\x00\x00", 4) + "t:x\xff" + R"({"a":1,"b":"/"})" + "\xff" + "fp\xff");
    // No fingerprint: an empty text between the last two separators.
    EXPECT_EQ(vx::exec::node_cache_key_bytes("t", Json::object(), "").substr(4), "t\xff{}\xff\xff");

    struct Case {
        const char* type;
        const char* inputs;
        const char* fingerprint;
        uint64_t key;
    } cases[] = {
        {"t:x", R"({"a":1,"b":"/"})", "fp", 0x288df7e182e810a6ULL},
        {"t", "{}", "", 0xbce989e70338485aULL},
        {"image:generate", R"({"prompt":"栖岚 cat","seed":42})", "flux.safetensors=123,456;", 0xad589e70b8bc55ebULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vx::exec::node_cache_key(c.type, parse(c.inputs), c.fingerprint), c.key) << c.type;
}

TEST(NodeCache, WhatChangesTheKey) {
    const auto base = vx::exec::node_cache_key("t:x", parse(R"({"a":1,"b":2})"), "m=1,2;");
    EXPECT_EQ(base, vx::exec::node_cache_key("t:x", parse(R"({"a":1,"b":2})"), "m=1,2;"));
    EXPECT_NE(base, vx::exec::node_cache_key("t:x", parse(R"({"b":2,"a":1})"), "m=1,2;"));  // member order
    EXPECT_NE(base, vx::exec::node_cache_key("t:x", parse(R"({"a":1,"b":2})"), "m=1,3;"));  // model file changed
    EXPECT_NE(base, vx::exec::node_cache_key("t:y", parse(R"({"a":1,"b":2})"), "m=1,2;"));
    EXPECT_NE(vx::exec::node_cache_key("t:x", parse(R"({"seed":42})"), ""),
              vx::exec::node_cache_key("t:x", parse(R"({"seed":43})"), ""));
}

TEST(NodeCache, WhichNodesTakePart) {
    auto plain = cacheable_type();
    auto not_flagged = plain;
    not_flagged.cacheable = false;
    auto model_out = plain;
    model_out.outputs.push_back(Port{"model", "模型", PortType::model, false});
    auto seeded_params = plain;
    seeded_params.params = parse(R"({"type":"object","properties":{"seed":{"type":"integer"}}})");
    auto seeded_port = plain;
    seeded_port.inputs = {Port{"seed", "种子", PortType::json, false}};
    auto odd_schema = plain;
    odd_schema.params = parse(R"({"properties":["seed"]})");

    struct Case {
        const char* name;
        const NodeType& type;
        const char* inputs;
        bool cacheable;
    } cases[] = {
        {"plain", plain, R"({"prompt":"cat"})", true},
        {"flag off", not_flagged, R"({})", false},
        {"model output", model_out, R"({})", false},
        {"seed absent", seeded_params, R"({"prompt":"cat"})", false},
        {"seed null", seeded_params, R"({"seed":null})", false},
        {"seed given", seeded_params, R"({"seed":42})", true},
        {"seed port, no seed", seeded_port, R"({})", false},
        {"seed port, seed 0", seeded_port, R"({"seed":0})", true},
        {"properties not an object", odd_schema, R"({})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vx::exec::node_is_cacheable(c.type, parse(c.inputs)), c.cacheable) << c.name;
}

TEST(NodeCache, FileNames) {
    EXPECT_EQ(vx::exec::cache_file_name(1), "0000000000000001.json");
    EXPECT_EQ(vx::exec::cache_file_name(~0ULL), "ffffffffffffffff.json");
    EXPECT_EQ(vx::exec::cache_file_name(0xabcULL << 40), "000abc0000000000.json");
}

TEST(NodeCache, StoreAndLookUpOnDisk) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "flow" / "_cache";
    const fs::path image = home.root() / "run1" / "artifacts" / "a.png";
    fs::create_directories(image.parent_path());
    vx::testing::write_file(image, "png");

    Json outputs = Json::object();
    outputs["image"] = image.string();
    outputs["count"] = 3;
    outputs["name"] = "no separators";
    vx::exec::NodeCache cache(dir);
    EXPECT_FALSE(cache.lookup(7)) << "no folder yet";
    cache.store(7, outputs);  // creates the folder
    EXPECT_EQ(vx::testing::read_file(dir / "0000000000000007.json"), vx::json::write(outputs));
    auto hit = cache.lookup(7);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, outputs);
    EXPECT_EQ(vx::json::write(*hit), vx::json::write(outputs));  // member order kept
    EXPECT_TRUE(vx::exec::NodeCache(dir).lookup(7)) << "another run finds it";

    // A relative text is a path below the data home, never the working folder.
    const fs::path old_cwd = fs::current_path();
    vx::testing::write_file(home.root() / "here" / "b.png", "png");
    fs::current_path(home.root() / "here");
    cache.store(10, parse(R"({"image":"./b.png"})"));
    EXPECT_FALSE(cache.lookup(10)) << "only in the working folder";
    vx::testing::write_file(home.data_home() / "b.png", "png");
    EXPECT_TRUE(cache.lookup(10)) << "below the data home";
    fs::current_path(old_cwd);

    fs::remove(image);
    EXPECT_FALSE(cache.lookup(7)) << "an entry whose file is gone is a miss";
    EXPECT_FALSE(cache.lookup(8)) << "no entry";

    // A folder removed while open is made again by the next store.
    fs::remove_all(dir);
    cache.store(9, parse(R"({"n":9})"));
    EXPECT_EQ(vx::testing::read_file(entry(dir, 9)), R"({"n":9})");
    EXPECT_TRUE(cache.lookup(9));
}

TEST(NodeCache, UnusableEntriesAreMisses) {
    vx::testing::TestHome home;
    const fs::path dir = home.root() / "_cache";
    fs::create_directories(dir);
    vx::exec::NodeCache cache(dir);
    struct Case {
        uint64_t key;
        const char* content;
    } cases[] = {
        {1, ""},
        {2, R"({"image":"/tmp/x.p)"},                      // half written
        {3, R"(["not","an","object"])"},
        {4, R"({"text":"either/or, not a path at all"})"},  // a slash makes it a path
        {5, R"({"text":"back\\slash"})"},
    };
    for (const auto& c : cases) {
        vx::testing::write_file(entry(dir, c.key), c.content);
        EXPECT_FALSE(cache.lookup(c.key)) << c.content;
    }
    // Nested values are not looked at.
    vx::testing::write_file(entry(dir, 6), R"({"files":["/gone/a.png"]})");
    EXPECT_TRUE(cache.lookup(6));
    // A corrupt entry is simply replaced by the next store.
    cache.store(2, parse(R"({"n":1})"));
    EXPECT_EQ(*cache.lookup(2), parse(R"({"n":1})"));
}

}  // namespace
