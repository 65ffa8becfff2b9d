// The virtio memory device behind the MMIO transport, over a RAM back end: plug, unplug and state requests, the
// host's requested size, the listeners of the RAM discard manager, the refused settings, and a saved state
// whose sizes reach past the back end or disagree with its blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "hw/virtio/virtio_mem.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/virtio/mmio_driver.h"

namespace zova {
namespace {

constexpr uint32_t QSIZE = 128;
constexpr uint64_t REQ = 0x40000, RESP = 0x41000;
constexpr uint64_t BASE = 0x100000000;  ///< Where the device's region lies in the guest.
constexpr uint64_t BLOCK = 1 * MiB;

enum : uint16_t { PLUG = 0, UNPLUG = 1, UNPLUG_ALL = 2, STATE = 3 };
enum : uint16_t { ACK = 0, NACK = 1, BUSY = 2, ERROR = 3 };
enum : uint16_t { PLUGGED = 0, UNPLUGGED = 1, MIXED = 2 };

// A listener that records the ranges it is told about, in the region's offsets.
struct Recorder : RamDiscardListener {
    std::vector<std::pair<uint64_t, uint64_t>> populated, discarded;
};

class VirtioMemTest : public test::MmioDriver {
protected:
    ~VirtioMemTest() override {
        drop_transport();
        drop_backend();
    }

    Device* make(uint64_t backend_size, std::vector<std::pair<const char*, const char*>> options,
                 Error** errp = &error_abort) {
        backend_ = object_new(TYPE_MEMORY_BACKEND_RAM);
        object_property_set_uint(backend_, "size", backend_size, &error_abort);
        // A link names its target by its place in the tree, and the back end names its region after it, so it
        // takes its place before its memory is made, as one the monitor adds does.
        object_property_add_child(object_get_objects_root(), "virtio-mem-test-backend", backend_);
        object_unref(backend_);
        EXPECT_TRUE(user_creatable_complete(backend_, &error_abort));
        VirtioBus* bus = make_transport();
        auto* dev = zdev_new(TYPE_VIRTIO_MEM);
        object_property_set_link(dev, "memdev", backend_, &error_abort);
        object_property_set_uint(dev, "memaddr", BASE, &error_abort);
        for (auto [name, value] : options) {
            object_property_parse(dev, name, value, &error_abort);
        }
        if (!zdev_realize_and_unref(dev, bus, errp)) {
            return nullptr;
        }
        vmem_ = VIRTIO_MEM(dev);
        device_cold_reset(transport_);
        return dev;
    }
    void drop_backend() {
        if (backend_) {
            object_unparent(backend_);
            backend_ = nullptr;
        }
    }

    // Version 1, and unplugged memory inaccessible.
    void setup() { bring_up((uint64_t(1) << VIRTIO_F_VERSION_1) | 2, {QSIZE}); }

    uint32_t config(hwaddr offset) { return rd(0x100 + offset); }

    /// Sends a request; answers the response's type and state, or {-1, -1} without an answer.
    std::pair<int, int> request(uint16_t type, uint64_t addr, uint16_t blocks, uint32_t out_len = 24,
                                uint32_t in_len = 10) {
        std::memset(ram_.data() + REQ, 0, 24);
        ram_.put(REQ, type);
        ram_.put(REQ + 8, addr);
        ram_.put(REQ + 16, blocks);
        std::memset(ram_.data() + RESP, 0xee, 10);
        desc(0, 0, REQ, out_len, VRING_DESC_F_NEXT, 1);
        desc(0, 1, RESP, in_len, VRING_DESC_F_WRITE);
        const uint16_t before = used_idx(0);
        offer(0, 0);
        if (used_idx(0) == before) {
            return {-1, -1};
        }
        return {ram_.get<uint16_t>(RESP), ram_.get<uint16_t>(RESP + 8)};
    }

