// The PXA2xx interrupt controller and GPIO block: IRQ and FIQ steering, the highest-pending register, the idle
// wake-up, the coprocessor 6 view, edge detection, output lines that follow the direction, and saved state.

#include "arm/cpu/cpu.h"
#include "arm/sysregs/cpreg.h"
#include "hw/arm/pxa.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

// Offsets below are relative to these two bases. The interrupt controller is reached through the
// inherited read and write, the GPIO block through gpio_read and gpio_write.
constexpr hwaddr PIC_BASE = 0x40d00000, GPIO_BASE = 0x40e00000;
constexpr hwaddr ICIP = 0x00, ICMR = 0x04, ICLR = 0x08, ICFP = 0x0c, ICPR = 0x10, ICCR = 0x14, ICHP = 0x18, IPR0 = 0x1c,
                 ICMR2 = 0xa0, ICPR2 = 0xac, IPR32 = 0xb0;
// The digit is the bank, 32 lines to each, so line n is bit n % 32 of bank n / 32. Bank 3 sits
// apart at 0x100, with its registers at the same spacing from there: GPDR3 is 0x10c as GPDR0 is
// 0x0c.
constexpr hwaddr GPLR0 = 0x00, GPDR0 = 0x0c, GPSR0 = 0x18, GPCR0 = 0x24, GRER0 = 0x30, GFER0 = 0x3c, GEDR0 = 0x48,
                 GPLR3 = 0x100, GPDR3 = 0x10c, GAFR0_U = 0x58;

class Pxa2xxPicTest : public SocDmaTest {
protected:
    // The order matters: the controller is given the CPU it interrupts, and the GPIO block is
    // given both the CPU and the controller.
    Pxa2xxPicTest() {
        cpu = static_cast<ARMCPU*>(object_new(ARM_CPU_TYPE_NAME("pxa270")));
        cpu_list_add(cpu);
        pic = pxa2xx_pic_init(PIC_BASE, cpu);
        gpio = pxa2xx_gpio_init(GPIO_BASE, cpu, pic, 121);
        // The inherited dev and mr point at the controller, which is why the GPIO block needs
        // accessors of its own.
        dev = SYS_BUS_DEVICE(pic);
        mr = sysbus_mmio_get_region(dev, 0);
    }
    // Teardown runs in the reverse order of construction, so neither device outlives the CPU it
    // was given.
    ~Pxa2xxPicTest() override {
        object_unparent(gpio);
        object_unparent(pic);
        cpu_list_remove(cpu);
        object_unref(cpu);
    }

    // These look at the CPU's request bits and not at a device output, so a test covers the whole
    // path from source to CPU.
    bool irq() const { return cpu->interrupt_request & CPU_INTERRUPT_HARD; }
    bool fiq() const { return cpu->interrupt_request & CPU_INTERRUPT_FIQ; }
    void source(int n, int level) { zova_set_irq(zdev_get_gpio_in(pic, n), level); }

    uint32_t gpio_read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(SYS_BUS_DEVICE(gpio), 0), offset, &value, MO_32, {});
        return uint32_t(value);
    }
    void gpio_write(hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(SYS_BUS_DEVICE(gpio), 0), offset, value, MO_32, {});
    }
    // Reads a controller register the way a coprocessor instruction would, by looking up its entry
    // and calling the read function. EXPECT_NE does not stop the test, so a missing entry has to
    // return 0 here instead of being dereferenced.
    uint64_t cp6_read(unsigned crn) {
        const ARMCPRegInfo* ri = arm_cp_reg_lookup(cpu->cp_regs.get(), cp_reg_key_aa32(6, false, false, crn, 0, 0, 0));
        EXPECT_NE(ri, nullptr);
        return ri ? ri->readfn(&cpu->env, ri) : 0;
    }

    ARMCPU* cpu = nullptr;
    Device* pic = nullptr;
    Device* gpio = nullptr;
};

