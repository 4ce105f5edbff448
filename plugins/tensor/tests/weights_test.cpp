// Weight files and the weight store: malformed safetensors and GGUF files
// become texts (never an abort), good files give the stored values, matrices
// are mapped without a copy, and the store's names and shape checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vx/tensor/tensor_messages.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"
#include "vx/testing/test_home.h"

namespace fs = std::filesystem;
using namespace vx::tensor;
using vx::tensor::testing::fixture_dir;
using vx::tensor::testing::read_npy;

namespace {

// A safetensors file from a header text and a data size.
std::string safetensors(const std::string& header, size_t data_bytes, uint64_t claimed = 0) {
    // The length field is eight bytes, lowest byte first: 4096 becomes 00 10 followed by six
    // zeros. A nonzero claimed value replaces the header's real size, so a test can promise more
    // header than the file holds.
    std::string b(8, '\0');
    uint64_t n = claimed ? claimed : header.size();
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(n >> (8 * i));
    return b + header + std::string(data_bytes, '\x01');
}

// Reads a tensor's values back as floats whatever its stored type, so that one comparison serves
// mapped, widened and quantized tensors. F32 is copied as it is, because ggml's type traits give
// it no to_float.
std::vector<float> values_of(ggml_tensor* t) {
    std::vector<float> out(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32)
        std::memcpy(out.data(), t->data, out.size() * 4);
    else
        ggml_get_type_traits(t->type)->to_float(t->data, out.data(), static_cast<int64_t>(out.size()));
    return out;
}

// A tolerance of 0 demands exact equality. The size check comes first because the loop indexes
// both vectors by the length of got. ASSERT leaves just this helper: the test is marked failed,
// but its caller goes on.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

}  // namespace

// Each case damages one thing and leaves what is checked earlier intact, so the expected text
// shows which check refused the file. In "past_end", for instance, 4096 header bytes are claimed
// while 2 of header and 4 of data follow the length field, hence the 6.
TEST(WeightFile, MalformedSafetensorsGiveTexts) {
    vx::testing::TestHome home;
    const std::string f32 = R"("dtype":"F32","shape":[2,2])";
    // An empty text means that just the start of the message is compared, because the rest comes
    // from the JSON parser. The "overflow" sizes are chosen so that 2^32 x 2^32 wraps to 0 in 64
    // bits, which would agree with the empty offsets [0,0] if the product were not checked.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"short", std::string("\x10\0\0", 3), fmt::format(msg::kHeaderTruncated, "short")},
        {"past_end", safetensors("{}", 4, 4096), fmt::format(msg::kHeaderPastEnd, "past_end", 4096, 6)},
        {"huge", safetensors("{}", 0, uint64_t(1) << 40), fmt::format(msg::kHeaderTooLarge, "huge", uint64_t(1) << 40, 100u << 20)},
        {"not_json", safetensors("{\"a\":", 0), ""},
        {"array", safetensors("[]", 0), fmt::format(msg::kHeaderNotObject, "array")},
        {"no_offsets", safetensors(R"({"w":{"dtype":"F32","shape":[1]}})", 4),
         fmt::format(msg::kEntryMalformed, "w", "no_offsets", "data_offsets is not a pair of byte offsets")},
        {"dtype", safetensors(R"({"w":{"dtype":"Q9","shape":[1],"data_offsets":[0,4]}})", 4),
         fmt::format(msg::kUnknownDtype, "w", "dtype", "Q9")},
        {"outside", safetensors("{\"w\":{" + f32 + R"(,"data_offsets":[0,16]}})", 8),
         fmt::format(msg::kOffsetsOutside, "w", "outside", 0, 16, 8)},
        {"reversed", safetensors("{\"w\":{" + f32 + R"(,"data_offsets":[16,0]}})", 16),
         fmt::format(msg::kOffsetsOutside, "w", "reversed", 16, 0, 16)},
        {"size", safetensors("{\"w\":{" + f32 + R"(,"data_offsets":[0,12]}})", 16),
         fmt::format(msg::kSizeMismatch, "w", "size", 12, "[2, 2]", "F32", 16)},
        {"overlap", safetensors("{\"a\":{" + f32 + R"(,"data_offsets":[0,16]},"b":{)" + f32 + R"(,"data_offsets":[8,24]}})", 24),
         fmt::format(msg::kOverlap, "a", "b", "overlap")},
        {"overflow", safetensors(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0),
         fmt::format(msg::kSizeOverflow, "w", "overflow", "[4294967296, 4294967296]", "F32")},
        {"negative", safetensors(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
         fmt::format(msg::kEntryMalformed, "w", "negative", "a size is not a count")},
    };
    // The file is named after the case because the messages quote the file name. The "not_json"
    // branch below has that name written into its expected prefix.
    for (const auto& c : cases) {
        const fs::path p = home.root() / c.name;
        vx::testing::write_file(p, c.bytes);
        auto f = WeightFile::open(p);
        ASSERT_FALSE(f) << c.name;
        if (c.text.empty())
            EXPECT_TRUE(f.error().starts_with("safetensors header of not_json is not valid JSON: ")) << f.error();
        else
            EXPECT_EQ(f.error(), c.text) << c.name;
    }
    // A directory has no bytes to map, so it must fail at the opening step with a text, before a
    // format is chosen.
    auto folder = WeightFile::open(home.root());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("cannot open weight file ")) << folder.error();
}

