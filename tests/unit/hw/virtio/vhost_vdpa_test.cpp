// The vhost-vdpa back end against a stand-in for the kernel: the status handshake and the IOTLB messages that
// place guest memory in the device's address space.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/format.h"
#include "host/net/net.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/vhost_net.h"
#include "hw/virtio/vhost_vdpa.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

std::vector<unsigned long> requests;
std::vector<std::vector<uint8_t>> messages;
uint8_t device_status = 0;
uint64_t device_features = 0;
std::vector<uint64_t> features_set;

int fake_ioctl(int, unsigned long request, void* arg) {
    requests.push_back(request);
    if (request == 0x8001af71) {  // get status
        *static_cast<uint8_t*>(arg) = device_status;
    } else if (request == 0x4001af72) {  // set status
        // The status is kept, so a later read returns what was written and a read-modify-write of
        // the status works as on a device.
        device_status = *static_cast<uint8_t*>(arg);
    } else if (request == 0x8008af00) {  // get features
        *static_cast<uint64_t*>(arg) = device_features;
    } else if (request == 0x4008af00) {  // set features
        // The values are kept in order, so a test can tell a feature set that was passed on from
        // one that was held back.
        features_set.push_back(*static_cast<uint64_t*>(arg));
    }
    // Requests that are not modelled succeed too and leave `arg` untouched; they show up only in
    // `requests`.
    return 0;
}

