// The Zynq-7000 device configuration block: lock bits, the unlock window, DMA commands with and without
// loopback, the interrupt, commands that could never finish, long commands moved over several passes, reset and saved
// state.

#include "base/async/aio_context.h"
#include "machine/memory/address_space.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

constexpr uint32_t BASE = 0x10000000;  // where the test RAM sits in system memory
constexpr hwaddr CTRL = 0x00, LOCK = 0x04, INT_STS = 0x0c, INT_MASK = 0x10, SRC_ADDR = 0x18, DST_ADDR = 0x1c,
                 SRC_LEN = 0x20, DST_LEN = 0x24, UNLOCK = 0x34, MCTRL = 0x80;
constexpr uint32_t DONE = 0x3000;

class DevcfgTest : public SocDmaTest {
protected:
    void SetUp() override {
        memory_region_attach_subregion(get_system_memory_root(), BASE, &ram_region);
        create("xlnx.ps7-dev-cfg", 1);
        window = mr;
        ASSERT_EQ(memory_region_size(window), 0x100u);
        mr = window->subregions[0];  // the register block inside the window
    }
    void TearDown() override { memory_region_del_subregion(get_system_memory_root(), &ram_region); }
    void command(uint32_t src, uint32_t dst, uint32_t src_words, uint32_t dst_words) {
        write(SRC_ADDR, BASE + src);
        write(DST_ADDR, BASE + dst);
        write(SRC_LEN, src_words);
        write(DST_LEN, dst_words);
    }
    MemoryRegion* window = nullptr;
};

TEST_F(DevcfgTest, LocksUnlockAndReset) {
    EXPECT_EQ(read(CTRL), 0x0c006000u);
    EXPECT_EQ(read(INT_STS), 0x88020000u);
    EXPECT_EQ(read(MCTRL), 0x20800008u);
    write(MCTRL, 0xffffffff);
    EXPECT_EQ(read(MCTRL), 0x20800018u);

    write(LOCK, 1u << 3);
    write(LOCK, 0);
    EXPECT_EQ(read(LOCK), 1u << 3);
    write(CTRL, 0x0c006e00);
    EXPECT_EQ(read(CTRL) & 0xe00, 0u);
    write(CTRL, 0x0c0060ff);
    EXPECT_EQ(read(CTRL) & 0x7f, 0x7fu);

    log.start(LOGMASK_GUEST_ERRORS);
    write(UNLOCK, 0x975abc2b);
    EXPECT_TRUE(window->enabled);
    EXPECT_EQ(read(CTRL) & ((1u << 27) | 0xe00), (1u << 27) | 0xe00u);
    write(UNLOCK, 1);
    EXPECT_FALSE(window->enabled);
    EXPECT_EQ(read(CTRL) & ((1u << 27) | 0xe00), 0u);
    EXPECT_NE(log.take().find("xlnx.ps7-dev-cfg: failed unlock\n"), std::string::npos);
    device_cold_reset(dev);
    EXPECT_FALSE(window->enabled);  // a reset does not reopen it
    EXPECT_EQ(read(CTRL), 0x0c006000u);
    EXPECT_EQ(read(LOCK), 0u);
}

TEST_F(DevcfgTest, DmaCommandsAndTheirInterrupt) {
    write(INT_STS, DONE);
    write(INT_MASK, ~DONE);
    EXPECT_EQ(levels[0], 0);
    command(0x1000, 0x8000, 256, 0);  // no loopback: read only
    EXPECT_EQ(read(INT_STS) & DONE, DONE);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(peek32(0x8000), 0u);
    write(INT_STS, 1u << 13);
    EXPECT_EQ(read(INT_STS) & DONE, 1u << 12);
    write(INT_STS, DONE | 0x07080000);  // the reserved bits do not change
    EXPECT_EQ(read(INT_STS) & 0x07080000, 0u);
    EXPECT_EQ(levels[0], 0);

    write(MCTRL, 1u << 4);
    pattern(0x1000, 600);
    command(0x1000, 0x8000, 600, 600);
    EXPECT_EQ(peek32(0x8000), 0xa5001000u);
    EXPECT_EQ(peek32(0x8000 + 2396), 0xa5001000u + 2396);
    EXPECT_EQ(peek32(0x8000 + 2400), 0u);
    EXPECT_EQ(read(INT_STS) & DONE, DONE);

    // Lengths that can never both reach 0 drop the command instead of stalling.
    log.start(LOGMASK_GUEST_ERRORS);
    write(INT_STS, DONE);
    command(0x1000, 0x20000, 4, 8);
    EXPECT_EQ(peek32(0x2000c), 0xa500100cu);
    EXPECT_EQ(read(INT_STS) & DONE, 0u);
    write(MCTRL, 0);
    command(0x1000, 0x20000, 4, 8);
    EXPECT_NE(log.take().find("cannot complete, dropped"), std::string::npos);

    write(0x30, 0x1234);
    save_reset_load();
    EXPECT_EQ(read(0x30), 0x1234u);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    EXPECT_EQ(vmsd->post_load(dev, 1), 0);
}

/// A command of 4 MiB: the write that queues it moves 1 MiB, and the rest follows from the main loop; a reset between
/// two passes stops it.
TEST_F(DevcfgTest, ALongCommandMovesOverSeveralPasses) {
    write(INT_STS, DONE);
    command(0x1000, 0x8000, 1u << 20, 0);
    EXPECT_EQ(read(INT_STS) & DONE, 0u);
    for (int i = 0; i < 8 && !(read(INT_STS) & DONE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(INT_STS) & DONE, DONE);

    write(INT_STS, DONE);
    command(0x1000, 0x8000, 1u << 20, 0);
    device_cold_reset(dev);
    write(INT_STS, DONE);
    aio_poll(zova_get_aio_context(), false);
    EXPECT_EQ(read(INT_STS) & DONE, 0u);
}

// The command queue holds ten commands: a loopback copy onto the block's own DST_LEN queues nothing from inside the
// run, and a stream whose count exceeds the queue is refused.
TEST_F(DevcfgTest, CommandQueueStaysWithinItsTen) {
    constexpr uint32_t REGS = 0x20000000;
    memory_region_attach_subregion(get_system_memory_root(), REGS, window);
    write(MCTRL, 1u << 4);
    for (unsigned i = 0; i < 16; i++) {
        poke32(0x1000 + 4 * i, 1);
    }
    write(SRC_ADDR, BASE + 0x1000);
    write(DST_ADDR, REGS + DST_LEN);
    write(SRC_LEN, 16);
    write(INT_STS, DONE);
    log.start(LOGMASK_GUEST_ERRORS);
    write(DST_LEN, 16);
    EXPECT_EQ(read(INT_STS) & DONE, DONE);
    EXPECT_NE(log.take().find("Blocked re-entrant access"), std::string::npos);
    memory_region_del_subregion(get_system_memory_root(), window);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    constexpr size_t COUNT = 10 * 16;  // after the ten commands of four words
    for (const auto& [count, loads] :
         {std::pair{uint8_t(10), true}, std::pair{uint8_t(11), false}, std::pair{uint8_t(255), false}}) {
        std::vector<uint8_t> damaged = stream;
        damaged[COUNT] = count;
        damaged.push_back(0);  // no subsection follows
        const int result =
            load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
        EXPECT_EQ(result == 0, loads) << int(count);
    }
}

}  // namespace
}  // namespace zova
