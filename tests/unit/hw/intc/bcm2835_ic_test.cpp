// The BCM2835 interrupt controller (basic pending, enables and disables, FIQ selection) and the BCM2836
// per-core control block (GPU routing, timers, mailboxes, the local timer and saved state).

#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// Raises input lines and writes registers on the two interrupt blocks, then checks the registers
// read back and the levels seen on the output lines. Both fixtures record outputs in the shared
// levels vector: the first holds the IRQ at index 0 and the FIQ at index 1, the second holds one
// IRQ and one FIQ per core. The longer tests are single sequences in which inputs, enables and
// routes left by one step feed later checks, so their steps cannot be reordered freely. Saved
// state and reset are checked on values set earlier in the same sequence.
constexpr hwaddr PEND_BASIC = 0x00, PEND_1 = 0x04, PEND_2 = 0x08, FIQ_CONTROL = 0x0c, ENABLE_1 = 0x10, ENABLE_2 = 0x14,
                 ENABLE_BASIC = 0x18, DISABLE_1 = 0x1c, DISABLE_2 = 0x20, DISABLE_BASIC = 0x24;

class Bcm2835IcTest : public SocTimerTest {
protected:
    void SetUp() override { create("bcm2835-ic", 2); }
    void gpu(int n, int level) { zova_set_irq(zdev_get_gpio_in_named(dev, "gpu-irq", n), level); }
    void arm(int n, int level) { zova_set_irq(zdev_get_gpio_in_named(dev, "arm-irq", n), level); }
};

TEST_F(Bcm2835IcTest, PendingEnablesAndFiq) {
    gpu(57, 1);
    EXPECT_EQ(levels[0], 0);
    // The second bank starts at source 32, so source 57 is its bit 25.
    write(ENABLE_2, 1u << 25);
    EXPECT_EQ(levels[0], 1);
    // Bit 9 says that the second bank has something pending, and bit 19 stands for source 57
    // itself. Source 7 below adds bit 8 for the first bank and bit 10 for itself.
    EXPECT_EQ(read(PEND_BASIC), (1u << 19) | (1u << 9));
    EXPECT_EQ(read(PEND_2), 1u << 25);
    EXPECT_EQ(read(PEND_1), 0u);
    gpu(7, 1);
    write(ENABLE_1, 1u << 7);
    EXPECT_EQ(read(PEND_BASIC), (1u << 19) | (1u << 9) | (1u << 8) | (1u << 10));
    // The disable registers read as the complement of the enables, so only the enabled source's
    // bit is 0.
    EXPECT_EQ(read(DISABLE_1), ~(1u << 7));
    EXPECT_EQ(read(DISABLE_2), ~(1u << 25));
    write(DISABLE_1, 1u << 7);
    write(DISABLE_2, 1u << 25);
    EXPECT_EQ(read(ENABLE_1), 0u);
    EXPECT_EQ(levels[0], 0);

    arm(3, 1);
    write(ENABLE_BASIC, 1u << 3);
    EXPECT_EQ(read(PEND_BASIC), 1u << 3);
    EXPECT_EQ(read(DISABLE_BASIC), ~(1u << 3));
    EXPECT_EQ(levels[0], 1);
    write(DISABLE_BASIC, 1u << 3);
    EXPECT_EQ(levels[0], 0);

    // FIQ takes its source unmasked by the enables.
    arm(1, 1);
    // Bit 7 enables the FIQ and the low seven bits choose the source, with ARM sources counted
    // from 64: 0xc1 is 0x80 plus 65, which is ARM source 1.
    write(FIQ_CONTROL, 0xc1);
    EXPECT_EQ(read(FIQ_CONTROL), 0xc1u);
    EXPECT_EQ(levels[1], 1);
    write(FIQ_CONTROL, 0x80 | 57);
    EXPECT_EQ(levels[1], 1);
    gpu(57, 0);
    EXPECT_EQ(levels[1], 0);
    for (uint32_t nothing : {72u, 96u, 127u}) {  // select no source
        write(FIQ_CONTROL, 0x80 | nothing);
        EXPECT_EQ(levels[1], 0);
    }
    write(FIQ_CONTROL, 0x41);  // not enabled
    EXPECT_EQ(levels[1], 0);

    write(ENABLE_1, 1u << 7);
    save_reset_load();
    EXPECT_EQ(read(ENABLE_1), 1u << 7);
    EXPECT_EQ(read(FIQ_CONTROL), 0x41u);
    device_cold_reset(dev);
    EXPECT_EQ(read(ENABLE_1), 0u);
    EXPECT_EQ(read(FIQ_CONTROL), 0u);
    write(ENABLE_1, 1u << 7);  // the input levels survive the reset
    EXPECT_EQ(levels[0], 1);
}

