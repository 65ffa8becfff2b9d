// The memory-mapped interrupt controller of revisions 0 to 2, driven through its regions and lines.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/intc/arm_gic.h"
#include "machine/device/interfaces.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

constexpr MemTxAttrs SECURE{.secure = 1};
constexpr MemTxAttrs NONSECURE{};

struct GicConfig {
    uint32_t num_cpu = 1;
    uint32_t num_irq = 64;
    uint32_t revision = 2;
    bool security = false;
    bool virt = false;
    uint32_t priority_bits = 8;
};

class GicTest : public testing::Test {
protected:
    ~GicTest() override {
        if (s) {
            object_unparent(s);
        }
        zova_free_irqs(&lines);
    }

    GICState* make(const GicConfig& config, Error** errp = &error_abort) {
        auto* dev = zdev_new<GICState>(TYPE_ARM_GIC);
        zdev_prop_set_uint32(dev, "num-cpu", config.num_cpu);
        zdev_prop_set_uint32(dev, "num-irq", config.num_irq);
        zdev_prop_set_uint32(dev, "revision", config.revision);
        zdev_prop_set_bit(dev, "has-security-extensions", config.security);
        zdev_prop_set_bit(dev, "has-virtualization-extensions", config.virt);
        zdev_prop_set_uint32(dev, "num-priority-bits", config.priority_bits);
        if (!sysbus_realize_and_unref(dev, errp)) {
            return nullptr;
        }
        s = dev;
        device_cold_reset(s);
        const int outputs = int(config.num_cpu) * (config.virt ? 5 : 4);
        lines = zova_allocate_irqs({record_level, this}, outputs);
        levels.assign(outputs, 0);
        for (int n = 0; n < outputs; n++) {
            sysbus_connect_irq(s, n, lines[n]);
        }
        return s;
    }

    static void record_level(GicTest* self, int n, int level) { self->levels[n] = level; }

    int irq_line(int cpu) const { return levels[cpu]; }
    int fiq_line(int cpu) const { return levels[s->num_cpu + cpu]; }
    int virq_line(int cpu) const { return levels[2 * s->num_cpu + cpu]; }
    int maintenance_line(int cpu) const { return levels[4 * s->num_cpu + cpu]; }

    uint32_t read(int slot, hwaddr offset, MemTxAttrs attrs = SECURE, MemOp op = MO_32) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(s, slot), offset, &value, op, attrs), MEMTX_OK);
        return uint32_t(value);
    }
    void write(int slot, hwaddr offset, uint32_t value, MemTxAttrs attrs = SECURE, MemOp op = MO_32) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(s, slot), offset, value, op, attrs), MEMTX_OK);
    }
    uint32_t dist(hwaddr offset, MemTxAttrs attrs = SECURE) { return read(0, offset, attrs); }
    void set_dist(hwaddr offset, uint32_t value, MemTxAttrs attrs = SECURE) { write(0, offset, value, attrs); }
    /// The CPU interface of CPU `cpu`, through its own region.
    int cpu_slot(int cpu) const { return (s->has_virtualization_extensions ? 4 : 2) + cpu; }
    uint32_t cpu(int c, hwaddr offset, MemTxAttrs attrs = SECURE) { return read(cpu_slot(c), offset, attrs); }
    void set_cpu(int c, hwaddr offset, uint32_t value, MemTxAttrs attrs = SECURE) {
        write(cpu_slot(c), offset, value, attrs);
    }
    void raise_spi(int irq, int level = 1) { zova_set_irq(zdev_get_gpio_in(s, irq - 32), level); }
    void raise_ppi(int cpu, int irq, int level = 1) {
        zova_set_irq(zdev_get_gpio_in(s, int(s->num_irq) - 32 + 32 * cpu + irq), level);
    }

    /// Enables the distributor and CPU 0's interface for both groups, with every priority unmasked.
    void open_cpu(int c = 0) {
        set_dist(0x000, 3);
        set_cpu(c, 0x00, 3);
        set_cpu(c, 0x04, 0xff);
    }
    void enable(int irq, uint8_t priority) {
        set_dist(0x100 + irq / 32 * 4, 1u << (irq % 32));
        write(0, 0x400 + irq, priority, SECURE, MO_8);
    }

    GICState* s = nullptr;
    std::vector<IRQ*> lines;
    std::vector<int> levels;
};

