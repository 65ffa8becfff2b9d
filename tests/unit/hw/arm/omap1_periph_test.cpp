// The OMAP310 MPUIO, uWire, PWL, PWT and LPG: the keyboard matrix, edges and directions, a uWire transfer,
// and what the light and tone blocks report.

#include <vector>

#include "base/async/rcu.h"
#include "hw/arm/omap.h"
#include "hw/arm/omap1_periph.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

// The fixture gives each test a private bus container, a clock table and four interrupt lines
// whose latest values land in level. A test creates its blocks in that container, points mr at one
// block's iomem, and from then on read and write reach that block. Results are then seen through
// level, the captured log, the words a fake uWire chip collects, or the container's list of
// subregions. The blocks are locals of the tests, so they are gone before the destructor frees the
// lines and the container they were built on.
class Omap1PeriphTest : public SocDmaTest {
protected:
    Omap1PeriphTest() {
        mpu.mpu_model = omap310;
        omap_clk_tree_init(&mpu);
        memory_region_init_container(&container, nullptr, "omap1-periph-test", UINT64_MAX);
        // The handler stores into level by line number and captures this, so the lines must not be
        // raised once the fixture is gone.
        lines = zova_allocate_irqs([this](int n, int l) { level[size_t(n)] = l; }, 4);
    }
    ~Omap1PeriphTest() override {
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
        memory_region_release(&container);
    }
    OmapMpuState mpu;
    MemoryRegion container;
    std::vector<IRQ*> lines;
    std::array<int, 4> level{};
};

// Two independent outputs are followed here: lines[0] carries the keyboard and lines[1] the input
// edges.
TEST_F(Omap1PeriphTest, MpuioKeysEdgesAndDirections) {
    auto io_owner =
        omap_mpuio_init(&container, 0xfffb5000, lines[0], lines[1], nullptr, omap_findclk(&mpu, "clk32-kHz"));
    auto* io = io_owner.get();
    mr = &io->iomem;
    omap_mpuio_key(io, 2, 3, 1);
    EXPECT_EQ(level[0], 1);
    // The first argument of the key call picks the bit, active low: 0xff without bit 2 is 0xfb.
    EXPECT_EQ(read(0x10, 2), 0xfbu);
    EXPECT_EQ(read(0x20, 2), 1u);
    // The second argument, 3, picks the mask bit, 1 << 3 = 0x08. The line drops although the key
    // is still held.
    write(0x14, 0x08, 2);  // that column masked
    EXPECT_EQ(level[0], 0);
    omap_mpuio_key(io, 2, 3, 0);

    // A rising edge while the line is an unmasked input.
    write(0x1c, 1 << 4, 2);
    zova_set_irq(omap_mpuio_input_lines(io)[4], 1);
    EXPECT_EQ(level[1], 1);
    // Reading 0x24 returns the latched edge and also clears it, which lowers the line, so the
    // level has to be checked before this read.
    EXPECT_EQ(read(0x24, 2), 1u << 4);
    EXPECT_EQ(level[1], 0);
    write(0x2c, 1 << 4, 2);
    // The input is still high from the first edge. It must go low first, or the next call would be
    // no rising edge and the quiet line would say nothing about the mask.
    zova_set_irq(omap_mpuio_input_lines(io)[4], 0);
    zova_set_irq(omap_mpuio_input_lines(io)[4], 1);
    EXPECT_EQ(level[1], 0);

    // An output line at 1 follows the direction.
    omap_mpuio_out_set(io, 5, lines[2]);
    // The handler is only expected to store 0 or 1, so a -1 that survives the next write shows the
    // line was not driven at all.
    level[2] = -1;
    write(0x04, 1 << 5, 2);
    EXPECT_EQ(level[2], -1);  // still an input
    // A clear direction bit makes the line an output. The value latched at 0x04 earlier appears
    // now, without being written again.
    write(0x08, uint16_t(~(1u << 5)), 2);
    EXPECT_EQ(level[2], 1);
    write(0x08, 0xffff, 2);
    EXPECT_EQ(level[2], 0);
    // The registers repeat every 0x800 bytes.
    EXPECT_EQ(read(0x808, 2), 0xffffu);
    write(0x804, 1 << 5, 2);
    EXPECT_EQ(read(0x04, 2), 1u << 5);
    // The message names the second argument first, hence 0-5 for the call with 5, 0.
    EXPECT_DEATH(omap_mpuio_key(io, 5, 0, 1), "omap_mpuio_key: No key 0-5");
    EXPECT_DEATH(omap_mpuio_out_set(io, 16, nullptr), "omap_mpuio_out_set: No GPIO line 16");
}

// Collects the words the block hands to the chip's send callback, which finds this record through
// the slave's opaque pointer.
struct Wire {
    std::vector<uint16_t> sent;
};

