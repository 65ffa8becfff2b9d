// The ZynqMP DMA channel: simple-mode copies and write-only fills, descriptor chains in memory with stop, pause
// and continue, descriptor accounting, misaligned and looping chains, decode errors, long runs moved over several
// passes, and saved state.

#include "base/async/aio_context.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

constexpr hwaddr ISR = 0x100, IMR = 0x104, IEN = 0x108, CTRL0 = 0x110, STATUS = 0x11c, SRC_W0 = 0x128, SRC_W2 = 0x130,
                 DST_W0 = 0x138, DST_W2 = 0x140, WR_ONLY_W0 = 0x148, SRC_START = 0x158, DST_START = 0x160,
                 SRC_CUR_DSCR = 0x178, TOTAL_BYTE = 0x188, SRC_ACCT = 0x190, DST_ACCT = 0x194, CTRL2 = 0x200;
constexpr uint32_t MEM = 1u << 6, WO = 1u << 4, CONT = 1u << 1;
constexpr uint32_t LINKED = 1u << 1, INTR = 1u << 2, PAUSE = 1u << 3, STOP = 2u << 3;
constexpr uint32_t SRC_DONE = 1u << 1, DST_DONE = 1u << 2, SRC_WRAP = 1u << 4, RD_SRC_DSCR = 1u << 6, DONE = 1u << 10,
                   PAUSED_BIT = 1u << 11;

class ZdmaTest : public SocDmaTest {
protected:
    void make(uint32_t bus_width = 64) {
        create("xlnx.zdma", 1, [&](SysBusDevice* d) {
            object_property_set_link(d, "dma", &ram_region, &error_abort);
            if (bus_width != 64) {
                zdev_prop_set_uint32(d, "bus-width", bus_width);
            }
        });
    }
    void descr(uint64_t at, uint64_t addr, uint32_t size, uint32_t attr, uint64_t next = 0) {
        poke32(at, uint32_t(addr));
        poke32(at + 4, uint32_t(addr >> 32));
        poke32(at + 8, size);
        poke32(at + 12, attr);
        poke32(at + 16, uint32_t(next));
        poke32(at + 20, uint32_t(next >> 32));
    }
    void start_memory(uint32_t src, uint32_t dst) {
        write(CTRL0, MEM);
        write(SRC_START, src);
        write(DST_START, dst);
        write(CTRL2, 1);
    }
    /// Lets a run that gave up its pass go on until it ends.
    void finish() {
        for (int i = 0; i < 64 && (read(STATUS) & 3) == 1; i++) {
            aio_poll(zova_get_aio_context(), false);
        }
    }
};

TEST_F(ZdmaTest, SimpleModeCopyAndWriteOnlyFill) {
    make();
    EXPECT_EQ(read(IMR), 0xfffu);
    pattern(0x1000, 1024);
    write(SRC_W0, 0x1000);
    write(SRC_W2, 4096);
    write(DST_W0, 0x10000);
    write(CTRL0, 0);
    write(CTRL2, 1);
    for (unsigned i = 0; i < 1024; i += 255) {
        EXPECT_EQ(peek32(0x10000 + 4 * i), 0xa5001000u + 4 * i);
    }
    EXPECT_EQ(peek32(0x10000 + 4092), 0xa5001000u + 4092);
    EXPECT_EQ(peek32(0x10000 + 4096), 0u);
    EXPECT_EQ(read(TOTAL_BYTE), 4096u);
    EXPECT_EQ(read(ISR), DONE);
    EXPECT_EQ(read(CTRL2), 0u);
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_EQ(levels[0], 0);
    write(IEN, DONE);
    EXPECT_EQ(read(IEN), 0u);
    EXPECT_EQ(levels[0], 1);
    write(ISR, DONE);
    EXPECT_EQ(levels[0], 0);
    write(TOTAL_BYTE, 0xffffffff);
    EXPECT_EQ(read(TOTAL_BYTE), 0u);

    write(CTRL0, WO);
    write(WR_ONLY_W0, 0x11223344);
    write(WR_ONLY_W0 + 4, 0x55667788);
    write(DST_W0, 0x30000);
    write(DST_W2, 32);
    write(CTRL2, 1);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(peek32(0x30000 + 8 * i), 0x11223344u);
        EXPECT_EQ(peek32(0x30004 + 8 * i), 0x55667788u);
    }
    EXPECT_EQ(peek32(0x30020), 0u);
    EXPECT_EQ(read(TOTAL_BYTE), 32u);
}

