// The GICv3 distributor, redistributors and LPI tables, driven through their regions and lines, with the best
// pending interrupt of each CPU read from its record.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/psr.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/fields.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/intc/arm_gicv3.h"
#include "machine/device/interfaces.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/host_ram.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

constexpr MemTxAttrs SECURE{.secure = 1};
constexpr MemTxAttrs NONSECURE{};
constexpr uint64_t RAM_SIZE = 0x100000;

struct Gicv3Config {
    uint32_t num_cpu = 1;
    uint32_t num_irq = 96;
    uint32_t revision = 3;
    bool security = false;
    bool lpi = false;
    std::vector<uint32_t> regions = {};
    bool link_sysmem = true;
};

class Gicv3Test : public testing::Test {
protected:
    Gicv3Test() : lock_(), ram_(RAM_SIZE) {
        memory_region_init_ram_ptr(&ram_region_, nullptr, "ram", RAM_SIZE, ram_.data());
    }
    // The controller goes first; an address space lets go of its root only after a grace period, which is
    // waited for before the memory goes.
    ~Gicv3Test() override {
        if (s) {
            object_unparent(s);
        }
        rcu_drain_callbacks();
        object_unparent(&ram_region_);
    }

    GICv3State* make(const Gicv3Config& config, Error** errp = &error_abort) {
        auto* dev = zdev_new<GICv3State>(TYPE_ARM_GICV3);
        zdev_prop_set_uint32(dev, "num-cpu", config.num_cpu);
        zdev_prop_set_uint32(dev, "num-irq", config.num_irq);
        zdev_prop_set_uint32(dev, "revision", config.revision);
        zdev_prop_set_bit(dev, "has-security-extensions", config.security);
        zdev_prop_set_bit(dev, "has-lpi", config.lpi);
        const std::vector<uint32_t> regions = config.regions.empty() ? std::vector{config.num_cpu} : config.regions;
        zdev_prop_set_uint32(dev, "len-redist-region-count", uint32_t(regions.size()));
        for (size_t i = 0; i < regions.size(); i++) {
            zdev_prop_set_uint32(dev, string_printf("redist-region-count[%zu]", i), regions[i]);
        }
        if (config.lpi && config.link_sysmem) {
            object_property_set_link(dev, "sysmem", &ram_region_, &error_abort);
        }
        if (!sysbus_realize_and_unref(dev, errp)) {
            return nullptr;
        }
        s = dev;
        device_cold_reset(s);
        return s;
    }
    void drop() {
        object_unparent(s);
        s = nullptr;
    }

    uint64_t read(int slot, hwaddr offset, MemTxAttrs attrs = SECURE, MemOp op = MO_32) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(s, slot), offset, &value, op, attrs), MEMTX_OK);
        return value;
    }
    void write(int slot, hwaddr offset, uint64_t value, MemTxAttrs attrs = SECURE, MemOp op = MO_32) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(s, slot), offset, value, op, attrs), MEMTX_OK);
    }
    uint64_t dist(hwaddr offset, MemTxAttrs attrs = SECURE) { return read(0, offset, attrs); }
    void set_dist(hwaddr offset, uint64_t value, MemTxAttrs attrs = SECURE) { write(0, offset, value, attrs); }
    /// Redistributor `cpu`'s register, in the first region.
    uint64_t redist(int cpu, hwaddr offset, MemTxAttrs attrs = SECURE) {
        return read(1, cpu * gicv3_redist_size(s) + offset, attrs);
    }
    void set_redist(int cpu, hwaddr offset, uint64_t value, MemTxAttrs attrs = SECURE) {
        write(1, cpu * gicv3_redist_size(s) + offset, value, attrs);
    }
    void line(int n, int level) { zova_set_irq(zdev_get_gpio_in(s, n), level); }
    void spi(int irq, int level) { line(irq - 32, level); }
    const PendingIntr& hppi(int cpu = 0) { return s->cpu[cpu].hppi; }

    /// Group 1 Non-secure SPI `irq` with priority `prio`, enabled, on a distributor with group 1 enabled.
    void enable_spi(int irq, uint8_t prio) {
        set_dist(0x0080 + irq / 32 * 4, dist(0x0080 + irq / 32 * 4) | (1u << (irq % 32)));
        write(0, 0x400 + irq, prio, SECURE, MO_8);
        set_dist(0x0100 + irq / 32 * 4, 1u << (irq % 32));
    }

    /// Devices run under the big lock.
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock_;
    HostRam ram_;
    MemoryRegion ram_region_;
    GICv3State* s = nullptr;
};

