// Libraries opened on first use: a table binds from a real library, and each
// way a library can be unusable (not found, not a library, a function it
// lacks) ends in an error naming what is missing instead of a crash.
#include "vx/shared_library.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

// Declared only, never defined: no library has it.
extern "C" int vx_no_such_function(int);

namespace {

#define VX_ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
VX_LIBRARY_API(Zlib, "libz.so.1", VX_ZLIB_FUNCTIONS);

#define VX_ZLIB_AND_MORE(X) X(zlibVersion) X(vx_no_such_function)
VX_LIBRARY_API(ZlibAndMore, "libz.so.1", VX_ZLIB_AND_MORE);

#define VX_NOWHERE_FUNCTIONS(X) X(zlibVersion)
VX_LIBRARY_API(Nowhere, "libvx-nowhere.so.7", VX_NOWHERE_FUNCTIONS);

TEST(SharedLibrary, ATableBindsEveryFunctionOnce) {
    const auto& z = vx::library_api<Zlib>();
    ASSERT_TRUE(z) << z.error();
    EXPECT_STREQ(z->zlibVersion(), ZLIB_VERSION);
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(z->crc32(0, abc, 3), 0x352441c2u);
    EXPECT_EQ(&vx::library_api<Zlib>(), &z);  // opened once, the same table after
}

TEST(SharedLibrary, AnUnusableLibraryIsAnErrorNamingIt) {
    vx::testing::TestHome home;
    const auto not_elf = home.root() / "libfake.so.1";
    vx::testing::write_file(not_elf, "not a library");
    struct Case {
        const char* file;
        std::string names;
    } cases[] = {
        {"libvx-nowhere.so.7", "libvx-nowhere.so.7"},
        {not_elf.c_str(), not_elf.string()},
    };
    for (const auto& c : cases) {
        auto lib = vx::SharedLibrary::open(c.file);
        ASSERT_FALSE(lib) << c.file;
        EXPECT_NE(lib.error().find(c.names), std::string::npos) << lib.error();
    }
    const auto& nowhere = vx::library_api<Nowhere>();
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().find("libvx-nowhere.so.7"), std::string::npos) << nowhere.error();
}

TEST(SharedLibrary, AMissingFunctionFailsTheWholeTable) {
    const auto& t = vx::library_api<ZlibAndMore>();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "libz.so.1 has no symbol vx_no_such_function");
}

}  // namespace