TEST_F(ZdmaTest, ChainsStopPauseAndContinue) {
    make();
    pattern(0x1000, 64);
    pattern(0x2000, 4);
    descr(0x200, 0x1000, 32, 0);
    descr(0x210, 0x2000, 16, STOP | INTR);
    descr(0x300, 0x20000, 48, INTR);
    start_memory(0x200, 0x300);
    EXPECT_EQ(peek32(0x20000), 0xa5001000u);
    EXPECT_EQ(peek32(0x2001c), 0xa500101cu);
    EXPECT_EQ(peek32(0x20020), 0xa5002000u);
    EXPECT_EQ(peek32(0x2002c), 0xa500200cu);
    EXPECT_EQ(read(ISR), SRC_DONE | DST_DONE | DONE);
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_EQ(read(CTRL2), 0u);
    EXPECT_EQ(read(SRC_ACCT), 1u);
    EXPECT_EQ(read(SRC_ACCT), 0u);  // read clears
    EXPECT_EQ(read(DST_ACCT), 1u);
    write(ISR, 0xfff);

    // Pause after the first descriptor; continue with the next one.
    descr(0x400, 0x1000, 16, PAUSE);
    descr(0x410, 0x1010, 16, STOP);
    descr(0x500, 0x40000, 32, 0);
    start_memory(0x400, 0x500);
    EXPECT_EQ(read(STATUS), 2u);
    EXPECT_EQ(read(ISR), PAUSED_BIT);
    EXPECT_EQ(peek32(0x40010), 0u);
    write(CTRL0, MEM | CONT);
    EXPECT_EQ(read(CTRL0) & CONT, 0u);
    EXPECT_EQ(peek32(0x40010), 0xa5001010u);
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_EQ(read(SRC_CUR_DSCR), 0x420u);

    // 256 interrupting descriptors wrap the count and flag it.
    write(ISR, 0xfff);
    for (unsigned i = 0; i < 256; i++) {
        descr(0x10000 + 16 * i, 0x1000, 4, INTR | (i == 255 ? STOP : 0));
    }
    descr(0x600, 0x50000, 1024, 0);
    start_memory(0x10000, 0x600);
    EXPECT_EQ(read(ISR) & SRC_WRAP, SRC_WRAP);
    EXPECT_EQ(read(SRC_ACCT), 0u);
}

/// 4 MiB in one descriptor, in fixed bursts of one bus word from one place: the write that starts the run moves
/// 16384 words, and the rest follows from the main loop, also after the state is saved and loaded between passes.
TEST_F(ZdmaTest, ALongDescriptorMovesOverSeveralPasses) {
    make();
    pattern(0x1000, 2);
    write(SRC_W0, 0x1000);
    write(SRC_W2, 4u << 20);
    write(DST_W0, 0x10000);
    write(DST_W2, 4u << 20);
    write(0x12c, 0);
    write(CTRL0, 0);
    write(0x120, 0x0483d20f & ~(3u << 26) & ~(3u << 12));  // fixed bursts for the source and the destination
    write(CTRL2, 1);
    EXPECT_EQ(read(STATUS), 1u);
    EXPECT_EQ(read(TOTAL_BYTE), 16384u * 8);
    EXPECT_EQ(read(ISR) & DONE, 0u);
    EXPECT_EQ(peek32(0x10000), 0xa5001000u);
    save_reset_load();
    EXPECT_EQ(read(STATUS), 1u);
    finish();
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_EQ(read(TOTAL_BYTE), 4u << 20);
    EXPECT_EQ(read(ISR), DONE);
    EXPECT_EQ(peek32(0x10008), 0u);
}