TEST_F(GicTest, RealizeChecksTheConfiguration) {
    struct Case {
        GicConfig config;
        const char* error;
    };
    const Case cases[] = {
        {{.num_irq = 992}, nullptr},
        {{.num_irq = 32}, nullptr},
        {{.num_irq = 1020}, "1020 interrupt lines unsupported: not divisible by 32"},
        {{.num_irq = 1024}, "requested 1024 interrupt lines exceeds GIC maximum 1020"},
        {{.num_irq = 0}, "0 interrupt lines unsupported: not divisible by 32"},
        {{.num_cpu = 9}, "requested 9 CPUs exceeds GIC maximum 8"},
        {{.revision = 0, .security = true}, "this GIC revision does not implement the security extensions"},
        {{.revision = 1, .virt = true}, "GIC virtualization extensions are only supported by revision 2"},
        {{.priority_bits = 3}, "num-priority-bits cannot be greater than 8 or less than 4"},
        {{.priority_bits = 9}, "num-priority-bits cannot be greater than 8 or less than 4"},
        {{.virt = true, .priority_bits = 4}, "num-priority-bits cannot be greater than 8 or less than 5"},
    };
    for (const Case& c : cases) {
        LocalError err;
        GICState* made = make(c.config, err.out());
        if (c.error) {
            EXPECT_EQ(made, nullptr);
            EXPECT_STREQ(err.message(), c.error);
        } else {
            EXPECT_NE(made, nullptr) << err.message();
            object_unparent(s);
            s = nullptr;
            zova_free_irqs(&lines);
        }
    }
}

TEST_F(GicTest, RegionsAndIdentification) {
    make({.num_cpu = 2, .num_irq = 96, .revision = 2, .security = true, .virt = true});
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(s, 1)), 0x2000u);
    EXPECT_STREQ(memory_region_get_name(sysbus_mmio_get_region(s, 4)), "gic_cpu");
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(s, 4)), 0x100u);
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(s, 6)), 0x200u);
    EXPECT_EQ(dist(0x004), 0x422u);
    EXPECT_EQ(dist(0x008), 0x43bu);
    EXPECT_EQ(dist(0xfe8), 0x2bu);
    EXPECT_EQ(cpu(0, 0xfc), (2u << 16) | 0x43b);
    // An empty interface reads idle.
    EXPECT_EQ(cpu(0, 0x14), 0xffu);
    EXPECT_EQ(cpu(0, 0x0c), 1023u);
    // Linux writes the clear-active registers and reads the second type register; neither is a bus error.
    set_dist(0x380, 0);
    EXPECT_EQ(dist(0x00c), 0u);
}

TEST_F(GicTest, RevisionsDiffer) {
    make({.revision = 0});
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(s, 1)), 0x100u);
    EXPECT_EQ(cpu(0, 0x14), 0u);  // Idle reads 0 on revision 0.
    EXPECT_EQ(cpu(0, 0xfc), 0u);
    EXPECT_EQ(cpu(0, 0x04), 0xf0u);
    object_unparent(s);
    s = nullptr;
    zova_free_irqs(&lines);

    make({.num_irq = 64, .revision = 1});
    // Active registers are not writable, and clear-active is not there at all.
    set_dist(0x304, 1);
    EXPECT_EQ(dist(0x304), 0u);
    EXPECT_EQ(dist(0x384), 0u);
    // Uniprocessor targets read 0 and are not written.
    set_dist(0x820, 0xffffffff);
    EXPECT_EQ(dist(0x820), 0u);
}

TEST_F(GicTest, SelectionTakesTheLowestPriorityValueThenTheLowestId) {
    make({});
    open_cpu();
    enable(40, 0x40);
    enable(41, 0x40);
    enable(42, 0x80);
    raise_spi(42);
    raise_spi(41);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0x18), 40u);
    EXPECT_EQ(irq_line(0), 1);

    // The mask is strict: a priority equal to it is not a candidate.
    set_cpu(0, 0x04, 0x40);
    EXPECT_EQ(cpu(0, 0x18), 1023u);
    EXPECT_EQ(irq_line(0), 0);
    set_cpu(0, 0x04, 0xff);

    // Acknowledge, preemption only by a higher priority, and the end of interrupt.
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    EXPECT_EQ(cpu(0, 0x14), 0x40u);
    EXPECT_EQ(cpu(0, 0x18), 41u);  // Current, but at the running priority it does not interrupt.
    EXPECT_EQ(irq_line(0), 0);
    EXPECT_EQ(cpu(0, 0x0c), 1023u);
    enable(43, 0x20);
    raise_spi(43);
    EXPECT_EQ(irq_line(0), 1);
    EXPECT_EQ(cpu(0, 0x0c), 43u);
    EXPECT_EQ(cpu(0, 0x14), 0x20u);
    set_cpu(0, 0x10, 43);
    EXPECT_EQ(cpu(0, 0x14), 0x40u);
    set_cpu(0, 0x10, 40);
    EXPECT_EQ(cpu(0, 0x14), 0xffu);
    // None is active, and all four lines are still high.
    EXPECT_EQ(dist(0x304), 0u);
    EXPECT_EQ(dist(0x204), 0xfu << 8);
}

