// Parallel NOR flash with the AMD command set, behind a 16-bit bus: the unlock cycles, autoselect and the CFI
// query, programs, timed sector and chip erases with their status bits, suspend and resume, unlock bypass, the
// return to direct reads, mirrored mappings, erase regions and the settings that realize refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "host/block/core/block_prop.h"
#include "hw/block/pflash_cfi02.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

int64_t fake_now = 0;

class Cfi02Test : public MainLoopTest {
protected:
    Cfi02Test() {
        fake_now = 1'000'000;
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    ~Cfi02Test() override {
        if (dev) {
            address_space_teardown(&as_);
            rcu_drain_callbacks();
            object_unparent(&root_);
            object_unparent(dev);
            object_unref(dev);
            // The chip's memory goes after a grace period; the next chip registers its name again.
            rcu_drain_callbacks();
        }
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    /// 1 MiB of 64 KiB sectors unless `configure` says otherwise, optionally on an image of 0x5a bytes.
    void create(bool with_image = false) {
        memory_map_create();
        dev = sysbus_new(TYPE_PFLASH_CFI02);
        zdev_prop_set_uint32(dev, "num-blocks", 16);
        zdev_prop_set_uint32(dev, "sector-length", 0x10000);
        zdev_prop_set_uint8(dev, "width", 2);
        zdev_prop_set_uint16(dev, "id0", 0x0001);
        zdev_prop_set_uint16(dev, "id1", 0x227e);
        zdev_prop_set_uint16(dev, "id2", 0x2222);
        zdev_prop_set_uint16(dev, "id3", 0x00ff);
        zdev_prop_set_uint16(dev, "unlock-addr0", 0x555);
        zdev_prop_set_uint16(dev, "unlock-addr1", 0x2aa);
        zdev_prop_set_string(dev, "name", "test.flash");
        if (configure) {
            configure(dev);
        }
        if (with_image) {
            image_ = std::make_unique<TempImage>(1 << 20);
            {
                std::ofstream file(image_->path(), std::ios::binary);
                file << std::string(1 << 20, char(0x5a));
            }
            zdev_prop_set_drive(dev, "drive", raw_drive(image_->path()));
        }
        ASSERT_TRUE(sysbus_realize(dev, &error_abort));
        device_cold_reset(dev);
        region = sysbus_mmio_get_region(dev, 0);
        memory_region_init_container(&root_, nullptr, "cfi02-test-root", 0x1000000);
        memory_region_attach_subregion(&root_, 0, region);
        address_space_setup(&as_, &root_, "cfi02-test");
    }

    uint16_t rd(hwaddr addr) {
        return uint16_t(address_space_load(&as_, addr, 2, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    void wr(hwaddr addr, uint16_t value) {
        address_space_store(&as_, addr, value, 2, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    /// The two unlock cycles and a command, at bus addresses 0x555 and 0x2aa (byte offsets 0xaaa and 0x554).
    void command(uint16_t cmd) {
        wr(0xaaa, 0xaa);
        wr(0x554, 0x55);
        wr(0xaaa, cmd);
    }
    void program(hwaddr addr, uint16_t value) {
        command(0xa0);
        wr(addr, value);
    }
    void advance(int64_t ns) {
        fake_now += ns;
        zova_clock_run_all_expired();
    }

    std::vector<uint8_t> image_bytes(size_t offset, size_t n) { return image_->bytes(offset, n); }

    SysBusDevice* dev = nullptr;
    MemoryRegion* region = nullptr;
    std::function<void(Device*)> configure;

private:
    MemoryRegion root_;
    AddressSpace as_;
    std::unique_ptr<TempImage> image_;
};

TEST_F(Cfi02Test, QueryAndAutoselect) {
    create();
    // The query needs no unlock cycles.
    wr(0xaa, 0x98);
    EXPECT_EQ(rd(0x20), 0x51u);  // Q
    EXPECT_EQ(rd(0x22), 0x52u);
    EXPECT_EQ(rd(0x24), 0x59u);
    EXPECT_EQ(rd(0x26), 0x02u);  // the AMD command set
    EXPECT_EQ(rd(0x4e), 20u);    // 1 MiB
    EXPECT_EQ(rd(0x58), 1u);     // one region: 16 sectors of 64 KiB
    EXPECT_EQ(rd(0x5a), 15u);
    EXPECT_EQ(rd(0x5e), 0x00u);
    EXPECT_EQ(rd(0x60), 0x01u);
    EXPECT_EQ(rd(0x80), 'P');
    EXPECT_EQ(rd(0x8c), 0x02u);  // erase suspend
    wr(0, 0xf0);
    EXPECT_EQ(rd(0x20), 0u);  // the array, all zeros without a drive
    // Autoselect, and the query from there and back.
    command(0x90);
    EXPECT_EQ(rd(0x00), 0x0001u);
    EXPECT_EQ(rd(0x02), 0x227eu);
    EXPECT_EQ(rd(0x04), 0u);
    EXPECT_EQ(rd(0x1c), 0x2222u);
    EXPECT_EQ(rd(0x1e), 0u);  // id3 0x00ff: the array
    wr(0xaa, 0x98);
    EXPECT_EQ(rd(0x20), 0x51u);
    wr(0, 0xf0);
    EXPECT_EQ(rd(0x02), 0x227eu);
    wr(0, 0xf0);
    EXPECT_EQ(rd(0x02), 0u);
    // A wrong unlock address aborts.
    wr(0xaa8, 0xaa);
    wr(0x554, 0x55);
    wr(0xaaa, 0x90);
    EXPECT_EQ(rd(0x00), 0u);
}

TEST_F(Cfi02Test, ProgramsAndBypassReachTheImage) {
    create(true);
    EXPECT_EQ(rd(0x1000), 0x5a5au);
    program(0x1000, 0x0ff0);
    EXPECT_EQ(rd(0x1000), 0x0a50u);  // only bits that were 1 and written 1 stay
    EXPECT_EQ(image_bytes(0x1000, 2), (std::vector<uint8_t>{0x50, 0x0a}));
    // In bypass each program takes two writes, until 0x90 0x00.
    command(0x20);
    wr(0, 0xa0);
    wr(0x2000, 0x0000);
    wr(0, 0xa0);
    wr(0x2002, 0x1111);
    wr(0, 0x90);
    wr(0, 0x00);
    program(0x2004, 0x0000);  // the full sequence works again
    EXPECT_EQ(image_bytes(0x2000, 6), (std::vector<uint8_t>{0, 0, 0x10, 0x10, 0, 0}));
    wr(0, 0xa0);  // no longer in bypass: not a command
    wr(0x2006, 0x0000);
    EXPECT_EQ(rd(0x2006), 0x5a5au);
}

TEST_F(Cfi02Test, SectorEraseTimingAndStatus) {
    create(true);
    command(0x80);
    wr(0xaaa, 0xaa);
    wr(0x554, 0x55);
    wr(0x10000, 0x30);
    EXPECT_FALSE(region->romd);
    const uint16_t first = rd(0x10000);
    const uint16_t second = rd(0x10000);
    EXPECT_EQ(first & 0x88, 0u);                // DQ7 0, DQ3 not yet
    EXPECT_EQ((first ^ second) & 0x44, 0x44u);  // DQ6 and DQ2 toggle
    // A second sector within the window joins the erase and restarts it.
    advance(40'000);
    wr(0x30000, 0x30);
    advance(40'000);
    EXPECT_EQ(rd(0) & 0x08, 0u);
    advance(10'000);
    EXPECT_EQ(rd(0) & 0x08, 0x08u);
    wr(0x50000, 0x30);  // ignored once the erase runs
    advance(2 * 512'000);
    EXPECT_TRUE(region->romd);
    EXPECT_EQ(rd(0x10000), 0xffffu);
    EXPECT_EQ(rd(0x3fffe), 0xffffu);
    EXPECT_EQ(rd(0x50000), 0x5a5au);
    EXPECT_EQ(image_bytes(0x30000, 2), (std::vector<uint8_t>{0xff, 0xff}));
    EXPECT_EQ(image_bytes(0x20000, 2), (std::vector<uint8_t>{0x5a, 0x5a}));
}

TEST_F(Cfi02Test, EraseSuspendAndResume) {
    create(true);
    command(0x80);
    wr(0xaaa, 0xaa);
    wr(0x554, 0x55);
    wr(0x20000, 0x30);
    advance(50'000);  // the erase runs
    advance(100'000);
    wr(0, 0xb0);
    // Another sector reads data; the suspended one reads status, DQ2 toggling.
    EXPECT_EQ(rd(0x40000), 0x5a5au);
    const uint16_t a = rd(0x20000);
    const uint16_t b = rd(0x20000);
    EXPECT_EQ((a ^ b) & 0x04, 0x04u);
    // No program goes into the suspended sector.
    program(0x20002, 0x0000);
    // Resume: the rest of the time, with DQ3 set.
    wr(0, 0x30);
    EXPECT_EQ(rd(0x20000) & 0x08, 0x08u);
    advance(412'000);
    EXPECT_TRUE(region->romd);
    EXPECT_EQ(rd(0x20002), 0xffffu);
}

TEST_F(Cfi02Test, ChipEraseAndTheLazyReturnToDirectReads) {
    create(true);
    command(0x80);
    wr(0xaaa, 0xaa);
    wr(0x554, 0x55);
    wr(0x1000, 0x10);  // not at the unlock address: refused
    EXPECT_EQ(rd(0x1000), 0x5a5au);
    command(0x80);
    wr(0xaaa, 0xaa);
    wr(0x554, 0x55);
    wr(0xaaa, 0x10);
    EXPECT_EQ(rd(0) & 0x80, 0u);
    advance(int64_t{1'000'000} << 12);
    EXPECT_EQ(rd(0xffffe), 0xffffu);
    EXPECT_EQ(image_bytes(0x80000, 2), (std::vector<uint8_t>{0xff, 0xff}));
    // An aborted sequence leaves I/O mode; the 43rd idle read goes back to direct reads.
    wr(0, 0x12);
    EXPECT_FALSE(region->romd);
    for (int i = 0; i < 42; i++) {
        rd(0);
    }
    EXPECT_FALSE(region->romd);
    rd(0);
    EXPECT_TRUE(region->romd);
}

TEST_F(Cfi02Test, BigEndianDataOnAFourByteBus) {
    configure = [](Device* d) {
        zdev_prop_set_uint8(d, "width", 4);
        zdev_prop_set_uint8(d, "big-endian", 1);
    };
    create(true);
    // On a 4-byte bus the unlock addresses are word addresses: bytes 0x1554 and 0xaa8.
    wr(0x1554, 0xaa);
    wr(0xaa8, 0x55);
    wr(0x1554, 0xa0);
    wr(0x100, 0x1234);
    EXPECT_EQ(image_bytes(0x100, 2), (std::vector<uint8_t>{0x5a & 0x12, 0x5a & 0x34}));  // most significant first
    EXPECT_EQ(rd(0x100), 0x1210u);
    // The unlock cycles of a 2-byte bus are not those of this one.
    command(0x90);
    EXPECT_EQ(rd(0x00), 0x5a5au);
}

TEST_F(Cfi02Test, MirroredMappings) {
    configure = [](Device* d) { zdev_prop_set_uint8(d, "mappings", 4); };
    create(true);
    EXPECT_EQ(memory_region_size(region), uint64_t{4} << 20);
    program((3 << 20) + 0x100, 0x1234);  // through the last copy
    for (hwaddr copy = 0; copy < 4; copy++) {
        EXPECT_EQ(rd((copy << 20) + 0x100), 0x5a5a & 0x1234);
        EXPECT_EQ(rd((copy << 20) + 0x102), 0x5a5au);
    }
}

TEST_F(Cfi02Test, EraseRegionsInTheQueryTable) {
    configure = [](Device* d) {
        zdev_prop_set_uint32(d, "num-blocks", 0);
        zdev_prop_set_uint32(d, "sector-length", 0);
        zdev_prop_set_uint32(d, "num-blocks0", 8);
        zdev_prop_set_uint32(d, "sector-length0", 0x2000);
        zdev_prop_set_uint32(d, "num-blocks1", 63);
        zdev_prop_set_uint32(d, "sector-length1", 0x10000);
    };
    create();
    wr(0xaa, 0x98);
    EXPECT_EQ(rd(0x4e), 22u);  // 4 MiB
    EXPECT_EQ(rd(0x58), 2u);
    std::vector<uint16_t> regions;
    for (hwaddr boff = 0x2d; boff < 0x35; boff++) {
        regions.push_back(rd(boff * 2));
    }
    EXPECT_EQ(regions, (std::vector<uint16_t>{0x07, 0x00, 0x20, 0x00, 0x3e, 0x00, 0x00, 0x01}));
    wr(0, 0xf0);
    // A small sector erases only itself.
    program(0x4000, 0x0000);
    program(0x6000, 0x0000);
    command(0x80);
    wr(0xaaa, 0xaa);
    wr(0x554, 0x55);
    wr(0x4000, 0x30);
    advance(50'000);
    advance(512'000);
    EXPECT_EQ(rd(0x4000), 0xffffu);
    EXPECT_EQ(rd(0x6000), 0x0000u);
}

TEST_F(Cfi02Test, ManyQueuedSectorErasesTakeTheirWholeTime) {
    // 2^22 sector-erase commands at 512 us each: the time no longer fits in 32 bits.
    configure = [](Device* d) { zdev_prop_set_uint32(d, "sector-length", 0x100); };
    create();
    constexpr int64_t commands = int64_t{1} << 22;
    command(0x80);
    wr(0xaaa, 0xaa);
    wr(0x554, 0x55);
    for (int64_t i = 0; i < commands; i++) {
        wr(0x100, 0x30);
    }
    advance(50'000);  // the window closes and the erase runs
    EXPECT_EQ(rd(0x200) & 0x08, 0x08u);
    advance(1'000'000'000);
    EXPECT_FALSE(region->romd);
    EXPECT_EQ(rd(0x200) & 0x08, 0x08u);
    advance(commands * 512'000);
    EXPECT_TRUE(region->romd);
    EXPECT_EQ(rd(0x100), 0xffffu);
}

TEST_F(Cfi02Test, HostileWriteSequencesStayInsideTheArray) {
    configure = [](Device* d) {
        zdev_prop_set_uint32(d, "num-blocks", 0);
        zdev_prop_set_uint32(d, "sector-length", 0);
        zdev_prop_set_uint32(d, "num-blocks0", 8);
        zdev_prop_set_uint32(d, "sector-length0", 0x2000);
        zdev_prop_set_uint32(d, "num-blocks1", 15);
        zdev_prop_set_uint32(d, "sector-length1", 0x10000);
    };
    create();
    std::mt19937 random(0xcf102);
    constexpr uint16_t values[] = {0xaa, 0x55, 0x80, 0x90, 0xa0, 0x98, 0x10, 0x30, 0xb0, 0xf0, 0x20, 0x00};
    for (int i = 0; i < 20000; i++) {
        const hwaddr addr = random() % 2 ? (random() % 2 ? 0xaaa : 0x554) : (random() % (1 << 20)) & ~hwaddr{1};
        if (random() % 3) {
            wr(addr, values[random() % 12]);
        } else {
            rd(addr);
        }
        if (i % 16 == 0) {
            advance(int64_t(random() % 100'000));
        }
    }
}

TEST(Cfi02, RealizeRefusesBadLayouts) {
    BigLockGuard lock;
    struct Case {
        std::vector<std::pair<const char*, uint32_t>> props;
        bool named;
        const char* message;
    };
    const Case cases[] = {
        {{{"num-blocks", 16}}, true, "attribute \"sector-length\" not specified or zero."},
        {{{"sector-length", 0x10000}}, true, "attribute \"num-blocks\" not specified or zero."},
        {{{"num-blocks", 16}, {"sector-length", 0x10000}}, false, "attribute \"name\" not specified."},
        {{{"num-blocks0", 4}, {"sector-length0", 0x3000}},
         true,
         "unsupported configuration: sector length[0] per device = 3000."},
        {{{"num-blocks0", 1}, {"sector-length0", 0x2000}, {"num-blocks1", 4}, {"sector-length1", 0x10000}},
         true,
         "unsupported configuration: flash region 1 not correctly aligned."},
        {{{"num-blocks0", 2}, {"sector-length0", 0x10000}, {"num-blocks", 4}, {"sector-length", 0x10000}},
         true,
         "\"num-blocks\"*\"sector-length\" different from \"num-blocks0\"*'sector-length0\" + ... + "
         "\"num-blocks3\"*\"sector-length3\""},
        {{{"num-blocks", 4}, {"sector-length", 100}},
         true,
         "unsupported configuration: sector length[0] per device = 64."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SysBusDevice* dev = sysbus_new(TYPE_PFLASH_CFI02);
        for (const auto& [name, value] : c.props) {
            zdev_prop_set_uint32(dev, name, value);
        }
        if (c.named) {
            zdev_prop_set_string(dev, "name", "bad.flash");
        }
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
        EXPECT_STREQ(err.message(), c.message);
    }
}

}  // namespace
}  // namespace zova
