// Guest RAM made from memory that the caller lends: what the block does to the memory goes when the block goes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/host_memory.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest RAM is kept out of forked children, but lent memory may return to the heap once its block is gone,
// and a child that touches the heap before it runs another program must still find it there.
TEST(RamBlock, LentMemoryIsForkedAgainOnceItsBlockIsGone) {
    const size_t size = 2 * zova_real_host_page_size();
    AlignedBuffer lent(static_cast<uint8_t*>(zova_memalign(zova_real_host_page_size(), size)));
    lent[0] = 0x5a;
    lent[size - 1] = 0xa5;
    {
        BigLockGuard lock;
        MemoryRegion ram;
        memory_region_init_ram_ptr(&ram, nullptr, "lent-ram", size, lent.get());
        ASSERT_EQ(memory_region_get_ram_ptr(&ram), lent.get());
        rcu_drain_callbacks();
        object_unparent(&ram);
        rcu_drain_callbacks();
    }
    // The child only reads and leaves, which is safe in a copy of a process with other threads.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(lent[0] == 0x5a && lent[size - 1] == 0xa5 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zova
