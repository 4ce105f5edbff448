// The saved-graph library and the mask store on real folders in a test home:
// the name rule (path-escaping names never reach the disk), load, atomic
// save, listing order, delete, rename without replacing, and mask files.
#include "vx/graph/saved_graphs.h"

#include "vx/graph/flow_doc.h"
#include "vx/graph/graph_messages.h"
#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/file_messages.h"
#include "vx/read_limits.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

namespace fs = std::filesystem;
using vx::testing::read_file;
using vx::testing::write_file;

namespace vx::graph {
namespace {

using vx::testing::read_file;  // not vx::read_file
using vx::testing::write_file;

// Held as strings so that a table can put either a trimmed name or a message in the same column.
const std::string kForbidden{msg::kGraphNameForbidden};
const std::string kEmpty{msg::kGraphNameEmpty};

// Builds a document with one node, n1, placed at [1,2]; the type is the only part that varies, so
// two documents differ exactly when their types do. The doubled braces are how fmt writes a
// literal brace.
FlowDoc doc_of(std::string_view type) {
    auto doc = flow_doc_from_str(fmt::format(
        R"({{"graph":{{"nodes":[{{"id":"n1","type":"{}"}}],"edges":[]}},"positions":{{"n1":[1,2]}}}})", type));
    EXPECT_TRUE(doc) << doc.error();
    return doc.value_or(FlowDoc{});
}

// A folder that can't be opened gives an empty list instead of throwing, and the sort is needed
// because directory iteration has no defined order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The members are initialised in declaration order, so home must come before root, and root before
// dir. The graphs folder isn't created here: some tests depend on it being absent.
struct SavedGraphs : ::testing::Test {
    vx::testing::TestHome home;
    fs::path root = home.root() / "flow";
    fs::path dir = root / "graphs";
};

TEST(CheckGraphName, TrimsAndRefuses) {
    struct Case {
        std::string name;
        std::string want;  // the trimmed name, or the message
    };
    // Blanks at the ends are trimmed, full-width ones included, but a tab inside the name is a
    // forbidden control character. One dot is fine, alone or between characters, while two in a
    // row are refused anywhere. The NUL case gives its length, 3, because a plain literal would
    // end at the NUL and test just "a".
    const Case cases[] = {
        {"  my flow \t", "my flow"},
        {"\u3000流程一\u3000", "流程一"},
        {"v1.2", "v1.2"},
        {".", "."},
        {"", kEmpty},
        {"   ", kEmpty},
        {"\u3000\u3000", kEmpty},
        {"a/b", kForbidden},
        {"a\\b", kForbidden},
        {"c:x", kForbidden},
        {"a|b", kForbidden},
        {"a*b", kForbidden},
        {"a?b", kForbidden},
        {"a\"b", kForbidden},
        {"a<b>", kForbidden},
        {"..x", kForbidden},
        {"x..y", kForbidden},
        {"../x", kForbidden},
        {std::string("a\0b", 3), kForbidden},
        {"a\tb", kForbidden},
        {"a\x7f", kForbidden},
        {"a\u0085b", kForbidden},  // C1 control inside the name
    };
    for (const auto& c : cases) {
        auto got = check_graph_name(c.name);
        // A success and a refusal share one comparison, so a name accepted by mistake shows up as
        // the wrong text.
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.name;
    }
}

// The first save into a data home that does not exist yet makes the home
// and its folder private under a umask of 022; a folder made outside the
// home keeps the umask's mode.
TEST(DataHomeFolders, TheFirstSaveMakesTheHomePrivate) {
    vx::testing::TestHome home;
    // This folder must not exist yet, since the test is about the modes it gets when the save
    // creates it.
    const fs::path data = home.root() / "fresh";
    ::setenv("VEXLUME_HOME", data.c_str(), 1);
    // The reset comes after the variable is set, because the private mode checked below depends on
    // this folder being taken as the data home.
    vx::paths::testing::reset();
    // The umask belongs to the whole process. It is put back before the first assertion, since a
    // fatal one returns at once and would leave 022 in force for later tests.
    const mode_t old = ::umask(022);
    auto saved = save_graph_doc(data / "workflows", "g", doc_of("core:image"));
    std::error_code ec;
    vx::paths::create_dirs(home.root() / "elsewhere" / "deep", ec);
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_FALSE(ec);
    // The mask keeps the permission bits and drops setuid, setgid and sticky, which a parent
    // folder can hand down.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data), fs::perms::owner_all);
    EXPECT_EQ(mode(data / "workflows"), fs::perms::owner_all);
    // A folder outside the home gets the usual 0777 less the umask 022, which is 0755.
    EXPECT_EQ(mode(home.root() / "elsewhere" / "deep"), fs::perms(0755));
    vx::paths::testing::reset();
}

TEST_F(SavedGraphs, EscapingNamesNeverTouchTheDisk) {
    fs::create_directories(dir);
    // This file lies one level above the graphs folder, exactly where "../x" plus ".json" would
    // lead, so a name that slipped through would overwrite, read or delete it.
    write_file(root / "x.json", flow_doc_to_json_pretty(doc_of("text:prompt")));
    const std::string before = read_file(root / "x.json");
    // The absolute name matters because joining an absolute path to a folder with fs::path
    // discards the folder.
    for (std::string name : {"../x", "..", "/tmp/x", "sub/x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(save_graph_doc(dir, name, doc_of("image:gen")).error(), kForbidden);
        EXPECT_EQ(load_saved_graph(dir, name).error(), kForbidden);
        EXPECT_EQ(delete_saved_graph(dir, name).error(), kForbidden);
        // Rename takes two names, and each has to be checked by itself: here the bad one is the
        // source, in the next line the target.
        EXPECT_EQ(rename_saved_graph(dir, name, "y").error(), kForbidden);
        EXPECT_EQ(rename_saved_graph(dir, "y", name).error(), kForbidden);
    }
    EXPECT_EQ(read_file(root / "x.json"), before);
    // The file's text alone wouldn't show a stray new file, so both folders are listed as well.
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_EQ(entries(root), (std::vector<std::string>{"graphs", "x.json"}));
}

TEST_F(SavedGraphs, SaveWritesTheTrimmedNameAtomicallyAndLoadReadsIt) {
    const FlowDoc doc = doc_of("text:prompt");
    auto path = save_graph_doc(dir, "  my flow  ", doc);  // the folder does not exist yet
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir / "my flow.json").string());
    EXPECT_EQ(read_file(dir / "my flow.json"), flow_doc_to_json_pretty(doc));
    // The name is padded differently from the one saved; both trim to "my flow" and so reach the
    // same file.
    auto loaded = load_saved_graph(dir, "\u3000my flow ");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, doc);