TEST_F(Gicv3Test, RealizeChecksTheConfiguration) {
    struct Case {
        Gicv3Config config;
        const char* error;
    };
    const Case cases[] = {
        {{.num_irq = 32}, nullptr},
        {{.num_irq = 1024}, "requested 1024 interrupt lines exceeds GIC maximum 1020"},
        {{.num_irq = 33}, "33 interrupt lines unsupported: not divisible by 32"},
        {{.num_irq = 31}, "requested 31 interrupt lines is below GIC minimum 32"},
        {{.revision = 2}, "unsupported GIC revision 2"},
        {{.num_cpu = 4, .regions = {2, 1}}, "Capacity of the redist regions(3) does not match the number of vcpus(4)"},
        {{.lpi = true, .link_sysmem = false}, "Redist-ITS: Guest 'sysmem' reference link not set"},
    };
    for (const Case& c : cases) {
        LocalError err;
        GICv3State* made = make(c.config, err.out());
        if (c.error) {
            EXPECT_EQ(made, nullptr);
            EXPECT_STREQ(err.message(), c.error);
        } else {
            ASSERT_NE(made, nullptr) << err.message();
            drop();
        }
    }
}

TEST_F(Gicv3Test, RedistributorsAreLaidOutByRegion) {
    make({.num_cpu = 4, .regions = {2, 2}});
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(s, 1)), 2u * GICV3_REDIST_SIZE);
    EXPECT_STREQ(memory_region_get_name(sysbus_mmio_get_region(s, 2)), "gicv3_redist_region[1]");
    // CPU 1 is the second redistributor of region 1, and the last there.
    EXPECT_EQ(read(1, 0x20008, SECURE, MO_64), (1ull << 32) | (1u << 24) | (1u << 8) | GICR_TYPER_LAST);
    EXPECT_EQ(read(2, 0x00008, SECURE, MO_64) >> 32, 2u);
    EXPECT_EQ(read(2, 0x20008) & GICR_TYPER_LAST, GICR_TYPER_LAST);
    EXPECT_EQ(read(1, 0x0008) & GICR_TYPER_LAST, 0u);
    drop();

    make({.num_cpu = 2, .revision = 4, .lpi = true});
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(s, 1)), 2u * GICV4_REDIST_SIZE);
    EXPECT_EQ(read(1, 0x40008) & 3, 3u);  // PLPIS and VLPIS.
    EXPECT_EQ(dist(0x0004) & ((1u << 17) | (1u << 18)), (1u << 17) | (1u << 18));
}

TEST_F(Gicv3Test, DistributorViews) {
    make({.num_irq = 288, .security = true});
    EXPECT_EQ(dist(0x0004) & 0x1f, 8u);
    EXPECT_EQ(dist(0x0004) & (1u << 10), 1u << 10);
    set_dist(0x0000, 0x7);
    EXPECT_EQ(dist(0x0000), 0x37u);
    EXPECT_EQ(dist(0x0000, NONSECURE), 0x12u);
    EXPECT_EQ(dist(0xffe8), 0x3bu);  // PIDR2 of revision 3.
    EXPECT_EQ(read(0, 0x000c), 0u);  // GICD_TYPER2 reads as zero, as Linux expects.

    // A Non-secure Group 1 SPI takes a non-secure priority write shifted in; a Group 0 one ignores it.
    set_dist(0x0084, 1u << 8);  // SPI 40 in group 1.
    write(0, 0x428, 0xff, NONSECURE, MO_8);
    EXPECT_EQ(s->gicd_ipriority[40], 0xff);
    EXPECT_EQ(read(0, 0x428, NONSECURE, MO_8), 0xfeu);
    write(0, 0x429, 0xff, NONSECURE, MO_8);
    EXPECT_EQ(s->gicd_ipriority[41], 0);
    EXPECT_EQ(read(0, 0x429, NONSECURE, MO_8), 0u);

    // Words of private interrupts, or beyond the last SPI, are ignored and read zero.
    set_dist(0x400 + 28, 0x44332211);
    EXPECT_EQ(s->gicd_ipriority[31], 0);
    set_dist(0x400 + 288, 0x44332211);
    EXPECT_EQ(dist(0x400 + 288), 0u);

    // IROUTER of a Secure SPI is reachable from Non-secure only with NSACR 3.
    set_dist(0x0e00 + 41 / 16 * 4, 3u << (2 * (41 % 16)));
    write(0, 0x6000 + 41 * 8, 0x0102, NONSECURE, MO_64);
    EXPECT_EQ(read(0, 0x6000 + 41 * 8, NONSECURE, MO_64), 0x0102u);
    set_dist(0x0e00 + 41 / 16 * 4, 2u << (2 * (41 % 16)));
    EXPECT_EQ(read(0, 0x6000 + 41 * 8, NONSECURE, MO_64), 0u);
    write(0, 0x6000 + 41 * 8, 0, NONSECURE, MO_64);
    EXPECT_EQ(s->gicd_irouter[41], 0x0102u);

    // Halfword accesses are bad, and read zero.
    EXPECT_EQ(read(0, 0x0000, SECURE, MO_16), 0u);
}