TEST_F(GicTest, LevelSensitiveLinesStayPendingWhileHigh) {
    make({});
    open_cpu();
    // Disabled while the line rises, it is taken once enabled.
    raise_spi(50);
    EXPECT_EQ(dist(0x204) & (1u << 18), 1u << 18);
    enable(50, 0x10);
    EXPECT_EQ(irq_line(0), 1);
    EXPECT_EQ(cpu(0, 0x0c), 50u);
    set_cpu(0, 0x10, 50);
    EXPECT_EQ(irq_line(0), 1);  // Still high.
    raise_spi(50, 0);
    EXPECT_EQ(irq_line(0), 0);
    // Edge-triggered: latched by the rise.
    set_dist(0xc0c, 2u << 4);
    raise_spi(50);
    raise_spi(50, 0);
    EXPECT_EQ(cpu(0, 0x0c), 50u);

    // SGIs are always edge-triggered and always enabled.
    set_dist(0xc00, 0);
    EXPECT_EQ(dist(0xc00), 0xaaaaaaaau);
    set_dist(0x180, 0xffff);
    EXPECT_EQ(dist(0x100) & 0xffff, 0xffffu);
}

TEST_F(GicTest, InputLinesAreTracedWhenTheirLevelChanges) {
    make({});
    open_cpu();
    enable(50, 0x10);
    TraceCapture traces("gic_*set_irq");
    raise_spi(50);
    raise_spi(50);  // no change: nothing happens
    raise_spi(50, 0);
    raise_ppi(0, 27);
    EXPECT_EQ(traces.take(), "gic_set_irq irq 50 level 1 cpumask 0xff target 0x1\n"
                             "gic_update_set_irq cpu[0]: irq = 1\n"
                             "gic_set_irq irq 50 level 0 cpumask 0xff target 0x1\n"
                             "gic_set_irq irq 27 level 1 cpumask 0x1 target 0x1\n");
}

TEST_F(GicTest, SoftwareInterruptsCarryTheirSources) {
    make({.num_cpu = 2});
    open_cpu();
    // Sent to CPU 0 by CPUs 1 and 3.
    write(0, 0xf23, 0x0a, SECURE, MO_8);
    EXPECT_EQ(cpu(0, 0x0c), 0x403u);
    set_cpu(0, 0x10, 0x403);
    EXPECT_EQ(cpu(0, 0x0c), 0xc03u);
    set_cpu(0, 0x10, 0xc03);
    EXPECT_EQ(cpu(0, 0x0c), 1023u);

    // No source, no interrupt.
    write(0, 0xf25, 0, SECURE, MO_8);
    EXPECT_EQ(dist(0x200) & (1u << 5), 0u);
    EXPECT_EQ(cpu(0, 0x18), 1023u);

    // "All but me" from CPU 0 reaches CPU 1 only.
    set_cpu(1, 0x00, 1);
    set_cpu(1, 0x04, 0xff);
    set_dist(0xf00, (1u << 24) | 7);
    EXPECT_EQ(cpu(0, 0x18), 1023u);
    EXPECT_EQ(cpu(1, 0x0c), 7u);  // From CPU 0.
    EXPECT_EQ(irq_line(1), 0);
}

TEST_F(GicTest, PrivateInterruptsArePendedAndClearedOnTheAccessingCpuOnly) {
    make({.num_cpu = 2});
    open_cpu(0);
    open_cpu(1);
    set_dist(0x100, 1u << 20);  // Enabled on CPU 0 (the accessing CPU).
    s->irq_state[20].enabled = 3;
    set_dist(0xc04, 2u << 8);  // Edge-triggered, so the pending state is latched.
    raise_ppi(1, 20);
    raise_ppi(1, 20, 0);
    EXPECT_EQ(cpu(1, 0x18), 20u);
    set_dist(0x280, 1u << 20);  // Clears CPU 0's bit, not CPU 1's.
    EXPECT_EQ(cpu(1, 0x18), 20u);
    EXPECT_EQ(cpu(0, 0x18), 1023u);
    set_dist(0x200, 1u << 20);
    EXPECT_EQ(cpu(0, 0x18), 20u);
    EXPECT_EQ(s->irq_state[20].pending, 3);
    // Target registers of internal interrupts read the accessing CPU's own bit.
    EXPECT_EQ(dist(0x814), 0x01010101u);
}