    // Saving again replaces the file, leaving nothing else behind.
    const FlowDoc other = doc_of("image:gen");
    ASSERT_TRUE(save_graph_doc(dir, "my flow", other));
    EXPECT_EQ(load_saved_graph(dir, "my flow").value(), other);
    // The listing would show a temporary file left over from either save.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"my flow.json"}));
}

TEST_F(SavedGraphs, SaveFailures) {
    // The folder cannot be made: a file stands where it should be.
    write_file(root / "graphs", "not a folder");
    auto blocked = save_graph_doc(dir, "a", doc_of("text:prompt"));
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(), ::testing::StartsWith("创建目录失败: "));
    // The blocking file has to go, or the next step couldn't create the folder in its place.
    fs::remove(root / "graphs");

    // The file cannot be replaced: a folder holds its name. Nothing is lost.
    fs::create_directories(dir / "a.json" / "inner");
    // The folder holding the name isn't empty, so a save that removed it first would lose "inner".
    // The listing below also shows that no temporary file stays behind after the failure.
    auto refused = save_graph_doc(dir, "a", doc_of("text:prompt"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("写入失败: "));
    EXPECT_TRUE(fs::is_directory(dir / "a.json" / "inner"));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"a.json"}));

    // A FIFO there is named and stays.
    ASSERT_EQ(::mkfifo((dir / "b.json").c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader, so the save has to recognise the
    // kind of the target and refuse.
    auto on_fifo = save_graph_doc(dir, "b", doc_of("text:prompt"));
    ASSERT_FALSE(on_fifo);
    // The message is built in two layers: the inner text names the path and the outer one says
    // that the write failed.
    EXPECT_EQ(on_fifo.error(),
              fmt::format(msg::kGraphWriteFailed, fmt::format(vx::msg::kNotRegularTarget, (dir / "b.json").string())));
    // symlink_status looks at the entry without opening it or following a link.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "b.json")));

    // A document the load would refuse for its size is not saved: the same text.
    auto big = flow_doc_from_str(fmt::format(R"({{"graph":{{"nodes":[],"edges":[]}},"maskBases":{{"n":"{}"}}}})",
                                             std::string(vx::read_limits::kGraph, 'x')));
    // Parsing from a string accepts this document, so the refusal below comes from the save. The
    // mask base alone is kGraph bytes long, and the JSON round it takes the written text over the
    // limit.
    ASSERT_TRUE(big) << big.error();
    auto too_big = save_graph_doc(dir, "big", *big);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(),
              fmt::format(msg::kGraphWriteFailed,
                          vx::read_failure_text(dir / "big.json", std::make_error_code(std::errc::file_too_large),
                                                vx::read_limits::kGraph)));
    EXPECT_FALSE(fs::exists(dir / "big.json"));
}

