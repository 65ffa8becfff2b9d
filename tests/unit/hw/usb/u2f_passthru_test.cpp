// The U2F pass-through against a stand-in for the host's hidraw node: answers that come faster than the guest
// reads them wait in the node while the guest's queue is full, without the main loop going round for them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "hw/usb/u2f.h"
#include "hw/usb/u2f_hidraw.h"
#include "hw/usb/xhci_sysbus.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

using Packet = std::array<uint8_t, U2FHID_PACKET_SIZE>;

// The key's side of a socket pair stands for the node; the test holds the host key's side.
int host_side = -1;

int fake_open(const char*) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
        return -1;
    }
    host_side = fds[1];
    return fds[0];
}

int fake_report_descriptor(int, std::vector<uint8_t>* descriptor) {
    *descriptor = {0x06, 0xd0, 0xf1, 0x09, 0x01, 0xa1, 0x01};
    return 0;
}

Packet report(uint32_t cid, uint8_t byte4, uint16_t length = 0) {
    Packet p{};
    memcpy(p.data(), &cid, 4);
    p[4] = byte4;
    p[5] = uint8_t(length >> 8);
    p[6] = uint8_t(length);
    return p;
}

class U2FPassthruTest : public MainLoopTest {
protected:
    U2FPassthruTest() {
        // The host's own reads, writes and close serve on the socket.
        saved_ops_ = u2f_hidraw_ops;
        fake_hidraw_ = *saved_ops_;
        fake_hidraw_.open = fake_open;
        fake_hidraw_.report_descriptor = fake_report_descriptor;
        u2f_hidraw_ops = &fake_hidraw_;
        host_ = sysbus_new(TYPE_XHCI_SYSBUS);
        sysbus_realize_and_unref(host_, &error_abort);
        USBDevice* dev = usb_device_new(TYPE_U2F_PASSTHRU);
        zdev_prop_set_string(dev, "hidraw", "stand-in");
        EXPECT_TRUE(usb_realize_device(dev, USB_BUS(DEVICE(host_)->child_bus.front()), &error_abort));
        key_ = U2F_KEY(dev);
    }
    ~U2FPassthruTest() override {
        object_unparent(host_);
        close(host_side);
        u2f_hidraw_ops = saved_ops_;
    }

    void from_guest(const Packet& p) { U2F_KEY_GET_CLASS(key_)->recv_from_guest(key_, p.data()); }
    void from_host(const Packet& p) { ASSERT_EQ(write(host_side, p.data(), p.size()), ssize_t(p.size())); }

    // Passes of the main loop's handlers until one finds nothing to do; a bound in place of a spin.
    int passes_until_idle() {
        int passes = 0;
        while (passes < 1000 && aio_poll(iohandler_get_aio_context(), false)) {
            passes++;
        }
        return passes;
    }

    // An IN poll of the guest: the report it gets, or none on a NAK.
    bool take(Packet* p) {
        USBPacket packet;
        usb_packet_init(&packet);
        usb_packet_setup(&packet, USB_TOKEN_IN, usb_ep_get(key_, USB_TOKEN_IN, 1), 0, 1, false, false);
        usb_packet_add_buffer(&packet, p->data(), p->size());
        usb_dev_call_data(key_, &packet);
        const bool taken = packet.status == USB_RET_SUCCESS;
        usb_packet_cleanup(&packet);
        return taken;
    }

    U2FKeyState* key_ = nullptr;

private:
    const U2FHidrawOps* saved_ops_ = nullptr;
    U2FHidrawOps fake_hidraw_;
    SysBusDevice* host_ = nullptr;
};

TEST_F(U2FPassthruTest, AFullQueueLeavesTheNodeUnwatchedUntilTheGuestReads) {
    constexpr uint32_t cid = 7;
    from_guest(report(cid, 0x83, 9));
    // The answer: an initialisation packet and 33 continuations, one more than the queue holds.
    from_host(report(cid, 0x83, uint16_t(57 + 33 * 59)));
    for (uint8_t seq = 0; seq < 33; seq++) {
        from_host(report(cid, seq));
    }
    EXPECT_LT(passes_until_idle(), 1000);
    EXPECT_EQ(key_->pending_in_num, U2FHID_PENDING_IN_NUM);

    // Each report the guest takes makes room for one more.
    std::vector<int> order;
    Packet p;
    while (take(&p)) {
        order.push_back(p[4]);
        EXPECT_LT(passes_until_idle(), 1000);
    }
    std::vector<int> expected = {0x83};
    for (int seq = 0; seq < 33; seq++) {
        expected.push_back(seq);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(key_->pending_in_num, 0);
}

}  // namespace
}  // namespace zova
