// The DesignWare PCIe host: the root port's identity and port-logic registers, an outbound memory window that
// carries a CPU write to the MSI controller and its interrupt, the MSI status, and configuration windows onto the
// port itself and onto a function that is absent.

#include "base/util/byte_order.h"
#include "hw/pci/msi.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr LINK_CONTROL = 0x710, PHY_DEBUG_R1 = 0x72c, SPEED_CONTROL = 0x80c;
constexpr hwaddr MSI_ADDR_LO = 0x820, MSI_ADDR_HI = 0x824, MSI_ENABLE = 0x828, MSI_MASK = 0x82c, MSI_STATUS = 0x830;
constexpr hwaddr VIEWPORT = 0x900, CR1 = 0x904, CR2 = 0x908, LOWER_BASE = 0x90c, UPPER_BASE = 0x910, LIMIT = 0x914,
                 LOWER_TARGET = 0x918, UPPER_TARGET = 0x91c;
constexpr uint32_t ENABLE = 1u << 31;
constexpr hwaddr WINDOW = 0x40000000;

class DesignwarePcieTest : public SocTimerTest {
protected:
    DesignwarePcieTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        create("designware-pcie-host", 4);
    }
    uint32_t cpu_read(hwaddr addr) { return address_space_load_u32_le(&system_address_space, addr); }
    void cpu_write(hwaddr addr, uint32_t value) { address_space_store_u32_le(&system_address_space, addr, value); }
    // Programs outbound viewport 0: a window of 4 KiB at WINDOW onto `target`, of memory type or not.
    void outbound(uint32_t type, uint32_t target) {
        write(VIEWPORT, 0);
        write(CR1, type);
        write(LOWER_BASE, uint32_t(WINDOW));
        write(UPPER_BASE, 0);
        write(LIMIT, uint32_t(WINDOW) + 0xfff);
        write(LOWER_TARGET, target);
        write(UPPER_TARGET, 0);
        write(CR2, ENABLE);
    }
};

TEST_F(DesignwarePcieTest, PortLogicAndMsi) {
    EXPECT_EQ(read(0x00), 0xabcd16c3u);
    EXPECT_EQ(read(0x08) >> 16, 0x0604u);
    EXPECT_EQ(read(LINK_CONTROL), 0xdeadbeefu);
    EXPECT_EQ(read(PHY_DEBUG_R1), 0x10u);
    EXPECT_EQ(read(SPEED_CONTROL), 0x20000u);
    write(LINK_CONTROL, 0);
    EXPECT_EQ(read(LINK_CONTROL), 0xdeadbeefu);

    // The MSI controller at PCI address 0x1000, reached through an outbound memory window.
    write(MSI_ADDR_LO, 0x1000);
    write(MSI_ADDR_HI, 0);
    write(MSI_ENABLE, 0xffffffff);
    outbound(0, 0x1000);
    cpu_write(WINDOW, 3);
    EXPECT_EQ(read(MSI_STATUS), 1u << 3);
    EXPECT_EQ(levels[0], 1);
    // Writing the status flips it; at 0 the line falls.
    write(MSI_STATUS, 1u << 3);
    EXPECT_EQ(read(MSI_STATUS), 0u);
    EXPECT_EQ(levels[0], 0);
    write(MSI_STATUS, 1u << 2);
    EXPECT_EQ(read(MSI_STATUS), 1u << 2);
    write(MSI_STATUS, 1u << 2);
    // A masked vector sets its bit without raising the line; a vector beyond the bank sets nothing.
    write(MSI_MASK, 1u << 5);
    cpu_write(WINDOW, 5);
    EXPECT_EQ(read(MSI_STATUS), 1u << 5);
    EXPECT_EQ(levels[0], 0);
    cpu_write(WINDOW, 40);
    EXPECT_EQ(read(MSI_STATUS), 1u << 5);
    EXPECT_EQ(read(MSI_MASK), 1u << 5);
}

TEST_F(DesignwarePcieTest, ConfigurationWindows) {
    outbound(0, 0x1000);
    // Of configuration type, aimed at bus 0 function 0: the root port itself; the memory window is gone.
    outbound(4, 0);
    EXPECT_EQ(cpu_read(WINDOW), 0xabcd16c3u);
    // An absent function reads as all ones.
    write(LOWER_TARGET, (1u << 24) | (8u << 16));
    write(CR2, ENABLE);
    EXPECT_EQ(cpu_read(WINDOW), 0xffffffffu);
    // The upper half of the target keeps the lower.
    write(UPPER_TARGET, 1);
    EXPECT_EQ(read(LOWER_TARGET), (1u << 24) | (8u << 16));
    EXPECT_EQ(read(UPPER_TARGET), 1u);
    EXPECT_EQ(read(CR1), 4u);
    // The inbound viewports are selected with the direction bit; the first is open after reset.
    write(VIEWPORT, ENABLE | 0);
    EXPECT_EQ(read(CR2), ENABLE);
    EXPECT_EQ(read(LIMIT), 0xffffffffu);
    save_reset_load();
    write(VIEWPORT, 0);
    EXPECT_EQ(read(UPPER_TARGET), 1u);
    // An index beyond the four viewports selects none: its registers read 0 and writes go nowhere.
    write(VIEWPORT, 9);
    write(LOWER_BASE, 0x1234);
    write(CR2, ENABLE);
    EXPECT_EQ(read(LOWER_BASE), 0u);
    EXPECT_EQ(read(CR2), 0u);
    EXPECT_EQ(read(VIEWPORT), 9u);
}

}  // namespace
}  // namespace zova
