// The i.MX RNGC's self test and seeding with their interrupt, its FIFO and reset, and the i.MX6 SRC's control
// register on a machine without secondary cores.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr VER = 0x00, CMD = 0x04, CTRL = 0x08, STATUS = 0x0c, FIFO = 0x14;

class ImxRngcTest : public SocTimerTest {
protected:
    ImxRngcTest() { create("imx.rngc", 1); }
};

TEST_F(ImxRngcTest, OperationsCompleteAndInterrupt) {
    EXPECT_EQ(read(VER), 0x10000240u);
    EXPECT_EQ(read(STATUS), 0x5541u);
    write(CMD, 3);
    EXPECT_EQ(read(CMD), 3u);
    EXPECT_EQ(read(STATUS), 0x5542u);
    run_until([this] { return read(CMD) == 0; });
    EXPECT_EQ(read(STATUS), 0x5571u);
    EXPECT_EQ(levels[0], 1);
    // Clearing the interrupt; a software reset alone leaves the line.
    write(CMD, 0x40);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(STATUS), 0x5541u);
    write(CMD, 0x10);
    EXPECT_EQ(levels[0], 0);

    // With the done interrupt masked the operations complete quietly.
    write(CTRL, 0x30);
    EXPECT_EQ(read(CTRL), 0x30u);
    write(CMD, 1);
    run_until([this] { return read(CMD) == 0; });
    EXPECT_EQ(read(STATUS), 0x5551u);
    EXPECT_EQ(levels[0], 0);
    save_reset_load();
    EXPECT_EQ(read(CTRL), 0x30u);

    // The FIFO always has data; a byte read returns one byte.
    EXPECT_LE(read(FIFO, 1), 0xffu);
    uint32_t differ = 0;
    for (int i = 0; i < 8; i++) {
        differ |= read(FIFO) ^ read(FIFO);
    }
    EXPECT_NE(differ, 0u);
}

// A state saved while the operations run, before their completions, is loaded into a fresh RNGC: there they complete,
// with their interrupt, where the saved bottom halves are gone.
TEST_F(ImxRngcTest, OperationsSavedWhileRunningCompleteAfterTheLoad) {
    write(CMD, 3);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    drop_device();
    create("imx.rngc", 1);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    EXPECT_EQ(read(STATUS), 0x5542u);
    for (int i = 0; i < 4; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(read(CMD), 0u);
    EXPECT_EQ(read(STATUS), 0x5571u);
    EXPECT_EQ(levels[0], 1);
}

constexpr hwaddr SCR = 0x00, SRSR = 0x08, SIMR = 0x18, GPR3 = 0x28;

class Imx6SrcTest : public SocTimerTest {
protected:
    Imx6SrcTest() { create("imx6.src"); }
};

TEST_F(Imx6SrcTest, ControlRegisterWithoutSecondaryCores) {
    EXPECT_EQ(read(SCR), 0x521u);
    EXPECT_EQ(read(SRSR), 1u);
    EXPECT_EQ(read(SIMR), 0x1fu);
    write(GPR3, 0x10000000);
    EXPECT_EQ(read(GPR3), 0x10000000u);
    // The peripheral soft resets clear themselves; a core with no CPU behind it keeps its reset bit.
    write(SCR, 0x521 | (1u << 3) | (1u << 12) | (1u << 15));
    EXPECT_EQ(read(SCR), 0x521u | (1u << 15));
    write(SCR, 0x521 | (1u << 22));
    EXPECT_EQ(read(SCR), 0x521u | (1u << 22));
    save_reset_load();
    EXPECT_EQ(read(GPR3), 0x10000000u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x48), 0u);
    write(0x48, 1);
    EXPECT_EQ(log.take(), "[imx6.src]imx6_src_read: Bad register at offset 0x48\n"
                          "[imx6.src]imx6_src_write: Bad register at offset 0x48\n");
    uint64_t value = 0;
    EXPECT_NE(memory_region_io_read(mr, SCR, &value, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
}

}  // namespace
}  // namespace zova