TEST_F(Gicv3Test, SelectionPrefersLowPriorityValuesThenLowIds) {
    make({.num_irq = 96});
    set_dist(0x0000, 0x3);
    enable_spi(40, 0x80);
    enable_spi(41, 0x80);
    spi(41, 1);
    spi(40, 1);
    EXPECT_EQ(hppi().irq, 40);
    EXPECT_EQ(hppi().prio, 0x80);
    EXPECT_EQ(hppi().grp, GRP_G1NS);
    // The chosen one loses priority: a full pass picks the other.
    write(0, 0x428, 0x90, SECURE, MO_8);
    EXPECT_EQ(hppi().irq, 41);
    // Level-triggered: pending only while high; ICPENDR cannot clear the level.
    spi(41, 0);
    EXPECT_EQ(hppi().irq, 40);
    set_dist(0x0284, 1u << 8);
    EXPECT_EQ(hppi().irq, 40);
    EXPECT_EQ(dist(0x0204) & (1u << 8), 1u << 8);
    spi(40, 0);
    EXPECT_EQ(hppi().prio, 0xff);

    // Edge-triggered: the latch stays after the line drops.
    set_dist(0x0c08, 2u << (2 * (40 % 16)));
    spi(40, 1);
    spi(40, 0);
    EXPECT_EQ(hppi().irq, 40);
}

TEST_F(Gicv3Test, RoutingToAMissingCpuReachesNobody) {
    make({.num_cpu = 2});
    set_dist(0x0000, 0x3);
    enable_spi(50, 0x10);
    write(0, 0x6000 + 50 * 8, 5, SECURE, MO_64);  // Affinity 0.0.0.5: no such CPU.
    spi(50, 1);
    EXPECT_EQ(hppi(0).prio, 0xff);
    EXPECT_EQ(hppi(1).prio, 0xff);
    write(0, 0x6000 + 50 * 8, 1, SECURE, MO_64);
    EXPECT_EQ(hppi(1).irq, 50);
    EXPECT_EQ(hppi(0).prio, 0xff);
}

TEST_F(Gicv3Test, PrivateInterruptsAndSgis) {
    make({.num_cpu = 2, .security = true});
    set_dist(0x0000, 0x7);
    // Non-secure accesses see and change only group 1 interrupts.
    set_redist(0, 0x10080, 1u << 20);
    set_redist(0, 0x10100, (1u << 20) | (1u << 21), NONSECURE);
    EXPECT_EQ(redist(0, 0x10100), 1u << 20);
    EXPECT_EQ(redist(0, 0x10100, NONSECURE), 1u << 20);
    write(1, 0x10414, 0x40, SECURE, MO_8);
    line(96 - 32 + 20, 1);
    EXPECT_EQ(hppi(0).irq, 20);
    EXPECT_EQ(hppi(0).grp, GRP_G1NS);

    // Waking the redistributor, and the configuration of PPIs.
    set_redist(0, 0x0014, 0x2);
    EXPECT_EQ(redist(0, 0x0014), 0x6u);
    set_redist(0, 0x0014, 0x4);
    EXPECT_EQ(redist(0, 0x0014), 0u);
    set_redist(0, 0x10c04, 0xaaaaaaaa);
    EXPECT_EQ(redist(0, 0x10c04), 0xaaaaaaaau);
    set_redist(0, 0x10c00, 0);
    EXPECT_EQ(redist(0, 0x10c00), 0xaaaaaaaau);

    // A Secure Group 1 request for a Group 0 SGI arrives as Group 0; a Non-secure sender needs NSACR.
    GICv3CPUState* target = &s->cpu[1];
    set_redist(1, 0x10100, 0xffff);
    gicv3_redist_send_sgi(target, GRP_G1S, 3, false);
    EXPECT_EQ(target->gicr_ipendr0, 1u << 3);
    gicv3_redist_send_sgi(target, GRP_G0, 4, true);
    EXPECT_EQ(target->gicr_ipendr0, 1u << 3);
    set_redist(1, 0x10e00, 1u << (2 * 4));
    gicv3_redist_send_sgi(target, GRP_G0, 4, true);
    EXPECT_EQ(target->gicr_ipendr0, (1u << 3) | (1u << 4));
    gicv3_redist_send_sgi(target, GRP_G1NS, 5, true);  // The SGI is in Group 0: dropped.
    EXPECT_EQ(target->gicr_ipendr0, (1u << 3) | (1u << 4));
}