// Covers the ways a tensor gets its memory: a view into the mapping for an aligned matrix, an
// owned F32 copy for a vector, and an owned copy in the stored type for a misaligned matrix.
TEST(WeightFile, SafetensorsValuesMappedOrCopied) {
    auto f = WeightFile::open(fixture_dir() / "small.safetensors");
    ASSERT_TRUE(f) << f.error();
    WeightStore store(*f);
    const auto* base = (*f)->mapping().data();
    // Tells a view from a copy by address: the data pointer must lie in the half-open range of the
    // mapping. The lambda holds base, so f has to stay open while it is used.
    const auto in_mapping = [&](const ggml_tensor* t) {
        auto* p = static_cast<const std::byte*>(t->data);
        return p >= base && p < base + (*f)->mapping().size();
    };

    // A BF16 matrix stays BF16 and points into the mapping.
    auto w = store.scope("model").scope("layers.0").scope("self_attn").get({8, 16}, "q_proj.weight");
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->type, GGML_TYPE_BF16);
    EXPECT_TRUE(in_mapping(*w));
    // The tolerance is 0 because every BF16 value has an exact F32 equivalent, so any difference
    // would be a wrong offset or a wrong shape order.
    expect_near_all(values_of(*w), read_npy(fixture_dir() / "q_proj_weight.npy")->values, 0, "q_proj.weight");

    // An F16 bias is widened to an F32 copy.
    auto b = store.get({8}, "model.layers.0.self_attn.q_proj.bias");
    ASSERT_TRUE(b) << b.error();
    // The shape {8} has one dimension, and that is what makes get() ask for F32. The BF16 matrix
    // above has two and kept its type.
    EXPECT_EQ((*b)->type, GGML_TYPE_F32);
    EXPECT_FALSE(in_mapping(*b));
    expect_near_all(values_of(*b), read_npy(fixture_dir() / "q_proj_bias.npy")->values, 0, "bias");

    // An F32 matrix at an odd offset is copied to aligned memory with its values.
    auto odd = store.get({4, 5}, "odd.f32");
    ASSERT_TRUE(odd) << odd.error();
    // F32 elements need an address divisible by 4. The stored bytes do not start at one, so a view
    // would hand misaligned floats to the compute kernels.
    EXPECT_EQ(reinterpret_cast<uintptr_t>((*odd)->data) % 4, 0u);
    expect_near_all(values_of(*odd), read_npy(fixture_dir() / "odd.npy")->values, 0, "odd.f32");

    // The same request gives the same tensor.
    EXPECT_EQ(*store.get({8, 16}, "model.layers.0.self_attn.q_proj.weight"), *w);
}

TEST(WeightStore, NamesAndShapeChecks) {
    auto f = WeightFile::open(fixture_dir() / "small.safetensors");
    ASSERT_TRUE(f) << f.error();
    // Each scope() returns a new store and leaves the one it was called on unchanged, so model can
    // be reused below for "layers.1" and "norm.weight" after q was made from it.
    const WeightStore model = WeightStore(*f).scope("model");
    const WeightStore q = model.scope("layers.0").scope("self_attn").scope("q_proj");
    EXPECT_EQ(q.full_name("weight"), "model.layers.0.self_attn.q_proj.weight");
    EXPECT_EQ(WeightStore(*f).full_name("weight"), "weight");
    EXPECT_TRUE(q.contains("bias"));
    // contains() looks for a tensor with exactly the full name, here
    // "model.layers.0.self_attn.q_proj.k_proj".
    EXPECT_FALSE(q.contains("k_proj"));

    auto missing = model.scope("layers.1").get({8}, "bias");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format(msg::kCannotFind, "model.layers.1.bias"));
    // The literal repeats the line above on purpose: the first check follows the message constant,
    // this one fails if its wording changes.
    EXPECT_EQ(missing.error(), "cannot find tensor model.layers.1.bias");

    // [16, 8] has as many values as the stored [8, 16], so a check by element count would let a
    // transposed matrix through. The sizes must agree one by one.
    auto wrong = q.get({16, 8}, "weight");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "shape mismatch for model.layers.0.self_attn.q_proj.weight, expected: [16, 8], got: [8, 16]");
    // A trailing size of 1 is not ignored: [16, 1] and [16] hold the same values but differ in
    // rank, and that is a mismatch too.
    auto rank = model.get({16, 1}, "norm.weight");
    ASSERT_FALSE(rank);
    EXPECT_EQ(rank.error(), "shape mismatch for model.norm.weight, expected: [16, 1], got: [16]");
    // The shape {3} is the right one, so the request passes the name and shape checks and is
    // refused for its integer type.
    auto ints = WeightStore(*f).get({3}, "tag.i8");
    ASSERT_FALSE(ints);
    EXPECT_EQ(ints.error(), "tensor tag.i8 of type I8 holds integers, not weights");
}

