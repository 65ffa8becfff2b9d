// The request list and the task pool.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "host/block/core/aio_task.h"
#include "host/block/core/reqlist.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

// Drives the block layer's request list and task pool from coroutines on a real main loop. Test
// bodies enter through run_co, which keeps turning the loop until the body has finished, so a body
// may yield or wait. Pool tasks give up control through yield_once and record their start and end
// in a shared log, from which the tests read how tasks interleaved.
class TaskPoolTest : public MainLoopTest {
protected:
    template <class F>
    void run_co(F body) {
        // The coroutine holds this flag and the body by reference, so this frame must outlive it;
        // waiting for the flag ensures that.
        bool done = false;
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                         body();
                         done = true;
                     }));
        run_until([&] { return done; });
    }
};

void yield_once() {
    // The wake-up has to be queued before yielding, since nothing else would resume this
    // coroutine.
    aio_co_schedule(zova_get_aio_context(), zova_coroutine_self());
    zova_coroutine_yield();
}

TEST_F(TaskPoolTest, RequestListOverlapsAndWaits) {
    BlockReqList reqs;
    BlockReq req;
    reqlist_init_req(&reqs, &req, 0, 65536);
    // Ranges are half-open: a request of 65536 bytes at 0 covers bytes 0 to 65535, so 65536 is
    // free and 65535 conflicts.
    EXPECT_EQ(reqlist_find_conflict(&reqs, 65536, 70000 - 65536), nullptr);
    EXPECT_EQ(reqlist_find_conflict(&reqs, 65535, 1), &req);
    // Shrinking to its own length wakes nobody; a shrink that clears the range lets the waiter on.
    std::vector<int> order;
    bool waiter_done = false;
    aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                     reqlist_wait_until_clear(&reqs, 40000, 100, nullptr);
                     order.push_back(2);
                     waiter_done = true;
                 }));
    EXPECT_FALSE(waiter_done);
    // Shrinks and drops come from coroutines, as those of the list's owners do.
    run_co([&] { reqlist_shrink_req(&req, 65536); });
    EXPECT_FALSE(zova_co_queue_is_empty(&req.wait_queue));
    run_co([&] { reqlist_shrink_req(&req, 50000); });
    // Gives a woken waiter a turn to run. Its range, 40000 to 40099, still lies below 50000, so it
    // must keep waiting; only the cut to 30000 clears it.
    main_loop_wait(true);
    EXPECT_FALSE(waiter_done);
    order.push_back(1);
    run_co([&] { reqlist_shrink_req(&req, 30000); });
    run_until([&] { return waiter_done; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    run_co([&] { reqlist_drop_req(&req); });
    EXPECT_TRUE(reqs.entries.empty());
}

struct StepTask : AioTask {
    int result = 0;
    int yields = 0;
    std::vector<int>* log = nullptr;
    int index = 0;
};

int step_task_run(StepTask* t) {
    // Logs the index on entry and its negative on exit, so 1, -1, 2 means task 1 ended before task
    // 2 began.
    t->log->push_back(t->index);
    for (int i = 0; i < t->yields; i++) {
        yield_once();
    }
    t->log->push_back(-t->index);
    return t->result;
}

TEST_F(TaskPoolTest, PoolBoundsBusyTasksAndKeepsTheFirstError) {
    EXPECT_EQ(aio_task_pool_get_status(nullptr), 0);
    std::vector<int> log;
    run_co([&] {
        // One at a time: each task ends before the next begins.
        std::unique_ptr<AioTaskPool> pool = aio_task_pool_new(1);
        for (int i = 1; i <= 3; i++) {
            auto t = std::make_unique<StepTask>();
            t->func = hook<step_task_run>;
            t->yields = 2;
            t->index = i;
            t->log = &log;
            aio_task_pool_run(pool.get(), std::move(t));
        }
        aio_task_pool_wait_idle(pool.get());
        EXPECT_TRUE(aio_task_pool_is_idle(pool.get()));
    });
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2, 3, -3}));

    // Results 0, -5 and -28 in order of completion leave -5.
    int status = 1;
    run_co([&] {
        std::unique_ptr<AioTaskPool> pool = aio_task_pool_new(3);
        const int results[] = {0, -5, -28};
        for (int i = 0; i < 3; i++) {
            auto t = std::make_unique<StepTask>();
            t->func = hook<step_task_run>;
            // One, two and three yields make the tasks end in index order, so -5 is recorded
            // before -28.
            t->yields = i + 1;
            t->result = results[i];
            t->index = i + 1;
            t->log = &log;
            aio_task_pool_run(pool.get(), std::move(t));
        }
        aio_task_pool_wait_idle(pool.get());
        // Read only once idle, when all three results are in, and before the pool is destroyed
        // with this scope.
        status = aio_task_pool_get_status(pool.get());
    });
    EXPECT_EQ(status, -5);
}

}  // namespace
}  // namespace zova
