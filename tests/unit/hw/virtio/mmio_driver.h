// A driver for virtio devices behind the MMIO transport, as the device tests use it: guest RAM at address 0, in
// which the test writes rings as a version 2 driver would, and the transport's registers.

#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/guest_ram.h"

namespace zova::test {

/// The memory map, made once for the whole program.
inline void memory_map_ready() {
    static const bool ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
    (void)ready;
}

class MmioDriver : public MainLoopTest {
protected:
    static constexpr uint64_t RAM_SIZE = 0x200000;

    MmioDriver() { runstate_set(RUN_STATE_RUNNING); }
    ~MmioDriver() override {
        drop_transport();
        runstate_set(RUN_STATE_RESTORE_VM);
        runstate_set(RUN_STATE_PRELAUNCH);
    }

    /// A modern transport, whose bus the device goes on.
    VirtioBus* make_transport() {
        transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
        zdev_prop_set_bit(transport_, "force-legacy", false);
        EXPECT_TRUE(sysbus_realize_and_unref(transport_, &error_abort));
        irq_ = zova_allocate_irq({[](int, int) {}}, 0);
        sysbus_connect_irq(transport_, 0, irq_);
        return virtio_mmio_bus(transport_);
    }
    void drop_transport() {
        if (transport_) {
            object_unparent(transport_);
            transport_ = nullptr;
            // The transport goes after a grace period, and its line with it.
            rcu_drain_callbacks();
            zova_free_irq(irq_);
            irq_ = nullptr;
        }
    }

    /// Resets the device, accepts `features` and brings up a queue of each size, the rings of queue q at ring(q).
    void bring_up(uint64_t features, std::vector<uint32_t> sizes) {
        sizes_ = std::move(sizes);
        wr(0x070, 0);
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        wr(0x024, 0);
        wr(0x020, uint32_t(features));
        wr(0x024, 1);
        wr(0x020, uint32_t(features >> 32));
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
        for (uint32_t q = 0; q < sizes_.size(); q++) {
            wr(0x030, q);
            wr(0x038, sizes_[q]);
            wr(0x080, uint32_t(ring(q)));
            wr(0x090, uint32_t(avail(q)));
            wr(0x0a0, uint32_t(used(q)));
            wr(0x044, 1);
        }
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                      VIRTIO_CONFIG_S_DRIVER_OK);
    }

    static constexpr uint64_t ring(uint32_t q) { return 0x10000 + q * 0x3000; }
    static constexpr uint64_t avail(uint32_t q) { return ring(q) + 0x1000; }
    static constexpr uint64_t used(uint32_t q) { return ring(q) + 0x2000; }

    void wr(hwaddr offset, uint32_t value, MemOp op = MO_32) {
        memory_region_io_write(&transport_->iomem, offset, value, op, MEMTXATTRS_UNSPECIFIED);
    }
    uint32_t rd(hwaddr offset, MemOp op = MO_32) {
        uint64_t value = 0;
        memory_region_io_read(&transport_->iomem, offset, &value, op, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }

    void desc(uint32_t q, unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next = 0) {
        ram_.put(ring(q) + 16 * i, addr);
        ram_.put(ring(q) + 16 * i + 8, len);
        ram_.put(ring(q) + 16 * i + 12, flags);
        ram_.put(ring(q) + 16 * i + 14, next);
    }
    /// Makes `head` available on queue q and, with `kick`, notifies and runs what that schedules.
    void offer(uint32_t q, uint16_t head, bool kick = true) {
        const uint16_t idx = ram_.get<uint16_t>(avail(q) + 2);
        ram_.put<uint16_t>(avail(q) + 4 + 2 * (idx % sizes_[q]), head);
        ram_.put<uint16_t>(avail(q) + 2, uint16_t(idx + 1));
        if (kick) {
            wr(0x050, q);
            while (aio_poll(zova_get_aio_context(), false)) {
            }
        }
    }
    uint16_t used_idx(uint32_t q) { return ram_.get<uint16_t>(used(q) + 2); }
    uint32_t used_len(uint32_t q, unsigned i) { return ram_.get<uint32_t>(used(q) + 4 + 8 * (i % sizes_[q]) + 4); }
    uint32_t last_used_len(uint32_t q) { return used_len(q, uint16_t(used_idx(q) - 1)); }

    GuestRam ram_{RAM_SIZE, "virtio-driver-ram"};
    VirtioMMIO* transport_ = nullptr;
    IRQ* irq_ = nullptr;
    std::vector<uint32_t> sizes_;
};

}  // namespace zova::test