    Object* backend_ = nullptr;
    VirtioMEM* vmem_ = nullptr;
};

TEST_F(VirtioMemTest, BlocksArePluggedAndUnpluggedUpToTheRequestedSize) {
    make(16 * MiB, {{"block-size", "1M"}, {"requested-size", "3M"}});
    setup();
    EXPECT_EQ(config(0), BLOCK);
    EXPECT_EQ(config(32), 16u * MiB);  // Usable: all of the back end, less than requested + 1 GiB.
    using Answer = std::pair<int, int>;
    EXPECT_EQ(request(PLUG, BASE + BLOCK, 2), Answer(ACK, 0));
    EXPECT_EQ(vmem_->size, 2 * BLOCK);
    EXPECT_EQ(config(40), 2 * BLOCK);
    // Beyond the requested size, over a plugged block, unaligned or outside the region.
    EXPECT_EQ(request(PLUG, BASE + 4 * BLOCK, 2), Answer(NACK, 0));
    EXPECT_EQ(request(PLUG, BASE + 2 * BLOCK, 1), Answer(ERROR, 0));
    EXPECT_EQ(request(PLUG, BASE + BLOCK / 2, 1), Answer(ERROR, 0));
    EXPECT_EQ(request(PLUG, BASE + 16 * BLOCK, 1), Answer(ERROR, 0));
    EXPECT_EQ(request(PLUG, BASE - BLOCK, 1), Answer(ERROR, 0));
    EXPECT_EQ(request(PLUG, ~uint64_t(0) & ~(BLOCK - 1), 0xffff), Answer(ERROR, 0));
    EXPECT_EQ(vmem_->size, 2 * BLOCK);

    EXPECT_EQ(request(STATE, BASE + BLOCK, 2), Answer(ACK, PLUGGED));
    EXPECT_EQ(request(STATE, BASE, 3), Answer(ACK, MIXED));
    EXPECT_EQ(request(STATE, BASE + 3 * BLOCK, 3), Answer(ACK, UNPLUGGED));
    EXPECT_EQ(request(UNPLUG, BASE, 2), Answer(ERROR, 0));
    EXPECT_EQ(request(UNPLUG, BASE + 2 * BLOCK, 1), Answer(ACK, 0));
    EXPECT_EQ(vmem_->size, BLOCK);
    EXPECT_EQ(request(UNPLUG_ALL, 0, 0), Answer(ACK, 0));
    EXPECT_EQ(vmem_->size, 0u);
    EXPECT_FALSE(vmem_->broken);

    // The host's goal: multiples of the block size within the back end only.
    LocalError err;
    EXPECT_FALSE(object_property_parse(vmem_, "requested-size", "1536K", err.out()));
    EXPECT_STREQ(err.message(), "'requested-size' has to be multiples of 'block-size' (0x100000)");
    LocalError too_big;
    EXPECT_FALSE(object_property_parse(vmem_, "requested-size", "32M", too_big.out()));
    EXPECT_STREQ(too_big.message(), "'requested-size' cannot exceed the memory backend size(0x1000000)");
    EXPECT_TRUE(object_property_parse(vmem_, "requested-size", "8M", &error_abort));
    EXPECT_EQ(config(48), 8 * BLOCK);
}

TEST_F(VirtioMemTest, AnIncomingPostcopyMigrationKeepsTheBlocksAsTheyAre) {
    make(16 * MiB, {{"block-size", "1M"}, {"requested-size", "3M"}});
    setup();
    using Answer = std::pair<int, int>;
    const auto kept = run_control_hooks.incoming_postcopy_running;
    run_control_hooks.incoming_postcopy_running = [] { return true; };
    const Answer busy = request(PLUG, BASE + BLOCK, 1);
    run_control_hooks.incoming_postcopy_running = kept;
    EXPECT_EQ(busy, Answer(BUSY, 0));
    EXPECT_EQ(vmem_->size, 0u);
    EXPECT_EQ(request(PLUG, BASE + BLOCK, 1), Answer(ACK, 0));
}

TEST_F(VirtioMemTest, ListenersHearOfPluggedRanges) {
    make(16 * MiB, {{"block-size", "1M"}, {"requested-size", "8M"}});
    setup();
    ASSERT_EQ(request(PLUG, BASE, 2).first, ACK);
    ASSERT_EQ(request(PLUG, BASE + 4 * BLOCK, 1).first, ACK);
    Recorder rec;
    rec.notify_populate = [](RamDiscardListener* l, const MemoryRegionSection& s) {
        static_cast<Recorder*>(l)->populated.emplace_back(s.offset_within_region, uint64_t(s.size));
        return 0;
    };
    rec.notify_discard = [](RamDiscardListener* l, const MemoryRegionSection& s) {
        static_cast<Recorder*>(l)->discarded.emplace_back(s.offset_within_region, uint64_t(s.size));
    };
    // A listener of the region from 1 MiB on: each plugged range clipped to it, in address order.
    MemoryRegion* mr = &MEMORY_BACKEND(backend_)->mr;
    MemoryRegionSection section{.size = 15 * MiB, .mr = mr, .offset_within_region = BLOCK};
    ram_discard_manager_register_listener(vmem_, &rec, section);
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(rec.populated, (Ranges{{BLOCK, BLOCK}, {4 * BLOCK, BLOCK}}));
    EXPECT_TRUE(ram_discard_manager_is_populated(vmem_, MemoryRegionSection{.size = BLOCK, .mr = mr}));
    EXPECT_FALSE(ram_discard_manager_is_populated(vmem_, MemoryRegionSection{.size = 3 * BLOCK, .mr = mr}));
    ASSERT_EQ(request(UNPLUG, BASE + 4 * BLOCK, 1).first, ACK);
    EXPECT_EQ(rec.discarded, (Ranges{{4 * BLOCK, BLOCK}}));
    ram_discard_manager_unregister_listener(vmem_, &rec);
    EXPECT_EQ(rec.discarded, (Ranges{{4 * BLOCK, BLOCK}, {BLOCK, BLOCK}}));
}

TEST_F(VirtioMemTest, MalformedRequestsBreakTheDevice) {
    struct Case {
        const char* what;
        uint16_t type;
        uint32_t out_len, in_len;
    };
    for (const Case& c : {Case{"short request", PLUG, 16, 10}, Case{"no room for the response", PLUG, 24, 8},
                          Case{"unknown type", 7, 24, 10}}) {
        make(16 * MiB, {{"block-size", "1M"}, {"requested-size", "8M"}});
        setup();
        EXPECT_EQ(request(c.type, BASE, 1, c.out_len, c.in_len).first, -1) << c.what;
        EXPECT_TRUE(vmem_->broken) << c.what;
        EXPECT_EQ(vmem_->size, 0u) << c.what;
        drop_transport();
        drop_backend();
    }
}

TEST_F(VirtioMemTest, SettingsAreChecked) {
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    };
    for (const Case& c : {Case{"block-size", "512K", "'block-size' property has to be at least 0x100000"},
                          Case{"block-size", "3M", "'block-size' property has to be a power of two"}}) {
        auto* dev = zdev_new(TYPE_VIRTIO_MEM);
        LocalError err;
        EXPECT_FALSE(object_property_parse(dev, c.name, c.value, err.out()));
        EXPECT_STREQ(err.message(), c.message);
        object_unref(dev);
    }
    LocalError err;
    EXPECT_EQ(make(16 * MiB, {{"block-size", "1M"}, {"requested-size", "1536K"}}, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "'requested-size' property has to be multiples of 'block-size' (0x100000)");
}

TEST_F(VirtioMemTest, ALoadedSizeBeyondTheBackendOrOtherThanItsBlocksIsRefused) {
    make(16 * MiB, {{"block-size", "1M"}, {"requested-size", "4M"}});
    setup();
    ASSERT_EQ(request(PLUG, BASE, 2).first, ACK);
    const VMStateDescription* vmsd = VIRTIO_DEVICE_GET_CLASS(vmem_)->vmsd;
    auto good = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, vmsd, vmem_), 0); });
    // In a whole stream more follows, where loading looks for subsections.
    good.push_back(0);
    EXPECT_EQ(load_bytes(good, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vmem_, 1); }), 0);
    EXPECT_EQ(vmem_->size, 2 * BLOCK);
    // After the four checked values: the usable size, then the plugged size, which must also be that of the
    // plugged blocks.
    const struct {
        size_t at;
        uint64_t value;
    } refused[] = {{28, 64 * MiB}, {36, 64 * MiB}, {36, 0}, {36, 3 * BLOCK}};
    for (const auto& r : refused) {
        auto bad = good;
        store_be<uint64_t>(&bad[r.at], r.value);
        EXPECT_NE(load_bytes(bad, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vmem_, 1); }), 0)
            << r.at << " " << r.value;
    }
    // A load that fails in the bitmap, after such a usable size, has not checked it: requests beyond the backend
    // are refused all the same.
    auto cut = good;
    store_be<uint64_t>(&cut[28], 1 * GiB);
    cut.resize(cut.size() - 2);
    EXPECT_NE(load_bytes(cut, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, vmem_, 1); }), 0);
    using Answer = std::pair<int, int>;
    EXPECT_EQ(request(STATE, BASE + 1000 * BLOCK, 1), Answer(ERROR, 0));
    EXPECT_EQ(request(PLUG, BASE + 1000 * BLOCK, 1), Answer(ERROR, 0));
}

}  // namespace
}  // namespace zova
