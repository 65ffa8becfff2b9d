// The log's file and mask as options and the monitor change them: a change that fails leaves the log as it was.

#include "base/util/log.h"

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "tests/unit/base/util/log_capture.h"

namespace zova {
namespace {

TEST(Log, AFileThatCannotBeOpenedLeavesTheLogAsItWas) {
    LogCapture log(LOGMASK_GUEST_ERRORS);
    log_guest_error("before\n");
    LocalError err;
    EXPECT_FALSE(log_set_file_name("/nonexistent/folder/zova.log", err.out()));
    EXPECT_TRUE(err);
    log_guest_error("after\n");
    EXPECT_EQ(log.take(), "before\nafter\n");
}

}  // namespace
}  // namespace zova
