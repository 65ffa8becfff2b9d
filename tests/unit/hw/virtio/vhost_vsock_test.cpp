// The kernel-served socket device behind the MMIO transport, against a stand-in for the kernel's vhost device:
// the transport reset that a loaded machine's driver hears of on the event queue.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/async/timer.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova {
namespace {

constexpr uint32_t EVENT = 2;
constexpr uint32_t QSIZE = 128;
constexpr uint64_t EVENT_BUF = 0x40000;

int fake_open(const char*, int) { return open("/dev/null", O_RDWR | O_CLOEXEC); }
int fake_ioctl(int, unsigned long, void*) { return 0; }

class VhostVsockTest : public test::MmioDriver {
protected:
    VhostVsockTest() {
        vhost_kernel_syscalls.open = fake_open;
        vhost_kernel_syscalls.ioctl = fake_ioctl;
        VirtioBus* bus = make_transport();
        dev_ = zdev_new("vhost-vsock-device");
        zdev_prop_set_uint64(dev_, "guest-cid", 3);
        EXPECT_TRUE(zdev_realize_and_unref(dev_, bus, &error_abort));
        device_cold_reset(transport_);
    }
    ~VhostVsockTest() override {
        zova_clock_enable(ZovaClockType::Virtual, true);
        drop_transport();
        vhost_kernel_syscalls = saved_;
    }

    /// Sets up the event queue as a driver does, short of starting the device, which the kernel would serve.
    void set_up_event_queue() {
        sizes_ = {QSIZE, QSIZE, QSIZE};
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        wr(0x024, 1);
        wr(0x020, 1);  // VIRTIO_F_VERSION_1
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
        wr(0x030, EVENT);
        wr(0x038, QSIZE);
        wr(0x080, uint32_t(ring(EVENT)));
        wr(0x090, uint32_t(avail(EVENT)));
        wr(0x0a0, uint32_t(used(EVENT)));
        wr(0x044, 1);
    }

    VhostKernelSyscalls saved_ = vhost_kernel_syscalls;
    Device* dev_ = nullptr;
};

TEST_F(VhostVsockTest, ASecondLoadBeforeTheMachineRunsSendsOneTransportReset) {
    set_up_event_queue();
    for (uint16_t i = 0; i < 2; i++) {
        desc(EVENT, i, EVENT_BUF + 4 * i, 4, VRING_DESC_F_WRITE);
        offer(EVENT, i, false);
    }
    ram_.put<uint32_t>(EVENT_BUF, 0xffffffff);
    zova_clock_enable(ZovaClockType::Virtual, false);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
    ASSERT_EQ(vmsd->post_load(dev_, 0), 0);
    // A snapshot loaded again before the first load's machine ran.
    ASSERT_EQ(vmsd->post_load(dev_, 0), 0);
    // The loaded machine runs.
    zova_clock_enable(ZovaClockType::Virtual, true);
    zova_clock_run_all_expired();
    zova_clock_run_all_expired();
    EXPECT_EQ(used_idx(EVENT), 1);
    EXPECT_EQ(last_used_len(EVENT), 4u);
    EXPECT_EQ(ram_.get<uint32_t>(EVENT_BUF), 0u);
}

}  // namespace
}  // namespace zova
