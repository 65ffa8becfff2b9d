// The state shared by the vhost groups of one vhost-user socket: a queue's notification page goes only after a
// grace period, each old page with its own record.

#include "host/vhost/vhost_user_state.h"

#include <sys/mman.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/async/rcu.h"
#include "base/util/host_memory.h"

namespace zova {
namespace {

void* map_page() {
    void* page = mmap(nullptr, zova_real_host_page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    return page;
}

bool mapped(void* page) { return msync(page, zova_real_host_page_size(), MS_ASYNC) == 0 || errno != ENOMEM; }

TEST(VhostUserState, APageReplacedTwiceInOneGracePeriodIsUnmappedEachTime) {
    VhostUserHostNotifier n;
    void* first = map_page();
    void* second = map_page();
    n.addr = first;
    vhost_user_host_notifier_unmap(&n);
    EXPECT_EQ(n.addr, nullptr);
    // The back end replaces the page again before the first unmap has run.
    n.addr = second;
    vhost_user_host_notifier_unmap(&n);
    EXPECT_EQ(n.addr, nullptr);
    // Nothing to take away: nothing waits.
    vhost_user_host_notifier_unmap(&n);
    rcu_drain_callbacks();
    EXPECT_FALSE(mapped(first));
    EXPECT_FALSE(mapped(second));
}

}  // namespace
}  // namespace zova