// A shared interrupt can be sent only to CPU interfaces that exist; the target bits of the others read as zero and
// ignore writes. Those of the internal interrupts keep their rules.
TEST_F(GicTest, TargetsNameOnlyTheCpuInterfacesThatExist) {
    struct Case {
        uint32_t revision, num_cpu, spis, internal;
    } const cases[] = {
        {2, 2, 0x03030303, 0x01010101},
        {1, 3, 0x07070707, 0x01010101},
        {0, 2, 0x03030303, 0x01010100},  // revision 0 reads 0 below ID 29
        {2, 8, 0xffffffff, 0x01010101},
    };
    for (const Case& c : cases) {
        make({.num_cpu = c.num_cpu, .revision = c.revision});
        set_dist(0x820, 0xffffffff);
        EXPECT_EQ(dist(0x820), c.spis) << c.revision << " " << c.num_cpu;
        set_dist(0x824, 0x04030201);
        EXPECT_EQ(dist(0x824), 0x04030201 & c.spis) << c.revision << " " << c.num_cpu;
        set_dist(0x81c, 0);
        EXPECT_EQ(dist(0x81c), c.internal) << c.revision << " " << c.num_cpu;
        EXPECT_EQ(s->irq_target[31], 0xff);
        object_unparent(s);
        s = nullptr;
        zova_free_irqs(&lines);
    }
}

TEST_F(GicTest, SecurityExtensionsSplitTheViews) {
    make({.num_irq = 64, .security = true});
    set_dist(0x000, 3, SECURE);
    set_cpu(0, 0x00, 0x1f, SECURE);  // Both groups, AckCtl, FIQ enable, CBPR.
    set_cpu(0, 0x04, 0xff, SECURE);
    set_dist(0x084, 1u << 1);  // SPI 33 in group 1.
    enable(32, 0x20);
    enable(33, 0x80);
    // A non-secure priority write to a group 1 interrupt is shifted in, and reads back as written.
    write(0, 0x421, 0x40, NONSECURE, MO_8);
    EXPECT_EQ(s->priority2[1], 0xa0);
    EXPECT_EQ(read(0, 0x421, NONSECURE, MO_8), 0x40u);
    EXPECT_EQ(read(0, 0x420, NONSECURE, MO_8), 0u);
    EXPECT_EQ(dist(0x000, NONSECURE), 1u);

    raise_spi(33);
    EXPECT_EQ(irq_line(0), 1);
    EXPECT_EQ(cpu(0, 0x18, SECURE), 33u);  // AckCtl lets the secure side see group 1.
    set_cpu(0, 0x00, 0x1b, SECURE);
    EXPECT_EQ(cpu(0, 0x18, SECURE), 1022u);
    raise_spi(32);
    EXPECT_EQ(fiq_line(0), 1);  // Group 0 with FIQ enable.
    EXPECT_EQ(cpu(0, 0x0c, NONSECURE), 1023u);
    EXPECT_EQ(cpu(0, 0x0c, SECURE), 32u);
    set_cpu(0, 0x10, 32, NONSECURE);  // Ignored: a group 0 interrupt in the non-secure view.
    EXPECT_EQ(cpu(0, 0x14, SECURE), 0x20u);
    set_cpu(0, 0x10, 32, SECURE);
    EXPECT_EQ(cpu(0, 0x14, SECURE), 0xffu);
}

