// The virtio SCSI adapter behind the MMIO transport, driven as a driver would through rings in guest memory: its
// control queue against a driver that keeps it full.

#include <gtest/gtest.h>

#include <atomic>

#include "base/util/byte_order.h"
#include "hw/virtio/virtio_scsi.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova {
namespace {

constexpr uint64_t BUF = 0x40000;
constexpr uint32_t CTRL = 0;
constexpr uint32_t QSIZE = 128;

class VirtioScsiTest : public test::MmioDriver {
protected:
    VirtioScsiTest() {
        VirtioBus* bus = make_transport();
        auto* dev = zdev_new("virtio-scsi-device");
        EXPECT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
        s_ = VIRTIO_SCSI(dev);
        device_cold_reset(transport_);
        bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {QSIZE, QSIZE, QSIZE});
    }

    std::atomic_ref<uint16_t> ring16(uint64_t at) {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ram_.data() + at));
    }
    void make_available(uint32_t q, uint16_t idx, uint16_t head) {
        ram_.put<uint16_t>(avail(q) + 4 + 2 * (idx % QSIZE), head);
        ring16(avail(q) + 2).store(uint16_t(idx + 1), std::memory_order_release);
    }

    VirtioScsi* s_ = nullptr;
};

// Event queries are answered at once. A guest that offers each one again as soon as it comes back gets at most a
// ring's worth a kick, and the rest in the main loop's next turns.
TEST_F(VirtioScsiTest, AGuestThatKeepsTheControlQueueFullDoesNotHoldTheKick) {
    // Far more requests than a kick may take. The guest answers each interrupt at once, inside it, by offering again
    // what came back: as quick as a guest on another CPU can be, and never behind, whatever the host's load.
    constexpr unsigned CHAINS = QSIZE / 2, REQUESTS = 2000;
    for (unsigned c = 0; c < CHAINS; c++) {
        const uint64_t at = BUF + 0x40 * c;
        store_le<uint32_t>(ram_.data() + at, 1);  // An event query of LUN 0.
        ram_.put<uint8_t>(at + 4, 1);
        ram_.put<uint32_t>(at + 0x20, 0xeeeeeeee);
        ram_.put<uint8_t>(at + 0x24, 0xee);
        desc(CTRL, 2 * c, at, 16, VRING_DESC_F_NEXT, uint16_t(2 * c + 1));
        desc(CTRL, 2 * c + 1, at + 0x20, 5, VRING_DESC_F_WRITE);
        make_available(CTRL, uint16_t(c), uint16_t(2 * c));
    }
    struct Guest {
        uint16_t seen = 0, next = CHAINS;
        unsigned interrupts = 0;
    } guest;
    irq_->handler = [this, g = &guest](int, int level) {
        if (!level) {
            return;
        }
        g->interrupts++;
        for (const uint16_t now = used_idx(CTRL); g->seen != now && g->next < REQUESTS; g->seen++) {
            make_available(CTRL, g->next++, uint16_t(ram_.get<uint32_t>(used(CTRL) + 4 + 8 * (g->seen % QSIZE))));
        }
    };
    wr(0x050, CTRL);
    const uint16_t first = used_idx(CTRL);
    // The guest kicks again for what it offered since, as a driver does.
    for (int kicks = 1; used_idx(CTRL) != REQUESTS && kicks < int(REQUESTS); kicks++) {
        wr(0x050, CTRL);
        while (aio_poll(zova_get_aio_context(), false)) {
        }
    }
    irq_->handler = {[](int, int) {}};
    EXPECT_GE(guest.interrupts, 1u);
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, QSIZE);
    EXPECT_EQ(used_idx(CTRL), REQUESTS);
    // Each answer is the response byte after the events that hold, none.
    EXPECT_EQ(ram_.get<uint32_t>(BUF + 0x20), 0u);
    EXPECT_EQ(ram_.get<uint8_t>(BUF + 0x24), 0u);
    EXPECT_EQ(ram_.get<uint32_t>(used(CTRL) + 8), 5u);
    EXPECT_FALSE(s_->broken);
}

}  // namespace
}  // namespace zova