TEST(WeightFile, MixedGgufLoadsAndCutFilesFail) {
    vx::testing::TestHome home;
    using vx::tensor::testing::GgufTensor;
    using vx::tensor::testing::ramp_values;
    // Shapes are written outermost first, so the last size is the row length. It must be a
    // multiple of the type's block: 64 is two Q8_0 blocks of 32, and 256 is one Q6_K block.
    std::vector<GgufTensor> tensors = {
        {"model.diffusion_model.double_blocks.0.img_attn.qkv.weight", GGML_TYPE_Q8_0, {6, 64}, ramp_values(6 * 64, 1)},
        {"model.diffusion_model.double_blocks.0.img_mlp.0.weight", GGML_TYPE_Q6_K, {4, 256}, ramp_values(4 * 256, 2)},
        {"model.diffusion_model.double_blocks.0.img_mod.lin.bias", GGML_TYPE_F16, {64}, ramp_values(64, 3)},
        {"final_layer.linear.bias", GGML_TYPE_F32, {5}, ramp_values(5, 4)},
    };
    const fs::path p = home.root() / "mixed.gguf";
    ASSERT_TRUE(vx::tensor::testing::write_gguf(p, tensors));

    auto f = WeightFile::open(p);
    ASSERT_TRUE(f) << f.error();
    WeightStore store(*f);
    // The scope leaves out "model.diffusion_model.", which the reader strips from GGUF names. The
    // fourth tensor is stored without that prefix and is asked for by its name as written.
    const WeightStore block = store.scope("double_blocks.0");
    // The tolerances follow the precision of the stored type: Q6_K keeps fewer bits than Q8_0 and
    // gets a wider one, and the F16 vector loses a little when it is written.
    struct Want {
        std::string name;
        ggml_type type;
        float tol;
    } wants[] = {
        {"img_attn.qkv.weight", GGML_TYPE_Q8_0, 0.01f},
        {"img_mlp.0.weight", GGML_TYPE_Q6_K, 0.03f},
        {"img_mod.lin.bias", GGML_TYPE_F32, 1e-3f},  // F16 vector, widened
    };
    // Just the first three tensors lie under double_blocks.0, and wants follows their order, so
    // index i means the same tensor in both lists. The fourth is checked on its own below.
    for (size_t i = 0; i < 3; ++i) {
        auto t = block.get(tensors[i].shape, wants[i].name);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ((*t)->type, wants[i].type) << wants[i].name;
        expect_near_all(values_of(*t), tensors[i].values, wants[i].tol, wants[i].name);
    }
    auto bias = store.get({5}, "final_layer.linear.bias");
    ASSERT_TRUE(bias) << bias.error();
    // This vector is stored as F32, so nothing was rounded and the values must match exactly.
    expect_near_all(values_of(*bias), tensors[3].values, 0, "bias");

    // Cut inside the data, cut inside the header, and a bad header.
    const std::string whole = vx::testing::read_file(p);
    // The data is aligned to 32 bytes, so fewer than 32 bytes of padding can follow the last
    // tensor. Taking off 100 therefore cuts into tensor data and leaves the header whole.
    const size_t cut = whole.size() - 100;
    // The fixed start of a GGUF file takes 24 bytes (magic, version and two counts), so 40 bytes
    // end within what follows it. The junk file keeps the magic so that it reaches the GGUF reader
    // and not the safetensors one.
    const std::pair<const char*, std::string> broken[] = {
        {"cut_data.gguf", whole.substr(0, cut)},
        {"cut_header.gguf", whole.substr(0, 40)},
        {"junk.gguf", "GGUF" + std::string(60, '\xff')},
    };
    for (const auto& [name, bytes] : broken) {
        vx::testing::write_file(home.root() / name, bytes);
        auto b = WeightFile::open(home.root() / name);
        ASSERT_FALSE(b) << name;
        // With a whole header the reader succeeds and the extent check reports the tensor, ending
        // with the size of the shortened file. The other two fail inside ggml's reader, so their
        // text has its prefix.
        if (std::string_view(name) == "cut_data.gguf")
            EXPECT_TRUE(b.error().starts_with("tensor ") && b.error().ends_with(fmt::format("of {})", cut))) << b.error();
        else
            EXPECT_TRUE(b.error().starts_with(fmt::format("{} is not a readable GGUF file: ", name))) << b.error();
    }
}