TEST_F(Omap1PeriphTest, UwireTransfer) {
    auto uw_owner = omap_uwire_init(&container, 0xfffb3000, nullptr, nullptr, nullptr, nullptr);
    auto* uw = uw_owner.get();
    Wire wire;
    UWireSlave slave{
        .receive = [](void*) -> uint16_t { return 0xbeef; },
        .send = [](void* opaque, uint16_t data) { static_cast<Wire*>(opaque)->sent.push_back(data); },
        .opaque = &wire,
    };
    omap_uwire_attach(uw, &slave, 0);
    mr = &uw->iomem;
    write(0x00, 0xab00, 2);
    // The store to 0x04 starts the transfer, so the data must already be in 0x00. The send count
    // sits from bit 5 up, and the top bits go out first: 8 bits of 0xab00 are 0xab.
    write(0x04, 0x3000 | (8 << 5), 2);
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(wire.sent[0], 0xabu);
    // A count above the 16 bits of the register sends the 16 bits.
    write(0x00, 0xab01, 2);
    write(0x04, 0x3000 | (31 << 5), 2);
    ASSERT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(wire.sent[1], 0xab01u);
    EXPECT_EQ(read(0x04, 2) & (1u << 15), 0u);  // nothing to read
    // The low five bits are the receive count, here 16, and the send count is 0, so the chip is
    // only read. Bit 15 then reports a waiting word until 0x00 is read.
    write(0x04, 0x3000 | 16, 2);
    EXPECT_EQ(read(0x04, 2) & (1u << 15), 1u << 15);
    EXPECT_EQ(read(0x00, 2), 0xbeefu);
    EXPECT_EQ(read(0x04, 2) & (1u << 15), 0u);
    // Only the low four bits of this register are kept.
    write(0x18, 0xff, 2);
    EXPECT_EQ(read(0x18, 2), 0xfu);
    EXPECT_EXIT(omap_uwire_attach(uw, &slave, 4), testing::ExitedWithCode(255), "omap_uwire_attach: Bad chipselect 4");
}

TEST_F(Omap1PeriphTest, LightAndToneReports) {
    OmapClk* xor_ck = omap_findclk(&mpu, "armxor_ck");
    auto pwl_owner = omap_pwl_init(&container, 0xfffb5800, xor_ck);
    auto* pwl = pwl_owner.get();
    auto pwt_owner = omap_pwt_init(&container, 0xfffb6000, xor_ck);
    auto* pwt = pwt_owner.get();
    auto lpg_owner = omap_lpg_init(&container, 0xfffbd000, omap_findclk(&mpu, "clk32-kHz"));
    auto* lpg = lpg_owner.get();

    LogCapture log(LOGMASK_UNIMP);
    mr = &pwl->iomem;
    // The level alone logs nothing, as the light is not yet enabled. The next store enables it,
    // and 0x80 gives 128 of 256.
    write(0x00, 0x80, 1);
    write(0x04, 1, 1);
    mr = &pwt->iomem;
    write(0x08, 2, 1);
    write(0x04, 0x01, 1);
    write(0x04, 0x00, 1);
    EXPECT_EQ(
        log.take(),
        "omap_pwl_update: Backlight now at 128/256\nomap_pwt_write: 375000Hz buzz on\nomap_pwt_write: silence!\n");

    log.take();
    mr = &lpg->iomem;
    write(0x04, 1, 1);
    // These bits give a period of 125 ms with 7 ms lit. The LED goes on at this store, off after 7
    // ms, and on again 118 ms later, since 7 + 118 = 125.
    write(0x00, 0x40 | (1 << 3), 1);
    EXPECT_EQ(lpg->period, 125);
    EXPECT_EQ(lpg->on, 7);
    advance(7'000'000);
    advance(118'000'000);
    EXPECT_EQ(log.take(), "omap_lpg_tick: LED is on\nomap_lpg_tick: LED is off\nomap_lpg_tick: LED is on\n");
    write(0x00, 0, 1);
    EXPECT_FALSE(timer_pending(&lpg->tm));

    // Released, the blocks leave the bus and their clocks; a clock that changes afterwards reaches none of them.
    pwl_owner.reset();
    lpg_owner.reset();
    ASSERT_EQ(container.subregions.size(), 1u);
    EXPECT_EQ(container.subregions[0], &pwt->iomem);
    // The PWT was created with the same clock and is still alive, yet the first user slot is
    // empty, so the PWL has taken itself off.
    EXPECT_EQ(xor_ck->users[0], nullptr);
    // Deferred frees run before the clocks change, so a user left behind would be called on memory
    // already given back.
    rcu_drain_callbacks();
    omap_clk_set_ratio(xor_ck, 2, 1);
    omap_clk_set_ratio(omap_findclk(&mpu, "clk32-kHz"), 2, 1);
}

