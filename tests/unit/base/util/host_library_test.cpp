// Host libraries opened at run time: binding into a typed table, and the errors of a missing library or function.

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>

#include "base/util/error.h"
#include "base/util/host_library.h"

namespace zova {
namespace {

// Opens zlib by its file name and calls it through a table whose slots take their types from the
// zlib header, so a bound pointer has the signature of the real function. A library has to be
// opened before its functions are bound, and the && chains stop at the first failure, which leaves
// its text in the LocalError.
struct ZlibLibrary : HostLibrary {
    decltype(&::zlibVersion) zlibVersion = nullptr;
    decltype(&::crc32) crc32 = nullptr;
};

TEST(HostLibraryTest, BindsFunctionsThatCallTheLibrary) {
    ZlibLibrary library;
    LocalError err;
    ASSERT_TRUE(library.open("libz.so.1", err.out()) && ZOVA_HOST_BIND(library, zlibVersion, err.out()) &&
                ZOVA_HOST_BIND(library, crc32, err.out()))
        << err.message();
    EXPECT_STREQ(library.zlibVersion(), ::zlibVersion());
    // The array is built from single characters, so sizeof is 9 and no terminating zero enters the
    // checksum.
    const Bytef text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The standard check value of CRC-32.
    EXPECT_EQ(library.crc32(0, text, sizeof text), 0xcbf43926u);
}

TEST(HostLibraryTest, ReportsWhatIsMissing) {
    struct Case {
        const char* soname;
        const char* function;
        const char* expected;
    };
    const Case cases[] = {
        {"libzova-absent.so.1", nullptr, "libzova-absent.so.1"},
        {"libz.so.1", "zova_no_such_function", "zova_no_such_function is missing from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soname);
        HostLibrary library;
        LocalError err;
        void (*slot)() = nullptr;
        // In the first case open() fails and && skips bind(), so the null function name is not
        // passed on.
        const bool ok = library.open(c.soname, err.out()) && library.bind(slot, c.function, err.out());
        EXPECT_FALSE(ok);
        EXPECT_EQ(slot, nullptr);
        EXPECT_NE(std::string(err.message()).find(c.expected), std::string::npos) << err.message();
    }
}

}  // namespace
}  // namespace zova
