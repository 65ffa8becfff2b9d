// The PL330: a microcode program started through the debug registers copies memory and signals its event, the
// decoder's order, thread faults and the abort line, events waited for, and saved state.

#include <algorithm>
#include <vector>

#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

constexpr hwaddr DSR = 0x000, INTEN = 0x020, INT_EVENT_RIS = 0x024, INTMIS = 0x028, INTCLR = 0x02c, FSRD = 0x030,
                 FSRC = 0x034, FTRD = 0x038, FTR0 = 0x040, CSR0 = 0x100, CPC0 = 0x104, SAR0 = 0x400, DAR0 = 0x404,
                 DBGSTATUS = 0xd00, DBGCMD = 0xd04, DBGINST0 = 0xd08, DBGINST1 = 0xd0c, CR0 = 0xe00, CRD = 0xe14;
constexpr uint32_t PROGRAM = 0x100;
constexpr uint32_t CCR_WORDS = 0x1 | (2u << 1) | (1u << 14) | (2u << 15);  // 4-byte beats, bursts of 1, both inc

std::vector<uint8_t> mov(uint8_t reg, uint32_t value) {
    return {0xbc, reg, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

class Pl330Test : public SocDmaTest {
protected:
    void SetUp() override {
        create("pl330", 9, [&](SysBusDevice* d) { object_property_set_link(d, "memory", &ram_region, &error_abort); });
    }
    void load(uint32_t at, std::initializer_list<std::vector<uint8_t>> parts) {
        for (const auto& part : parts) {
            std::memcpy(ram + at, part.data(), part.size());
            at += uint32_t(part.size());
        }
    }
    // A debug instruction for the manager (channel < 0) or a channel.
    void debug(uint8_t opcode, uint8_t arg0, uint32_t more, int channel = -1) {
        write(DBGINST0,
              uint32_t(arg0) << 24 | uint32_t(opcode) << 16 | (channel >= 0 ? uint32_t(channel) << 8 | 1 : 0));
        write(DBGINST1, more);
        write(DBGCMD, 0);
    }
    void go(int channel, uint32_t pc) { debug(0xa0, uint8_t(channel), pc); }
};

TEST_F(Pl330Test, ProgramCopiesAndSignalsItsEvent) {
    EXPECT_EQ(read(CR0), (7u << 4) | (3u << 12) | (15u << 17) | 1u);
    EXPECT_EQ(read(CRD), 0x3u | (7u << 4) | (15u << 8) | (7u << 12) | (15u << 16) | (255u << 20));
    EXPECT_EQ(read(0xfe0), 0x30u);
    EXPECT_EQ(read(0xffc), 0xb1u);
    pattern(0x1000, 8);
    // CCR, SAR, DAR; LP 3; LD; ST; LPEND; SEV 0; END
    load(PROGRAM,
         {mov(1, CCR_WORDS), mov(0, 0x1000), mov(2, 0x2000), {0x20, 0x03, 0x04, 0x08, 0x38, 0x02}, {0x34, 0x00, 0x00}});
    write(INTEN, 1);
    go(0, PROGRAM);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(peek32(0x2000 + 4 * i), 0xa5001000u + 4 * i);
    }
    EXPECT_EQ(peek32(0x2010), 0u);  // a loop counter of 3 runs the body four times
    EXPECT_EQ(read(SAR0), 0x1010u);
    EXPECT_EQ(read(DAR0), 0x2010u);
    EXPECT_EQ(read(CSR0), 0u);              // stopped
    EXPECT_EQ(read(CPC0), PROGRAM + 0x1b);  // past the DMAEND
    EXPECT_EQ(read(INTMIS), 1u);
    EXPECT_EQ(read(INT_EVENT_RIS), 1u);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[0], 0);
    write(INTCLR, 1);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(INTMIS), 0u);
    EXPECT_EQ(read(DBGSTATUS), 0u);
}

