// Published generators in a real kernel database under a temporary home:
// trimmed names, opaque documents, the list order after changes.
#include "vx/generators/generators.h"
#include "vx/generators/generators_messages.h"

#include "vx/json.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace generators = vx::app::generators;

namespace {

// Runs the generator functions against a kernel initialised anew for each test, and checks results
// mostly through the order of the listed names. The home is declared before the kernel, so it is
// built first and destroyed last. Tests that depend on order must let the clock advance between
// changes, since the list is sorted by the time of the last change. A second kernel that is never
// initialised stands for the case without a database.
struct Generators : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override { ASSERT_TRUE(kernel.init()); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Held in a local so that the records outlive the temporary result while the loop runs.
        const auto listed = generators::list(kernel).value();
        for (const auto& g : listed) out.push_back(g.name);
        return out;
    }
};

// Gives the next change a later timestamp; two changes in the same instant would have no certain
// order.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST_F(Generators, PublishListRenameUpdateDelete) {
    EXPECT_EQ(vx::json::write(vx::to_json_value(generators::list(kernel).value())), "[]");
    const std::string doc = "{\"graph\":{}} not json \xe2\x80\x94";
    // The ideographic space U+3000 is trimmed at both ends like the tab and newline, while the
    // inner space stays.
    auto first = generators::publish(kernel, " \t\u3000海报 生成\u3000\n", doc);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "海报 生成");
    EXPECT_EQ(first->doc, doc);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_EQ(first->id.size(), 36u);
    // Index 14 opens the third group (8 digits, hyphen, 4 digits, hyphen), where a UUID holds its
    // version.
    EXPECT_EQ(first->id[14], '4');
    EXPECT_EQ(vx::json::write(vx::to_json_value(*first)),
              R"({"id":")" + first->id + R"(","name":"海报 生成","doc":"{\"graph\":{}} not json —","created_at":")" +
                  first->created_at + R"(","updated_at":")" + first->updated_at + "\"}");
    tick();
    ASSERT_TRUE(generators::publish(kernel, "b", ""));
    // No tick is needed between these two: they share a name, so either order gives the same list.
    ASSERT_TRUE(generators::publish(kernel, "b", ""));  // names need not be unique
    EXPECT_THAT(names(), ::testing::ElementsAre("b", "b", "海报 生成"));

    tick();
    ASSERT_TRUE(generators::rename(kernel, first->id, "  a  "));
    EXPECT_THAT(names(), ::testing::ElementsAre("a", "b", "b"));
    auto listed = generators::list(kernel).value();
    EXPECT_GT(listed[0].updated_at, listed[0].created_at);
    EXPECT_EQ(listed[0].doc, doc);

    tick();
    // The last entry is chosen so that its move to the front after the update is visible.
    const std::string b = listed[2].id;
    ASSERT_TRUE(generators::update(kernel, b, "new"));
    listed = generators::list(kernel).value();
    EXPECT_EQ(listed[0].id, b);
    EXPECT_EQ(listed[0].doc, "new");

    ASSERT_TRUE(generators::remove(kernel, b));
    EXPECT_TRUE(generators::update(kernel, b, "gone"));  // no row, no failure, nothing made
    EXPECT_TRUE(generators::rename(kernel, b, "gone"));
    EXPECT_THAT(names(), ::testing::ElementsAre("a", "b"));
}

TEST_F(Generators, BlankNamesAndNoDatabase) {
    for (const char* blank : {"", "  ", "\t\u3000\n"}) {
        EXPECT_EQ(generators::publish(kernel, blank, "{}").error(), generators::msg::kBlankName);
        // The id matches no row, which alone would be no failure, so the error can only come from
        // the name.
        EXPECT_EQ(generators::rename(kernel, "x", blank).error(), generators::msg::kBlankName);
    }
    EXPECT_TRUE(names().empty());
    vx::kernel::Kernel none;
    // Both faults at once: the name is tested first and wins.
    EXPECT_EQ(generators::publish(none, " ", "{}").error(), generators::msg::kBlankName);
    EXPECT_EQ(generators::publish(none, "a", "{}").error(), generators::msg::kNoDatabase);
    EXPECT_EQ(generators::list(none).error(), generators::msg::kNoDatabase);
    EXPECT_EQ(generators::update(none, "x", "").error(), generators::msg::kNoDatabase);
    EXPECT_EQ(generators::remove(none, "x").error(), generators::msg::kNoDatabase);
}

}  // namespace
