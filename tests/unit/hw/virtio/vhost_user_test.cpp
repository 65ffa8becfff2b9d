// The building blocks that the vhost-user device models share.

#include "hw/virtio/vhost_user.h"

#include <gtest/gtest.h>

#include <string>

namespace zova {
namespace {

// A realize connects four times at the most; each failure that is tried again is reported, the last one is the
// realize's own.
TEST(VhostUserConnect, EachFailureButTheLastIsReportedBeforeTheNextTry) {
    struct Case {
        int failures;
        int calls;
        int reports;
        bool fails;
    };
    for (const Case c : {Case{0, 1, 0, false}, Case{2, 3, 2, false}, Case{3, 4, 3, false}, Case{9, 4, 3, true}}) {
        int calls = 0;
        LocalError err;
        testing::internal::CaptureStderr();
        const int ret = vhost_user_connect_with_retries(3, err.out(), [&](Error** errp) {
            if (++calls <= c.failures) {
                error_set_msg(errp, "attempt %d failed", calls);
                return -1;
            }
            return 0;
        });
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls, c.calls) << c.failures;
        EXPECT_EQ(ret < 0, c.fails) << c.failures;
        int reports = 0;
        for (size_t at = 0; (at = reported.find("Reconnecting after error: attempt ", at)) != std::string::npos; at++) {
            reports++;
        }
        EXPECT_EQ(reports, c.reports) << reported;
        EXPECT_EQ(bool(err), c.fails) << c.failures;
        if (c.fails) {
            EXPECT_STREQ(error_message_text(err.get()), "attempt 4 failed");
        }
    }
}

}  // namespace
}  // namespace zova