// With the security extensions a Non-secure write of the software-interrupt register raises an interrupt only where it
// is in Group 1 on the target, as the Non-secure set-pending words have it; a Secure write reaches every target.
TEST_F(GicTest, NonSecureSoftwareInterruptsReachOnlyGroupOneTargets) {
    struct Case {
        MemTxAttrs attrs;
        int sgi;
        uint8_t pending;
    } const cases[] = {
        {NONSECURE, 3, 0x2},  // Group 1 on CPU 1 only.
        {NONSECURE, 4, 0x0},  // Group 0 on both.
        {SECURE, 3, 0x3},
        {SECURE, 4, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "secure " << c.attrs.secure << " sgi " << c.sgi);
        make({.num_cpu = 2, .security = true});
        s->irq_state[3].group = 0x2;
        set_dist(0xf00, (0x3u << 16) | uint32_t(c.sgi), c.attrs);
        EXPECT_EQ(s->irq_state[c.sgi].pending, c.pending);
        for (int t = 0; t < 2; t++) {
            EXPECT_EQ(s->sgi_pending[c.sgi][t], (c.pending >> t) & 1) << t;  // from CPU 0, where it was raised
        }
        object_unparent(s);
        s = nullptr;
        zova_free_irqs(&lines);
    }
}

// Non-secure software reads and writes the targets only of Group 1 shared interrupts, as it does their other bits.
TEST_F(GicTest, NonSecureTargetsReachOnlyGroupOneSharedInterrupts) {
    make({.num_cpu = 2, .security = true});
    set_dist(0x084, 1u << 1);         // SPI 33 in Group 1, SPI 32 in Group 0.
    set_dist(0x820, 0x0101, SECURE);  // Both to CPU 0.
    write(0, 0x820, 0x0202, NONSECURE, MO_16);
    EXPECT_EQ(s->irq_target[32], 1);
    EXPECT_EQ(s->irq_target[33], 2);
    EXPECT_EQ(read(0, 0x820, NONSECURE, MO_16), 0x0200u);
    EXPECT_EQ(read(0, 0x820, SECURE, MO_16), 0x0201u);
    EXPECT_EQ(read(0, 0x81c, NONSECURE), 0x01010101u);  // The internal interrupts' own CPU, as before.
}

TEST_F(GicTest, LinuxBootInNonSecureStateResetsIntoGroupOne) {
    make({.num_cpu = 2, .security = true});
    ARM_LINUX_BOOT_IF_GET_CLASS(s)->arm_linux_init(s, false);
    device_cold_reset(s);
    EXPECT_EQ(s->irq_state[40].group, 0xff);
    EXPECT_EQ(s->priority2[8], 0x80);
    EXPECT_EQ(s->priority1[20][1], 0x80);
    EXPECT_EQ(s->priority_mask[1], 0x80);
    EXPECT_EQ(s->irq_target[40], 0);
}

TEST_F(GicTest, SplitPriorityDropAndDeactivation) {
    make({});
    open_cpu();
    set_cpu(0, 0x00, 3 | (1 << 9));
    enable(40, 0x10);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    set_cpu(0, 0x10, 40);
    EXPECT_EQ(cpu(0, 0x14), 0xffu);
    EXPECT_EQ(dist(0x304), 1u << 8);
    write(1, 0x1000, 40);
    EXPECT_EQ(dist(0x304), 0u);

    // Without split mode the write is refused and the interrupt stays active.
    set_cpu(0, 0x00, 3);
    raise_spi(40, 0);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    write(1, 0x1000, 40);
    EXPECT_EQ(dist(0x304), 1u << 8);
}

TEST_F(GicTest, ResetForgetsActivePriorities) {
    make({});
    open_cpu();
    enable(40, 0x10);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    EXPECT_EQ(cpu(0, 0xd0), 1u << 8);
    device_cold_reset(s);
    raise_spi(40, 0);
    open_cpu();
    enable(40, 0x10);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0xd0), 0u);
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    set_cpu(0, 0x10, 40);
    EXPECT_EQ(cpu(0, 0x14), 0xffu);
}

TEST_F(GicTest, BinaryPointsGroupPriorities) {
    make({.security = true});
    set_cpu(0, 0x08, 0xff, NONSECURE);
    EXPECT_EQ(s->abpr[0], 7);
    set_cpu(0, 0x08, 0, NONSECURE);
    EXPECT_EQ(s->abpr[0], 1);  // Never below 1.
    set_cpu(0, 0x00, 1 << 4, SECURE);
    set_cpu(0, 0x08, 5, NONSECURE);  // Ignored with CBPR.
    EXPECT_EQ(s->abpr[0], 1);
    set_cpu(0, 0x08, 3, SECURE);
    EXPECT_EQ(cpu(0, 0x08, NONSECURE), 4u);
    // Active priorities of the non-secure view are the upper half of the non-secure levels.
    s->nsapr[2][0] = 0x55;
    EXPECT_EQ(cpu(0, 0xd0, NONSECURE), 0x55u);
    EXPECT_EQ(cpu(0, 0xd8, NONSECURE), 0u);
}