TEST_F(Gicv3Test, LpisComeFromTheTablesInGuestMemory) {
    make({.num_cpu = 2, .lpi = true});
    set_dist(0x0000, 0x3);
    constexpr uint64_t PROP = 0x10000, PEND0 = 0x20000, PEND1 = 0x30000;
    // 16384 INTIDs; LPI 8200 at priority 0xa0, LPI 8201 at 0x40 but disabled.
    write(1, 0x0070, PROP | 13, SECURE, MO_64);
    write(1, 0x0078, PEND0, SECURE, MO_64);
    write(1, 0x20070, PROP | 13, SECURE, MO_64);
    write(1, 0x20078, PEND1, SECURE, MO_64);
    ram_[PROP + 8] = 0xa0 | 1;
    ram_[PROP + 9] = 0x40;
    ram_[PEND0 + 8200 / 8] = 0x03;  // 8200 and 8201 pending.
    set_redist(0, 0x0000, 1);
    EXPECT_EQ(redist(0, 0x0000), 3u);
    EXPECT_EQ(s->cpu[0].hpplpi.irq, 8200);
    EXPECT_EQ(hppi(0).irq, 8200);
    EXPECT_EQ(hppi(0).prio, 0xa0);  // With one security state the byte is the priority.

    // Beyond the table: ignored.
    gicv3_redist_signal_lpi(&s->cpu[0], 16384, 1);
    EXPECT_EQ(ram_[PEND0 + 16384 / 8], 0);

    // Moving needs both redistributors enabled, and an INTID in the LPI range: the bit of INTID 5, set in the
    // pending table, stays where it is.
    set_redist(1, 0x0000, 1);
    ram_[PEND0] = 0x20;
    gicv3_redist_move_lpi(&s->cpu[0], &s->cpu[1], 5);
    EXPECT_EQ(ram_[PEND0], 0x20);
    EXPECT_EQ(ram_[PEND1], 0);
    ram_[PEND0] = 0;
    gicv3_redist_move_lpi(&s->cpu[0], &s->cpu[1], 8200);
    EXPECT_EQ(ram_[PEND0 + 8200 / 8], 0x02);
    EXPECT_EQ(ram_[PEND1 + 8200 / 8], 0x01);
    EXPECT_EQ(hppi(1).irq, 8200);
    EXPECT_EQ(hppi(0).prio, 0xff);
    ram_[PEND0 + 8200 / 8] |= 0x01;
    gicv3_redist_move_all_lpis(&s->cpu[0], &s->cpu[1]);
    EXPECT_EQ(ram_[PEND0 + 8200 / 8], 0);
    EXPECT_EQ(ram_[PEND1 + 8200 / 8], 0x03);

    // Tables move while LPIs are off; once they are on again only the new tables count, for the priority, the
    // enable and the pending bits alike: LPI 8200, pending in the old table only, is no longer chosen.
    EXPECT_EQ(hppi(1).irq, 8200);
    constexpr uint64_t PROP2 = 0x40000, PEND2 = 0x50000;
    set_redist(1, 0x0000, 0);
    EXPECT_EQ(hppi(1).prio, 0xff);
    write(1, 0x20070, PROP2 | 13, SECURE, MO_64);
    write(1, 0x20078, PEND2, SECURE, MO_64);
    ram_[PROP2 + 8] = 0x10;         // 8200 disabled here
    ram_[PROP2 + 108] = 0x60 | 1;   // 8300 at 0x60
    ram_[PEND2 + 8200 / 8] = 0x01;  // 8200 pending, but disabled
    ram_[PEND2 + 8300 / 8] = 0x10;  // 8300 pending
    set_redist(1, 0x0000, 1);
    EXPECT_EQ(hppi(1).irq, 8300);
    EXPECT_EQ(hppi(1).prio, 0x60);
    gicv3_redist_signal_lpi(&s->cpu[1], 8300, 0);
    EXPECT_EQ(ram_[PEND2 + 8300 / 8], 0);
    EXPECT_EQ(ram_[PEND1 + 8200 / 8], 0x03);
    EXPECT_EQ(hppi(1).prio, 0xff);

    // A GIC without LPIs keeps GICR_CTLR at zero.
    drop();
    make({});
    set_redist(0, 0x0000, 1);
    EXPECT_EQ(redist(0, 0x0000), 0u);
}

TEST_F(Gicv3Test, VirtualLpiTablesAreBounded) {
    make({.revision = 4, .lpi = true});
    constexpr uint64_t VPROP = 0x40000, VPEND = 0x50000;
    ram_[VPROP + 8] = 0x20 | 1;
    ram_[VPEND + 8200 / 8] = 0x01;
    // An INTID field of 31 would make every scan read half a gigabyte: it counts as 16 bits.
    write(1, 0x20070, VPROP | 31, SECURE, MO_64);
    write(1, 0x20078, (1ull << 63) | VPEND, SECURE, MO_64);
    EXPECT_EQ(s->cpu[0].hppvlpi.irq, 8200);
    EXPECT_EQ(s->cpu[0].hppvlpi.prio, 0x20);
    EXPECT_EQ(s->cpu[0].gicr_vpendbaser >> 61, 0x5u);  // Valid and PendingLast.
    gicv3_redist_signal_vlpi(&s->cpu[0], 1 << 17, VPEND, 1023, 1);
    EXPECT_EQ(ram_[VPEND + (1 << 17) / 8], 0);
    // Changing the address while valid is refused.
    write(1, 0x20078, (1ull << 63) | 0x60000, SECURE, MO_64);
    EXPECT_EQ(s->cpu[0].gicr_vpendbaser & 0x000fffffffff0000, VPEND);
}

TEST_F(Gicv3Test, LoadingRebuildsRoutingBeforeChoosing) {
    make({.num_cpu = 2});
    set_dist(0x0000, 0x3);
    enable_spi(40, 0x20);
    spi(40, 1);
    EXPECT_EQ(hppi(0).irq, 40);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
    // The saved state routes SPI 40 to CPU 1.
    s->gicd_irouter[40] = 1;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, s, nullptr); });
    bytes.push_back(0);
    device_cold_reset(s);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s, 1); }), 0);
    EXPECT_EQ(hppi(1).irq, 40);
    EXPECT_EQ(hppi(0).prio, 0xff);
}