TEST_F(SavedGraphs, CoordinatesOutsideTheFloatRangeAreRefusedAtSave) {
    // 1e39 from the page reads into a float as infinity: it would be written
    // as null and the graph would never open again.
    struct Case {
        std::string_view where;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*spoil)(FlowDoc&);
    } cases[] = {
        {"positions.n1", [](FlowDoc& d) { d.positions.insert_or_assign("n1", {std::numeric_limits<float>::infinity(), 0}); }},
        {"sizes.n1", [](FlowDoc& d) { d.sizes.insert_or_assign("n1", {0, std::nanf("")}); }},
        {"viewport", [](FlowDoc& d) { d.viewport = records::Viewport{0, 0, -std::numeric_limits<float>::infinity()}; }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh document, so just one coordinate is bad and the place
        // named in the message is unambiguous.
        FlowDoc doc = doc_of("text:prompt");
        c.spoil(doc);
        auto refused = save_graph_doc(dir, "a", doc);
        ASSERT_FALSE(refused) << c.where;
        // The place is written as field and node id, such as "positions.n1", while the viewport
        // has no node and is named alone.
        EXPECT_EQ(refused.error(), fmt::format(msg::kGraphCoordinateOutOfRange, c.where));
        EXPECT_FALSE(fs::exists(dir / "a.json")) << c.where;
    }
    // The largest finite float saves and reopens.
    FlowDoc doc = doc_of("text:prompt");
    doc.positions.insert_or_assign("n1", {std::numeric_limits<float>::max(), -1.5f});
    ASSERT_TRUE(save_graph_doc(dir, "a", doc));
    // Equality is exact on purpose: the largest float must survive being written as decimal text
    // and read back.
    EXPECT_EQ(load_saved_graph(dir, "a").value().positions, doc.positions);
}

TEST_F(SavedGraphs, LoadFailuresLeaveTheFileAlone) {
    fs::create_directories(dir);
    // The message quotes the trimmed name, "never", not the padded one that was passed in.
    auto missing = load_saved_graph(dir, " never ");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), ::testing::StartsWith("读取「never」失败: "));

    write_file(dir / "broken.json", "{\"graph\": {\"nodes\": [}");
    auto broken = load_saved_graph(dir, "broken");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error(), ::testing::StartsWith("解析「broken」失败: "));
    // Only the start of the position is pinned, which leaves the exact column to the parser.
    EXPECT_THAT(broken.error(), ::testing::HasSubstr("line 1 column"));
    EXPECT_EQ(read_file(dir / "broken.json"), "{\"graph\": {\"nodes\": [}");

    // The byte 0xe9 followed by a quote isn't valid UTF-8. This is reported as a failure to read,
    // not to parse, unlike the malformed JSON above.
    write_file(dir / "latin1.json", "{\"graph\":{},\"maskBases\":{\"n\":\"\xe9\"}}");
    EXPECT_THAT(load_saved_graph(dir, "latin1").error(), ::testing::StartsWith("读取「latin1」失败: "));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"broken.json", "latin1.json"}));
}

TEST_F(SavedGraphs, LoadNormalisesTheGraphButNotTheFile) {
    ASSERT_TRUE(save_graph_doc(dir, "old", doc_of("cosyvoice3:tts.synthesize")));
    const std::string stored = read_file(dir / "old.json");
    // Normalising happens on the way in and in memory: the caller sees the current key, while the
    // stored text is compared below and must be byte-equal.
    auto doc = load_saved_graph(dir, "old");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->graph.nodes.at(0).type, "tts:tts.synthesize");
    // The node was written without params, so the model here was added by the load.
    EXPECT_EQ(doc->graph.nodes.at(0).params.get("model")->get<std::string>(), "cosyvoice3");
    // The type given to doc_of has no effect on the layout, so a document of any type serves as
    // the reference.
    EXPECT_EQ(doc->positions, doc_of("x").positions);  // layout untouched
    EXPECT_EQ(read_file(dir / "old.json"), stored);
}