class GicVirtTest : public GicTest {
protected:
    GicVirtTest() { make({.num_irq = 64, .virt = true}); }
    uint32_t hyp(hwaddr offset) { return read(2, offset); }
    void set_hyp(hwaddr offset, uint32_t value) { write(2, offset, value); }
    uint32_t vcpu(hwaddr offset) { return read(3, offset); }
    void set_vcpu(hwaddr offset, uint32_t value) { write(3, offset, value); }
};

TEST_F(GicVirtTest, ListRegisterLifeCycle) {
    EXPECT_EQ(hyp(0x04), 0x90000003u);
    set_hyp(0x100, 0x00700000);
    EXPECT_EQ(hyp(0x100), 0u);
    set_hyp(0x110, 0xffffffff);  // The fifth list register does not exist.
    EXPECT_EQ(hyp(0x110), 0u);

    set_hyp(0x00, 1);
    set_vcpu(0x00, 1);
    set_vcpu(0x04, 0xf8);
    set_hyp(0x100, (1u << 28) | (2u << 23) | 27);
    EXPECT_EQ(virq_line(0), 1);
    EXPECT_EQ(vcpu(0x0c), 27u);
    EXPECT_EQ(hyp(0x100) >> 28, 2u);
    EXPECT_EQ(hyp(0xf0), 1u << 2);
    EXPECT_EQ(vcpu(0x14), 0x10u);
    EXPECT_EQ(virq_line(0), 0);
    set_vcpu(0x10, 27);
    EXPECT_EQ(hyp(0x100) >> 28, 0u);
    EXPECT_EQ(vcpu(0x14), 0xffu);
    // The empty entry is an available one, with no end-of-interrupt request.
    EXPECT_EQ(hyp(0x30), 0xfu);
    EXPECT_EQ(hyp(0x20), 0u);
}

// A virtual CPU interface's pending interrupt is one that a list register holds; a saved state that names one none
// holds is refused, where acknowledging it reached through a list register that was not there.
TEST_F(GicVirtTest, ALoadRefusesAPendingVirtualInterruptNoListRegisterHolds) {
    set_hyp(0x00, 1);
    set_vcpu(0x00, 1);
    set_vcpu(0x04, 0xf8);
    set_hyp(0x100, (1u << 28) | (2u << 23) | 27);
    const int v = ARM_GIC_MAX_CPUS;
    ASSERT_EQ(s->current_pending[v], 27);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
    EXPECT_EQ(vmsd->post_load(s, 12), 0);
    const uint32_t listed = s->h_lr[0][0];
    for (const uint32_t entry : {0u, listed & ~(3u << 28), (listed & ~0x3ffu) | 28}) {
        s->h_lr[0][0] = entry;
        EXPECT_LT(vmsd->post_load(s, 12), 0) << std::hex << entry;
    }
    s->h_lr[3][0] = listed;  // Any list register may hold it.
    EXPECT_EQ(vmsd->post_load(s, 12), 0);
    s->h_lr[3][0] = 0;
    s->current_pending[v] = 1023;  // None pending.
    EXPECT_EQ(vmsd->post_load(s, 12), 0);
}

// The running priority and the pending interrupt that a saved state names are derived state: a load takes them
// from the active priorities and the interrupts' own state, as each register access would.
TEST_F(GicVirtTest, ALoadDerivesTheRunningPrioritiesPendingInterruptsAndMaintenanceStatus) {
    open_cpu();
    enable(40, 0x30);
    raise_spi(40);
    set_hyp(0x00, 1);
    set_vcpu(0x00, 1);
    set_vcpu(0x04, 0xf8);
    set_hyp(0x100, (1u << 28) | (6u << 23) | 27);
    ASSERT_EQ(cpu(0, 0x18), 40u);
    // Idle, with an interrupt of priority 0x10 active; and a pending interrupt that is not pending.
    s->apr[0][0] = 1u << 8;
    s->running_priority[0] = 0x100;
    s->current_pending[0] = 41;
    const int v = ARM_GIC_MAX_CPUS;
    s->h_apr[0] = 1u << 2;
    s->running_priority[v] = 0x100;
    s->h_misr[0] = 0xff;  // Nothing asks for maintenance.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
    ASSERT_EQ(vmsd->post_load(s, 12), 0);
    EXPECT_EQ(hyp(0x10), 0u);
    EXPECT_EQ(cpu(0, 0x14), 0x10u);
    EXPECT_EQ(cpu(0, 0x18), 40u);
    EXPECT_EQ(cpu(0, 0x0c), 1023u);  // Pending, but it does not preempt the active one.
    EXPECT_EQ(s->irq_state[41].active, 0);
    EXPECT_EQ(vcpu(0x14), 0x10u);
    EXPECT_EQ(vcpu(0x0c), 1023u);  // Its list register's 0x30 does not preempt 0x10 either.
    EXPECT_EQ(hyp(0x100) >> 28, 1u);
}