// Every word of the block with sources of each kind raised, and the lines after it; the digest was taken from the
// controller before its registers became a map.
TEST_F(Bcm2835IcTest, EveryRegister) {
    gpu(7, 1);
    gpu(40, 1);
    gpu(57, 1);
    arm(2, 1);
    const uint64_t digest = register_sweep_digest(register_sweep_transcript({
        .size = 0x200,
        .read = [this](hwaddr offset, unsigned) { return read(offset); },
        .write = [this](hwaddr offset, uint32_t value, unsigned) { write(offset, value); },
        .reset = [this] { device_cold_reset(dev); },
    }));
    EXPECT_EQ(digest, 0xac9f450296e8905du);
    // The four inputs are still high here, so low outputs mean that no enable or FIQ selection is
    // left in force.
    EXPECT_EQ(levels, (std::vector<int>{0, 0}));
}

TEST_F(Bcm2835IcTest, BadOffsetsAreLoggedAndIgnored) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(PEND_BASIC, 1);
    // 0x28 is the first word past DISABLE_BASIC at 0x24. The log prints offsets in hex without a
    // prefix.
    EXPECT_EQ(read(0x28), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("bcm2835_ic_write: Bad offset 0\n"), std::string::npos);
    EXPECT_NE(text.find("bcm2835_ic_read: Bad offset 28\n"), std::string::npos);
}

// Registers from TIMER_CTL to FIQ_SRC are one word per core. The mailbox blocks hold four words
// per core, so mailbox m of core c is at 4 * (4 * c + m).
constexpr hwaddr GPU_ROUTE = 0x0c, LT_ROUTE = 0x24, LT_CONTROL = 0x34, LT_ACK = 0x38, TIMER_CTL = 0x40, MBOX_CTL = 0x50,
                 IRQ_SRC = 0x60, FIQ_SRC = 0x70, MBOX_SET = 0x80, MBOX_CLR = 0xc0;

// Collects the outputs of four cores in one vector: IRQs at 0 to 3 and FIQs at 4 to 7. The device
// is created with no plain outputs because its lines are named ones, connected here by hand.
class Bcm2836ControlTest : public SocTimerTest {
protected:
    void SetUp() override {
        create("bcm2836-control", 0);
        levels.assign(8, 0);
        for (int c = 0; c < 4; c++) {
            for (int f = 0; f < 2; f++) {
                // The core number arrives as n and the line kind is captured as f, so the FIQ of
                // core 3 lands at 4 * 1 + 3 = 7.
                IRQ* irq = zova_allocate_irq([this, f](int n, int l) { levels[size_t(4 * f + n)] = l; }, c);
                irqs.push_back(irq);
                zdev_connect_gpio_out_named(dev, f ? "fiq" : "irq", c, irq);
            }
        }
    }
    void in(const char* name, int n, int level) { zova_set_irq(zdev_get_gpio_in_named(dev, name, n), level); }
    int irq(int core) { return levels[size_t(core)]; }
    int fiq(int core) { return levels[size_t(4 + core)]; }
};

TEST_F(Bcm2836ControlTest, RoutingTimersAndMailboxes) {
    in("gpu-irq", 0, 1);
    EXPECT_EQ(irq(0), 1);
    // Bits 0 and 1 route the IRQ and bits 2 and 3 the FIQ, giving core 2 and core 3. The IRQ input
    // is already high, so the write itself must move the output from core 0 to core 2.
    write(GPU_ROUTE, (3u << 2) | 2);
    EXPECT_EQ(read(GPU_ROUTE), 0xeu);
    EXPECT_EQ(irq(0), 0);
    EXPECT_EQ(irq(2), 1);
    EXPECT_EQ(read(IRQ_SRC + 8), 1u << 8);
    in("gpu-fiq", 0, 1);
    EXPECT_EQ(fiq(3), 1);
    EXPECT_EQ(read(FIQ_SRC + 12), 1u << 8);
    in("gpu-irq", 0, 0);
    in("gpu-fiq", 0, 0);

    // The virtual timer of core 1: IRQ with its enable, FIQ when that is enabled too.
    in("cntvirq", 1, 1);
    EXPECT_EQ(irq(1), 0);
    write(TIMER_CTL + 4, 1u << 3);
    EXPECT_EQ(irq(1), 1);
    EXPECT_EQ(read(IRQ_SRC + 4), 1u << 3);
    // 0x88 sets bit 3 (IRQ) and bit 7 (FIQ) for the same timer; the FIQ takes precedence and the
    // IRQ drops.
    write(TIMER_CTL + 4, 0x88);
    EXPECT_EQ(irq(1), 0);
    EXPECT_EQ(fiq(1), 1);
    in("cntvirq", 1, 0);
    EXPECT_EQ(fiq(1), 0);
    in("cntpsirq", 0, 1);
    write(TIMER_CTL, 1);
    EXPECT_EQ(read(IRQ_SRC), 1u);

    // Mailbox 2 of core 1.
    write(MBOX_CTL + 4, 0x04);
    write(MBOX_SET + 4 * 6, 0x10);
    write(MBOX_SET + 4 * 6, 0x01);
    EXPECT_EQ(read(MBOX_CLR + 4 * 6), 0x11u);
    EXPECT_EQ(irq(1), 1);
    EXPECT_EQ(read(IRQ_SRC + 4), 1u << 6);
    write(MBOX_CTL + 4, 0x44);
    EXPECT_EQ(irq(1), 0);
    EXPECT_EQ(fiq(1), 1);
    EXPECT_EQ(read(FIQ_SRC + 4), 1u << 6);
    write(MBOX_CLR + 4 * 6, 0x11);
    EXPECT_EQ(fiq(1), 0);

    write(MBOX_SET + 4 * 6, 1);
    save_reset_load();
    EXPECT_EQ(read(MBOX_CTL + 4), 0x44u);
    EXPECT_EQ(read(MBOX_CLR + 4 * 6), 1u);
    EXPECT_EQ(read(GPU_ROUTE), 0xeu);
    device_cold_reset(dev);
    EXPECT_EQ(read(MBOX_CLR + 4 * 6), 0u);
    EXPECT_EQ(read(GPU_ROUTE), 0u);
}

