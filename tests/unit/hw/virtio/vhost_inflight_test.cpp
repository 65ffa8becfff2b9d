// The inflight region of a vhost-user disk in saved state: its bytes and queue size come back as they were saved,
// also into a device whose own region was given back since.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "hw/virtio/vhost.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

TEST(VhostInflight, ARegionLoadsIntoADeviceThatGaveItsOwnBack) {
    constexpr uint64_t SIZE = 4096;
    VhostInflight saved;
    saved.addr = zova_memfd_alloc("vhost-inflight-test", SIZE, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL, &saved.fd,
                                  &error_abort);
    saved.size = SIZE;
    saved.queue_size = 128;
    memset(saved.addr, 0x5a, SIZE);
    const std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vhost_dev_save_inflight(&saved, f); });

    // A reset gives the region back but keeps its size; the load must not take the old size for a mapping.
    vhost_dev_free_inflight(&saved);
    ASSERT_EQ(saved.addr, nullptr);
    saved.queue_size = 0;
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vhost_dev_load_inflight(&saved, f); }), 0);
    ASSERT_NE(saved.addr, nullptr);
    EXPECT_GE(saved.fd, 0);
    EXPECT_EQ(saved.size, SIZE);
    EXPECT_EQ(saved.queue_size, 128);
    const std::vector<uint8_t> expected(SIZE, 0x5a);
    EXPECT_EQ(memcmp(saved.addr, expected.data(), SIZE), 0);
    vhost_dev_free_inflight(&saved);
}

}  // namespace
}  // namespace zova