// Every register of the five blocks at the width they take and at one other, with what reached the lines, the
// uWire chip and the logs; the digests were taken from the blocks before their registers became maps.
TEST_F(Omap1PeriphTest, EveryRegister) {
    OmapClk* xor_ck = omap_findclk(&mpu, "armxor_ck");
    auto io = omap_mpuio_init(&container, 0xfffb5000, lines[0], lines[1], nullptr, omap_findclk(&mpu, "clk32-kHz"));
    omap_mpuio_out_set(io.get(), 3, lines[2]);
    auto uw = omap_uwire_init(&container, 0xfffb3000, nullptr, nullptr, nullptr, nullptr);
    Wire wire;
    UWireSlave slave{
        .receive = [](void*) -> uint16_t { return 0xbeef; },
        .send = [](void* opaque, uint16_t data) { static_cast<Wire*>(opaque)->sent.push_back(data); },
        .opaque = &wire,
    };
    omap_uwire_attach(uw.get(), &slave, 0);
    auto pwl = omap_pwl_init(&container, 0xfffb5800, xor_ck);
    auto pwt = omap_pwt_init(&container, 0xfffb6000, xor_ck);
    auto lpg = omap_lpg_init(&container, 0xfffbd000, omap_findclk(&mpu, "clk32-kHz"));
    struct Case {
        MemoryRegion* region;
        std::function<void()> reset;
        unsigned access;
        uint64_t expected;
    };
    // The order of the rows is part of the digests: wire.sent is not emptied between cases, so the
    // words sent in the uWire sweep are also in the text of each later row.
    const Case cases[] = {
        {&io->iomem, [&] { omap_mpuio_reset(io.get()); }, 2, 0x9304d728d1740d64u},
        {&io->iomem, [&] { omap_mpuio_reset(io.get()); }, 4, 0xeedfbbd6b64a03bdu},
        {&uw->iomem, [&] { omap_uwire_reset(uw.get()); }, 2, 0xfad7dece162ff5b7u},
        {&pwl->iomem, [&] { omap_pwl_reset(pwl.get()); }, 1, 0xab534a3fda975b3cu},
        {&pwl->iomem, [&] { omap_pwl_reset(pwl.get()); }, 2, 0xcda9036acb575134u},
        {&pwt->iomem, [&] { omap_pwt_reset(pwt.get()); }, 1, 0xa1eeb4bae2ba3f1au},
        {&lpg->iomem, [&] { omap_lpg_reset(lpg.get()); }, 1, 0x10ce0a5a77bcb7fdu},
    };
    int n = 0;
    for (const Case& c : cases) {
        // An input held high and a pressed key give the MPUIO sweeps something to report. Both are
        // undone before the levels are added to the text.
        zova_set_irq(omap_mpuio_input_lines(io.get())[4], 1);
        omap_mpuio_key(io.get(), 1, 2, 1);
        std::string text = register_sweep_transcript({
            .size = 0x40,
            .step = c.access,
            .access = c.access,
            .region = c.region,
            .reset = c.reset,
        });
        zova_set_irq(omap_mpuio_input_lines(io.get())[4], 0);
        omap_mpuio_key(io.get(), 1, 2, 0);
        for (int l : level) {
            text += std::to_string(l) + " ";
        }
        for (uint16_t sent : wire.sent) {
            text += std::to_string(sent) + " ";
        }
        EXPECT_EQ(register_sweep_digest(text), c.expected) << n;
        n++;
    }
}

// The SoC's free function releases the blocks it holds at once, before anything the board gave them goes, and the
// record itself after a grace period.
TEST_F(Omap1PeriphTest, SocReleasesItsBlocksAtOnce) {
    OmapMpuPtr soc(new OmapMpuState);
    soc->mpu_model = omap310;
    omap_clk_tree_init(soc.get());
    soc->wakeup = zova_allocate_irq([](int, int) {}, 0);
    soc->mpuio =
        omap_mpuio_init(&container, 0xfffb5000, lines[0], lines[1], soc->wakeup, omap_findclk(soc.get(), "clk32-kHz"));
    soc->pwl = omap_pwl_init(&container, 0xfffb5800, omap_findclk(soc.get(), "armxor_ck"));
    soc->led[1] = omap_lpg_init(&container, 0xfffbd800, omap_findclk(soc.get(), "clk32-kHz"));
    // This region lives inside the record, whose memory is freed later, but it must still leave
    // the container at once with the others.
    memory_region_init_container(&soc->tcmi_iomem, nullptr, "omap-tcmi", 0x100);
    memory_region_attach_subregion(&container, 0xfffecc00, &soc->tcmi_iomem);
    ASSERT_EQ(container.subregions.size(), 4u);
    soc.reset();
    EXPECT_TRUE(container.subregions.empty());
    // The container was found empty before this call, which is what shows the release was
    // immediate. Only now does the record itself go.
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