TEST_F(Gicv3Test, OldStreamsHaveTheirBitmapsMovedDown) {
    make({});
    s->enabled[1] = 0x11;
    s->level[1] = 0x22;
    s->gicd_no_migration_shift_bug = false;
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
    ASSERT_EQ(vmsd->post_load(s, 1), 0);
    EXPECT_EQ(s->enabled[0], 0x11u);
    EXPECT_EQ(s->level[1], 0x22u);  // The level is not moved.
    EXPECT_TRUE(s->gicd_no_migration_shift_bug);
}

TEST_F(Gicv3Test, NonSecureBootPutsEverythingInGroupOne) {
    make({.security = true});
    ARM_LINUX_BOOT_IF_GET_CLASS(s)->arm_linux_init(s, false);
    device_cold_reset(s);
    EXPECT_EQ(s->group[1], 0xffffffffu);
    EXPECT_EQ(s->cpu[0].gicr_igroupr0, 0xffffffffu);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

/// A GIC of one CPU whose interface registers are reached through the CPU's register table, at Non-secure EL1
/// of a CPU without EL3.
class Gicv3CpuifTest : public Gicv3Test {
protected:
    explicit Gicv3CpuifTest(bool el2 = false) {
        make({.num_irq = 64});
        cpu_ = static_cast<ARMCPU*>(object_new(std::string("cortex-a57-arm-cpu")));
        env_ = &cpu_->env;
        env_->features &= ~arm_feature_bit(ARM_FEATURE_EL3);
        if (el2) {
            env_->features |= arm_feature_bit(ARM_FEATURE_EL2);
        } else {
            env_->features &= ~arm_feature_bit(ARM_FEATURE_EL2);
        }
        env_->aarch64 = true;
        env_->pstate = PSTATE_EL.make(1);
        cs_ = &s->cpu[0];
        cs_->cpu = cpu_;
        gicv3_set_cpu_state(cpu_, cs_);
        gicv3_init_cpuif(s);
        lines_ = zova_allocate_irqs({record, this}, 5);
        for (int n = 0; n < 4; n++) {
            sysbus_connect_irq(s, n, lines_[n]);
        }
        zdev_connect_gpio_out_named(cpu_, "gicv3-maintenance-interrupt", 0, lines_[4]);
        reg(3, 0, 4, 6, 0)->resetfn(env_, reg(3, 0, 4, 6, 0));
    }
    // The controller lets go of the CPU before the CPU goes, and the CPU of its lines before they go.
    ~Gicv3CpuifTest() override {
        drop();
        rcu_drain_callbacks();
        object_unref(cpu_);
        zova_free_irqs(&lines_);
    }

    static void record(Gicv3CpuifTest* self, int n, int level) {
        int* lines[] = {&self->irq_, &self->fiq_, &self->virq_, &self->vfiq_, &self->maint_};
        *lines[n] = level;
    }

    const ARMCPRegInfo* reg(int op0, int op1, int crn, int crm, int op2) {
        const ARMCPRegInfo* ri = arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa64(op0, op1, crn, crm, op2));
        EXPECT_NE(ri, nullptr);
        return ri;
    }
    uint64_t mrs(int crn, int crm, int op2) {
        const ARMCPRegInfo* ri = reg(3, 0, crn, crm, op2);
        EXPECT_EQ(ri->accessfn ? ri->accessfn(env_, ri, true) : CP_ACCESS_OK, CP_ACCESS_OK);
        return ri->readfn(env_, ri);
    }
    void msr(int crn, int crm, int op2, uint64_t value, int op1 = 0) {
        const ARMCPRegInfo* ri = reg(3, op1, crn, crm, op2);
        ri->writefn(env_, ri, value);
    }
    uint64_t mrs_el2(int crm, int op2) {
        const ARMCPRegInfo* ri = reg(3, 4, 12, crm, op2);
        return ri->readfn(env_, ri);
    }
    void msr_el2(int crm, int op2, uint64_t value) { msr(12, crm, op2, value, 4); }
    uint64_t iar1() { return mrs(12, 12, 0); }
    void save_and_load() {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
        std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, s, nullptr); });
        bytes.push_back(0);
        ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s, 1); }), 0);
    }
    void eoir1(uint64_t irq) { msr(12, 12, 1, irq); }
    uint64_t rpr() { return mrs(12, 11, 3); }

    ARMCPU* cpu_ = nullptr;
    ARMCPUState* env_ = nullptr;
    GICv3CPUState* cs_ = nullptr;
    std::vector<IRQ*> lines_;
    int irq_ = 0;
    int fiq_ = 0;
    int virq_ = 0;
    int vfiq_ = 0;
    int maint_ = 0;
};

/// The same at Non-secure EL1 of a CPU with EL2, whose hypervisor routes both groups to itself.
class Gicv3VirtTest : public Gicv3CpuifTest {
protected:
    Gicv3VirtTest() : Gicv3CpuifTest(true) { env_->sysregs.hcr_el2 = HCR_IMO | HCR_FMO; }