TEST_F(Bcm2836ControlTest, LocalTimerRearmsAndAcknowledges) {
    write(LT_ROUTE, 0xff);
    EXPECT_EQ(read(LT_ROUTE), 7u);
    write(LT_ROUTE, 2);
    // Bit 29 enables the interrupt and bit 28 the timer; the rest is the reload value. 38,400,000
    // counts last exactly one second, so the line must stay low at 999,999,999 ns and rise one
    // nanosecond later.
    write(LT_CONTROL, (1u << 29) | (1u << 28) | 38'400'000);
    advance(999'999'999);
    EXPECT_EQ(irq(2), 0);
    advance(1);
    EXPECT_EQ(irq(2), 1);
    EXPECT_EQ(read(LT_CONTROL) >> 31, 1u);
    EXPECT_EQ(read(IRQ_SRC + 8), 1u << 11);
    write(LT_ACK, 1u << 31);
    EXPECT_EQ(irq(2), 0);
    EXPECT_EQ(read(LT_ACK), 0u);
    advance(1'000'000'000);  // re-armed at the expiry
    EXPECT_EQ(irq(2), 1);
    // Routes 0 to 3 are the cores' IRQs and 4 to 7 their FIQs, so 5 is the FIQ of core 1. The
    // interrupt is still pending and moves with the route.
    write(LT_ROUTE, 4 | 1);
    EXPECT_EQ(irq(2), 0);
    EXPECT_EQ(fiq(1), 1);

    // The saved expiry survives a round trip.
    write(LT_ACK, (1u << 31) | (1u << 30));  // restart from now
    save_reset_load();
    advance(999'999'999);
    EXPECT_EQ(fiq(1), 0);
    advance(1);
    EXPECT_EQ(fiq(1), 1);

    // Stopping, and a reload of 0, keep the timer quiet.
    write(LT_ACK, 1u << 31);
    // Only the interrupt enable remains; with bit 28 clear the timer does not run.
    write(LT_CONTROL, 1u << 29);
    advance(2'000'000'000);
    EXPECT_EQ(fiq(1), 0);
    write(LT_CONTROL, (1u << 29) | (1u << 28));
    advance(2'000'000'000);
    EXPECT_EQ(fiq(1), 0);
}

TEST_F(Bcm2836ControlTest, UnsupportedOffsetsAndBadSavedRoutes) {
    log.start(LOGMASK_UNIMP);
    EXPECT_EQ(read(0x00), 0u);
    write(IRQ_SRC, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("bcm2836_control_read: Unsupported offset 0x0\n"), std::string::npos);
    EXPECT_NE(text.find("bcm2836_control_write: Unsupported offset 0x60 value 0x1\n"), std::string::npos);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd->post_load, nullptr);
    EXPECT_EQ(vmsd->post_load(dev, 2), 0);
    for (const VMStateField& f : vmsd->fields) {
        if (std::string_view(f.name) == "route_gpu_irq") {
            // Four cores make 3 the highest valid route. The byte is planted through the field's
            // own offset, as a damaged saved state would leave it; if the field were not found,
            // the load hook would still succeed and the last check would fail.
            reinterpret_cast<uint8_t*>(dev)[f.offset] = 4;
        }
    }
    EXPECT_NE(vmsd->post_load(dev, 2), 0);
}

}  // namespace
}  // namespace zova
