// The small register blocks of the SSE subsystems, on their own: system control and information by variant, the
// message-handling unit, the CPU identity and power control blocks, and the security controller's lines.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

struct Block {
    SysBusDevice* dev = nullptr;
    explicit Block(const char* type, std::initializer_list<std::pair<const char*, uint32_t>> props = {}) {
        dev = sysbus_new(type);
        for (const auto& [name, value] : props) {
            zdev_prop_set_uint32(dev, name, value);
        }
        sysbus_realize_and_unref(dev, &error_abort);
        device_cold_reset(dev);
    }
    // The device goes after a grace period, and the lines it drove with it.
    ~Block() {
        object_unparent(dev);
        rcu_drain_callbacks();
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
    }
    /// A line that lasts as long as the block.
    IRQ* line(IRQ* irq) { return lines.emplace_back(irq); }
    std::vector<IRQ*> lines;
    uint32_t read(hwaddr offset, unsigned size = 4, int mmio = 0) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, mmio), offset, &value, size_memop(size),
                                        MemTxAttrs{.secure = 1}),
                  MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value, unsigned size = 4, int mmio = 0) {
        memory_region_io_write(sysbus_mmio_get_region(dev, mmio), offset, value, size_memop(size),
                               MemTxAttrs{.secure = 1});
    }
};

TEST(SseBlocks, SystemControlByVariant) {
    struct Case {
        uint32_t version;
        hwaddr cpuwait;
        uint32_t pdcm_sys;
    };
    for (const Case& c : {Case{0, 0x118, 0}, Case{200, 0x118, 0x7f}, Case{300, 0x120, 0x7f}}) {
        Block b("iotkit-sysctl", {{"sse-version", c.version}, {"CPUWAIT_RST", 2}});
        EXPECT_EQ(b.read(0x100), 1u) << c.version;          // RESET_SYNDROME
        EXPECT_EQ(b.read(0x101, 1), 0u) << c.version;       // its bits 15:8
        EXPECT_EQ(b.read(0x200), c.pdcm_sys) << c.version;  // PDCM_PD_SYS_SENSE, absent on IoTKit
        EXPECT_EQ(b.read(c.cpuwait), 2u) << c.version;
        b.write(0x004, 0x5);  // SECDBGSET
        b.write(0x008, 0x1);  // SECDBGCLR
        EXPECT_EQ(b.read(0x000), 0x4u);
        EXPECT_EQ(b.read(0xfe8), c.version ? 0x1bu : 0x0bu);  // PIDR2
    }
    // SSE-300: PWRCTRL resets to 3 and locks once bit 0 is written as 0; INITSVTOR0 locks itself by bit 0.
    Block b("iotkit-sysctl", {{"sse-version", 300}});
    EXPECT_EQ(b.read(0x1fc), 3u);
    b.write(0x1fc, 2);
    b.write(0x1fc, 3);
    EXPECT_EQ(b.read(0x1fc), 2u);
    b.write(0x110, 0x10000001);
    b.write(0x110, 0x20000000);
    EXPECT_EQ(b.read(0x110), 0x10000001u);
}

TEST(SseBlocks, SystemInformationByVariant) {
    Block iotkit("iotkit-sysinfo", {{"SYS_VERSION", 0x41743}, {"SYS_CONFIG", 0x31}});
    EXPECT_EQ(iotkit.read(0x000), 0x41743u);
    EXPECT_EQ(iotkit.read(0x001, 1), 0x17u);
    EXPECT_EQ(iotkit.read(0xfc8), 0u);  // no IIDR before SSE-300
    iotkit.write(0x000, 0);
    EXPECT_EQ(iotkit.read(0x000), 0x41743u);
    Block sse300("iotkit-sysinfo", {{"sse-version", 300}, {"IIDR", 0x74a0043b}});
    EXPECT_EQ(sse300.read(0xfc8), 0x74a0043bu);
    EXPECT_EQ(sse300.read(0xfe8), 0x1bu);
    SysBusDevice* bad = sysbus_new("iotkit-sysinfo");
    zdev_prop_set_uint32(bad, "sse-version", 100);
    Error* err = nullptr;
    EXPECT_FALSE(sysbus_realize(bad, &err));
    EXPECT_STREQ(error_message_text(err), "invalid sse-version value 100");
    error_destroy(err);
    object_unref(bad);  // a realize that failed leaves the caller's reference the only one
}

TEST(SseBlocks, MessageHandlingUnitRaisesTheOtherCpu) {
    Block mhu("armsse-mhu");
    int levels[2] = {};
    for (int n = 0; n < 2; n++) {
        sysbus_connect_irq(mhu.dev, n,
                           mhu.line(zova_allocate_irq({[&levels](int i, int level) { levels[i] = level; }}, n)));
    }
    mhu.write(0x14, 0x1f);  // CPU1INTR_SET: four bits only
    EXPECT_EQ(mhu.read(0x10), 0xfu);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[0], 0);
    mhu.write(0x18, 0x3);
    EXPECT_EQ(mhu.read(0x10), 0xcu);
    EXPECT_EQ(levels[1], 1);
    mhu.write(0x18, 0xc);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(mhu.read(0x14), 0u);  // write-only
    EXPECT_EQ(mhu.read(0xfe0), 0x56u);
}