TEST_F(Pl330Test, ThreadFaults) {
    struct Case {
        std::vector<uint8_t> program;
        uint32_t fault;
    };
    const Case cases[] = {
        {{0xa0, 0x00, 0, 0, 0, 0}, 0x1},                             // DMAGO from a channel
        {mov(3, 0), 0x2},                                            // DMAMOV of a register that does not exist
        {{0x34, 0x81}, 0x2},                                         // DMASEV with low bits set
        {{0xff}, 0x1},                                               // undefined
        {{0xbc, 0x01, 0x04, 0x40, 0x01, 0x00, 0x29, 0x00}, 0x2000},  // 0x29 is DMASTP: a store with nothing loaded
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        SCOPED_TRACE(c);
        device_cold_reset(dev);
        load(PROGRAM, {cases[c].program, {0x00}});
        go(0, PROGRAM);
        EXPECT_EQ(read(FTR0), cases[c].fault);
        EXPECT_EQ(read(CSR0), 15u);
        EXPECT_EQ(read(FSRC), 1u);
        EXPECT_EQ(levels[0], 1);
        debug(0x01, 0, 0, 0);  // DMAKILL lowers the abort line
        EXPECT_EQ(read(CSR0), 0u);
        EXPECT_EQ(read(FTR0), 0u);
        EXPECT_EQ(levels[0], 0);
    }
}

TEST_F(Pl330Test, ManagerFaultsAndDebugCommands) {
    // A channel that waits for event 1.
    load(PROGRAM, {{0x36, 0x08, 0x00}});
    go(0, PROGRAM);
    EXPECT_EQ(read(CSR0) & 0xf, 4u);
    EXPECT_EQ(read(CSR0) >> 4 & 0x1f, 1u);
    go(0, PROGRAM);  // the channel is not stopped
    EXPECT_EQ(read(FTRD), 0x40000002u);
    EXPECT_EQ(read(FSRD), 1u);
    EXPECT_EQ(read(DSR) & 0xf, 15u);
    EXPECT_EQ(levels[0], 1);

    device_cold_reset(dev);
    log.start(LOGMASK_GUEST_ERRORS);
    write(DBGCMD, 1);
    debug(0x18, 0, 0, 2);  // DMANOP is not a debug instruction
    EXPECT_EQ(read(FTR0 + 8), 0x40000001u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(DBGSTATUS), 0u);
    read(0x40 + 4 * 8);  // no ninth channel
    write(DSR, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("pl330: write of illegal value 1 for offset 0000000000000d04\n"), std::string::npos);
    EXPECT_NE(text.find("pl330: bad read offset 0000000000000020\n"), std::string::npos);
    EXPECT_NE(text.find("pl330: bad write offset 0000000000000000\n"), std::string::npos);
}

// A reset keeps the manager's fault; the abort line stays up for it, and killing the manager then lowers the line and
// leaves the count where a later channel fault raises it again.
TEST_F(Pl330Test, ManagerFaultOutlivesAReset) {
    debug(0x18, 0, 0);  // DMANOP is not a debug instruction
    ASSERT_EQ(read(FSRD), 1u);
    device_cold_reset(dev);
    EXPECT_EQ(read(FSRD), 1u);
    EXPECT_EQ(levels[0], 1);
    debug(0x01, 0, 0);
    EXPECT_EQ(read(FSRD), 0u);
    EXPECT_EQ(levels[0], 0);
    load(PROGRAM, {{0xff}});
    go(0, PROGRAM);
    EXPECT_EQ(read(FSRC), 1u);
    EXPECT_EQ(levels[0], 1);
    debug(0x01, 0, 0, 0);
    EXPECT_EQ(levels[0], 0);

    // A channel fault that a reset clears takes the line down with it.
    go(0, PROGRAM);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(FSRC), 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Pl330Test, EventsReleaseWaitingChannels) {
    // A channel that waits for event 1 and then signals event 2; a signal of event 1 from the manager wakes it.
    load(PROGRAM, {{0x36, 0x08, 0x34, 0x10, 0x00}});
    write(INTEN, 0x4);
    go(1, PROGRAM);
    EXPECT_EQ(read(CSR0 + 8) & 0xf, 4u);
    debug(0x34, 0x08, 0);
    EXPECT_EQ(read(CSR0 + 8), 0x10u);      // stopped, last woken by event 1
    EXPECT_EQ(read(INT_EVENT_RIS), 0x4u);  // event 1 consumed, event 2 raised
    EXPECT_EQ(levels[3], 1);

    // An event signalled before the wait lets it pass at once.
    device_cold_reset(dev);
    debug(0x34, 0x08, 0);
    EXPECT_EQ(read(INT_EVENT_RIS), 0x2u);
    go(1, PROGRAM);
    EXPECT_EQ(read(CSR0 + 8) & 0xf, 0u);
    EXPECT_EQ(read(INT_EVENT_RIS), 0x4u);
}