    static constexpr uint64_t LR_PENDING = 1ull << 62, LR_ACTIVE = 1ull << 63, LR_GROUP1 = 1ull << 60;
    static uint64_t lr(uint64_t vintid, uint8_t prio, uint64_t flags) { return vintid | uint64_t(prio) << 48 | flags; }
};

TEST_F(Gicv3VirtTest, VirtualBinaryPointsTakeTheirThreeBitsBeforeTheMinimum) {
    // Through the ICC encodings, which HCR_EL2.IMO sends to the virtual interface.
    msr(12, 12, 3, 8);
    EXPECT_EQ(mrs(12, 12, 3), 3u);
    msr(12, 8, 3, 0xf);
    EXPECT_EQ(mrs(12, 8, 3), 7u);
}

TEST_F(Gicv3VirtTest, ListRegistersReachTheGuestThroughTheIccEncodings) {
    EXPECT_EQ(cs_->list_reg_count, 4);
    // Four list registers, five priority and preemption bits, 24-bit IDs, A3V, TDS and, on a GICv3, nV4.
    EXPECT_EQ(mrs_el2(11, 1), 3u | 4u << 26 | 4u << 29 | 1u << 23 | 1u << 21 | 1u << 19 | 1u << 20);
    msr_el2(11, 0, 1);                              // ICH_HCR_EL2.En.
    msr_el2(11, 7, 0xffu << 24 | 1 << 1);           // VPMR and VENG1.
    EXPECT_EQ(mrs_el2(11, 7) & (1 << 3), 1u << 3);  // VFIQEn always reads 1.
    msr_el2(12, 0, lr(42, 0x80, LR_PENDING | LR_GROUP1));
    msr_el2(12, 1, lr(43, 0x80, LR_PENDING | LR_GROUP1));
    EXPECT_EQ(virq_, 1);
    EXPECT_EQ(irq_, 0);
    EXPECT_EQ(mrs(12, 8, 0), 1023u);  // ICV_IAR0: the best is in Group 1.
    EXPECT_EQ(iar1(), 42u);           // Equal priorities: the lower index.
    EXPECT_EQ(mrs_el2(12, 0) >> 62, 2u);
    EXPECT_EQ(rpr(), 0x80u);
    EXPECT_EQ(virq_, 0);
    eoir1(42);
    EXPECT_EQ(mrs_el2(12, 0) >> 62, 0u);
    EXPECT_EQ(rpr(), 0xffu);
    EXPECT_EQ(virq_, 1);

    // An end of interrupt that no list register holds counts in EOIcount.
    EXPECT_EQ(iar1(), 43u);
    msr_el2(12, 1, 0);
    eoir1(43);
    EXPECT_EQ(mrs_el2(11, 0) >> 27, 1u);
    // With LRENPIE that raises the maintenance interrupt; En gates it.
    msr_el2(11, 0, 1 | 1 << 2 | 1u << 27);
    EXPECT_EQ(maint_, 1);
    EXPECT_EQ(mrs_el2(11, 2), 1u << 2);
    msr_el2(11, 0, 1u << 2 | 1u << 27);
    EXPECT_EQ(maint_, 0);
}

TEST_F(Gicv3VirtTest, TheInterfaceResetEndsAMaintenanceRequestAndLowersItsLine) {
    msr_el2(11, 0, 1 | 1 << 1);  // En and UIE: no valid list register is an underflow.
    EXPECT_EQ(maint_, 1);
    reg(3, 0, 4, 6, 0)->resetfn(env_, reg(3, 0, 4, 6, 0));
    EXPECT_EQ(mrs_el2(11, 0), 0u);
    EXPECT_EQ(maint_, 0);
}

TEST_F(Gicv3VirtTest, TracesNameTheVirtualInterfaceRegistersAndTheirValues) {
    TraceCapture traces("gicv3_*");
    msr_el2(11, 0, 1);                     // ICH_HCR_EL2.En
    msr_el2(11, 7, 0xffu << 24 | 1 << 1);  // ICH_VMCR_EL2: VPMR and VENG1
    msr_el2(12, 0, lr(42, 0x80, LR_PENDING | LR_GROUP1));
    EXPECT_EQ(iar1(), 42u);
    EXPECT_EQ(rpr(), 0x80u);
    eoir1(42);
    mrs_el2(11, 5);      // ICH_ELRSR_EL2
    msr(4, 6, 0, 0xf0);  // ICV_PMR through the ICC encoding
    const std::string traced = traces.take();
    // Each change runs the virtual selection step: which list register, what it raises, and the maintenance line.
    const auto update = [](const char* lr_index, int irq) {
        return string_printf("gicv3_cpuif_virt_update GICv3 CPU i/f 0x0 virt HPPI update LR index %s HPPVLPI 0 grp 0 "
                             "prio 255\n"
                             "gicv3_cpuif_virt_set_irqs GICv3 CPU i/f 0x0 virt HPPI update: setting FIQ 0 IRQ %d\n",
                             lr_index, irq);
    };
    const std::string maintenance = "gicv3_cpuif_virt_set_maint_irq GICv3 CPU i/f 0x0 virt HPPI update: setting "
                                    "maintenance-irq 0\n";
    EXPECT_EQ(traced, "gicv3_ich_hcr_write GICv3 ICH_HCR_EL2 write cpu 0x0 value 0x1\n" + update("-1", 0) +
                          maintenance + "gicv3_ich_vmcr_write GICv3 ICH_VMCR_EL2 write cpu 0x0 value 0xff000002\n" +
                          update("-1", 0) + maintenance +
                          "gicv3_ich_lr_write GICv3 ICH_LR0_EL2 write cpu 0x0 value 0x508000000000002a\n" +
                          update("0", 1) + maintenance + "gicv3_icv_iar_read GICv3 ICV_IAR1 read cpu 0x0 value 0x2a\n" +
                          update("-1", 0) + maintenance + "gicv3_icv_rpr_read GICv3 ICV_RPR read cpu 0x0 value 0x80\n" +
                          "gicv3_icv_eoir_write GICv3 ICV_EOIR1 write cpu 0x0 value 0x2a\n" + update("-1", 0) +
                          maintenance + "gicv3_ich_elrsr_read GICv3 ICH_ELRSR read cpu 0x0 value 0xf\n" +
                          "gicv3_icv_pmr_write GICv3 ICV_PMR write cpu 0x0 value 0xf0\n" + update("-1", 0));
}

