// The OMAP1 and OMAP2 interrupt handlers: the new-agreement protocol, the active source, acknowledges, edge and
// level sources, software interrupts, the clock checks and bad registers.

#include "hw/intc/omap_intc.h"
#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

OmapClk* fake_clk() { return reinterpret_cast<OmapClk*>(uintptr_t(0x1000)); }  // only its presence is checked

class OmapIntcTest : public SocTimerTest {
protected:
    void make(const char* type) {
        create(type, 2, [](SysBusDevice* d) {
            omap_intc_attach_iclk(d, fake_clk());
            omap_intc_attach_fclk(d, fake_clk());
        });
    }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(OmapIntcTest, Omap1AgreementAndAcknowledge) {
    make("omap-intc");
    input(4, 1);
    EXPECT_EQ(levels[0], 0);       // everything masked after reset
    write(0x1c + 4 * 5, 1u << 1);  // source 5 level-sensitive
    input(5, 1);
    write(0x04, ~0x30u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x10), 5u);  // equal priorities: the higher-numbered source; level: stays pending
    EXPECT_EQ(read(0x00), 0x30u);
    write(0x1c + 4 * 5, (1u << 2) | (1u << 1));  // priority 1 for source 5
    write(0x18, 1);                              // new IRQ agreement: raised again at once with the best source
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x10), 4u);  // edge-triggered: its pending bit goes
    EXPECT_EQ(read(0x00), 0x20u);
    write(0x00, 0);  // the high level source cannot be cleared
    EXPECT_EQ(read(0x00), 0x20u);
    input(5, 0);
    EXPECT_EQ(read(0x00), 0u);

    // FIQ routing and a software interrupt: only the lowest set bit.
    write(0x1c + 4 * 7, 1);
    write(0x04, 0);
    write(0x9c, (1u << 7) | (1u << 9));
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(0x14), 7u);
    EXPECT_EQ(read(0x00) & (1u << 9), 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x10, 0);
    read(0x100);
    read(0xa0);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_inth_write: Read-only register 0x000010\n"), std::string::npos);
    EXPECT_NE(text.find("omap_inth_read: Bad register 0x000100\n"), std::string::npos);
    EXPECT_NE(text.find("omap_inth_read: Bad register 0x0000a0\n"), std::string::npos);
}

TEST_F(OmapIntcTest, Omap2BanksSoftInterruptsAndMask) {
    make("omap2-intc");
    EXPECT_EQ(read(0x00), 0x21u);
    EXPECT_EQ(read(0x14), 1u);
    input(40, 1);          // bank 1, source 8
    write(0xa8, 1u << 8);  // mask clear
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x40), 40u);
    EXPECT_EQ(read(0x40), 40u);  // no acknowledge by reading
    EXPECT_EQ(read(0xb8), 1u << 8);

    write(0x88, 0x3);
    write(0x90, 0x3);  // two software interrupts in bank 0
    input(1, 1);
    write(0x94, 0x3);  // cleared: the high input keeps source 1
    EXPECT_EQ(read(0x98), 0x2u);
    EXPECT_EQ(read(0x90), 0u);

    write(0x48, 4 | 1);  // global mask, new agreement: not raised again
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x48), 4u);
    write(0x48, 1);
    EXPECT_EQ(levels[0], 1);
    write(0x100 + 0x80 + 4 * 8, (3u << 2) | 1);  // bank 1 source 8 to FIQ
    EXPECT_EQ(read(0x100 + 0x80 + 4 * 8), (3u << 2) | 1u);

    write(0x50, 3);
    write(0x10, 1);
    EXPECT_EQ(read(0x50), 3u);
    EXPECT_EQ(read(0x10), 1u);
    write(0x10, 2);  // soft reset
    EXPECT_EQ(read(0x50), 0u);
    EXPECT_EQ(read(0x84), 0xffffffffu);
    EXPECT_EQ(levels[0], 0);

    log.start(LOGMASK_GUEST_ERRORS);
    read(0x280);
    write(0xe0, 0);
    write(0x98, 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap2_inth_read: Bad register 0x000280\n"), std::string::npos);
    EXPECT_NE(text.find("omap2_inth_write: Bad register 0x0000e0\n"), std::string::npos);
    EXPECT_NE(text.find("omap2_inth_write: Read-only register 0x000098\n"), std::string::npos);
}

// Every word and half-word of both handlers with an edge and a level source raised, and the lines after each
// sweep; the digests were taken from the handlers before their registers became maps.
TEST_F(OmapIntcTest, EveryRegister) {
    struct Case {
        const char* type;
        hwaddr size;
        unsigned access;
        int lines;
        uint64_t expected;
    };
    for (const Case& c :
         {Case{"omap-intc", 0x100, 4, 32, 0x05efff7dc4e6f8ccu}, Case{"omap-intc", 0x100, 2, 32, 0x6017e5f9b7966e30u},
          Case{"omap2-intc", 0x400, 4, 96, 0xd770b1ab8b68a827u},
          Case{"omap2-intc", 0x400, 2, 96, 0x673b1236078683d9u}}) {
        drop_device();
        make(c.type);
        input(3, 1);
        input(c.lines - 27, 1);
        std::string text = register_sweep_transcript({
            .size = c.size,
            .step = c.access,
            .access = c.access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        input(c.lines - 2, 1);
        input(3, 0);
        text += std::to_string(levels[0]) + " " + std::to_string(levels[1]) + " " + std::to_string(read(0x00));
        EXPECT_EQ(register_sweep_digest(text), c.expected) << c.type << " " << c.access;
    }
}

TEST_F(OmapIntcTest, ClocksMustBeAttached) {
    struct Case {
        const char* type;
        bool iclk, fclk;
        const char* message;
    };
    for (const Case& c : {Case{"omap-intc", false, true, "omap-intc: clk not connected"},
                          Case{"omap2-intc", false, true, "omap2-intc: iclk not connected"},
                          Case{"omap2-intc", true, false, "omap2-intc: fclk not connected"}}) {
        SysBusDevice* d = sysbus_new(c.type);
        if (c.iclk) {
            omap_intc_attach_iclk(d, fake_clk());
        }
        if (c.fclk) {
            omap_intc_attach_fclk(d, fake_clk());
        }
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), c.message);
        object_unparent(d);
    }
}

}  // namespace
}  // namespace zova
