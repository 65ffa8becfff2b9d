// The log's file and mask as options and the monitor change them: a change that fails leaves the log as it was.

#include "base/util/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/util/error.h"
#include "tests/unit/base/util/log_capture.h"

namespace zova {
namespace {

// Changes the log's file and its address filter and checks what gets through afterwards. Both
// settings belong to the whole process: LogCapture puts the file back when it goes, while the
// filter is replaced by each accepted text and has to be reset by the test.
TEST(Log, AFileThatCannotBeOpenedLeavesTheLogAsItWas) {
    LogCapture log(LOGMASK_GUEST_ERRORS);
    log_guest_error("before\n");
    LocalError err;
    // The capture is active during the failed change, so the second message reaches the same file
    // only if both the old file and the mask stay in force.
    EXPECT_FALSE(log_set_file_name("/nonexistent/folder/zova.log", err.out()));
    EXPECT_TRUE(err);
    log_guest_error("after\n");
    EXPECT_EQ(log.take(), "before\nafter\n");
}

TEST(Log, AddressFilterRanges) {
    struct Case {
        const char* text;
        const char* message;  ///< Empty when the text is accepted.
        std::vector<uint64_t> inside = {};
        std::vector<uint64_t> outside = {};
    };
    // A+N covers N addresses from A upwards, A-N covers N addresses that end at A, and A..B
    // includes both ends. So 0x1000-0x100 is 0xf01 to 0x1000. An empty text is accepted and lets
    // no address pass.
    for (const Case& c : {
             Case{"0x1000+0x100", "", {0x1000, 0x10ff}, {0xfff, 0x1100}},
             Case{"0x1000-0x100", "", {0xf01, 0x1000}, {0xf00, 0x1001}},
             Case{"0x1000..0x1000,5..6", "", {0x1000, 5, 6}, {0xfff, 0x1001, 7}},
             Case{"0..0xffffffffffffffff", "", {0, UINT64_MAX}},
             Case{"", "", {}, {0, UINT64_MAX}},
             Case{"0x1000+0", "Invalid range"},
             Case{"0xffffffffffffffff+2", "Invalid range"},
             Case{"0x10-0x20", "Invalid range"},
             Case{"0x10..0x5", "Invalid range"},
             Case{"0x1000", "Bad range specifier"},
             Case{"x+1", "Invalid number to the left of +"},
             Case{"1..2x", "Invalid number to the right of .."},
         }) {
        LocalError err;
        // An empty message stands for success, so one field gives both the expected result and the
        // expected error text.
        EXPECT_EQ(zova_set_dfilter_ranges(c.text, err.out()), !*c.message) << c.text;
        EXPECT_STREQ(err.message(), c.message) << c.text;
        for (const uint64_t address : c.inside) {
            EXPECT_TRUE(log_addr_in_dfilter(address)) << c.text << " " << address;
        }
        for (const uint64_t address : c.outside) {
            EXPECT_FALSE(log_addr_in_dfilter(address)) << c.text << " " << address;
        }
    }
    // Everything passes again for the tests that follow.
    zova_set_dfilter_ranges("0..0xffffffffffffffff", &error_abort);
}

}  // namespace
}  // namespace zova