TEST_F(Gicv3VirtTest, ActivePrioritiesAreOneSetOfWordsUnderTheGuestsAndTheHypervisorsNames) {
    TraceCapture traces("gicv3_ic?_ap_*");
    msr_el2(9, 0, 0x100000002);       // ICH_AP1R0_EL2 keeps the low 32 bits
    EXPECT_EQ(mrs(12, 9, 0), 2u);     // ICV_AP1R0, through the ICC encoding
    msr(12, 8, 4, 0x80);              // ICV_AP0R0, through the ICC encoding
    EXPECT_EQ(mrs_el2(8, 0), 0x80u);  // ICH_AP0R0_EL2
    EXPECT_EQ(cs_->ich_apr[GRP_G0][0], 0x80u);
    EXPECT_EQ(cs_->ich_apr[GRP_G1NS][0], 2u);
    EXPECT_EQ(traces.take(), "gicv3_ich_ap_write GICv3 ICH_AP1R0 write cpu 0x0 value 0x100000002\n"
                             "gicv3_icv_ap_read GICv3 ICV_AP1R0 read cpu 0x0 value 0x2\n"
                             "gicv3_icv_ap_write GICv3 ICV_AP0R0 write cpu 0x0 value 0x80\n"
                             "gicv3_ich_ap_read GICv3 ICH_AP0R0 read cpu 0x0 value 0x80\n");
}

TEST_F(Gicv3VirtTest, VirtualLpisInListRegistersAreFreedByTheEndOfInterrupt) {
    msr_el2(11, 0, 1);
    msr_el2(11, 7, 0xffu << 24 | 1 << 1 | 1 << 9);  // VEOIM: split priority drop and deactivation.
    msr_el2(12, 0, lr(8200, 0x40, LR_PENDING | LR_GROUP1));
    EXPECT_EQ(iar1(), 8200u);
    eoir1(8200);
    // An LPI has no deactivation of its own, so the entry is freed now, and nothing is counted.
    EXPECT_EQ(mrs_el2(12, 0) >> 62, 0u);
    EXPECT_EQ(mrs_el2(11, 0) >> 27, 0u);

    // The virtual binary point takes its three bits before the minimum.
    msr(12, 12, 3, 8);
    EXPECT_EQ(mrs(12, 12, 3), 3u);
    // A priority below the implemented bits is cleared in a list register.
    msr_el2(12, 2, lr(50, 0xff, 0));
    EXPECT_EQ((mrs_el2(12, 2) >> 48) & 0xff, 0xf8u);
}

TEST_F(Gicv3CpuifTest, AcknowledgeRunningPriorityAndEndOfInterrupt) {
    EXPECT_EQ(cs_->pribits, 5);
    EXPECT_EQ(mrs(12, 12, 4), 0x8800u | (4u << 8));  // ICC_CTLR_EL1: A3V, IDbits and PRIbits.
    EXPECT_EQ(mrs(12, 12, 3), 3u);                   // BPR1 at its minimum, 8 - 5.
    set_dist(0x0000, 0x2);
    msr(4, 6, 0, 0xff);  // PMR.
    msr(12, 12, 7, 1);   // IGRPEN1.
    enable_spi(40, 0x80);
    enable_spi(41, 0x40);
    spi(40, 1);
    EXPECT_EQ(irq_, 1);
    EXPECT_EQ(fiq_, 0);
    EXPECT_EQ(iar1(), 40u);
    EXPECT_EQ(rpr(), 0x80u);
    EXPECT_EQ(irq_, 0);
    // A higher priority preempts; an interrupt of the same group priority would not.
    spi(41, 1);
    EXPECT_EQ(irq_, 1);
    EXPECT_EQ(iar1(), 41u);
    EXPECT_EQ(rpr(), 0x40u);
    eoir1(41);
    EXPECT_EQ(rpr(), 0x80u);
    eoir1(40);
    EXPECT_EQ(rpr(), 0xffu);
    EXPECT_EQ(s->active[1], 0u);
    // Still high, so pending again.
    EXPECT_EQ(irq_, 1);
    // Nothing active: the end of interrupt is refused.
    spi(40, 0);
    spi(41, 0);
    eoir1(40);
    EXPECT_EQ(rpr(), 0xffu);
}

