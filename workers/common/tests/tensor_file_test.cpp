// The tensor file format: a round trip keeps type, shape and elements, and
// every kind of damaged or foreign file reads as a text naming it.
#include "vx/worker/tensor_file.h"

#include <gtest/gtest.h>

#include "vx/file.h"
#include "vx/testing/test_home.h"

namespace fs = std::filesystem;
using vx::worker::DType;
using vx::worker::Tensor;

namespace {

TEST(TensorFile, RoundTripKeepsTypeShapeAndElements) {
    vx::testing::TestHome home;
    const fs::path f = home.root() / "a.bin", i = home.root() / "b.bin";
    ASSERT_TRUE(vx::worker::write_tensor(f, Tensor::floats({2, 3}, {0, 1.5f, -2, 3, 4, 5})));
    ASSERT_TRUE(vx::worker::write_tensor(i, Tensor::ints({4}, {7, -1, 0, 6560})));
    const int64_t any2[] = {-1, 3}, four[] = {4};
    auto a = vx::worker::read_tensor(f, DType::F32, any2);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(a->f32, (std::vector<float>{0, 1.5f, -2, 3, 4, 5}));
    auto b = vx::worker::read_tensor(i, DType::I32, four);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->i32, (std::vector<int32_t>{7, -1, 0, 6560}));
}

TEST(TensorFile, ForeignAndDamagedFilesAreRefusedWithTheirPath) {
    vx::testing::TestHome home;
    const fs::path good = home.root() / "good.bin";
    ASSERT_TRUE(vx::worker::write_tensor(good, Tensor::floats({2, 2}, {1, 2, 3, 4})));
    const std::string bytes = *vx::read_file(good);
    std::string huge = bytes;
    huge[16] = '\xff';  // first extent far beyond the file
    std::string version = bytes;
    version[4] = 9;
    const int64_t shape[] = {2, 2}, other[] = {4};
    struct Case {
        const char* name;
        std::string content;
        DType type;
        std::span<const int64_t> shape;
        const char* says;
    } cases[] = {
        {"json", R"({"width":64})", DType::F32, shape, "不是中间文件"},
        {"empty", "", DType::F32, shape, "不是中间文件"},
        {"truncated", bytes.substr(0, bytes.size() - 3), DType::F32, shape, "已损坏"},
        {"header only", bytes.substr(0, 10), DType::F32, shape, "已损坏"},
        {"extent beyond the file", huge, DType::F32, shape, "已损坏"},
        {"future version", version, DType::F32, shape, "版本 9"},
        {"other type", bytes, DType::I32, shape, "数据类型不对"},
        {"other shape", bytes, DType::F32, other, "形状不对"},
    };
    for (const auto& c : cases) {
        const fs::path p = home.root() / "case.bin";
        ASSERT_TRUE(vx::write_file(p, c.content));
        auto r = vx::worker::read_tensor(p, c.type, c.shape);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.says), std::string::npos) << c.name << ": " << r.error();
        EXPECT_NE(r.error().find(p.string()), std::string::npos) << c.name;
    }
    EXPECT_FALSE(vx::worker::read_tensor(home.root() / "none.bin", DType::F32, shape));
}

}  // namespace