TEST_F(GicVirtTest, MaintenanceInterrupt) {
    set_hyp(0x00, 1 | (1 << 1));  // En and UIE: all entries are invalid.
    EXPECT_EQ(maintenance_line(0), 1);
    EXPECT_EQ(hyp(0x10), 2u);
    set_hyp(0x00, 1 | (1 << 2));  // LRENPIE, with no count yet.
    EXPECT_EQ(maintenance_line(0), 0);
    // An end of interrupt that no entry holds, with a priority dropped, counts.
    set_hyp(0xf0, 1);
    set_vcpu(0x10, 30);
    EXPECT_EQ(hyp(0x00) >> 27, 1u);
    EXPECT_EQ(maintenance_line(0), 1);
}

TEST_F(GicVirtTest, HardwareEntryDeactivatesThePhysicalInterrupt) {
    open_cpu();
    enable(40, 0x10);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    set_cpu(0, 0x00, 3 | (1 << 9));
    set_cpu(0, 0x10, 40);  // Dropped, still active: the hypervisor hands it to the guest.
    EXPECT_EQ(irq_line(0), 0);

    set_hyp(0x00, 1);
    set_vcpu(0x00, 1);
    set_vcpu(0x04, 0xf8);
    set_hyp(0x100, (1u << 31) | (1u << 28) | (2u << 23) | (40u << 10) | 40);
    EXPECT_EQ(vcpu(0x0c), 40u);
    set_vcpu(0x10, 40);
    // The physical interrupt is inactive again and, still high, signalled at once.
    EXPECT_EQ(dist(0x304), 0u);
    EXPECT_EQ(irq_line(0), 1);

    // A hardware entry naming an SGI deactivates nothing physical.
    set_hyp(0x104, (1u << 31) | (2u << 28) | (5u << 10) | 33);
    s->irq_state[5].active = 1;
    set_vcpu(0x10, 33);
    EXPECT_EQ(s->irq_state[5].active, 1);
}

TEST_F(GicTest, SavedStateRoundTripsAndVirtualStateIsASubsection) {
    make({.num_cpu = 2});
    open_cpu();
    enable(40, 0x30);
    write(0, 0x828, 1, SECURE, MO_8);
    raise_spi(40);
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_FALSE(vmstate_is_needed(vmsd->subsections[0], s));
    const std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, s, nullptr); });
    device_cold_reset(s);
    EXPECT_EQ(s->running_priority[0], 0x100);
    std::vector<uint8_t> stream = bytes;
    stream.push_back(0);  // The end of the section.
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s, 12); }), 0);
    EXPECT_EQ(s->running_priority[0], 0x30);
    EXPECT_EQ(s->irq_state[40].active, 1);
    EXPECT_EQ(s->priority2[8], 0x30);
}

// A saved state holds what no register write stores. A priority mask above 0xff let the selection take the spurious
// number as an interrupt; an aliased binary point of 0 made every group 1 priority 0; a pending interrupt beyond the
// implemented ones would be acknowledged and never ended.
TEST_F(GicTest, ALoadKeepsTheCpuInterfaceInRange) {
    make({.security = true, .priority_bits = 5});
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
    s->priority_mask[0] = 0x1ff;
    s->bpr[0] = 0xfa;
    s->abpr[0] = 0;
    ASSERT_EQ(vmsd->post_load(s, 12), 0);
    EXPECT_EQ(cpu(0, 0x04), 0xf8u);
    EXPECT_EQ(cpu(0, 0x08), 2u);
    EXPECT_EQ(cpu(0, 0x1c), 1u);
    // Nothing is pending: nothing is current.
    set_dist(0x000, 3);
    set_cpu(0, 0x00, 3);
    EXPECT_EQ(cpu(0, 0x18), 1023u);
    EXPECT_EQ(irq_line(0), 0);
    // A group 1 interrupt takes its group priority from the aliased binary point, 1 at least.
    set_dist(0x080 + 4, 1u << 8);
    enable(40, 0x48);
    raise_spi(40);
    set_cpu(0, 0x00, 3 | 1 << 2);  // AckCtl: a secure acknowledge takes group 1.
    EXPECT_EQ(cpu(0, 0x0c), 40u);
    EXPECT_EQ(cpu(0, 0x14), 0x48u);

    for (const uint16_t pending : {uint16_t{64}, uint16_t{1019}}) {
        s->current_pending[0] = pending;
        EXPECT_LT(vmsd->post_load(s, 12), 0) << pending;
    }
    for (const uint16_t pending : {uint16_t{63}, uint16_t{1020}, uint16_t{1023}}) {
        s->current_pending[0] = pending;
        EXPECT_EQ(vmsd->post_load(s, 12), 0) << pending;
    }
}

