// SipHash-1-3 against CPython's bytes hash and an independent Python
// implementation run as a child process (key 00..0f and the zero key,
// messages 00..n-1 for n = 0..64, so every tail length is crossed).
#include "vx/process.h"
#include "vx/siphash.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

vx::SipKey counting_key() {
    vx::SipKey k{};
    for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

std::string counting_message(size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m += static_cast<char>(i);
    return m;
}

TEST(SipHash, OneThreeMatchesCPythonsBytesHash) {
    // CPython hashes bytes with SipHash-1-3 and a zero key.
    EXPECT_EQ(vx::siphash_1_3("abc"), 0xc03bc3a0042630f2ULL);
    EXPECT_EQ(vx::siphash_1_3("hello world!!"), 0x889cb8545e945df5ULL);
}

// A straight transcription of the algorithm with c and d as parameters.
constexpr const char* kPythonSipHash = R"PY(
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def rnd(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & M; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & M; v3 = rotl(v3, 16) ^ v2
    v0 = (v0 + v3) & M; v3 = rotl(v3, 21) ^ v0
    v2 = (v2 + v1) & M; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]
def siphash(c, d, key, msg):
    k0 = int.from_bytes(key[:8], 'little'); k1 = int.from_bytes(key[8:], 'little')
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    b = msg + bytes((8 - (len(msg) + 1) % 8) % 8) + bytes([len(msg) & 0xff])
    for i in range(0, len(b), 8):
        m = int.from_bytes(b[i:i + 8], 'little')
        v[3] ^= m
        for _ in range(c): v = rnd(v)
        v[0] ^= m
    v[2] ^= 0xff
    for _ in range(d): v = rnd(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]
for key in (bytes(range(16)), bytes(16)):
    for n in range(65):
        print('%016x' % siphash(1, 3, key, bytes(range(n))))
)PY";

TEST(SipHash, OneThreeMatchesIndependentImplementation) {
    vx::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", "-c", kPythonSipHash};
    auto proc = vx::Process::start(std::move(opts));
    ASSERT_TRUE(proc) << proc.error();
    auto out = proc->collect(vx::testing::work_deadline());
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.success()) << out->err;

    std::istringstream lines(out->out);
    std::vector<std::string> expected;
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    ASSERT_EQ(expected.size(), 130u);
    size_t row = 0;
    for (const vx::SipKey& key : {counting_key(), vx::SipKey{}})
        for (size_t n = 0; n <= 64; ++n, ++row)
            EXPECT_EQ(fmt::format("{:016x}", vx::siphash_1_3(counting_message(n), key)), expected[row])
                << "row " << row;
}

}  // namespace