TEST_F(Pxa2xxPicTest, SteeringAndPendingRegisters) {
    source(3, 1);
    EXPECT_FALSE(irq());  // masked
    EXPECT_EQ(read(ICPR), 1u << 3);
    EXPECT_EQ(read(ICIP), 0u);
    // Source 5 is enabled but not raised, so ICIP must still show bit 3 alone.
    write(ICMR, 1u << 3 | 1u << 5);
    EXPECT_TRUE(irq());
    EXPECT_EQ(read(ICIP), 1u << 3);
    write(ICLR, 1u << 3);  // to the FIQ
    EXPECT_FALSE(irq());
    EXPECT_TRUE(fiq());
    EXPECT_EQ(read(ICFP), 1u << 3);
    EXPECT_EQ(read(ICIP), 0u);
    // The source follows its level: lowering the input withdraws the FIQ without an acknowledge.
    source(3, 0);
    EXPECT_FALSE(fiq());

    // Sources 32 and up are in the second words.
    source(35, 1);
    // Source 35 is bit 35 - 32 = 3 of the second word. Bit 3 of ICLR is still set from above, yet
    // this source goes to the IRQ, because ICLR steers the first 32 sources alone.
    EXPECT_EQ(read(ICPR2), 1u << 3);
    EXPECT_FALSE(irq());
    write(ICMR2, 1u << 3);
    EXPECT_TRUE(irq());
    EXPECT_EQ(cp6_read(10), 1u << 3);  // ICPR2
    EXPECT_EQ(cp6_read(7), 1u << 3);   // ICMR2
}

TEST_F(Pxa2xxPicTest, HighestPendingFollowsThePriorities) {
    source(3, 1);
    source(10, 1);
    write(ICMR, 1u << 3 | 1u << 10);
    // The high half of ICHP is for the IRQ and the low half for the FIQ. A half with nothing to
    // report reads 0x3f with its top bit clear.
    EXPECT_EQ(read(ICHP), 0x003f003fu);  // no valid priority word yet
    // A priority word holds a valid bit, 31, and a source number in its low bits, and lower words
    // win. Source 10 in the first word therefore beats source 3 in the second, giving 0x800a in
    // the high half.
    write(IPR0, 0x8000000a);
    write(IPR0 + 4, 0x80000003);
    EXPECT_EQ(read(ICHP), 0x800a003fu);
    EXPECT_EQ(cp6_read(5), read(ICHP));
    // Words without the valid bit, or naming no source, are skipped.
    write(IPR0, 0x0000000a);
    EXPECT_EQ(read(ICHP), 0x8003003fu);
    write(IPR0, 0xffffffff);
    // The bits between the valid bit and the six-bit source number are not kept: 0xffffffff
    // becomes 0x8000003f.
    EXPECT_EQ(read(IPR0), 0x8000003fu);
    EXPECT_EQ(read(ICHP), 0x8003003fu);
    // A FIQ source fills the low half.
    write(ICLR, 1u << 10);
    // The words from IPR32 on take part in the same search. Source 10 is now an FIQ and shows as
    // 0x800a in the low half, while source 3 from the second word stays in the high half.
    write(IPR32, 0x8000000a);
    EXPECT_EQ(read(ICHP), 0x8003800au);
    EXPECT_EQ(read(IPR32), 0x8000000au);
}

TEST_F(Pxa2xxPicTest, IdleModeWakesOnAnyPendingSource) {
    EXPECT_EQ(read(ICCR), 1u);
    cpu->halted = 1;
    source(7, 1);  // masked, and not idle
    EXPECT_FALSE(cpu->interrupt_request & CPU_INTERRUPT_EXITTB);
    // Clearing ICCR lets masked sources end idle. Source 7 is already pending, so the write itself
    // has to wake the halted CPU, with no new input change.
    write(ICCR, 0);
    EXPECT_EQ(read(ICCR), 0u);
    EXPECT_TRUE(cpu->interrupt_request & CPU_INTERRUPT_EXITTB);
    cpu->halted = 0;
}

TEST_F(Pxa2xxPicTest, BadOffsetsAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS);
    // ICIP can be read but not written, so a write to it is logged like one to an offset that does
    // not exist.
    write(ICIP, 1);
    EXPECT_EQ(read(0xd0), 0u);
    EXPECT_EQ(log.take(), "pxa2xx_pic_mem_write: bad register offset 0x0\n"
                          "pxa2xx_pic_mem_read: bad register offset 0xd0\n");
}

TEST_F(Pxa2xxPicTest, SavedStateRestoresTheLines) {
    source(4, 1);
    write(ICMR, 1u << 4);
    // The third priority word is used, so the saved state has to carry the priority table as well
    // as the pending and mask words.
    write(IPR0 + 8, 0x80000004);
    ASSERT_TRUE(irq());
    save_reset_load();
    EXPECT_TRUE(irq());
    EXPECT_EQ(read(ICHP), 0x8004003fu);
}

