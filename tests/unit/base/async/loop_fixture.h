// For tests that need the main loop, or a context with a thread of its own.

#pragma once

#include <gtest/gtest.h>

#include "base/async/main_loop.h"
#include "base/async/thread.h"
#include "base/util/error.h"

namespace zova {

/// The test runs as the main thread does: with the main loop set up and the big lock held.
class MainLoopTest : public testing::Test {
protected:
    MainLoopTest() {
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
    }

    template <class F>
    static void run_until(F done) {
        while (!done()) {
            main_loop_wait(false);
        }
    }

private:
    BigLockGuard big_lock_;
};

/// A context that a thread of its own runs for as long as this lives.
class LoopThread {
public:
    LoopThread() {
        const auto run = [this] {
            zova_set_current_aio_context(ctx());
            while (!stop_) {
                aio_poll(ctx(), true);
            }
        };
        zova_thread_create(&thread_, "loop", run, ZOVA_THREAD_JOINABLE);
    }

    ~LoopThread() {
        aio_bh_schedule_once(
            ctx(), [this] { stop_ = true; }, "stop");
        zova_thread_join(&thread_);
    }

    AioContext* ctx() const { return ctx_.get(); }
    bool is_current() const { return zova_thread_is_current(&thread_); }

private:
    Ref<AioContext> ctx_ = aio_context_new(&error_abort);
    ZovaThread thread_;
    bool stop_ = false;
};

}  // namespace zova
