// Saved components in a real kernel database under a temporary home: new and
// replaced rows, the creation order, an id that names nothing.
#include "vx/components/components.h"
#include "vx/components/components_messages.h"

#include "vx/json.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace components = vx::app::components;
using vx::app::SaveComponentRequest;

namespace {

// Takes one database through saving, replacing, listing and deleting, each step relying on the
// rows left by the one before. `tick` sleeps two milliseconds between saves so that their
// timestamps differ, which the expected list order depends on.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(Components, SaveReplaceListDelete) {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    ASSERT_TRUE(kernel.init());
    EXPECT_TRUE(components::list(kernel)->empty());

    auto first = components::save(kernel, {"card", "a card", "<div/>"}, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->created_at, first->updated_at);
    tick();
    // An empty name and empty HTML are accepted; nothing in the save checks them.
    auto second = components::save(kernel, {"", std::nullopt, ""}, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_NE(first->id, second->id);
    // Pins the key order of the JSON reply and that a missing description is written as `null`,
    // not left out.
    EXPECT_EQ(vx::json::write(vx::to_json_value(*second)),
              R"({"id":")" + second->id + R"(","name":"","description":null,"html":"","created_at":")" +
                  second->created_at + R"(","updated_at":")" + second->updated_at + "\"}");

    tick();
    auto replaced = components::save(kernel, {"card 2", std::nullopt, "<p/>"}, first->id);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->id, first->id);
    EXPECT_EQ(replaced->description, std::nullopt);
    EXPECT_EQ(replaced->created_at, replaced->updated_at);
    auto listed = components::list(kernel).value();
    ASSERT_EQ(listed.size(), 2u);
    // The first component was updated last, yet the second still leads because it was created
    // later.
    EXPECT_EQ(listed[0].id, second->id);  // creation order, whatever the updates
    EXPECT_EQ(listed[1].name, "card 2");
    EXPECT_EQ(listed[1].description, std::nullopt);
    // The stored creation time survives the replacement, unlike the one in the reply.
    EXPECT_EQ(listed[1].created_at, first->created_at);
    EXPECT_EQ(listed[1].updated_at, replaced->updated_at);

    EXPECT_EQ(components::save(kernel, {"x", std::nullopt, "y"}, "no-such-id").error(), components::msg::kNoComponent);
    // An empty id is still an id: it selects an update that matches no row, and the count of two
    // below shows nothing was inserted.
    EXPECT_EQ(components::save(kernel, {"x", std::nullopt, "y"}, "").error(), components::msg::kNoComponent);
    EXPECT_EQ(components::list(kernel)->size(), 2u);

    EXPECT_TRUE(components::remove(kernel, "no-such-id"));
    EXPECT_TRUE(components::remove(kernel, first->id));
    EXPECT_EQ(components::list(kernel)->size(), 1u);

    // This kernel is never initialised, so it has no database to give.
    vx::kernel::Kernel none;
    EXPECT_EQ(components::list(none).error(), "Database not available");
    EXPECT_EQ(components::save(none, {"x", std::nullopt, "y"}, std::nullopt).error(), "Database not available");
}

}  // namespace