// A program that never ends (a loop for ever that steps DAR) runs a bounded number of cycles for each pause of guest
// time, and leaves the other channels their turn: a copy started after it on another channel ends.
TEST_F(Pl330Test, EndlessProgramIsPacedAndLeavesOtherChannelsRunning) {
    constexpr uint32_t ENDLESS = 0x800;
    // DAR 0; ADDH DAR 1; LPEND for ever back to the ADDH
    load(ENDLESS, {mov(2, 0), {0x56, 0x01, 0x00, 0x28, 0x03}});
    pattern(0x1000, 8);
    load(PROGRAM,
         {mov(1, CCR_WORDS), mov(0, 0x1000), mov(2, 0x2000), {0x20, 0x03, 0x04, 0x08, 0x38, 0x02}, {0x34, 0x00, 0x00}});
    write(INTEN, 1);
    go(0, ENDLESS);
    EXPECT_EQ(read(CSR0) & 0xf, 1u);
    go(1, PROGRAM);
    advance(1'000'000);
    EXPECT_EQ(read(CSR0 + 8) & 0xf, 0u);
    EXPECT_EQ(peek32(0x200c), 0xa500100cu);
    EXPECT_EQ(read(INT_EVENT_RIS), 1u);
    // The two writes and a millisecond of guest time run it some thousands of cycles, stepping DAR once for every
    // two.
    EXPECT_EQ(read(CSR0) & 0xf, 1u);
    EXPECT_GT(read(DAR0), 4000u);
    EXPECT_LE(read(DAR0), 16000u);
    // A reset stops it, and the next run starts with the manager again.
    device_cold_reset(dev);
    EXPECT_EQ(read(CSR0), 0u);
    go(1, PROGRAM);
    EXPECT_EQ(read(CSR0 + 8) & 0xf, 0u);
}

TEST_F(Pl330Test, PeripheralRequestRunsTheEngineFromTheTimer) {
    // WFP peripheral 1 (single); CCR; SAR; DAR; LDP; STP; END
    pattern(0x3000, 1);
    load(PROGRAM, {{0x30, 0x08}, mov(1, CCR_WORDS), mov(0, 0x3000), mov(2, 0x4000), {0x25, 0x08, 0x29, 0x08, 0x00}});
    IRQ* busy = zdev_get_gpio_in(dev, 1);
    zova_set_irq(busy, 1);
    advance(0);
    go(0, PROGRAM);
    EXPECT_EQ(read(CSR0) & 0xf, 7u);
    EXPECT_EQ(read(CSR0) >> 14 & 3, 0u);
    zova_set_irq(busy, 0);
    EXPECT_EQ(read(CSR0) & 0xf, 7u);  // only the timer runs the engine
    advance(0);
    EXPECT_EQ(read(CSR0), 0u);
    EXPECT_EQ(peek32(0x4000), 0xa5003000u);
}

// Loads that overfill the MFIFO leave queue entries behind when the channel locks up; once a kill or a reset frees
// them, the channel moves data again.
TEST_F(Pl330Test, FreedQueueEntriesDoNotBlockTheChannel) {
    constexpr uint32_t CCR_BIG_LOADS = 0x1 | (3u << 1) | (15u << 4);  // 8-byte beats, bursts of 16, src inc
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "kill" : "reset");
        device_cold_reset(dev);
        // CCR, SAR; LP 39; LD; LPEND; END: forty bursts of 128 bytes for an MFIFO of 4096
        load(PROGRAM, {mov(1, CCR_BIG_LOADS), mov(0, 0x8000), {0x20, 39, 0x04, 0x38, 0x01, 0x00}});
        go(0, PROGRAM);
        EXPECT_EQ(read(CSR0) & 0xf, 15u);
        EXPECT_EQ(read(FTR0), 0x80000000u);  // locked up at the DMAEND
        if (kill) {
            debug(0x01, 0, 0, 0);
        } else {
            device_cold_reset(dev);
        }
        EXPECT_EQ(read(CSR0), 0u);
        pattern(0x1000, 4);
        std::memset(ram + 0x2000, 0, 16);
        load(PROGRAM, {mov(1, CCR_WORDS), mov(0, 0x1000), mov(2, 0x2000), {0x20, 0x03, 0x04, 0x08, 0x38, 0x02, 0x00}});
        go(0, PROGRAM);
        EXPECT_EQ(read(CSR0), 0u);
        EXPECT_EQ(read(FTR0), 0u);
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(peek32(0x2000 + 4 * i), 0xa5001000u + 4 * i);
        }
    }
}

