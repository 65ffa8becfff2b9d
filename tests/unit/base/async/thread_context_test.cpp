// Thread contexts, and the preallocation of memory that creates its threads through them.

#include "base/async/thread_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "base/zobject/zobject.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"

namespace zova {
namespace {

// The object is not completed yet, so a test can still set its affinity before
// user_creatable_complete(). The caller owns the reference and drops it with object_unref().
Object* new_context() { return object_new(TYPE_THREAD_CONTEXT); }

TEST(ThreadContext, ThreadIdAndAffinity) {
    Object* tc = new_context();
    // Until completion the id reads as 4294967295, the largest 32-bit value, which stands for no
    // thread.
    EXPECT_EQ(object_property_get_uint(tc, "thread-id", &error_abort), 4294967295u);
    LocalError err;
    object_property_get_zobject(tc, "cpu-affinity", err.out());
    EXPECT_STREQ(err.message(), "Object not initialized yet");

    ASSERT_TRUE(object_property_parse(tc, "cpu-affinity", "0", &error_abort));
    err.reset();
    // The CPU affinity set just above is what makes this call fail; the two kinds exclude each
    // other.
    object_property_parse(tc, "node-affinity", "0", err.out());
    EXPECT_STREQ(err.message(), "Mixing CPU and node affinity not supported");

    ASSERT_TRUE(user_creatable_complete(tc, &error_abort));
    const uint64_t tid = object_property_get_uint(tc, "thread-id", &error_abort);
    EXPECT_NE(tid, 4294967295u);
    // The context has a thread of its own, so its id must differ from the caller's.
    EXPECT_NE(tid, static_cast<uint64_t>(gettid()));
    const std::optional<std::string> cpus = object_property_print(tc, "cpu-affinity", false, &error_abort);
    EXPECT_EQ(cpus, "0");
    object_unref(tc);
}

TEST(ThreadContext, ThreadsStartWithItsAffinity) {
    Object* tc = new_context();
    ASSERT_TRUE(object_property_parse(tc, "cpu-affinity", "0", &error_abort));
    ASSERT_TRUE(user_creatable_complete(tc, &error_abort));
    ZovaThread thread;
    // The child fills this in and the parent reads it only after the join, so no lock is needed.
    std::vector<bool> seen;
    thread_context_spawn_thread(
        reinterpret_cast<ThreadContext*>(tc), &thread, "child",
        [&] {
            ZovaThread self;
            zova_thread_self(&self);
            zova_thread_get_affinity(&self, &seen);
        },
        ZOVA_THREAD_JOINABLE);
    zova_thread_join(&thread);
    ASSERT_FALSE(seen.empty());
    // Entry n stands for CPU n. The first entry being set and the count being one together mean
    // CPU 0 and no other.
    EXPECT_TRUE(seen[0]);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1);
    object_unref(tc);
}

TEST(Prealloc, TouchesEveryPageAndKeepsTheContents) {
    constexpr size_t size = 256 * 4096;
    auto* area = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Fresh anonymous memory reads as zero, so only a nonzero byte can show that touching the
    // pages kept what was there. It lies at offset 28672, the start of the eighth page.
    area[4096 * 7] = 0x5a;
    Object* tc = new_context();
    ASSERT_TRUE(user_creatable_complete(tc, &error_abort));
    EXPECT_TRUE(zova_prealloc_mem(-1, area, size, 4, reinterpret_cast<ThreadContext*>(tc), &error_abort));
    // The second run has no context to create its threads and goes over pages that are already
    // present; both runs must succeed and leave the byte alone.
    EXPECT_TRUE(zova_prealloc_mem(-1, area, size, 4, nullptr, &error_abort));
    EXPECT_EQ(area[4096 * 7], 0x5a);
    // mincore() fills one byte per page, 256 for this area with 4096-byte pages, and the low bit
    // tells whether the page is resident.
    unsigned char resident[256];
    ASSERT_EQ(mincore(area, size, resident), 0);
    EXPECT_TRUE(std::all_of(std::begin(resident), std::end(resident), [](unsigned char r) { return r & 1; }));
    munmap(area, size);
    object_unref(tc);
}

TEST(Prealloc, ASigbusFailsTheCall) {
    // The file ends after its first page; touching the second raises SIGBUS.
    char path[] = "/tmp/zova-prealloc-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive without its name, so nothing is left behind however
    // the test ends.
    unlink(path);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* area = mmap(nullptr, 8 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(area, MAP_FAILED);
    LocalError err;
    // The mapping spans eight pages, 32768 bytes, over a file of 4096. The signal must come back
    // as a false result with an error and not end the process.
    EXPECT_FALSE(zova_prealloc_mem(fd, area, 8 * 4096, 1, nullptr, err.out()));
    EXPECT_STREQ(err.message(), "zova_prealloc_mem: preallocating memory failed: Bad address");
    munmap(area, 8 * 4096);
    close(fd);
}

}  // namespace
}  // namespace zova
