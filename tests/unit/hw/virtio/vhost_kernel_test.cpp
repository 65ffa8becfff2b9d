// The kernel vhost back end against a stand-in for the kernel: the requests and records each operation hands
// over, the device IOTLB messages in both versions, the module's region limit, and feature filtering.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_kernel.h"

namespace zova {
namespace {

// Swaps the back end's ioctl and write entry points for fakes that record what they are handed,
// then compares the records with the expected request numbers and bytes. The fixture installs the
// fakes, clears the records and opens a device on descriptor 42; its teardown puts the real table
// back. The fakes and the tests share the globals below, so a test that needs a fresh record
// clears it itself. The last two tests need no fixture, as they check plain parsing and bit
// arithmetic.
struct Call {
    int fd;
    unsigned long request;
    std::vector<uint8_t> arg;
};

std::vector<Call> calls;
std::vector<std::vector<uint8_t>> writes;
uint64_t backend_features_offered = 0;

/// Records every request; answers the few that return something.
int fake_ioctl(int fd, unsigned long request, void* arg) {
    // Linux ioctl numbers carry the argument size in bits 16 to 29: 0x4028af11 gives 0x28, or 40
    // bytes, while 0xaf01 gives 0 and nothing is copied.
    const size_t size = (request >> 16) & 0x3fff;
    Call call{fd, request, {}};
    if (arg && size) {
        call.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + size);
    }
    // Recorded before the answer is filled in, so arg holds what the caller passed and not what it
    // got back.
    calls.push_back(call);
    if (request == 0xc008af12) {  // The ring base: the index comes back with the position.
        static_cast<vhost_vring_state*>(arg)->num = 77;
    } else if (request == 0x8008af26) {
        memcpy(arg, &backend_features_offered, 8);
    }
    return 0;
}

// Claims the full length was written, so the caller sees a complete write.
ssize_t fake_write(int, const void* buf, size_t len) {
    writes.emplace_back(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    return ssize_t(len);
}

class VhostKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is global, so it is copied before the fakes go in.
        saved_ = vhost_kernel_syscalls;
        vhost_kernel_syscalls.ioctl = fake_ioctl;
        vhost_kernel_syscalls.write = fake_write;
        calls.clear();
        writes.clear();
        dev_.vhost_ops = &kernel_ops;
        dev_.vqs = vqs_;
        dev_.nvqs = 2;
        // With two queues from index 4, the device covers queues 4 and 5, and queue 5 becomes ring
        // 1.
        dev_.vq_index = 4;
        ASSERT_EQ(kernel_ops.vhost_backend_init(&dev_, reinterpret_cast<void*>(intptr_t(42)), nullptr), 0);
    }
    void TearDown() override { vhost_kernel_syscalls = saved_; }

    VhostKernelSyscalls saved_ = vhost_kernel_syscalls;
    VhostVirtqueue vqs_[2];
    VhostDev dev_;
};

TEST_F(VhostKernelTest, EachOperationIsOneRequestWithItsRecord) {
    vhost_vring_state ring{1, 0};
    ASSERT_EQ(kernel_ops.vhost_get_vring_base(&dev_, &ring), 0);
    EXPECT_EQ(ring.num, 77u);
    vhost_vring_addr addr{1, 1, 0x1000, 0x3000, 0x2000, 0x40003000};
    ASSERT_EQ(kernel_ops.vhost_set_vring_addr(&dev_, &addr), 0);
    VhostMemory mem;
    mem.regions.push_back({0x40000000, 0x8000000, 0x7f0000000000, 0});
    mem.nregions = 1;
    ASSERT_EQ(kernel_ops.vhost_set_mem_table(&dev_, &mem), 0);
    ASSERT_EQ(kernel_ops.vhost_set_owner(&dev_), 0);

    // SetUp clears the list before the back end is initialised, so a count of 4 also means that
    // the initialisation made no ioctl.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].request, 0xc008af12u);
    EXPECT_EQ(calls[1].request, 0x4028af11u);
    ASSERT_EQ(calls[1].arg.size(), 40u);
    EXPECT_EQ(memcmp(calls[1].arg.data(), &addr, 40), 0);
    // The size in this number is 8, the fixed head of the memory table, so the recorded bytes
    // leave out the regions that follow it.
    EXPECT_EQ(calls[2].request, 0x4008af03u);
    EXPECT_EQ(calls[3].request, 0xaf01u);
    for (const Call& call : calls) {
        EXPECT_EQ(call.fd, 42);
    }
    // The kernel numbers the group's rings from 0.
    EXPECT_EQ(kernel_ops.vhost_get_vq_index(&dev_, 5), 1);
}

