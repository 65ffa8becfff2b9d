// IOThread objects: their thread, their parameters and their end.

#include "base/async/iothread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/async/bottom_half.h"
#include "base/zom/property.h"
#include "schema/misc.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

class IOThreadTest : public MainLoopTest {
protected:
    // The new object becomes a child of the objects root under `id`. Callers get a plain pointer
    // and end the object with object_unparent() rather than by dropping a reference.
    IOThread* make(const char* id) {
        Object* obj = object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(), id, {}, &error_abort);
        return object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD);
    }
};

TEST_F(IOThreadTest, RunsItsContextInItsOwnThread) {
    IOThread* iothread = make("io0");
    EXPECT_GT(iothread->thread_id.load(), 0);
    EXPECT_EQ(object_property_get_int(iothread, "poll-max-ns", &error_abort), 32768);
    EXPECT_EQ(object_property_get_int(iothread, "poll-grow", &error_abort), 0);
    EXPECT_FALSE(zova_in_iothread());
    EXPECT_EQ(iothread_find("io0"), iothread);
    EXPECT_EQ(iothread_id_copy(iothread), "io0");

    // 0 means the callback has not run yet, 1 that it ran in an iothread and 2 that it ran
    // elsewhere. It is atomic because another thread writes it while this one polls.
    std::atomic<int> seen = 0;
    aio_bh_schedule_once(
        iothread_get_aio_context(iothread), [&seen] { seen = zova_in_iothread() ? 1 : 2; }, "test");
    while (seen.load() == 0) {
        g_usleep(1000);
    }
    EXPECT_EQ(seen.load(), 1);

    // The main context's sources run there too once it has been asked for.
    GMainContext* main_context = iothread_get_main_context(iothread);
    std::atomic<bool> idle_ran = false;
    // The source fires once, since its callback returns G_SOURCE_REMOVE. The flag lives on this
    // stack, so the test must not leave before the loop below has seen it set.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](void* flag) -> gboolean {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return G_SOURCE_REMOVE;
        },
        &idle_ran, nullptr);
    g_source_attach(idle, main_context);
    // Attaching gave the context a reference of its own, so the one from the constructor can go.
    g_source_unref(idle);
    while (!idle_ran.load()) {
        g_usleep(1000);
    }

    iothread_stop(iothread);
    // A second stop has to return without harm, and the object must still be fit for unparenting
    // after it.
    iothread_stop(iothread);
    object_unparent(iothread);
    EXPECT_EQ(iothread_find("io0"), nullptr);
}

TEST_F(IOThreadTest, ParametersAndQueries) {
    IOThread* first = make("first");
    // Created between the two ordinary ones, so a query that counted it would return three entries
    // and put "second" at index 2.
    IOThread* internal = iothread_create_internal("hidden", &error_abort);
    IOThread* second = make("second");

    LocalError err;
    EXPECT_FALSE(object_property_set_int(first, "poll-max-ns", -1, err.out()));
    EXPECT_STREQ(err.message(), "poll-max-ns value must be in range [0, 9223372036854775807]");
    // The refused -1 must leave the default in place.
    EXPECT_EQ(first->poll_max_ns, 32768);
    ASSERT_TRUE(object_property_set_int(second, "poll-shrink", 3, &error_abort));

    const std::vector<IOThreadInfo> list = iothread_query_all();
    // This has to end the test on a mismatch, as the lines below index both entries.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "first");
    EXPECT_EQ(list[1].id, "second");
    EXPECT_EQ(list[1].poll_shrink, 3);
    EXPECT_EQ(list[1].thread_id, second->thread_id.load());

    // The internal one has its own call for its end; the other two leave through their parent.
    iothread_destroy_internal(internal);
    object_unparent(first);
    object_unparent(second);
}

}  // namespace
}  // namespace zova
