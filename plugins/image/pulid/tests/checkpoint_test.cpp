// The checkpoint reader on torch.save files (strided views, shared storages,
// half types, a key filter) and on broken archives and hostile pickles, each
// of which must give a text instead of running code or reading out of range.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pulid_fixture.h"
#include "vx/image_pulid/checkpoint.h"
#include "vx/testing/test_home.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::plugins::image::pulid;
using pulid_test::fixture;

// The tests open torch.save archives through Checkpoint::open, look tensors up by key and widen
// their values to floats, so archive reading, pickle decoding and view resolution are judged
// together by what comes out. Failures are compared by text, since both opening and conversion
// return an error in place of a value. The pointer this lookup returns points into the
// checkpoint's own tensor list, so it holds only while that checkpoint lives, and it is null for
// an unknown key.
const CheckpointTensor* find(const Checkpoint& c, const std::string& key) {
    for (const auto& t : c.tensors())
        if (t.key == key) return &t;
    return nullptr;
}

TEST(Checkpoint, ReadsViewsSharedStoragesAndHalfTypes) {
    auto c = Checkpoint::open(fixture("views.pt"));
    ASSERT_TRUE(c) << c.error();
    // The five tensors of the table below plus the integer tensor "ids", which is listed on
    // opening and refused only when converted.
    EXPECT_EQ(c->tensors().size(), 6u);
    struct Case {
        const char* key;
        Shape shape;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"t", {4, 3}, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},  // a transposed 3 × 4
        {"lo", {3}, {2, 3, 4}},
        {"hi", {4}, {6, 7, 8, 9}},
        {"half", {3}, {0.5f, -2.0f, 65504.0f}},
        {"bf", {3}, {1.0f, -0.15625f, 2.9975e38f}},
    };
    for (const Case& k : cases) {
        const CheckpointTensor* t = find(*c, k.key);
        ASSERT_NE(t, nullptr) << k.key;
        EXPECT_EQ(t->shape, k.shape) << k.key;
        auto v = to_f32_values(*t);
        ASSERT_TRUE(v) << v.error();
        ASSERT_EQ(v->size(), k.values.size()) << k.key;
        // The tolerance is relative because the values run from 0 to about 3e38. BF16 keeps 8
        // significant bits, so rounding may cost up to 1/256, about 3.9e-3, just inside the 4e-3.
        // An expected 0 leaves no tolerance and must match exactly.
        for (size_t i = 0; i < v->size(); ++i) EXPECT_NEAR((*v)[i], k.values[i], std::abs(k.values[i]) * 4e-3) << k.key;
    }
    EXPECT_EQ(find(*c, "lo")->storage.data(), find(*c, "hi")->storage.data()) << "one storage, used in place";
    auto ids = to_f32_values(*find(*c, "ids"));
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error(), "dtype I64 is not a float type");
}

TEST(Checkpoint, PrefixSkipsOtherKeysAndHandWrittenArchivesRead) {
    auto c = Checkpoint::open(fixture("eva_f32.pt"), "visual.");
    ASSERT_TRUE(c) << c.error();
    for (const auto& t : c->tensors()) EXPECT_TRUE(t.key.starts_with("visual.")) << t.key;
    // The filter is a plain prefix with its dot, so a key that is only "visual" does not pass.
    EXPECT_EQ(find(*c, "visual"), nullptr);
    // Guards the loop above, which would also succeed on an empty list.
    EXPECT_NE(find(*c, "visual.cls_token"), nullptr);

    auto h = Checkpoint::open(fixture("hand_ok.pt"));
    ASSERT_TRUE(h) << h.error();
    ASSERT_EQ(h->tensors().size(), 1u);
    EXPECT_EQ(*to_f32_values(h->tensors()[0]), (std::vector<float>{0, 1, 2, 3}));
}

TEST(Checkpoint, BrokenAndHostileFilesGiveTexts) {
    struct Case {
        const char* file;
        const char* error;
    };
    // The two size cases differ: "past_storage" declares more elements than its bytes can hold,
    // while "expanded" claims 2^32 elements over a storage of 4, a count that would wrap to 0 in
    // 32 bits.
    const Case cases[] = {
        {"system.pt", "global posix.system is not allowed"},
        {"builtins.pt", "global builtins.eval is not allowed"},
        {"past_view.pt", "tensor w reaches past its storage of 4 elements"},
        {"past_storage.pt", "storage 0 of 400 elements needs more than its 16 bytes"},
        {"no_storage.pt", "storage 9 has no entry"},
        {"expanded.pt", "tensor w has 4294967296 elements, more than the 4 of its storage"},
        {"not_dict.pt", "pickle does not hold a dictionary"},
        {"compressed.pt", "zip entry arc/data.pkl is compressed (method 8)"},
        {"truncated_pickle.pt", "pickle ends inside an instruction at byte"},
        {"cut.pt", "no zip end-of-directory record"},
        {"garbage.pt", "no zip end-of-directory record"},
        {"absent.pt", "cannot open"},
    };
    for (const Case& k : cases) {
        auto c = Checkpoint::open(fixture(k.file));
        ASSERT_FALSE(c) << k.file;
        // Searched as a part of the message, because some texts go on with details such as a byte
        // position.
        EXPECT_NE(c.error().find(k.error), std::string::npos) << k.file << ": " << c.error();
    }
}

// Every single-byte change of a small archive (its directory, headers and
// pickle) and every truncation gives a result or a text, never a crash.
TEST(Checkpoint, DamagedBytesNeverCrash) {
    const std::string whole = vx::testing::read_file(fixture("hand_ok.pt"));
    ASSERT_FALSE(whole.empty());
    vx::testing::TestHome home;
    const fs::path p = home.root() / "damaged.pt";
    size_t opened = 0, refused = 0;
    // Each position gives two files: the first "at" bytes alone, from the empty file upwards, and
    // the full length with one byte changed. XOR with a nonzero mask never leaves the byte as it
    // was.
    for (size_t at = 0; at < whole.size(); ++at) {
        for (const std::string& bytes : {whole.substr(0, at), [&] {
                 std::string s = whole;
                 s[at] = char(s[at] ^ 0x5a);
                 return s;
             }()}) {
            // The temporary stream closes at the end of this statement, so the bytes are on disk
            // before the open below.
            std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
            auto c = Checkpoint::open(p);
            if (!c) {
                ++refused;
                continue;
            }
            ++opened;
            // A damaged file that still opens may describe odd views, so each tensor is walked
            // too; an error here is as good as values.
            for (const auto& t : c->tensors()) (void)to_f32_values(t);
        }
    }
    // Truncations account for at most whole.size() refusals, so a larger count proves that some
    // changed byte was refused as well.
    EXPECT_GT(refused, whole.size());
    EXPECT_GT(opened, 0u);
}

}  // namespace
