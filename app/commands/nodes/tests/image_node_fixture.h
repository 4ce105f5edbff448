// What the tests of the in-process image nodes share: a temporary data home
// with a run context, PNGs written from test-made pixels, and one node of a
// worker run by its capability through node dispatch.
#pragma once

#include "vx/flow/nodes/pixels.h"
#include "vx/flow/nodes/register_nodes.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

namespace vx::app::flow::testing {

class ImageNodeTest : public ::testing::Test {
protected:
    explicit ImageNodeTest(std::string worker) : worker_(std::move(worker)) {}

    vx::testing::TestHome home;
    std::shared_ptr<RunContext> run = std::make_shared<RunContext>();
    std::stop_source stop;  // the nodes' stop token

    void SetUp() override {
        register_node_families();
        run->data_home = home.data_home();
        run->run_dir = home.data_home() / "output" / "flow" / "r";
    }
    // home/<name>.png
    std::string png(const std::string& name, const pixels::Image& img) {
        const std::filesystem::path p = home.root() / (name + ".png");
        EXPECT_TRUE(pixels::write_png(p, img));
        return p.string();
    }
    vx::exec::NodeOutcome node(std::string capability, const vx::Json& args) {
        vx::records::NodeType t;
        t.key = worker_ + ":" + capability;
        t.worker = worker_;
        t.capability = std::move(capability);
        vx::exec::NodeContext ctx;
        ctx.stop = stop.get_token();
        return make_node_dispatch(*run, t, args, ctx);
    }
    // The PNG under `port` of a node's outputs, decoded.
    pixels::Image decoded(const vx::exec::NodeOutcome& r, const char* port) {
        EXPECT_TRUE(r) << r.error();
        if (!r) return {};
        auto img = pixels::load_rgba((*r)[port].get<std::string>());
        EXPECT_TRUE(img) << img.error();
        return img ? *img : pixels::Image{};
    }

private:
    std::string worker_;
};

}  // namespace vx::app::flow::testing
