// The trace events of the visitor's operations: each names the visitor and what it visits.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/util/error.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"
#include "schema/common.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

// The expected lines hold addresses as text, so they are formatted with %p to match those in the
// trace.
std::string pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

TEST(VisitorTrace, AnAlternateIsOpenedAndClosedAroundItsBranch) {
    Error* err = nullptr;
    const Ref<ZObject> root = zobject_parse_json(R"({"a": "text", "b": null})", &err);
    ASSERT_TRUE(root) << err->message;
    TraceCapture trace("visit_*");
    // Both values live outside the block below, because the expected text needs their addresses
    // after the visitor has gone.
    StrOrNull a;
    StrOrNull b;
    const void* visitor = nullptr;
    {
        // The visitor is destroyed at the end of this block, before the trace is taken; otherwise
        // the final visit_free line would be absent.
        VisitorPtr v = zobject_input_visitor_new(root.get());
        visitor = v.get();
        ASSERT_TRUE(visit_start_struct(v.get(), nullptr, &err));
        ASSERT_TRUE(visit_type(v.get(), "a", &a, &err));
        ASSERT_TRUE(visit_type(v.get(), "b", &b, &err));
        ASSERT_TRUE(visit_check_struct(v.get(), &err));
        visit_end_struct(v.get());
    }
    const std::string text = trace.take();
    const std::string v = pointer(visitor);
    // The closing event of an alternate carries the address of its union `u`, while the string
    // event carries that of the string held inside it. The null branch has no object to name, so
    // its line ends after the member's name.
    const std::string expected =
        "visit_start_struct v=" + v + " name=null\n" + "visit_start_alternate v=" + v + " name=a\n" +
        "visit_type_str v=" + v + " name=a obj=" + pointer(&a.u.get<std::string>()) + "\n" +
        "visit_end_alternate v=" + v + " obj=" + pointer(&a.u) + "\n" + "visit_start_alternate v=" + v + " name=b\n" +
        "visit_type_null v=" + v + " name=b\n" + "visit_end_alternate v=" + v + " obj=" + pointer(&b.u) + "\n" +
        "visit_check_struct v=" + v + "\n" + "visit_end_struct v=" + v + "\n" + "visit_free v=" + v + "\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(a.u.get<std::string>(), "text");
}

}  // namespace
}  // namespace zova
