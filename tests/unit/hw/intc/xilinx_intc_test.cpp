// The Xilinx XPS interrupt controller (level and edge inputs, acknowledge, vector) and the ZynqMP IPI channel
// (trigger pulses, masks, observation lines, reserved bits, saved state).

#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// These belong to the XPS controller. SIE and CIE set and clear bits of IER, and IAR acknowledges
// bits of ISR.
constexpr hwaddr ISR = 0x00, IPR = 0x04, IER = 0x08, IAR = 0x0c, SIE = 0x10, CIE = 0x14, IVR = 0x18, MER = 0x1c;

class XpsIntcTest : public SocTimerTest {
protected:
    // Bit n of kind selects an edge input for line n, and a clear bit a level input. It is a
    // property, so it is set in the callback given to create.
    void make(uint32_t kind) {
        create("xlnx.xps-intc", 1, [&](SysBusDevice* d) { zdev_prop_set_uint32(d, "kind-of-intr", kind); });
    }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(XpsIntcTest, LevelInputsStayPendingWhileHigh) {
    make(0);
    EXPECT_EQ(memory_region_size(mr), 32u);
    // Accesses of two bytes are refused.
    EXPECT_FALSE(memory_region_access_ok(mr, ISR, 2, false, MEMTXATTRS_UNSPECIFIED));
    EXPECT_EQ(read(IVR), 0u);  // nothing written yet: the registers start at zero
    write(IER, 0x30);
    write(MER, 0xff);
    // MER keeps two bits: bit 0 enables the output and bit 1 the hardware inputs.
    EXPECT_EQ(read(MER), 3u);
    // All ones means that no enabled interrupt is pending.
    EXPECT_EQ(read(IVR), 0xffffffffu);
    input(5, 1);
    input(4, 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(IPR), 0x30u);
    // The lowest number wins: with 0x30 pending, inputs 4 and 5 compete and the vector is 4.
    EXPECT_EQ(read(IVR), 4u);
    write(IAR, 0x10);
    EXPECT_EQ(read(ISR), 0x30u);  // still high, so pending again
    input(4, 0);
    // With input 4 low the acknowledge holds, which leaves 0x20 and moves the vector on to 5.
    write(IAR, 0x10);
    EXPECT_EQ(read(ISR), 0x20u);
    EXPECT_EQ(read(IVR), 5u);
    write(CIE, 0x20);
    EXPECT_EQ(levels[0], 0);
    write(SIE, 0x20);
    EXPECT_EQ(levels[0], 1);
    // Bit 0 is now clear, so the output falls although input 5 is still pending and enabled.
    write(MER, 2);  // the output's own enable
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x1c), 2u);
    write(ISR, 0);  // ignored while hardware interrupts are on
    EXPECT_EQ(read(ISR), 0x20u);
    write(0x20, 1);  // past the registers: nothing stored
}

TEST_F(XpsIntcTest, EdgeInputsLatchOnlyWithHardwareInterruptsOn) {
    // Only input 2 is an edge input.
    make(1u << 2);
    write(IER, 0x4);
    input(2, 1);
    input(2, 0);
    // This turns on the output but not the hardware inputs, so ISR can still be written by
    // software below.
    write(MER, 1);
    EXPECT_EQ(read(ISR), 0u);  // hardware interrupts were off
    write(ISR, 0x4);           // software may set it now
    EXPECT_EQ(levels[0], 1);
    write(IAR, 0x4);
    write(MER, 3);
    input(2, 1);
    input(2, 0);
    // The pulse is over, but an edge input stays latched until it is acknowledged.
    EXPECT_EQ(read(ISR), 0x4u);
    EXPECT_EQ(levels[0], 1);
    write(IAR, 0x4);
    EXPECT_EQ(read(ISR), 0u);
    EXPECT_EQ(read(IVR), 0xffffffffu);
    EXPECT_EQ(levels[0], 0);
    // No reset: the state is kept.
    device_cold_reset(dev);
    EXPECT_EQ(read(MER), 3u);
}

// The channel has registers with the names ISR and IER too, at other offsets than the XPS
// controller, hence the prefix on those two.
constexpr hwaddr TRIG = 0x00, OBS = 0x04, IPI_ISR = 0x10, IMR = 0x14, IPI_IER = 0x18, IDR = 0x1c;