TEST_F(Gicv3CpuifTest, RegisterValuesStayInRange) {
    // A stray high bit does not unmask every priority.
    msr(4, 6, 0, 0x100);
    EXPECT_EQ(mrs(4, 6, 0), 0u);
    msr(4, 6, 0, 0xff);
    EXPECT_EQ(mrs(4, 6, 0), 0xf8u);  // Five implemented bits.
    // The binary point takes its three bits before the minimum.
    msr(12, 12, 3, 8);
    EXPECT_EQ(mrs(12, 12, 3), 3u);
    msr(12, 8, 3, 0xf);
    EXPECT_EQ(mrs(12, 8, 3), 7u);

    // An acknowledged INTID beyond the implemented SPIs touches no distributor state.
    set_dist(0x0000, 0x2);
    msr(12, 12, 7, 1);
    cs_->hppi = {.irq = 5000, .prio = 0x10, .grp = GRP_G1NS};
    const GICv3Bitmap active = s->active;
    EXPECT_EQ(iar1(), 5000u);
    EXPECT_EQ(s->active, active);
    EXPECT_EQ(rpr(), 0x10u);
}

TEST_F(Gicv3CpuifTest, LoadedBinaryPointsAreRaisedToTheirMinimum) {
    cs_->icc_bpr[GRP_G1NS] = 0;  // No guest write can store this.
    cs_->icc_pmr_el1 = 0x1ff;
    // Nor these: bits beyond the fields, or below the implemented priority bits.
    cs_->icc_igrpen[GRP_G1NS] = 2;
    cs_->icc_apr[GRP_G1NS][0] = 0x100000004;
    cs_->icc_ctlr_el1[BANK_NS] = 0xffff0003;
    cs_->icc_ctlr_el3 = 0x1000001f;
    save_and_load();
    EXPECT_EQ(cs_->icc_bpr[GRP_G1NS], 3u);
    EXPECT_EQ(mrs(12, 12, 3), 3u);
    EXPECT_EQ(mrs(4, 6, 0), 0xf8u);
    EXPECT_EQ(mrs(12, 12, 7), 0u);  // ICC_IGRPEN1_EL1: its bit 0 was clear.
    EXPECT_EQ(mrs(12, 9, 0), 4u);   // ICC_AP1R0_EL1
    EXPECT_EQ(mrs(12, 12, 4), 0x8800u | 4u << 8 | 3u);
    // Its bank aliases are read from the banks; EOImode_EL3 is its own.
    EXPECT_EQ(cs_->icc_ctlr_el3, 0x28800u | 4u << 8 | 4u);
}

// The same for the virtual interface's registers, and the list registers' priorities.
TEST_F(Gicv3VirtTest, LoadedRegistersHoldOnlyWhatTheirWritesStore) {
    cs_->ich_hcr_el2 = ~uint64_t{0};
    cs_->ich_vmcr_el2 = 0;
    cs_->ich_lr_el2[0] = lr(42, 0xff, LR_PENDING);
    cs_->ich_apr[GRP_G0][0] = 0x100000001;
    save_and_load();
    EXPECT_EQ(mrs_el2(11, 0), 0xf8007cffu);
    EXPECT_EQ(mrs_el2(11, 7), 1u << 3 | 3u << 18 | 2u << 21);  // VFIQEn, and the minimum binary points.
    EXPECT_EQ(mrs_el2(12, 0), lr(42, 0xf8, LR_PENDING));
    EXPECT_EQ(mrs_el2(8, 0), 1u);
}

TEST_F(Gicv3CpuifTest, SoftwareGeneratedInterruptsReachTheTargetList) {
    set_dist(0x0000, 0x2);
    msr(4, 6, 0, 0xff);
    msr(12, 12, 7, 1);
    set_redist(0, 0x10080, 0xffff);  // SGIs in Non-secure Group 1.
    set_redist(0, 0x10100, 0xffff);
    // Affinity 0.0.0 and target list bit 1 names no CPU; bit 0 names this one.
    msr(12, 11, 5, (3ull << 24) | 0x2);
    EXPECT_EQ(cs_->gicr_ipendr0, 0u);
    msr(12, 11, 5, (3ull << 24) | 0x1);
    EXPECT_EQ(cs_->gicr_ipendr0, 1u << 3);
    EXPECT_EQ(irq_, 1);
    EXPECT_EQ(iar1(), 3u);
    EXPECT_EQ(cs_->gicr_iactiver0, 1u << 3);
    eoir1(3);
    EXPECT_EQ(cs_->gicr_iactiver0, 0u);
}

}  // namespace
}  // namespace zova