TEST(SseBlocks, CpuIdentityAndPowerControl) {
    Block cpuid("armsse-cpuid", {{"CPUID", 1}});
    EXPECT_EQ(cpuid.read(0x0), 1u);
    EXPECT_EQ(cpuid.read(0x0, 1), 1u);
    cpuid.write(0x0, 7);
    EXPECT_EQ(cpuid.read(0x0), 1u);
    Block pwr("armsse-cpu-pwrctrl");
    pwr.write(0x0, 0x1234);
    EXPECT_EQ(pwr.read(0x0), 0x1234u);
    EXPECT_EQ(pwr.read(0xfe0), 0x5au);
}

// Every block's identification words, PID4 to CID3: the part number and revision of each block and variant, a byte
// of a word reading the whole word, and nothing past CID3's own address.
TEST(SseBlocks, IdentificationWords) {
    struct Case {
        const char* type;
        uint32_t version;
        int mmio;
        uint8_t part, revision;
    };
    const Case cases[] = {
        {"iotkit-sysctl", 0, 0, 0x54, 0x0b},    {"iotkit-sysctl", 200, 0, 0x54, 0x1b},
        {"iotkit-sysctl", 300, 0, 0x54, 0x1b},  {"iotkit-sysinfo", 0, 0, 0x58, 0x0b},
        {"iotkit-sysinfo", 300, 0, 0x58, 0x1b}, {"armsse-mhu", 0, 0, 0x56, 0x0b},
        {"armsse-cpuid", 0, 0, 0x58, 0x0b},     {"armsse-cpu-pwrctrl", 0, 0, 0x5a, 0x0b},
        {"iotkit-secctl", 0, 0, 0x52, 0x0b},    {"iotkit-secctl", 0, 1, 0x53, 0x0b},
        {"iotkit-secctl", 300, 0, 0x52, 0x2b},  {"iotkit-secctl", 300, 1, 0x53, 0x2b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.version) + " " + std::to_string(c.mmio));
        Block b = c.version ? Block(c.type, {{"sse-version", c.version}}) : Block(c.type);
        const uint32_t words[12] = {0x04, 0, 0, 0, c.part, 0xb8, c.revision, 0, 0x0d, 0xf0, 0x05, 0xb1};
        for (unsigned i = 0; i < 12; i++) {
            EXPECT_EQ(b.read(0xfd0 + 4 * i, 4, c.mmio), words[i]) << i;
        }
        if (std::string_view(c.type) != "armsse-mhu" && std::string_view(c.type) != "armsse-cpu-pwrctrl") {
            EXPECT_EQ(b.read(0xfe0, 1, c.mmio), c.part);
            EXPECT_EQ(b.read(0xfcc, 4, c.mmio), 0u);
        }
    }
}

TEST(SseBlocks, SecurityControllerDrivesThePpcLines) {
    Block secctl("iotkit-secctl");
    std::vector<int> nonsec(3, -1), ap(3, -1);
    for (int i = 0; i < 3; i++) {
        zdev_connect_gpio_out_named(
            secctl.dev, "apb_ppc0_nonsec", i,
            secctl.line(zova_allocate_irq({[&nonsec](int n, int level) { nonsec[n] = level; }}, i)));
        zdev_connect_gpio_out_named(secctl.dev, "apb_ppc0_ap", i,
                                    secctl.line(zova_allocate_irq({[&ap](int n, int level) { ap[n] = level; }}, i)));
    }
    std::vector<int> clear_pulses;
    zdev_connect_gpio_out_named(
        secctl.dev, "apb_ppc0_irq_clear", 0,
        secctl.line(zova_allocate_irq({[&clear_pulses](int, int level) { clear_pulses.push_back(level); }}, 0)));
    int nsc = -1;
    zdev_connect_gpio_out_named(secctl.dev, "nsc_cfg", 0,
                                secctl.line(zova_allocate_irq({[&nsc](int, int level) { nsc = level; }}, 0)));
    secctl.write(0x70, 0x1);        // APBNSPPC0: port 0 non-secure
    secctl.write(0xb0, 0x2);        // APBSPPPC0: port 1 unprivileged while secure
    secctl.write(0xb0, 0x1, 4, 1);  // APBNSPPPC0 in the non-secure block: port 0 unprivileged while non-secure
    EXPECT_EQ(nonsec, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(ap, (std::vector<int>{1, 1, 0}));
    secctl.write(0x14, 0x7);
    EXPECT_EQ(secctl.read(0x14), 0x3u);
    EXPECT_EQ(nsc, 3);
    // Acknowledging a PPC's interrupt pulses its clear line, so that the PPC itself lowers it.
    zova_set_irq(zdev_get_gpio_in_named(secctl.dev, "apb_ppc0_irq_status", 0), 1);
    EXPECT_EQ(secctl.read(0x20), 1u);
    secctl.write(0x24, 1);
    EXPECT_EQ(clear_pulses, (std::vector<int>{1, 0}));
    EXPECT_EQ(secctl.read(0x20), 0u);
    secctl.write(0x24, 2);  // another PPC: no pulse here
    EXPECT_EQ(clear_pulses.size(), 2u);
}

}  // namespace
}  // namespace zova