class ZynqmpIpiTest : public SocTimerTest {
protected:
    void SetUp() override {
        create("xlnx.zynqmp_ipi", 1);
        ASSERT_EQ(memory_region_size(mr), 32u);
        ASSERT_EQ(mr->subregions.size(), 1u);
        // From here read and write take offsets within the register block. Region 0 of the device
        // is just the container around it.
        mr = mr->subregions[0];  // the register block inside the container
        for (const char* name : {"APU", "RPU_0", "PL_3", "OBS_APU", "OBS_RPU_0"}) {
            IRQ* irq = zova_allocate_irq(
                [this, name](int, int level) {
                    // The history keeps each level as a digit in order of arrival, so a pulse
                    // reads "10". The final level alone could not show that the line had gone
                    // high.
                    history[name] += char('0' + level);
                    lines[name] = level;
                },
                0);
            irqs.push_back(irq);
            zdev_connect_gpio_out_named(dev, name, 0, irq);
        }
    }
    void request(int n, int level) { zova_set_irq(zdev_get_gpio_in_named(dev, "IPI_INPUTS", n), level); }

    std::map<std::string, std::string> history;
    std::map<std::string, int> lines;
};

TEST_F(ZynqmpIpiTest, TriggerPulsesTargetsAndReservedBitsAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS);
    // 0x101 is bits 0 and 8, the APU and RPU_0 targets.
    write(TRIG, 0x101);
    EXPECT_EQ(history["APU"], "10");
    EXPECT_EQ(history["RPU_0"], "10");
    // An untargeted output is driven too, low both times, so it records "00" and not an empty
    // string.
    EXPECT_EQ(history["PL_3"], "00");
    EXPECT_EQ(read(TRIG), 0u);
    write(TRIG, 0x2);  // reserved
    EXPECT_NE(log.take().find("change of value in reserved bitfields"), std::string::npos);
}

TEST_F(ZynqmpIpiTest, RequestsAreMaskedUntilEnabled) {
    // Ones in the mask block requests, and reset sets all the implemented bits.
    EXPECT_EQ(read(IMR), 0x0f0f0301u);
    request(8, 1);
    EXPECT_EQ(read(IPI_ISR), 0x100u);
    // The observation line follows the status bit even while the mask holds back the main output.
    EXPECT_EQ(lines["OBS_RPU_0"], 1);
    EXPECT_EQ(levels[0], 0);
    // Enabling clears the mask bit: 0x0f0f0301 without 0x100 is 0x0f0f0201. IDR sets it again.
    write(IPI_IER, 0x100);
    EXPECT_EQ(read(IPI_IER), 0u);
    EXPECT_EQ(read(IMR), 0x0f0f0201u);
    EXPECT_EQ(levels[0], 1);
    request(8, 0);  // a falling request changes nothing
    EXPECT_EQ(read(IPI_ISR), 0x100u);
    write(IDR, 0x100);
    EXPECT_EQ(levels[0], 0);
    // Unmasked again first, so that the output falls below because the status bit is cleared and
    // not because of the mask.
    write(IPI_IER, 0x100);
    write(IPI_ISR, 0x100);  // write 1 to clear
    EXPECT_EQ(read(IPI_ISR), 0u);
    EXPECT_EQ(lines["OBS_RPU_0"], 0);
    EXPECT_EQ(levels[0], 0);

    zova_set_irq(zdev_get_gpio_in_named(dev, "OBS_INPUTS", 16), 1);
    EXPECT_EQ(read(OBS), 1u << 16);
    write(OBS, 0);  // read-only
    EXPECT_EQ(read(OBS), 1u << 16);

    // Request 0 is still masked, so the reload has to bring back a pending bit as well as a mask
    // that differs from its reset value.
    request(0, 1);
    save_reset_load();
    EXPECT_EQ(read(IPI_ISR), 1u);
    EXPECT_EQ(read(IMR), 0x0f0f0201u);
    device_cold_reset(dev);
    EXPECT_EQ(read(IPI_ISR), 0u);
    EXPECT_EQ(read(IMR), 0x0f0f0301u);
    EXPECT_EQ(levels[0], 0);
}

}  // namespace
}  // namespace zova