// Keeps a copy of each message, since the caller's buffer need not outlive the call, and reports
// the whole length as written.
ssize_t fake_write(int, const void* buf, size_t len) {
    messages.emplace_back(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    return ssize_t(len);
}

class VhostVdpaTest : public ::testing::Test {
protected:
    void SetUp() override {
        vhost_kernel_syscalls.ioctl = fake_ioctl;
        vhost_kernel_syscalls.write = fake_write;
        requests.clear();
        messages.clear();
        device_status = 0;
        device_features = 0;
        features_set.clear();
        v_.device_fd = 7;
        v_.msg_type = 2;
        v_.dev = &dev_;
        // The operations are handed only `dev_`, so the links between it and `v_` have to be in
        // place in both directions before a test calls one.
        dev_.opaque = &v_;
        dev_.vhost_ops = &vdpa_ops;
        dev_.nvqs = 2;
    }
    void TearDown() override { vhost_kernel_syscalls = saved_; }

    // Initialized when the fixture is constructed, before SetUp puts the fakes in, so it holds the
    // real calls that TearDown brings back.
    VhostKernelSyscalls saved_ = vhost_kernel_syscalls;
    VhostVdpa v_;
    VhostDev dev_;
};

TEST_F(VhostVdpaTest, FeaturesAreFollowedByTheirStatusBit) {
    device_status = VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER;
    ASSERT_EQ(vdpa_ops.vhost_set_features(&dev_, uint64_t(1) << VIRTIO_F_VERSION_1), 0);
    // The features go first, then the status is read, written with the new bit added, and read
    // once more. With 0x1 and 0x2 set before, adding 0x8 leaves 0xb.
    EXPECT_EQ(requests, (std::vector<unsigned long>{0x4008af00, 0x8001af71, 0x4001af72, 0x8001af71}));
    EXPECT_EQ(device_status, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
    // Only the first group speaks for the device.
    requests.clear();
    // With another index the call still succeeds, but sends the device neither features nor
    // status.
    v_.index = 1;
    ASSERT_EQ(vdpa_ops.vhost_set_features(&dev_, 0), 0);
    EXPECT_TRUE(requests.empty());
}

TEST_F(VhostVdpaTest, GuestMemoryIsMappedWithVersionTwoMessages) {
    // Only the address matters: the fake write never looks at the page, so nothing has to be in
    // it.
    static uint8_t page[4096];
    ASSERT_EQ(vhost_vdpa_dma_map(&v_, 0x40000000, 0x1000, page, true), 0);
    ASSERT_EQ(vhost_vdpa_dma_unmap(&v_, 0x40000000, 0x1000), 0);
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& msg : messages) {
        // A 4-byte type and 4 more bytes come before a 64-byte payload, 72 in all; the IOTLB
        // message is therefore read from offset 8 below.
        ASSERT_EQ(msg.size(), 72u);
        uint32_t type;
        memcpy(&type, msg.data(), 4);
        EXPECT_EQ(type, 2u);
    }
    VhostIotlbMsg map, unmap;
    memcpy(&map, messages[0].data() + 8, sizeof(map));
    memcpy(&unmap, messages[1].data() + 8, sizeof(unmap));
    EXPECT_EQ(map.type, VHOST_IOTLB_UPDATE);
    // The last argument of the map call, true, asks for a read-only mapping.
    EXPECT_EQ(map.perm, VHOST_ACCESS_RO);
    EXPECT_EQ(map.uaddr, uint64_t(uintptr_t(page)));
    EXPECT_EQ(unmap.type, VHOST_IOTLB_INVALIDATE);
    EXPECT_EQ(unmap.iova, 0x40000000u);
    EXPECT_EQ(vdpa_ops.vhost_backend_memslots_limit(&dev_), 0x7fffffff);
}

// Each call on the device is traced with its arguments, under the name of its slot, and the status as it changes.
TEST_F(VhostVdpaTest, EachCallIsTracedWithItsArguments) {
    device_status = VIRTIO_CONFIG_S_ACKNOWLEDGE;
    TraceCapture trace("vhost_vdpa_*");
    ASSERT_EQ(vdpa_ops.vhost_set_features(&dev_, 0x100000000), 0);
    vhost_vring_state num{.index = 1, .num = 256};
    ASSERT_EQ(vdpa_ops.vhost_set_vring_num(&dev_, &num), 0);
    vhost_vring_file kick{.index = 1, .fd = 42};
    ASSERT_EQ(vdpa_ops.vhost_set_vring_kick(&dev_, &kick), 0);
    vhost_vring_addr addr{.index = 1,
                          .flags = 0,
                          .desc_user_addr = 0x1000,
                          .used_user_addr = 0x3000,
                          .avail_user_addr = 0x2000,
                          .log_guest_addr = 0};
    ASSERT_EQ(vdpa_ops.vhost_set_vring_addr(&dev_, &addr), 0);
    const std::string d = string_printf("dev: %p", static_cast<void*>(&dev_));
    // The lines come in the order of the calls. The status line shows the bit being added, 0x8,
    // not the resulting 0x9.
    EXPECT_EQ(trace.take(), "vhost_vdpa_set_features " + d + " features: 0x100000000\n" + "vhost_vdpa_add_status " + d +
                                " status: 0x8\n" + "vhost_vdpa_set_vring_num " + d + " index: 1 num: 256\n" +
                                "vhost_vdpa_set_vring_kick " + d + " index: 1 fd: 42\n" + "vhost_vdpa_set_vring_addr " +
                                d + " index: 1 flags: 0x0 desc_user_addr: 0x1000 used_user_addr: 0x3000 " +
                                "avail_user_addr: 0x2000 log_guest_addr: 0x0\n");
}

TEST_F(VhostVdpaTest, ShadowVirtqueuesCheckTheDeviceAndTakeOverLoggingAndRingDescriptors) {
    const uint64_t v1 = uint64_t(1) << VIRTIO_F_VERSION_1;
    const uint64_t platform = uint64_t(1) << VIRTIO_F_IOMMU_PLATFORM;
    const uint64_t log_all = uint64_t(1) << VHOST_F_LOG_ALL;
    // The test owns the tree and `v_` only borrows it, so it has to live until the cleanup at the
    // end.
    auto tree = vhost_iova_tree_new(0x1000, 0xffffffff);
    v_.shadow_vqs_enabled = true;
    v_.iova_tree = tree.get();
    // Bits 32 and 33 make 0x300000000, which is accepted; bit 28 adds 0x10000000, giving the
    // refused offer of 0x310000000 in the message.
    device_features = v1 | platform | (uint64_t(1) << 28);
    {
        LocalError err;
        EXPECT_EQ(vdpa_ops.vhost_backend_init(&dev_, &v_, err.out()), -1);
        EXPECT_STREQ(err.message(), "SVQ Invalid device feature flags, offer: 0x310000000, ok: 0x300000000");
        // A refused start leaves no shadow virtqueue behind, so the same `dev_` can be initialized
        // again below.
        EXPECT_TRUE(v_.shadow_vqs.empty());
    }
    device_features = v1 | platform;
    ASSERT_EQ(vdpa_ops.vhost_backend_init(&dev_, &v_, &error_abort), 0);
    // One shadow virtqueue for each of the two in `dev_.nvqs`.
    ASSERT_EQ(v_.shadow_vqs.size(), 2u);
    uint64_t features = 0;
    ASSERT_EQ(vdpa_ops.vhost_get_features(&dev_, &features), 0);
    // The device does not offer logging here; the bit is added on the way up.
    EXPECT_EQ(features, v1 | platform | log_all);
    // Logging is the shadow virtqueues' own: switching it on alone tells the device nothing.
    ASSERT_EQ(vdpa_ops.vhost_set_features(&dev_, v1 | platform), 0);
    ASSERT_EQ(vdpa_ops.vhost_set_features(&dev_, v1 | platform | log_all), 0);
    // Two calls, one entry: the second differs from the first only in the logging bit.
    EXPECT_EQ(features_set, (std::vector<uint64_t>{v1 | platform}));
    // The guest's descriptors go to the shadow virtqueue, not to the device.
    EventNotifier guest_kick;
    // Starts out unsignalled, so the signal drained below must come from handing the descriptor
    // over.
    ASSERT_EQ(event_notifier_init(&guest_kick, false), 0);
    // Cleared here so that the check after the address call covers both the kick and the address.
    requests.clear();
    vhost_vring_file file{.index = 1, .fd = event_notifier_fd(&guest_kick)};
    ASSERT_EQ(vdpa_ops.vhost_set_vring_kick(&dev_, &file), 0);
    EXPECT_EQ(v_.shadow_vqs[1]->svq_kick, event_notifier_fd(&guest_kick));
    EXPECT_TRUE(event_notifier_drain(&guest_kick));  // Kicks that came during the switch are not lost.
    vhost_vring_addr addr{.index = 1};
    ASSERT_EQ(vdpa_ops.vhost_set_vring_addr(&dev_, &addr), 0);
    EXPECT_TRUE(requests.empty());
    // In vhost, -1 stands for no descriptor: the guest's notifier is taken away from the queue
    // before the cleanup.
    file.fd = -1;
    ASSERT_EQ(vdpa_ops.vhost_set_vring_kick(&dev_, &file), 0);
    ASSERT_EQ(vdpa_ops.vhost_backend_cleanup(&dev_), 0);
    EXPECT_TRUE(v_.shadow_vqs.empty());
}

// A guest's queue reset stops one ring, which a vDPA device cannot do alone: the feature is not offered through it,
// even where the device has it, while a vhost-user back end that has it offers it.
TEST(VhostNetFeatures, RingResetOnlyThroughBackEndsThatStopOneRing) {
    constexpr uint64_t ring_reset = uint64_t(1) << 40;
    constexpr uint64_t version_1 = uint64_t(1) << 32;
    struct Case {
        NetClientDriver type;
        const VhostOps* ops;
        uint64_t offered;
    };
    // Both devices have the two features and both are asked for, so the back end alone decides:
    // 0x10100000000 comes back whole through vhost-user and as 0x100000000 through vDPA.
    for (const Case& c : {Case{NET_CLIENT_DRIVER_VHOST_VDPA, &vdpa_ops, version_1},
                          Case{NET_CLIENT_DRIVER_VHOST_USER, &user_ops, version_1 | ring_reset}}) {
        const NetClientInfo info{.type = c.type};
        NetClientState nc;
        nc.info = &info;
        VhostNet net;
        net.nc = &nc;
        net.dev.vhost_ops = c.ops;
        net.dev.features = version_1 | ring_reset;
        EXPECT_EQ(vhost_net_get_features(&net, version_1 | ring_reset), c.offered) << int(c.type);
    }
}

}  // namespace
}  // namespace zova
