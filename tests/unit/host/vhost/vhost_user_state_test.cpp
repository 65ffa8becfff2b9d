// The state shared by the vhost groups of one vhost-user socket: a queue's notification page goes only after a
// grace period, each old page with its own record.

#include "host/vhost/vhost_user_state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/async/rcu.h"
#include "base/util/host_memory.h"

namespace zova {
namespace {

/// A page of a file of its own name, so that whether it is still mapped does not depend on whether another thread
/// has mapped something else at its address since.
void* map_page(const char* name) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(zova_real_host_page_size())), 0);
    void* page = mmap(nullptr, zova_real_host_page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(page, MAP_FAILED);
    close(fd);
    return page;
}

bool mapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    const std::string wanted = std::string("/memfd:") + name + " ";
    for (std::string line; std::getline(maps, line);) {
        if ((line + " ").find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(VhostUserState, APageReplacedTwiceInOneGracePeriodIsUnmappedEachTime) {
    VhostUserHostNotifier n;
    void* first = map_page("vhost-user-state-test-first");
    void* second = map_page("vhost-user-state-test-second");
    ASSERT_TRUE(mapped("vhost-user-state-test-first"));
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
    EXPECT_FALSE(mapped("vhost-user-state-test-first"));
    EXPECT_FALSE(mapped("vhost-user-state-test-second"));
}

}  // namespace
}  // namespace zova