namespace {

// A GGUF file byte for byte: version, counts, one key and the tensor
// headers as given, then `data` bytes after the 32-byte alignment.
struct RawTensor {
    // The name's length is written from the string itself, so it is always true to the name. The
    // fields a case can falsify here are the sizes, the type and the offset.
    std::string name;
    std::vector<int64_t> ne;  // innermost first, as stored
    int32_t type = 0;         // F32
    // Counted from the start of the data section, not of the file. A first tensor belongs at 0.
    uint64_t offset = 0;
};
// The defaults describe a well-formed file, so a case names just the fields it wants wrong. The
// order of the fields matters, because the cases use designated initializers.
struct RawGguf {
    uint32_t version = 3;
    std::optional<int64_t> n_tensors = std::nullopt;  // the tensors' count when unset
    uint64_t key_length = 0;           // the key's own length when 0
    std::vector<RawTensor> tensors;
    // This is independent of what the tensors claim, which lets a case promise more data than it
    // has.
    size_t data = 0;
};
template <typename T>
void put(std::string& s, T v) {
    // Copies the value in the machine's own byte order, which must be little-endian for a GGUF
    // file. The width written is that of T, so callers cast to the exact field type; a plain int
    // where 8 bytes belong would shift all that follows.
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// Writes the fields in the order in which a GGUF reader consumes them, since nothing in the format
// marks where a field begins. A wrong count or length therefore changes how all later bytes are
// read.
std::string gguf_bytes(const RawGguf& f) {
    std::string s = "GGUF";
    put(s, f.version);
    put(s, f.n_tensors.value_or(int64_t(f.tensors.size())));
    put(s, int64_t(1));
    const std::string key = "general.name";
    // A false length changes this field alone; the real key still follows, so the reader is told
    // to take far more bytes than exist.
    put(s, f.key_length ? f.key_length : uint64_t(key.size()));
    s += key;
    put(s, uint32_t(8));  // string
    put(s, uint64_t(4));
    s += "tiny";
    for (const auto& t : f.tensors) {
        put(s, uint64_t(t.name.size()));
        s += t.name;
        put(s, uint32_t(t.ne.size()));
        for (int64_t d : t.ne) put(s, d);
        put(s, t.type);
        put(s, t.offset);
    }
    // Rounds up to the next multiple of 32. With one tensor "w" of one dimension the headers end
    // at byte 93, and (93 + 31) / 32 * 32 = 96 is where the data begins.
    s.resize((s.size() + 31) / 32 * 32, '\0');
    return s + std::string(f.data, '\x01');
}

}  // namespace

// The tensor {4} of F32 takes 16 bytes, which is the data size in most cases, so the one changed
// field is what gets the file refused. "outside" asks for 64 values, 256 bytes, with 16 present.
TEST(WeightFile, HostileGgufFilesSayWhy) {
    vx::testing::TestHome home;
    // Two sizes of 2^40 multiply to 2^80, which is 0 modulo 2^64, so an unchecked product would
    // look like an empty tensor.
    const int64_t big = int64_t(1) << 40;
    struct Case {
        const char* name;
        RawGguf file;
        std::string text;  // the whole text, or after "<name> is not a readable GGUF file: "
        // True where WeightFile's own checks refuse a file that ggml's reader accepted; such texts
        // lack the reader's prefix.
        bool whole = false;
    } cases[] = {
        {"version", {.version = 99, .tensors = {{"w", {4}}}, .data = 16}, "only supports up to version"},
        {"count", {.n_tensors = int64_t(1) << 60, .tensors = {{"w", {4}}}, .data = 16}, "number of tensors"},
        {"string", {.key_length = uint64_t(1) << 40, .tensors = {{"w", {4}}}, .data = 16}, "string length"},
        {"type", {.tensors = {{"w", {4}, 999}}, .data = 16}, "invalid ggml type"},
        {"misaligned", {.tensors = {{"w", {4}, 0, 8}}, .data = 32}, "has offset 8, expected 0"},
        {"overflow", {.tensors = {{"w", {big, big}}}, .data = 16},
         fmt::format(msg::kSizeOverflow, "w", "overflow", "[1099511627776, 1099511627776]", "F32"), true},
        {"outside", {.tensors = {{"w", {64}}}, .data = 16}, "", true},
    };
    for (const auto& c : cases) {
        const fs::path p = home.root() / c.name;
        vx::testing::write_file(p, gguf_bytes(c.file));
        auto f = WeightFile::open(p);
        ASSERT_FALSE(f) << c.name;
        // Tested before c.whole because this case has no text to compare with: just the start of
        // its message is fixed here, not the offsets after it.
        if (std::string_view(c.name) == "outside")
            EXPECT_TRUE(f.error().starts_with("tensor w of outside lies outside the file")) << f.error();
        else if (c.whole)
            EXPECT_EQ(f.error(), c.text) << c.name;
        else
            EXPECT_TRUE(f.error().starts_with(fmt::format(msg::kGgufUnreadable, c.name, "")) &&
                        f.error().find(c.text) != std::string::npos)
                << c.name << ": " << f.error();
    }
}

namespace {

// The resident KiB of this process's mappings of `path` (/proc/self/smaps).
size_t mapped_rss_kib(const std::filesystem::path& path) {
    std::ifstream in("/proc/self/smaps");
    // One file can appear as several mappings, for instance after part of it was given other
    // access flags, so the sizes are summed.
    size_t kib = 0;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A mapping begins with a line such as "7f00-7f10 r--p ...", followed by its fields. The
        // hex digit alone is not enough, since "AnonHugePages:" starts with one too; the dash
        // before the first space tells them apart.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(" ") != std::string::npos &&
            line.find('-') < line.find(' '))
            inside = line.ends_with(path.string());
        else if (inside && line.starts_with("Rss:"))
            kib += std::stoul(line.substr(4));
    }
    return kib;
}

}  // namespace