TEST_F(Pl330Test, SavedState) {
    load(PROGRAM, {{0x36, 0x08, 0x00}});
    write(INTEN, 0x4);
    go(3, PROGRAM);
    save_reset_load();
    EXPECT_EQ(read(CSR0 + 24) & 0xf, 4u);
    EXPECT_EQ(read(INTEN), 0x4u);
    debug(0x34, 0x08, 0);
    EXPECT_EQ(read(CSR0 + 24) & 0xf, 0u);
}

// A channel locked up with a full MFIFO and queued loads; its saved FIFO positions and queue entries are checked
// before they are used as indices and sizes.
TEST_F(Pl330Test, DamagedFifoAndQueueStateIsRefused) {
    constexpr uint32_t CCR_BIG_LOADS = 0x1 | (3u << 1) | (15u << 4);
    load(PROGRAM, {mov(1, CCR_BIG_LOADS), mov(0, 0x8000), {0x20, 39, 0x04, 0x38, 0x01, 0x00}});
    go(0, PROGRAM);
    ASSERT_EQ(read(FTR0), 0x80000000u);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    auto find = [&](std::vector<uint8_t> pattern) {
        auto at = std::search(stream.begin(), stream.end(), pattern.begin(), pattern.end());
        EXPECT_NE(at, stream.end());
        return size_t(at - stream.begin());
    };
    // head 0, num 4096, buf_size 4096; the 4096 tags come before them.
    const size_t head = find({0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0});
    const size_t num = head + 4, tags = head - 4096;
    // The first load still queued: address 0x8000 + 32 x 128, beats of 8 bytes.
    const size_t entry = find({0, 0, 0x90, 0, 0, 0, 0, 8});
    const size_t len = entry + 4, tag = entry + 11;
    const size_t faulting = stream.size() - 33;  // before the 32 peripheral levels
    struct Case {
        size_t at;
        std::vector<uint8_t> value;
        bool loads;
    };
    const Case cases[] = {
        {head, {0, 0, 0x0f, 0xff}, true},
        {head, {0, 0, 0x10, 0}, false},
        {num, {0, 0, 0x10, 1}, false},
        {tags, {8}, true},
        {tags, {9}, false},
        {tag, {8}, true},
        {tag, {9}, false},
        {len, {0, 0, 0, 0}, false},
        {len, {0, 0, 0, 3}, false},
        {len, {0, 0, 0, 0x10}, true},
        {len, {0, 0, 1, 0}, false},
        {faulting, {1}, true},
        {faulting, {0}, false},
        {faulting, {2}, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = stream;
        std::copy(c.value.begin(), c.value.end(), damaged.begin() + ptrdiff_t(c.at));
        damaged.push_back(0);  // no subsection follows
        const int result =
            load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
        EXPECT_EQ(result == 0, c.loads) << c.at << " " << int(c.value.back());
    }
}

TEST_F(Pl330Test, RealizeChecks) {
    struct Case {
        const char* prop;
        unsigned value;
        const char* message;
    };
    for (const Case& c : {Case{"i-cache_len", 5, "Bad value for i-cache_len property: 5"},
                          Case{"data_width", 48, "Bad value for data_width property: 30"},
                          Case{nullptr, 0, "'memory' link is not set"}}) {
        SysBusDevice* d = sysbus_new("pl330");
        if (c.prop) {
            object_property_set_link(d, "memory", &ram_region, &error_abort);
            zdev_prop_set_uint8(d, c.prop, uint8_t(c.value));
        }
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), c.message);
        object_unparent(d);
    }
}

}  // namespace
}  // namespace zova