TEST_F(Pxa2xxPicTest, GpioEdgesReachTheController) {
    // Pin 0 has a controller source of its own, while pin 5 reports through the shared
    // PXA2XX_PIC_GPIO_X.
    write(ICMR, 1u << PXA2XX_PIC_GPIO_0 | 1u << PXA2XX_PIC_GPIO_X);
    // Pin 0 detects rising edges, and pin 5 both directions.
    gpio_write(GRER0, 1u << 0 | 1u << 5);
    gpio_write(GFER0, 1u << 5);
    zova_set_irq(zdev_get_gpio_in(gpio, 0), 1);
    EXPECT_EQ(gpio_read(GEDR0), 1u);
    EXPECT_EQ(read(ICIP), 1u << PXA2XX_PIC_GPIO_0);
    zova_set_irq(zdev_get_gpio_in(gpio, 5), 1);
    zova_set_irq(zdev_get_gpio_in(gpio, 5), 0);
    EXPECT_EQ(gpio_read(GEDR0), 1u << 0 | 1u << 5);
    EXPECT_EQ(read(ICIP), 1u << PXA2XX_PIC_GPIO_0 | 1u << PXA2XX_PIC_GPIO_X);
    // Writing ones clears the recorded edges, and with them both controller sources. The pin
    // levels are separate: pin 0 still reads high in GPLR0.
    gpio_write(GEDR0, 1u << 0 | 1u << 5);
    EXPECT_EQ(read(ICIP), 0u);
    EXPECT_EQ(gpio_read(GPLR0), 1u << 0);

    // A pin that is an output records no edge.
    gpio_write(GPDR0, 1u << 0);
    zova_set_irq(zdev_get_gpio_in(gpio, 0), 0);
    EXPECT_EQ(gpio_read(GEDR0), 0u);

    // An input pin in the wake-up set wakes a halted CPU.
    cpu->halted = 1;
    // Cleared so that the request checked below can come only from the pin change that follows.
    // Pin 1 has no edge detection enabled, so the wake-up does not depend on GEDR0.
    cpu->interrupt_request = 0;
    zova_set_irq(zdev_get_gpio_in(gpio, 1), 1);
    EXPECT_TRUE(cpu->interrupt_request & CPU_INTERRUPT_EXITTB);
    cpu->halted = 0;
}

TEST_F(Pxa2xxPicTest, GpioOutputsFollowTheDirection) {
    // -1 marks a line that has not been driven yet, which tells it apart from one driven low.
    int level[2] = {-1, -1};
    IRQ* lines[2] = {zova_allocate_irq([&](int, int l) { level[0] = l; }, 0),
                     zova_allocate_irq([&](int, int l) { level[1] = l; }, 1)};
    zdev_connect_gpio_out(gpio, 3, lines[0]);
    zdev_connect_gpio_out(gpio, 100, lines[1]);
    gpio_write(GPSR0, 1u << 3);
    EXPECT_EQ(level[0], -1);  // still an input
    // The level set while the pin was an input was remembered, and turning the pin into an output
    // drives it out at once.
    gpio_write(GPDR0, 1u << 3);
    EXPECT_EQ(level[0], 1);
    EXPECT_EQ(gpio_read(GPLR0), 1u << 3);
    gpio_write(GPCR0, 1u << 3);
    EXPECT_EQ(level[0], 0);
    gpio_write(GPDR3, 1u << 4);
    gpio_write(0x118, 1u << 4);  // GPSR3
    EXPECT_EQ(level[1], 1);
    EXPECT_EQ(gpio_read(GPLR3), 1u << 4);
    // Bank 3 has bits for lines 96 to 127, but only 121 lines exist: the bits past them drive nothing.
    gpio_write(0x124, 1u << 4);  // GPCR3
    EXPECT_EQ(level[1], 0);
    gpio_write(GPDR3, 0xffffffff);
    gpio_write(0x118, 0xffffffff);
    EXPECT_EQ(level[1], 1);
    gpio_write(0x124, 0xffffffff);
    EXPECT_EQ(level[1], 0);

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(gpio_read(GPSR0), 0u);
    EXPECT_EQ(gpio_read(0x74), 0u);
    gpio_write(GPLR0, 1);
    gpio_write(GAFR0_U, 0xabcd);
    EXPECT_EQ(gpio_read(GAFR0_U), 0xabcdu);
    EXPECT_EQ(gpio_read(0x800), 0u);  // past the registers: silent
    EXPECT_EQ(log.take(), "pxa2xx GPIO: read from write only register GPSR\n"
                          "pxa2xx_gpio_read: Bad offset 0x74\n"
                          "pxa2xx_gpio_write: Bad offset 0x0\n");
    for (IRQ* irq : lines) {
        zova_free_irq(irq);
    }
}

}  // namespace
}  // namespace zova