// Once a matrix is copied to owned F32 (an F16 one widened, an F32 one as it
// is), the 4 or 8 MiB of its file's pages are given back: the copy holds the
// values, the mapping almost nothing.
TEST(WeightFile, OwnedF32CopiesGiveTheirFilePagesBack) {
    for (ggml_type stored : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        SCOPED_TRACE(vx::tensor::type_text(stored));
        vx::testing::TestHome home;
        const std::filesystem::path path = home.root() / "matrix.gguf";
        std::vector<float> values(2048 * 1024);
        // The values repeat 0 to 0.999 in steps of 0.001, so neighbours differ and a shifted copy
        // would show.
        for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 1000) / 1000.0f;
        ASSERT_TRUE(vx::tensor::testing::write_gguf(path, {{"w", stored, {2048, 1024}, values}}));
        auto file = vx::tensor::WeightFile::open(path);
        ASSERT_TRUE(file) << file.error();
        const vx::tensor::TensorEntry& entry = *(*file)->find("w");
        // Calls tensor() directly with widening on, because WeightStore::get asks for it just for
        // one-dimensional shapes and this matrix would stay a view.
        auto t = (*file)->tensor(entry, true);
        ASSERT_TRUE(t) << t.error();
        ASSERT_EQ((*t)->type, GGML_TYPE_F32);
        const auto* data = static_cast<const std::byte*>((*t)->data);
        const std::byte* mapped = (*file)->mapping().data() + entry.offset;
        // The two byte ranges must not overlap at all: the copy ends before the mapped tensor
        // begins or starts after it ends.
        EXPECT_TRUE(data + ggml_nbytes(*t) <= mapped || data >= mapped + entry.bytes) << "a view of the mapping";
        const float* got = static_cast<const float*>((*t)->data);
        // Looks at the first value, the largest one (index 999 holds 0.999) and the last one,
        // whose index 2097151 gives 0.151. The last shows that the copy reached the end.
        for (size_t i : {size_t(0), size_t(999), values.size() - 1}) {
            // F16 cannot hold most of these values exactly, so the expected value takes the same
            // trip through F16 and can then be compared without a tolerance.
            const float want = stored == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(values[i])) : values[i];
            EXPECT_EQ(got[i], want) << i;
        }
        // Not zero, because the file's header and the partly covered pages at the ends of the
        // tensor may stay resident. 64 KiB is far below the 4 MiB of the smaller matrix.
        EXPECT_LT(mapped_rss_kib(path), 64u);
    }
}