// The CPU interface of each configuration, secure and non-secure, with an interrupt pending; the virtual interface
// control and the virtual CPU interface; each word written with zeros and ones and read again after a reset, with
// the messages and trace events.
TEST_F(GicTest, EveryCpuInterfaceRegister) {
    std::vector<uint64_t> digests;
    for (const auto& [config, slot, attrs] :
         {std::tuple{GicConfig{.num_cpu = 2, .security = true, .virt = true}, 4, SECURE},
          std::tuple{GicConfig{.num_cpu = 2, .security = true, .virt = true}, 5, NONSECURE},
          std::tuple{GicConfig{.revision = 1}, 2, SECURE}, std::tuple{GicConfig{.revision = 0}, 2, NONSECURE},
          std::tuple{GicConfig{.num_cpu = 2, .security = true, .virt = true}, 2, SECURE},
          std::tuple{GicConfig{.num_cpu = 2, .security = true, .virt = true}, 3, SECURE}}) {
        if (s) {
            object_unparent(s);
            s = nullptr;
            zova_free_irqs(&lines);
        }
        make(config);
        open_cpu(0);
        enable(33, 0x40);
        raise_spi(33);
        const int region = slot;
        const MemTxAttrs access = attrs;
        const std::string text = register_sweep_transcript({
            .size = 0x1010,
            .read = [&](hwaddr offset, unsigned) { return uint64_t(read(region, offset, access)); },
            .write = [&](hwaddr offset, uint64_t value, unsigned) { write(region, offset, uint32_t(value), access); },
            .reset = [&] { device_cold_reset(s); },
            .traces = {"gic_cpu_*", "gic_hyp_*", "gic_lr_entry"},
        });
        digests.push_back(register_sweep_digest(text));
    }
    const std::vector<uint64_t> expected = {0xcbfaf75456af3e4full, 0xa09a3eba4dbd696bull, 0xdfe9d3cd87a5d759ull,
                                            0x9345295d757baf6dull, 0xa7791f248ff02b79ull, 0x10581d4621e12527ull};
    EXPECT_EQ(digests, expected);
}

// The bytes of the distributor's control, type and identification words, secure and non-secure, with and without
// the security extensions, in two sizes; the messages.
TEST_F(GicTest, DistributorIdentificationBytes) {
    std::vector<uint64_t> digests;
    for (const auto& [config, attrs] : {std::pair{GicConfig{.num_cpu = 2, .num_irq = 96, .security = true}, SECURE},
                                        std::pair{GicConfig{.num_cpu = 2, .num_irq = 96, .security = true}, NONSECURE},
                                        std::pair{GicConfig{.num_cpu = 4, .num_irq = 256, .revision = 1}, SECURE}}) {
        if (s) {
            object_unparent(s);
            s = nullptr;
            zova_free_irqs(&lines);
        }
        make(config);
        const MemTxAttrs access = attrs;
        const std::string text = register_sweep_transcript({
            .size = 0x10,
            .step = 1,
            .access = 1,
            .read = [&](hwaddr offset, unsigned) { return uint64_t(read(0, offset, access, MO_8)); },
            .write = [&](hwaddr offset, uint64_t value, unsigned) { write(0, offset, uint32_t(value), access, MO_8); },
            .reset = [&] { device_cold_reset(s); },
            .traces = {"gic_dist_*"},
        });
        digests.push_back(register_sweep_digest(text));
    }
    const std::vector<uint64_t> expected = {0x68b5a7a693b97159ull, 0x91676c83c165ee71ull, 0x849b4e6f9ee5640bull};
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace zova