TEST_F(VhostKernelTest, IotlbMessagesFollowTheNegotiatedVersion) {
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        writes.clear();
        // Bit 5 is offered as well, to show that an unrequested bit is dropped.
        backend_features_offered = v2 ? (1ull << VHOST_BACKEND_F_IOTLB_MSG_V2) | (1ull << 5) : 0;
        // Cleared so that the capability of one pass cannot carry into the next.
        dev_.backend_cap = 0;
        ASSERT_EQ(kernel_ops.vhost_set_backend_cap(&dev_), 0);
        // Only the version bit is kept.
        EXPECT_EQ(dev_.backend_cap, v2 ? 1ull << VHOST_BACKEND_F_IOTLB_MSG_V2 : 0);
        ASSERT_EQ(vhost_backend_update_device_iotlb(&dev_, 0x1000, 0x7f00001000, 0x2000, IOMMU_RW), 0);
        ASSERT_EQ(writes.size(), 1u);
        const std::vector<uint8_t>& msg = writes[0];
        // Both versions take 72 bytes: 8 before the payload and 64 for it. Version 1 has padding
        // where version 2 has the asid, so the zero check below covers that padding too.
        ASSERT_EQ(msg.size(), 72u);
        uint32_t type, asid;
        memcpy(&type, msg.data(), 4);
        memcpy(&asid, msg.data() + 4, 4);
        EXPECT_EQ(type, v2 ? 2u : 1u);
        EXPECT_EQ(asid, 0u);
        VhostIotlbMsg iotlb;
        memcpy(&iotlb, msg.data() + 8, sizeof(iotlb));
        EXPECT_EQ(iotlb.iova, 0x1000u);
        EXPECT_EQ(iotlb.uaddr, 0x7f00001000u);
        EXPECT_EQ(iotlb.size, 0x2000u);
        EXPECT_EQ(iotlb.perm, VHOST_ACCESS_RW);
        EXPECT_EQ(iotlb.type, VHOST_IOTLB_UPDATE);
    }
    // A mapping without any access has no matching permission and is refused.
    EXPECT_EQ(vhost_backend_update_device_iotlb(&dev_, 0, 0, 1, IOMMU_NONE), -EINVAL);
}

// A plain number is taken even with its trailing newline; zero, INT_MAX, text and an empty string
// all fall back to 64.
TEST(VhostKernel, TheModulesRegionLimit) {
    EXPECT_EQ(vhost_kernel_parse_memslots("509\n"), 509);
    EXPECT_EQ(vhost_kernel_parse_memslots("0\n"), 64);
    EXPECT_EQ(vhost_kernel_parse_memslots("2147483647"), 64);
    EXPECT_EQ(vhost_kernel_parse_memslots("many"), 64);
    EXPECT_EQ(vhost_kernel_parse_memslots(""), 64);
}

TEST(VhostFeatures, OnlyListedBitsTheBackEndLacksAreCleared) {
    VhostDev dev;
    // The list ends at the invalid bit, so bit 1 is the one entry.
    const int bits[] = {1, VHOST_INVALID_FEATURE_BIT};
    dev.features = 0;
    // Bit 1 is listed and absent from dev.features, so 0b111 becomes 0b101; bits 0 and 2 are
    // absent too but unlisted, and pass through.
    EXPECT_EQ(vhost_get_features(&dev, bits, 0b111), 0b101u);
    dev.features = 0b10;
    EXPECT_EQ(vhost_get_features(&dev, bits, 0b111), 0b111u);
    dev.acked_features = 0;
    // Bit 2 is set in the request but not listed, so just bit 1 is acknowledged.
    vhost_ack_features(&dev, bits, 0b110);
    EXPECT_EQ(dev.acked_features, 0b10u);
}

}  // namespace
}  // namespace zova