TEST_F(ZdmaTest, HostileChainsDecodeErrorsAndSavedState) {
    make();
    log.start(LOGMASK_GUEST_ERRORS);
    descr(0x300, 0x20000, 64, 0);
    start_memory(0x208, 0x300);  // misaligned
    EXPECT_EQ(read(ISR) & RD_SRC_DSCR, RD_SRC_DSCR);
    EXPECT_EQ(read(STATUS), 3u);

    // A linked descriptor that points at itself ends the run after a bounded number of loads.
    descr(0x800, 0x1000, 4, LINKED, 0x800);
    descr(0x900, 0x20000, 1u << 29, 0);
    write(CTRL2, 0);
    device_cold_reset(dev);
    start_memory(0x800, 0x900);
    finish();
    EXPECT_EQ(read(STATUS), 3u);

    // Destination chains that give nothing to write into: one that runs into a misaligned descriptor, and one
    // of empty descriptors that links to itself. Either ends the run with an error.
    for (const uint64_t next : {uint64_t(0x608), uint64_t(0x600)}) {
        SCOPED_TRACE(next);
        device_cold_reset(dev);
        descr(0x500, 0x1000, 64, 0);
        descr(0x600, 0x20000, 0, LINKED, next);
        start_memory(0x500, 0x600);
        EXPECT_EQ(read(STATUS), 3u);
    }

    // After a reset the channel starts afresh.
    descr(0xa00, 0x1000, 4, STOP);
    device_cold_reset(dev);
    EXPECT_EQ(read(STATUS), 0u);
    start_memory(0xa00, 0x300);
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_EQ(read(ISR), DONE);

    // A data address outside RAM is a bus error that is ignored.
    descr(0xb00, 0xfff00000, 16, STOP);
    start_memory(0xb00, 0x300);
    EXPECT_EQ(read(ISR), DONE);

    const std::string text = log.take();
    EXPECT_NE(text.find("zdma: unaligned descriptor at 208"), std::string::npos);
    EXPECT_NE(text.find("descriptor chain longer than"), std::string::npos);

    log.start(LOGMASK_GUEST_ERRORS);
    write(ISR, 0xfff);
    EXPECT_EQ(read(0x004), 0u);
    EXPECT_EQ(read(ISR), 1u);
    write(0x1a0, 5);
    EXPECT_NE(log.take().find("Decode error: write to 1a0=5\n"), std::string::npos);
    // Only the guest-error log tells of it.
    log.start(LOGMASK_UNIMP);
    write(0x1a0, 5);
    EXPECT_EQ(log.take(), "");
    log.start(LOGMASK_GUEST_ERRORS);

    write(SRC_W0, 0x1234);
    save_reset_load();
    EXPECT_EQ(read(SRC_W0), 0x1234u);
    EXPECT_EQ(read(ISR), 1u);
}

// A copy whose destination is the channel's own CTRL2 or CTRL0 would run the channel again inside itself: the
// channel's registers do not answer its own DMA, and the copy ends once.
TEST_F(ZdmaTest, CopiesDoNotReenterTheChannelsOwnRegisters) {
    constexpr uint32_t REGS = 0x200000;
    MemoryRegion bus;
    memory_region_init_container(&bus, nullptr, "zdma-test-bus", 0x400000);
    memory_region_attach_subregion(&bus, 0, &ram_region);
    create("xlnx.zdma", 1, [&](SysBusDevice* d) { object_property_set_link(d, "dma", &bus, &error_abort); });
    memory_region_attach_subregion(&bus, REGS, mr);
    for (unsigned i = 0; i < 16; i++) {
        poke32(0x1000 + 4 * i, i % 2 ? MEM : 1);
    }
    log.start(LOGMASK_GUEST_ERRORS);
    for (const hwaddr target : {CTRL2, CTRL0}) {
        write(ISR, 0xfff);
        write(SRC_W0, 0x1000);
        write(SRC_W2, 64);
        write(DST_W0, REGS + uint32_t(target));
        write(DST_W2, 64);
        write(CTRL0, 0);
        write(CTRL2, 1);
        EXPECT_EQ(read(ISR) & DONE, DONE) << target;
        EXPECT_EQ(read(CTRL2), 0u) << target;
        EXPECT_EQ(read(STATUS), 0u) << target;
    }
    EXPECT_NE(log.take().find("Blocked re-entrant access"), std::string::npos);
    memory_region_del_subregion(&bus, mr);
    drop_device();
    memory_region_del_subregion(&bus, &ram_region);
    object_unparent(&bus);
}

TEST_F(ZdmaTest, BusWidthMustFitTheDataRegisters) {
    for (uint32_t width : {0u, 4u, 12u, 256u}) {
        SysBusDevice* d = sysbus_new("xlnx.zdma");
        object_property_set_link(d, "dma", &ram_region, &error_abort);
        zdev_prop_set_uint32(d, "bus-width", width);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out())) << width;
        object_unparent(d);
    }
    SysBusDevice* d = sysbus_new("xlnx.zdma");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    EXPECT_NE(std::string(err.message()).find("'dma' link not set"), std::string::npos);
    object_unparent(d);
}

}  // namespace
}  // namespace zova