TEST_F(SavedGraphs, ListingKeepsJsonFilesInByteOrder) {
    // A missing folder is an empty library, not an error.
    EXPECT_TRUE(list_saved_graphs(dir).empty());  // no folder yet
    fs::create_directories(dir / "folder.json");  // the kind is not looked at
    for (const char* name : {"b.json", "a.json", "a.JSON", "notes.txt", ".json", "B.json", "流程.json", "v1.2.json"})
        write_file(dir / name, "{}");
    // The suffix is matched with its case, so a.JSON is left out, and ".json" has no name in front
    // of it. Only the last suffix is cut, which keeps "v1.2" whole. Capital B sorts before a
    // because bytes are compared, not letters.
    EXPECT_EQ(list_saved_graphs(dir), (std::vector<std::string>{"B", "a", "b", "folder", "v1.2", "流程"}));
}

TEST_F(SavedGraphs, DeleteRemovesOnceAndOnlyFiles) {
    ASSERT_TRUE(save_graph_doc(dir, "a", doc_of("text:prompt")));
    EXPECT_TRUE(delete_saved_graph(dir, " a "));
    EXPECT_FALSE(fs::exists(dir / "a.json"));
    // Deleting a second time is an error that names the graph, not a silent success.
    EXPECT_EQ(delete_saved_graph(dir, "a").error(), fmt::format(msg::kGraphNotFound, "a"));

    // The folder is empty on purpose: a plain filesystem remove would delete an empty folder, so
    // this shows that the kind is checked first.
    fs::create_directories(dir / "d.json");
    auto folder = delete_saved_graph(dir, "d");
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error(), ::testing::StartsWith("删除「d」失败: "));
    EXPECT_TRUE(fs::is_directory(dir / "d.json"));
}

TEST_F(SavedGraphs, RenameNeverReplacesAWorkflow) {
    ASSERT_TRUE(save_graph_doc(dir, "a", doc_of("text:prompt")));
    ASSERT_TRUE(save_graph_doc(dir, "b", doc_of("image:gen")));
    // Both texts are kept so that the refused renames can be shown to have changed neither file.
    const std::string a = read_file(dir / "a.json"), b = read_file(dir / "b.json");

    // The target is trimmed before it is looked up, so " b " collides with the saved b and the
    // message shows the trimmed name.
    EXPECT_EQ(rename_saved_graph(dir, "a", " b ").error(), fmt::format(msg::kGraphAlreadyExists, "b"));
    EXPECT_EQ(rename_saved_graph(dir, "gone", "c").error(), fmt::format(msg::kGraphNotFound, "gone"));
    EXPECT_EQ(rename_saved_graph(dir, "a", "\u3000").error(), kEmpty);
    EXPECT_EQ(read_file(dir / "a.json"), a);
    EXPECT_EQ(read_file(dir / "b.json"), b);

    // Equal after trimming: nothing is looked at, even a name never saved.
    EXPECT_EQ(rename_saved_graph(dir, " ghost", "ghost ").value(), "ghost");

    EXPECT_EQ(rename_saved_graph(dir, "a", " 新名字 ").value(), "新名字");
    // The content moves over unchanged; together with the listing below this shows a move and not
    // a copy.
    EXPECT_EQ(read_file(dir / "新名字.json"), a);
    EXPECT_EQ(list_saved_graphs(dir), (std::vector<std::string>{"b", "新名字"}));
}

TEST_F(SavedGraphs, MasksAreFreshFilesOfTheGivenBytes) {
    const fs::path masks = root / "masks";
    EXPECT_EQ(write_mask_png(masks, {}).error(), msg::kMaskEmpty);
    // The empty mask is refused before the folder is made.
    EXPECT_FALSE(fs::exists(masks));

    // The bytes start like a PNG but aren't one, so the content is stored without being checked.
    // The 0 in the middle would expose code that treats the data as a C string.
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0, 255, 7};
    auto first = write_mask_png(masks, png);
    auto second = write_mask_png(masks, png);
    ASSERT_TRUE(first && second);
    // The same bytes twice must still give two files, since the name comes from a fresh id and not
    // from the content.
    EXPECT_NE(*first, *second);
    // The pattern is that of a random version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    const std::regex name("mask_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png");
    for (const auto& p : {*first, *second}) {
        EXPECT_EQ(fs::path(p).parent_path(), masks);
        EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), name)) << p;
        EXPECT_EQ(read_file(p), std::string(png.begin(), png.end()));
    }
    EXPECT_EQ(entries(masks).size(), 2u);

    // A file where the folder should be: the folder named with the system text.
    write_file(root / "blocked", "x");
    // The parent of the wanted folder is a file, so creating the folder fails, and the message
    // must name the folder and not the mask file.
    auto blocked = write_mask_png(root / "blocked" / "masks", png);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              vx::write_failure_text(root / "blocked" / "masks", std::make_error_code(std::errc::not_a_directory)));
}

}  // namespace
}  // namespace vx::graph
