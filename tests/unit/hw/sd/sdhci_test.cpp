// The standard SD host controller with an SD card on its bus and guest memory behind its DMA link: register
// rules, interrupts, commands, programmed I/O, SDMA, ADMA1 and ADMA2 tables, block gaps, card insertion, the
// realize-time checks and saved state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/block/core/block_prop.h"
#include "hw/sd/aspeed_sdhci.h"
#include "hw/sd/npcm7xx_sdhci.h"
#include "hw/sd/sdhci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"
#include "tests/unit/support/host_ram.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

enum : hwaddr {
    SYSAD = 0x00,
    BLKSIZE = 0x04,
    ARGUMENT = 0x08,
    TRNMOD = 0x0c,
    RSPREG0 = 0x10,
    RSPREG3 = 0x1c,
    BDATA = 0x20,
    PRNSTS = 0x24,
    HOSTCTL = 0x28,
    PWRCON = 0x29,
    BLKGAP = 0x2a,
    CLKCON = 0x2c,
    NORINTSTS = 0x30,
    ERRINTSTS = 0x32,
    NORINTSTSEN = 0x34,
    ERRINTSTSEN = 0x36,
    NORINTSIGEN = 0x38,
    ACMD12ERRSTS = 0x3c,
    HOSTCTL2 = 0x3e,
    CAPAB = 0x40,
    CAPAB_HI = 0x44,
    FEAER = 0x50,
    ADMAERR = 0x54,
    ADMASYSADDR = 0x58,
    SLOT_INT = 0xfc,
};
// Transfer mode.
constexpr uint32_t DMA = 1, BCE = 2, ACMD12 = 4, READ = 0x10, MULTI = 0x20;
// Command flags: response types and data.
constexpr uint32_t R136 = 1, R48 = 2, R48B = 3, DATA = 0x20;
// Normal and error status.
constexpr uint32_t CMDCMP = 1, TRSCMP = 2, BLKGAPEV = 4, DMAINT = 8, WBUFRDY = 0x10, RBUFRDY = 0x20, INSERT = 0x40,
                   REMOVE = 0x80, CARDINT = 0x100, ERRSUM = 0x8000;
constexpr uint32_t CMDTIMEOUT = 1, ADMAERRBIT = 1u << 9;

constexpr size_t RAM_SIZE = 0x40000;
constexpr int BLOCKS = 64;

int64_t fake_now = 0;

uint8_t pattern(int block, int byte) { return uint8_t(block * 37 + byte * 7 + (byte >> 8)); }

class SdhciTest : public MainLoopTest {
protected:
    SdhciTest() {
        fake_now = 1'000'000;
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
        memory_region_init_ram_ptr(&ram_region_, nullptr, "sdhci-test-ram", RAM_SIZE, ram_.data());
    }
    ~SdhciTest() override {
        if (dev) {
            object_unparent(dev);
            object_unref(dev);
        }
        rcu_drain_callbacks();
        object_unparent(&ram_region_);
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    /// A controller of `type` whose DMA reaches the test RAM, with a card unless `card` is false.
    void create(const char* type = TYPE_SYSBUS_SDHCI, bool card = true, uint64_t capareg = SDHCI_CAPAREG_DEFAULT) {
        dev = sysbus_new(type);
        zdev_prop_set_uint64(dev, "capareg", capareg);
        if (configure) {
            configure(dev);
        }
        object_property_set_link(dev, "dma", &ram_region_, &error_abort);
        ASSERT_TRUE(sysbus_realize(dev, &error_abort));
        sysbus_connect_irq(dev, 0, zova_allocate_irq({[this](int, int level) { irq_level = level; }}, 0));
        if (card) {
            insert_card();
        }
        device_cold_reset(dev);
        mr = sysbus_mmio_get_region(dev, 0);
    }

    void insert_card() {
        {
            std::ofstream file(image_.path(), std::ios::binary);
            for (int b = 0; b < BLOCKS; b++) {
                for (int i = 0; i < 512; i++) {
                    file.put(char(pattern(b, i)));
                }
            }
        }
        card = sd_card_insert(dev, image_.path());
    }

    uint32_t rd(hwaddr offset, unsigned size = 4) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(mr, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
        return uint32_t(value);
    }
    void wr(hwaddr offset, uint32_t value, unsigned size = 4) {
        EXPECT_EQ(memory_region_io_write(mr, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    }
    SdhciController* ctl() { return static_cast<SysBusSdhci*>(dev); }

    /// Issues a command; the result is the normal and error status, which it then clears.
    uint32_t cmd(uint32_t index, uint32_t arg, uint32_t flags, uint32_t mode = 0) {
        wr(ARGUMENT, arg);
        wr(TRNMOD, mode | (index << 8 | flags) << 16);
        return rd(NORINTSTS);
    }
    void clear_status() { wr(NORINTSTS, 0xffffffff); }

    void clock_on() { wr(CLKCON, 0x0007); }
    void enable_all() { wr(NORINTSTSEN, 0xfeff | 0xffff0000u); }

    /// Brings the card to the transfer state with 512-byte blocks.
    void init_card() {
        clock_on();
        enable_all();
        wr(HOSTCTL, 0x0f00);  // 3.3 V, bus power
        cmd(0, 0, 0);
        ASSERT_EQ(cmd(8, 0x1aa, R48) & 0xffff0000u, 0u);
        ASSERT_EQ(rd(RSPREG0), 0x1aau);
        uint32_t ocr = 0;
        for (int i = 0; i < 10 && !(ocr & 0x80000000u); i++) {
            cmd(55, 0, R48);
            cmd(41, 0x00ff8000, R48);
            ocr = rd(RSPREG0);
        }
        ASSERT_TRUE(ocr & 0x80000000u);
        cmd(2, 0, R136);
        cmd(3, 0, R48);
        rca = rd(RSPREG0) & 0xffff0000u;
        cmd(7, rca, R48B);
        cmd(16, 512, R48);
        clear_status();
    }

    std::vector<uint8_t> expected(int first_block, int blocks) {
        std::vector<uint8_t> bytes;
        for (int b = first_block; b < first_block + blocks; b++) {
            for (int i = 0; i < 512; i++) {
                bytes.push_back(pattern(b, i));
            }
        }
        return bytes;
    }
    std::vector<uint8_t> ram(size_t at, size_t len) { return {ram_.begin() + long(at), ram_.begin() + long(at + len)}; }
    void put32(size_t at, uint32_t v) { std::memcpy(ram_.data() + at, &v, 4); }
    void put64(size_t at, uint64_t v) { std::memcpy(ram_.data() + at, &v, 8); }
    void put_adma64(size_t at, uint8_t attr, uint16_t len, uint64_t addr) {
        ram_[at] = attr;
        ram_[at + 1] = 0;
        std::memcpy(ram_.data() + at + 2, &len, 2);
        std::memcpy(ram_.data() + at + 4, &addr, 8);
    }

    /// Reads `blocks` 512-byte blocks from `block` through the data port, 4 bytes at a time.
    std::vector<uint8_t> pio_read(int block, int blocks) {
        wr(BLKSIZE, 512 | uint32_t(blocks) << 16);
        cmd(blocks > 1 ? 18 : 17, uint32_t(block) * 512, R48 | DATA, READ | BCE | (blocks > 1 ? MULTI | ACMD12 : 0));
        std::vector<uint8_t> bytes;
        for (int i = 0; i < blocks * 128; i++) {
            const uint32_t word = rd(BDATA);
            for (int k = 0; k < 4; k++) {
                bytes.push_back(uint8_t(word >> (8 * k)));
            }
        }
        return bytes;
    }

    void save_reset_load(int expect = 0) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        if (corrupt) {
            corrupt(bytes);
        }
        device_cold_reset(dev);
        if (after_reset) {
            after_reset();
        }
        const int result = load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); });
        if (expect == 0) {
            ASSERT_EQ(result, 0);
        } else {
            ASSERT_LT(result, 0);
        }
    }

    std::function<void(Device*)> configure;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    std::function<void()> after_reset;
    HostRam ram_{RAM_SIZE};
    MemoryRegion ram_region_;
    TempImage image_{BLOCKS * 512};
    SysBusDevice* dev = nullptr;
    Device* card = nullptr;
    MemoryRegion* mr = nullptr;
    int irq_level = -1;
    uint32_t rca = 0;
};

TEST_F(SdhciTest, RegistersResetAndPower) {
    create();
    EXPECT_EQ(rd(CAPAB), 0x057834b4u);
    EXPECT_EQ(rd(CAPAB_HI), 0u);
    EXPECT_EQ(rd(SLOT_INT + 2, 2), 0x2401u);
    EXPECT_EQ(rd(PRNSTS) & 0xffff0000u, 0x01ff0000u);  // card present and writable, lines high
    // Read-only registers stay as they are.
    wr(CAPAB, 0);
    EXPECT_EQ(rd(CAPAB), 0x057834b4u);
    // The internal clock reports itself stable while it is enabled.
    wr(CLKCON, 0x0005);
    EXPECT_EQ(rd(CLKCON), 0x0007u);
    wr(CLKCON, 0x0004);
    EXPECT_EQ(rd(CLKCON), 0x0004u);
    // Byte 3 resets only for the values 1, 2 and 4.
    wr(ARGUMENT, 0x1234);
    wr(CLKCON, 0x07000000);
    EXPECT_EQ(rd(ARGUMENT), 0x1234u);
    wr(CLKCON, 0x01000000);
    EXPECT_EQ(rd(ARGUMENT), 0u);
    EXPECT_EQ(rd(CLKCON), 0u);
    // Bus power stays on only for a supported voltage with a card present.
    wr(PWRCON, 0x0d, 1);  // 3.0 V: not in the default capabilities
    EXPECT_EQ(rd(PWRCON, 1), 0x0cu);
    wr(PWRCON, 0x0f, 1);  // 3.3 V
    EXPECT_EQ(rd(PWRCON, 1), 0x0fu);
    // Without "uhs", Host Control 2 is not writable.
    wr(ACMD12ERRSTS, 0x00880011);
    EXPECT_EQ(rd(ACMD12ERRSTS), 0x0011u);
    // A block size above the buffer is clamped to it; a change restarts the buffer position.
    wr(BLKSIZE, 0x0800, 2);
    EXPECT_EQ(rd(BLKSIZE, 2), 0x0200u);
    wr(BLKSIZE, 0xf123, 2);
    EXPECT_EQ(rd(BLKSIZE, 2), 0x7123u);  // bit 15 is not stored
    wr(BLKSIZE + 2, 0x55, 1);
    EXPECT_EQ(rd(BLKSIZE), 0x00557123u);
}

TEST_F(SdhciTest, InterruptStatusRules) {
    create();
    wr(NORINTSIGEN, 0);
    enable_all();
    wr(FEAER, 0x00010000);  // force a command timeout
    EXPECT_EQ(rd(NORINTSTS), ERRSUM | CMDTIMEOUT << 16);
    EXPECT_EQ(irq_level, 0);
    wr(NORINTSIGEN, ERRSUM | 0xffff0000u);
    EXPECT_EQ(irq_level, 1);
    // Clearing the last error bit also clears the summary and lowers the line.
    wr(ERRINTSTS, CMDTIMEOUT, 2);
    EXPECT_EQ(rd(NORINTSTS), 0u);
    EXPECT_EQ(irq_level, 0);
    // Disabling an error status drops it and the summary with it.
    wr(FEAER, 0x00010000);
    wr(ERRINTSTSEN, 0, 2);
    EXPECT_EQ(rd(NORINTSTS), 0u);
    // An Auto CMD12 error forces the Auto CMD12 Error status bit.
    enable_all();
    wr(FEAER, 0x0001);
    EXPECT_EQ(rd(ACMD12ERRSTS), 1u);
    EXPECT_EQ(rd(NORINTSTS), ERRSUM | 1u << 24);
    // Card Interrupt is not cleared by writing it while its enable is set.
    wr(NORINTSTSEN, 0xffff | 0xffff0000u);
    ctl()->norintsts |= CARDINT | TRSCMP;
    wr(NORINTSTS, 0xffff, 2);
    EXPECT_EQ(rd(NORINTSTS, 2), ERRSUM | CARDINT);  // an error bit remains
    wr(NORINTSTSEN, 0xfeff, 2);
    ctl()->norintsts |= CARDINT;
    wr(NORINTSTS + 1, 0x01, 1);
    EXPECT_EQ(rd(NORINTSTS, 2), ERRSUM);
    // Wake-up on insertion drives the slot interrupt without a signal enable.
    wr(NORINTSIGEN, 0);
    clear_status();
    EXPECT_EQ(irq_level, 0);
    wr(HOSTCTL + 3, 0x02, 1);
    sdbus_set_inserted(&ctl()->bus, true);
    EXPECT_EQ(rd(SLOT_INT) & 1, 1u);
    EXPECT_EQ(irq_level, 1);
}

TEST_F(SdhciTest, BusyResponsesAndTheSignallingVoltage) {
    configure = [](Device* d) { zdev_prop_set_uint8(d, "uhs", 1); };
    create(TYPE_SYSBUS_SDHCI, false);
    clock_on();
    enable_all();
    // Without the quirk, a command with a busy response also completes the transfer.
    EXPECT_EQ(cmd(0, 0, R48B) & (CMDCMP | TRSCMP), CMDCMP | TRSCMP);
    // With "uhs", Host Control 2 takes writes.
    wr(HOSTCTL2, 0x0008, 2);
    EXPECT_EQ(rd(HOSTCTL2, 2), 0x0008u);
}

TEST_F(SdhciTest, CommandsNeedTheClockAndTimeOutWithoutACard) {
    create(TYPE_SYSBUS_SDHCI, false);
    EXPECT_EQ(rd(PRNSTS) & 0xffff0000u, 0x01fa0000u);
    enable_all();
    ctl()->rspreg[0] = 0x5a5a;
    // No clock: the command is stored but nothing happens.
    EXPECT_EQ(cmd(8, 0x1aa, R48), 0u);
    EXPECT_EQ(rd(TRNMOD) >> 16, 0x0802u);
    clock_on();
    EXPECT_EQ(cmd(8, 0x1aa, R48), CMDCMP | ERRSUM | CMDTIMEOUT << 16);
    EXPECT_EQ(rd(RSPREG0), 0x5a5au);
    // A command without a response does not time out.
    clear_status();
    EXPECT_EQ(cmd(0, 0, 0), CMDCMP);
}

TEST_F(SdhciTest, ResponsesAndProgrammedIo) {
    create();
    init_card();
    EXPECT_EQ(pio_read(5, 1), expected(5, 1));
    EXPECT_EQ(rd(NORINTSTS) & (TRSCMP | RBUFRDY), TRSCMP | RBUFRDY);
    EXPECT_EQ(rd(PRNSTS) & 0x0f06, 0u);  // idle again
    // Two blocks with Auto CMD12: the card's answer to it lands in the top response register.
    clear_status();
    EXPECT_EQ(pio_read(10, 2), expected(10, 2));
    EXPECT_EQ((rd(RSPREG3) >> 9) & 0xf, 5u);  // R1 of a card that was sending data

    // Non-sequential port access moves nothing; narrow accesses that follow the position do.
    wr(BLKSIZE, 512 | 1u << 16);
    cmd(17, 20 * 512, R48 | DATA, READ | BCE);
    EXPECT_EQ(rd(BDATA + 2, 2), 0u);  // position 0: wrong lane
    EXPECT_EQ(rd(BDATA, 2), uint32_t(pattern(20, 0) | pattern(20, 1) << 8));
    EXPECT_EQ(rd(BDATA), 0u);  // position 2 with a 4-byte access
    EXPECT_EQ(rd(BDATA + 2, 2), uint32_t(pattern(20, 2) | pattern(20, 3) << 8));
    for (int i = 4; i < 512; i++) {
        ASSERT_EQ(rd(BDATA + (i & 3), 1), pattern(20, i));
    }
    EXPECT_EQ(rd(PRNSTS) & 0x0800, 0u);
    EXPECT_EQ(rd(BDATA), 0u);  // empty buffer

    // Write two blocks through the port; the second starts inside the access that completes the first.
    clear_status();
    wr(BLKSIZE, 6 | 2u << 16);
    cmd(16, 6, R48);
    cmd(25, 30 * 512, R48 | DATA, BCE | MULTI | ACMD12);
    EXPECT_EQ(rd(PRNSTS) & 0x0500, 0x0500u);  // writing, buffer ready
    wr(BDATA, 0x44332211);
    wr(BDATA, 0x03020155);             // position 4 is lane 0; the block ends after two bytes
    EXPECT_EQ(ctl()->data_count, 2u);  // two bytes of the second block are in
    wr(BDATA + 2, 0x0504, 2);
    wr(BDATA, 0x00000706, 2);
    EXPECT_EQ(rd(NORINTSTS) & TRSCMP, TRSCMP);
    cmd(16, 512, R48);
    const std::vector<uint8_t> back = pio_read(30, 1);
    const uint8_t written[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 12), std::vector<uint8_t>(written, written + 12));
}

// Each command is traced with its argument and its response, and the Auto CMD12 that ends a transfer with its own.
TEST_F(SdhciTest, CommandsAndTheirResponsesAreTraced) {
    create();
    init_card();
    clear_status();
    TraceCapture trace("sdhci_*");
    EXPECT_EQ(pio_read(10, 2), expected(10, 2));
    const std::string text = trace.take();
    for (const char* line :
         {"sdhci_send_command CMD18 ARG[0x00001400]\n", "sdhci_end_transfer Automatically issue CMD12 0x00000000\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_NE(text.find(string_printf("sdhci_response4 RSPREG[31..0]=0x%08x\n", rd(RSPREG0))), std::string::npos)
        << text;
}

TEST_F(SdhciTest, PortReadsAcrossShortBlocksAndAReadWithoutData) {
    create();
    init_card();
    // With 6-byte blocks, a 4-byte read at position 4 gives the block's last two bytes and 0 above them, and the
    // next block is fetched before it returns.
    cmd(16, 6, R48);
    wr(BLKSIZE, 6 | 2u << 16);
    cmd(18, 0, R48 | DATA, READ | BCE | MULTI | ACMD12);
    EXPECT_EQ(rd(BDATA), uint32_t(pattern(0, 0) | pattern(0, 1) << 8 | pattern(0, 2) << 16 | pattern(0, 3) << 24));
    EXPECT_EQ(rd(BDATA), uint32_t(pattern(0, 4) | pattern(0, 5) << 8));
    EXPECT_EQ(ctl()->data_count, 0u);
    EXPECT_EQ(rd(PRNSTS) & 0x0800, 0x0800u);
    EXPECT_EQ(rd(BDATA, 2), uint32_t(pattern(0, 6) | pattern(0, 7) << 8));
    wr(CLKCON, 0x04000007);
    cmd(12, 0, R48B);
    cmd(16, 512, R48);
    clear_status();
    // A read command that brings no data from the card takes the write path.
    wr(BLKSIZE, 512 | 1u << 16);
    cmd(13, rca, R48 | DATA, READ | BCE);
    EXPECT_EQ(rd(PRNSTS) & 0x0f06, 0x0506u);
    EXPECT_EQ(rd(NORINTSTS) & WBUFRDY, WBUFRDY);
    wr(CLKCON, 0x04000007);
    EXPECT_EQ(rd(PRNSTS) & 0x0f06, 0u);
}

TEST_F(SdhciTest, AnAdma2DescriptorOfLengthZeroMovesSixtyFourKiB) {
    create();
    init_card();
    put64(0x1000, uint64_t(0x10000) << 32 | 0x23);  // length 0, End, Valid, transfer
    wr(ADMASYSADDR, 0x1000);
    wr(HOSTCTL, 0x0f00 | 2u << 3);
    wr(BLKSIZE, 512 | 128u << 16);
    EXPECT_EQ(cmd(18, 0, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12) & (TRSCMP | ERRSUM), TRSCMP);
    EXPECT_EQ(ram(0x10000, 0x8000), expected(0, 64));
    EXPECT_EQ(rd(ADMAERR), 0u);
    // ADMA1: a set-length entry moves nothing, and a transfer entry moves 4 KiB.
    clear_status();
    std::fill(ram_.begin() + 0x20000, ram_.begin() + 0x22000, 0);
    put32(0x1000, 0x00010000 | 0x11);  // set length, 16 bytes
    put32(0x1004, 0x20000 | 0x23);
    wr(ADMASYSADDR, 0x1000);
    wr(HOSTCTL, 0x0f00 | 1u << 3);
    wr(BLKSIZE, 512 | 8u << 16);
    EXPECT_EQ(cmd(18, 0, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12) & (TRSCMP | ERRSUM), TRSCMP);
    EXPECT_EQ(ram(0x20000, 0x1000), expected(0, 8));
    EXPECT_EQ(ram(0x21000, 16), std::vector<uint8_t>(16, 0));
}

TEST_F(SdhciTest, SdmaStopsAtTheBufferBoundaryOnlyWhenItStartsOnOne) {
    create();
    init_card();
    for (const uint32_t base : {0x10000u, 0x10200u}) {
        clear_status();
        wr(BLKSIZE, 0);  // so that the address write starts nothing
        std::fill(ram_.begin(), ram_.end(), 0);
        wr(SYSAD, base);
        wr(BLKSIZE, 512 | 16u << 16);  // boundary field 0: 4 KiB
        cmd(18, 0, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12);
        if (base == 0x10000) {
            EXPECT_EQ(rd(NORINTSTS) & (DMAINT | TRSCMP), DMAINT);
            EXPECT_EQ(rd(BLKSIZE) >> 16, 8u);
            EXPECT_EQ(rd(SYSAD), base + 0x1000);
            EXPECT_EQ(ram(base, 0x1000), expected(0, 8));
            EXPECT_EQ(ram(base + 0x1000, 512), std::vector<uint8_t>(512, 0));
            // The next address goes on with the run once its top byte is written.
            wr(SYSAD, 0x0000, 2);
            EXPECT_EQ(rd(NORINTSTS) & TRSCMP, 0u);
            EXPECT_EQ(rd(SYSAD), 0x10000u);
            wr(SYSAD + 2, 0x0003, 2);
            EXPECT_EQ(rd(NORINTSTS) & TRSCMP, TRSCMP);
            EXPECT_EQ(rd(PRNSTS) & 0x0306, 0u);
            EXPECT_EQ(ram(0x30000, 0x1000), expected(8, 8));
            EXPECT_EQ(rd(BLKSIZE) >> 16, 0u);
        } else {
            EXPECT_EQ(rd(NORINTSTS) & (DMAINT | TRSCMP), TRSCMP);
            EXPECT_EQ(ram(base, 16 * 512), expected(0, 16));
        }
    }
    // A single-block SDMA write, started by the address write.
    std::vector<uint8_t> block(512, 0xa5);
    std::memcpy(ram_.data() + 0x20000, block.data(), 512);
    clear_status();
    wr(BLKSIZE, 0);
    wr(SYSAD, 0x20000);
    wr(BLKSIZE, 512 | 1u << 16);
    cmd(24, 40 * 512, R48 | DATA, BCE | DMA);
    EXPECT_EQ(rd(NORINTSTS) & TRSCMP, TRSCMP);
    EXPECT_EQ(pio_read(40, 1), block);
}

// A Block Size register with boundary bits but a block size of 0: no transfer may run away.
TEST_F(SdhciTest, BoundaryBitsWithoutABlockSizeMoveNothing) {
    create();
    init_card();
    struct Case {
        const char* name;
        unsigned select;  // Host Control 1 DMA select
        uint32_t mode;
        uint32_t index;
    };
    const Case cases[] = {
        {"programmed read", 0, READ | BCE | MULTI, 18}, {"programmed write", 0, BCE | MULTI, 25},
        {"SDMA read", 0, DMA | READ | BCE | MULTI, 18}, {"ADMA2 read", 2, DMA | READ | BCE | MULTI, 18},
        {"ADMA2 write", 2, DMA | BCE | MULTI, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_status();
        put64(0x1000, uint64_t(0x10000) << 32 | 0x1000u << 16 | 0x23);
        wr(ADMASYSADDR, 0x1000);
        wr(HOSTCTL, 0x0f00 | c.select << 3);
        wr(BLKSIZE, 0);  // so that the address write starts nothing
        wr(SYSAD, 0x10000);
        wr(BLKSIZE, 0x7000 | 2u << 16);
        const uint32_t status = cmd(c.index, 0, R48 | DATA, c.mode);
        EXPECT_EQ(status & TRSCMP, 0u);
        if (c.select == 2) {
            EXPECT_EQ(status & (ERRSUM | ADMAERRBIT << 16), ERRSUM | ADMAERRBIT << 16);
        }
        for (int i = 0; i < 1024; i++) {
            if (c.mode & READ) {
                EXPECT_EQ(rd(BDATA), 0u);
            } else {
                wr(BDATA, 0xa5a5a5a5);
            }
        }
        EXPECT_EQ(ctl()->data_count, 0u);
        EXPECT_EQ(rd(BLKSIZE) >> 16, 2u);
        wr(CLKCON, 0x04000007);  // a reset of the data line ends it
        EXPECT_EQ(rd(PRNSTS) & 0x0306, 0u);
        cmd(12, 0, R48B);
    }
}

struct AdmaCase {
    const char* name;
    unsigned select;   // Host Control 1 DMA select
    unsigned entries;  // data descriptors over 8 blocks
};

class SdhciAdmaTest : public SdhciTest, public testing::WithParamInterface<AdmaCase> {
protected:
    /// Writes a table at 0x1000 whose data descriptors cover 8 blocks read into 0x8000; `extra` bytes too many.
    void table(unsigned entries, unsigned extra = 0, bool link_first = false) {
        const unsigned select = GetParam().select;
        const unsigned each = 8 * 512 / entries;
        size_t at = 0x1000;
        auto put = [&](uint8_t attr, uint32_t len, uint64_t addr) {
            if (select == 1) {
                put32(at, uint32_t(addr) | attr);
                at += 4;
            } else if (select == 2) {
                put64(at, uint64_t(addr) << 32 | uint64_t(len & 0xffff) << 16 | attr);
                at += 8;
            } else {
                put_adma64(at, attr, uint16_t(len), addr);
                at += 12;
            }
        };
        if (link_first) {
            put(0x31, 0, 0x2000);  // valid link
            at = 0x2000;
        }
        for (unsigned i = 0; i < entries; i++) {
            const bool last = i + 1 == entries;
            put(uint8_t(0x21 | (last ? 0x02 : 0)), each + (last ? extra : 0), 0x8000 + i * each);
        }
        wr(ADMASYSADDR, 0x1000);
    }
    uint32_t start() {
        wr(HOSTCTL, 0x0f00 | GetParam().select << 3);
        wr(BLKSIZE, 512 | 8u << 16);
        cmd(18, 0, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12);
        return rd(NORINTSTS);
    }
};

TEST_P(SdhciAdmaTest, ATableThatCoversTheBlocksEndsTheTransfer) {
    create(TYPE_SYSBUS_SDHCI, true, SDHCI_CAPAREG_DEFAULT | 1u << 28);
    init_card();
    table(GetParam().entries, 0, true);
    EXPECT_EQ(start() & (TRSCMP | ERRSUM), TRSCMP);
    EXPECT_EQ(ram(0x8000, 8 * 512), expected(0, 8));
    EXPECT_EQ(rd(ADMAERR), 0u);
}

/// ADMA2 only: ADMA1 transfer descriptors have a fixed length.
class SdhciAdma2Test : public SdhciAdmaTest {};

TEST_P(SdhciAdma2Test, ALongerTableIsALengthMismatch) {
    create(TYPE_SYSBUS_SDHCI, true, SDHCI_CAPAREG_DEFAULT | 1u << 28);
    init_card();
    table(GetParam().entries, 512);
    EXPECT_EQ(start() & (TRSCMP | ERRSUM | ADMAERRBIT << 16), TRSCMP | ERRSUM | ADMAERRBIT << 16);
    EXPECT_EQ(rd(ADMAERR), 7u);
    EXPECT_EQ(ram(0x8000, 8 * 512), expected(0, 8));
}

INSTANTIATE_TEST_SUITE_P(Formats, SdhciAdmaTest,
                         testing::Values(AdmaCase{"adma1", 1, 1}, AdmaCase{"adma2_32", 2, 2},
                                         AdmaCase{"adma2_64", 3, 4}),
                         [](const testing::TestParamInfo<AdmaCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Formats, SdhciAdma2Test,
                         testing::Values(AdmaCase{"adma2_32", 2, 2}, AdmaCase{"adma2_64", 3, 4}),
                         [](const testing::TestParamInfo<AdmaCase>& info) { return info.param.name; });

TEST_F(SdhciTest, AdmaErrorsAndPacing) {
    create();
    init_card();
    // An invalid first descriptor: fetch state, ADMA error, transfer left in progress.
    put64(0x1000, 0);
    wr(ADMASYSADDR, 0x1000);
    wr(HOSTCTL, 0x0f00 | 2u << 3);
    wr(BLKSIZE, 512 | 2u << 16);
    EXPECT_EQ(cmd(18, 0, R48 | DATA, DMA | READ | BCE | MULTI) & (ERRSUM | ADMAERRBIT << 16 | TRSCMP),
              ERRSUM | ADMAERRBIT << 16);
    EXPECT_EQ(rd(ADMAERR), 1u);
    wr(CLKCON, 0x04000007);
    cmd(12, 0, R48B);
    clear_status();

    // Without the 64-bit capability, ADMA2 64-bit does not start.
    wr(HOSTCTL, 0x0f00 | 3u << 3);
    EXPECT_EQ(cmd(18, 0, R48 | DATA, DMA | READ | BCE | MULTI) & TRSCMP, 0u);
    EXPECT_EQ(rd(PRNSTS) & 0x0200, 0u);
    cmd(12, 0, R48B);

    // Twelve 256-byte descriptors: five per pass, the rest on later register accesses or the timer.
    clear_status();
    wr(HOSTCTL, 0x0f00 | 2u << 3);
    for (unsigned i = 0; i < 12; i++) {
        put64(0x1000 + 8 * i, uint64_t(0x8000 + 256 * i) << 32 | 256u << 16 | (i == 11 ? 0x23 : 0x21));
    }
    wr(ADMASYSADDR, 0x1000);
    std::fill(ram_.begin() + 0x8000, ram_.begin() + 0x9800, 0);
    wr(BLKSIZE, 512 | 6u << 16);
    wr(ARGUMENT, 0);
    wr(TRNMOD, (DMA | READ | BCE | MULTI | ACMD12) | (18u << 8 | R48 | DATA) << 16);
    EXPECT_EQ(ctl()->admasysaddr, 0x1000u + 5 * 8);
    EXPECT_TRUE(timer_pending(&ctl()->transfer_timer));
    EXPECT_EQ(ram(0x8000 + 5 * 256, 256), std::vector<uint8_t>(256, 0));
    fake_now += 100;
    zova_clock_run_all_expired();
    EXPECT_EQ(ctl()->admasysaddr, 0x1000u + 10 * 8);
    EXPECT_EQ(rd(NORINTSTS) & TRSCMP, TRSCMP);  // the access runs the last pass first
    EXPECT_EQ(ram(0x8000, 6 * 512), expected(0, 6));
    EXPECT_FALSE(timer_pending(&ctl()->transfer_timer));
}

TEST_F(SdhciTest, AResetOfTheDataLineEndsAnAdmaChainBetweenPasses) {
    create();
    init_card();
    // Twelve 256-byte descriptors: the write of the reset runs the pass that is due, and the reset ends the chain.
    wr(HOSTCTL, 0x0f00 | 2u << 3);
    for (unsigned i = 0; i < 12; i++) {
        put64(0x1000 + 8 * i, uint64_t(0x8000 + 256 * i) << 32 | 256u << 16 | (i == 11 ? 0x23 : 0x21));
    }
    wr(ADMASYSADDR, 0x1000);
    wr(BLKSIZE, 512 | 6u << 16);
    wr(ARGUMENT, 0);
    wr(TRNMOD, (DMA | READ | BCE | MULTI | ACMD12) | (18u << 8 | R48 | DATA) << 16);
    ASSERT_TRUE(timer_pending(&ctl()->transfer_timer));
    wr(CLKCON, 0x04000007);
    const uint32_t stopped_at = ctl()->admasysaddr;
    std::fill(ram_.begin() + 0x8000, ram_.begin() + 0x8c00, 0xee);
    // Neither the next access nor the timer takes the chain up again.
    EXPECT_EQ(rd(PRNSTS) & 0x0306, 0u);
    EXPECT_FALSE(timer_pending(&ctl()->transfer_timer));
    fake_now += 1000;
    zova_clock_run_all_expired();
    EXPECT_EQ(ctl()->admasysaddr, stopped_at);
    EXPECT_EQ(ram(0x8000, 0xc00), std::vector<uint8_t>(0xc00, 0xee));
    EXPECT_EQ(rd(NORINTSTS) & TRSCMP, 0u);
}

TEST_F(SdhciTest, StopAtBlockGapAndContinue) {
    create();
    init_card();
    wr(BLKSIZE, 512 | 4u << 16);
    cmd(18, 0, R48 | DATA, READ | BCE | MULTI);
    for (int i = 0; i < 64; i++) {
        rd(BDATA);
    }
    wr(BLKGAP, 0x01, 1);
    for (int i = 64; i < 128; i++) {
        ASSERT_EQ(rd(BDATA), uint32_t(pattern(0, 4 * i) | pattern(0, 4 * i + 1) << 8 | pattern(0, 4 * i + 2) << 16 |
                                      pattern(0, 4 * i + 3) << 24));
    }
    // The next block came in and the data line went idle at the gap.
    EXPECT_EQ(rd(NORINTSTS) & BLKGAPEV, BLKGAPEV);
    EXPECT_EQ(rd(PRNSTS) & 0x0804, 0x0800u);
    clear_status();
    std::vector<uint8_t> block;
    for (int i = 0; i < 128; i++) {
        const uint32_t word = rd(BDATA);
        for (int k = 0; k < 4; k++) {
            block.push_back(uint8_t(word >> (8 * k)));
        }
    }
    EXPECT_EQ(block, expected(1, 1));
    EXPECT_EQ(rd(NORINTSTS) & TRSCMP, TRSCMP);
    EXPECT_EQ(rd(BLKSIZE) >> 16, 2u);
    // Continue reads the following block.
    wr(BLKGAP, 0x02, 1);
    EXPECT_EQ(ctl()->stopped_state, 0u);
    EXPECT_EQ(rd(PRNSTS) & 0x0800, 0x0800u);
    EXPECT_EQ(rd(BDATA, 1), pattern(2, 0));
}

TEST_F(SdhciTest, InsertionWaitsForTheRemovalToBeSeen) {
    create();
    enable_all();
    sdbus_set_inserted(&ctl()->bus, false);
    EXPECT_EQ(rd(NORINTSTS) & REMOVE, REMOVE);
    EXPECT_EQ(rd(PRNSTS) & 0x00ff0000u, 0x00fa0000u);
    sdbus_set_inserted(&ctl()->bus, true);
    EXPECT_EQ(rd(PRNSTS) & 0x00010000u, 0u);  // deferred while Card Removal is set
    fake_now += 1'000'000'000;
    zova_clock_run_all_expired();
    EXPECT_EQ(rd(PRNSTS) & 0x00010000u, 0u);
    wr(NORINTSTS, REMOVE, 2);
    fake_now += 1'000'000'000;
    zova_clock_run_all_expired();
    EXPECT_EQ(rd(PRNSTS) & 0x00ff0000u, 0x00ff0000u);
    EXPECT_EQ(rd(NORINTSTS) & INSERT, INSERT);
}

TEST_F(SdhciTest, PendingInsertQuirkAndSavedState) {
    configure = [](Device* d) { zdev_prop_set_bit(d, "pending-insert-quirk", true); };
    create();
    EXPECT_TRUE(ctl()->pending_insert_state);
    after_reset = [this] { ctl()->pending_insert_state = false; };
    save_reset_load();  // the subsection carries it
    EXPECT_TRUE(ctl()->pending_insert_state);
    after_reset = nullptr;
    wr(NORINTSTSEN, INSERT, 2);
    EXPECT_EQ(rd(NORINTSTS) & INSERT, INSERT);
    EXPECT_FALSE(ctl()->pending_insert_state);

    // A read stopped in the middle of a block goes on after a reload.
    init_card();
    wr(BLKSIZE, 512 | 2u << 16);
    cmd(18, 0, R48 | DATA, READ | BCE | MULTI | ACMD12);
    for (int i = 0; i < 10; i++) {
        rd(BDATA);
    }
    save_reset_load();
    EXPECT_EQ(ctl()->data_count, 40u);
    EXPECT_EQ(rd(BDATA, 1), pattern(0, 40));

    // A position outside the block is refused.
    corrupt = [](std::vector<uint8_t>& bytes) {
        // The position follows 58 bytes of registers, big-endian.
        ASSERT_GT(bytes.size(), 60u);
        EXPECT_EQ(bytes[58] << 8 | bytes[59], 41);
        bytes[58] = 0x02;
    };
    save_reset_load(-1);
}

TEST(Sdhci, RealizeChecksTheSpecVersionAndCapabilities) {
    BigLockGuard lock;
    struct Case {
        uint8_t version;
        uint64_t capareg;
        const char* message;  // null when realize succeeds
    };
    const Case cases[] = {
        {4, SDHCI_CAPAREG_DEFAULT, "Only Spec v2/v3 are supported"},
        {2, (SDHCI_CAPAREG_DEFAULT & ~0x3full) | 5, "SD timeout clock frequency can have valuein range 0-63 only"},
        {3, (SDHCI_CAPAREG_DEFAULT & ~0x3full) | 5, nullptr},
        {2, (SDHCI_CAPAREG_DEFAULT & ~0xff00ull) | 0x4000, "SD base clock frequency can have valuein range 0-63 only"},
        {3, SDHCI_CAPAREG_DEFAULT | 1ull << 30, "slot-type not supported"},
        {2, SDHCI_CAPAREG_DEFAULT | 3ull << 16, "block size can be 512, 1024 or 2048 only"},
        {2, SDHCI_CAPAREG_DEFAULT | 1ull << 29, nullptr},  // an unknown bit only logs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        SysBusDevice* dev = sysbus_new(TYPE_SYSBUS_SDHCI);
        zdev_prop_set_uint8(dev, "sd-spec-version", c.version);
        zdev_prop_set_uint64(dev, "capareg", c.capareg);
        LocalError err;
        const bool ok = sysbus_realize(dev, err.out());
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            EXPECT_STREQ(err.message(), c.message);
        } else {
            EXPECT_EQ(static_cast<SysBusSdhci*>(static_cast<Device*>(dev))->hcver, 0x2400 | (c.version - 1));
        }
        object_unparent(dev);
        object_unref(dev);
    }
}

TEST_F(SdhciTest, HostileRegisterSequencesStayInsideTheController) {
    // Random accesses, with a running clock and random descriptor tables in memory: whatever the guest does, the
    // buffer position stays inside the buffer.
    create();
    std::mt19937 random(0x5d4c1);
    for (size_t i = 0; i < RAM_SIZE; i += 4) {
        put32(i, uint32_t(random()));
    }
    constexpr hwaddr busy[] = {TRNMOD, BLKSIZE, SYSAD, ADMASYSADDR, BDATA, HOSTCTL, CLKCON, NORINTSTS};
    for (int i = 0; i < 20000; i++) {
        const unsigned size = 1u << (random() % 3);
        const hwaddr offset = (random() % 4 ? busy[random() % 8] : hwaddr(random() % 0x100)) & ~hwaddr(size - 1);
        uint32_t value = uint32_t(random());
        if (offset == SYSAD || offset == ADMASYSADDR) {
            value %= RAM_SIZE;
        }
        if (offset == CLKCON && random() % 2) {
            value = (value & 0xff000000) | 0x0007;
        }
        if (random() % 2) {
            wr(offset, value, size);
        } else {
            rd(offset, size);
        }
        if (i % 64 == 0) {
            fake_now += 1000;
            zova_clock_run_all_expired();
        }
        ASSERT_LE(ctl()->blksize & 0xfff, ctl()->fifo_size);
        ASSERT_LT(ctl()->data_count, std::max<uint32_t>(ctl()->fifo_size, 1));
    }
}

// ---- The variants ----

TEST_F(SdhciTest, SamsungVendorRegistersReadAsZero) {
    create(TYPE_S3C_SDHCI);
    LogCapture log(LOGMASK_UNIMP);
    wr(0x80, 0xffffffff);
    EXPECT_EQ(rd(0x80), 0u);
    EXPECT_EQ(rd(0x84), 0u);
    EXPECT_EQ(rd(0x88), 0u);  // the standard model's
    EXPECT_EQ(log.take(), "SDHC rd_4b @0x88 not implemented\n");
    EXPECT_EQ(rd(CAPAB), 0x057834b4u);
}

TEST_F(SdhciTest, ImxLayoutFoldsOntoTheStandardOne) {
    configure = [](Device* d) { zdev_prop_set_uint8(d, "vendor", 1); };
    create(TYPE_IMX_USDHC);
    EXPECT_EQ(ctl()->quirk_flags & SDHCI_QUIRK_NO_BUSY_IRQ, SDHCI_QUIRK_NO_BUSY_IRQ);
    // Bus widths and DMA select move to other bits; power control cannot be written here.
    wr(HOSTCTL, 0x00000006);
    EXPECT_EQ(ctl()->hostctl1, 0x22u);
    EXPECT_EQ(rd(HOSTCTL), 0x00000006u);
    wr(HOSTCTL, 0x00000200);
    EXPECT_EQ((ctl()->hostctl1 >> 3) & 3, 2u);
    EXPECT_EQ(ctl()->pwrcon, 0u);
    EXPECT_EQ(rd(HOSTCTL), 0x00000200u);
    // The clock gate follows the vendor register.
    wr(0xc0, 0);
    EXPECT_EQ(rd(PRNSTS) & 0x80, 0x80u);
    wr(0xc0, 0x100);
    EXPECT_EQ(rd(PRNSTS) & 0x80, 0u);
    EXPECT_EQ(rd(0xc0), 0x100u);
    // Present State bit 3 shows the internal clock's stability.
    clock_on();
    EXPECT_EQ(rd(PRNSTS) & 0x8, 0x8u);
    wr(BLKSIZE, 512 | 16u << 16);
    EXPECT_EQ(rd(BLKSIZE), 0x00107200u);  // the SDMA boundary is always 512 KiB

    // A command with a busy response gives no Transfer Complete here.
    clock_on();
    enable_all();
    clear_status();
    EXPECT_EQ(cmd(0, 0, R48B) & TRSCMP, 0u);

    // The transfer mode comes from the mixer register; the command write carries none.
    init_card();
    wr(HOSTCTL, 0);  // SDMA
    wr(0x48, DMA | BCE | READ | MULTI);
    EXPECT_EQ(rd(0x48), 0u);
    wr(BLKSIZE, 0);
    wr(SYSAD, 0x10000);
    wr(BLKSIZE, 512 | 4u << 16);
    wr(ARGUMENT, 2 * 512);
    wr(TRNMOD, (18u << 8 | R48 | DATA) << 16);
    EXPECT_EQ(rd(BLKSIZE) >> 16, 0u);
    EXPECT_EQ(ram(0x10000, 4 * 512), expected(2, 4));
}

/// A wrapper's window as the bus sees it, with the windows it lays over its own.
class WindowSpace {
public:
    explicit WindowSpace(MemoryRegion* mr) {
        memory_map_create();  // fixes the page size that sub-page windows need
        memory_region_init_container(&root_, nullptr, "sdhci-test-root", 0x10000);
        memory_region_attach_subregion(&root_, 0, mr);
        address_space_setup(&as_, &root_, "sdhci-test");
    }
    ~WindowSpace() {
        address_space_teardown(&as_);
        rcu_drain_callbacks();
        object_unparent(&root_);
    }
    uint32_t read(hwaddr offset, unsigned size = 4, MemTxResult* result = nullptr) {
        return uint32_t(address_space_load(&as_, offset, size, std::endian::little, MEMTXATTRS_UNSPECIFIED, result));
    }
    MemTxResult write(hwaddr offset, uint32_t value, unsigned size = 4) {
        MemTxResult result = MEMTX_OK;
        address_space_store(&as_, offset, value, size, std::endian::little, MEMTXATTRS_UNSPECIFIED, &result);
        return result;
    }

private:
    MemoryRegion root_;
    AddressSpace as_;
};

TEST(Sdhci, AspeedWrapperWithTwoSlots) {
    BigLockGuard lock;
    auto* dev = static_cast<AspeedSdhci*>(static_cast<Device*>(sysbus_new(TYPE_ASPEED_SDHCI)));
    for (int i = 0; i < 2; i++) {
        object_initialize_child(dev, i ? "sdhci[1]" : "sdhci[0]", &dev->slots[i], TYPE_SYSBUS_SDHCI);
    }
    zdev_prop_set_uint8(dev, "num-slots", 2);
    ASSERT_TRUE(sysbus_realize(dev, &error_abort));
    int level = -1;
    sysbus_connect_irq(dev, 0, zova_allocate_irq({[&level](int, int l) { level = l; }}, 0));
    device_cold_reset(dev);
    auto window = std::make_unique<WindowSpace>(sysbus_mmio_get_region(dev, 0));
    auto rd = [&](hwaddr offset) { return window->read(offset); };
    auto wr = [&](hwaddr offset, uint32_t value) { EXPECT_EQ(window->write(offset, value), MEMTX_OK); };
    EXPECT_EQ(rd(0x00), 0x00030000u);
    EXPECT_EQ(rd(0x04), 5u);
    wr(0x00, 0x00030001);
    EXPECT_EQ(rd(0x00), 0x00030000u);
    // Each slot's window, with the wrapper's capabilities.
    EXPECT_EQ(rd(0x140), 0x01e80080u);
    EXPECT_EQ(rd(0x240), 0x01e80080u);
    EXPECT_EQ(rd(0x1fc) >> 16, 0x2401u);
    wr(0x10, 0x12345678);
    EXPECT_EQ(rd(0x140), 0x12345678u);
    EXPECT_EQ(rd(0x144), 0u);
    EXPECT_EQ(rd(0x10), 0x12345678u);
    // The line stays raised while either slot is.
    zova_set_irq(zdev_get_gpio_in(dev, 1), 1);
    EXPECT_EQ(level, 1);
    zova_set_irq(zdev_get_gpio_in(dev, 0), 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(0xfc), 2u);
    zova_set_irq(zdev_get_gpio_in(dev, 0), 1);
    zova_set_irq(zdev_get_gpio_in(dev, 1), 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(0xfc), 1u);
    zova_set_irq(zdev_get_gpio_in(dev, 0), 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(rd(0xfc), 0u);
    // A slot raises its line through the wrapper.
    SdhciController* slot0 = &dev->slots[0];
    slot0->norintsigen = 0x8000;
    wr(0x100 + 0x34, 0xffff0000u);
    wr(0x100 + 0x50, 0x00010000u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(rd(0xfc), 1u);
    // Past the two windows nothing answers.
    EXPECT_EQ(rd(0x300), 0u);
    window.reset();
    object_unparent(dev);
    object_unref(dev);
    // The window's views hold the device until a grace period has passed, and with it its saved state, which a
    // full save of a later case would hold.
    rcu_drain_callbacks();
}

TEST(Sdhci, AspeedWrapperRefusesMoreThanTwoSlots) {
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new(TYPE_ASPEED_SDHCI);
    zdev_prop_set_uint8(dev, "num-slots", 3);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "num-slots must be at most 2, not 3");
}

TEST(Sdhci, Npcm7xxPresetsAndResetValues) {
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new(TYPE_NPCM7XX_SDHCI);
    ASSERT_TRUE(sysbus_realize(dev, &error_abort));
    device_cold_reset(dev);
    auto window = std::make_unique<WindowSpace>(sysbus_mmio_get_region(dev, 0));
    auto rd = [&](hwaddr offset, unsigned size, MemTxResult expect = MEMTX_OK) {
        MemTxResult result = MEMTX_OK;
        const uint32_t value = window->read(offset, size, &result);
        EXPECT_EQ(result != MEMTX_OK, expect != MEMTX_OK) << "at 0x" << std::hex << offset;
        return value;
    };
    EXPECT_EQ(rd(0x60, 2), 0x0040u);
    EXPECT_EQ(rd(0x62, 2), 0x0001u);
    rd(0x60, 4, MEMTX_DECODE_ERROR);
    EXPECT_NE(window->write(0x60, 1, 2), MEMTX_OK);
    EXPECT_EQ(window->write(0x70, 0x1234), MEMTX_OK);
    EXPECT_EQ(rd(0x70, 4), 0x1234u);
    rd(0x6c, 2, MEMTX_DECODE_ERROR);
    // The controller's registers after reset, and its window outside the overlay.
    EXPECT_EQ(rd(0xfc, 4) >> 16, 0x1002u);
    EXPECT_EQ(rd(0x40, 4), 0x61ee0399u);
    EXPECT_EQ(rd(0x44, 4), 0x01002001u);
    EXPECT_EQ(rd(0x2a, 1), 0x80u);
    device_cold_reset(dev);
    EXPECT_EQ(rd(0x70, 4), 0u);
    auto* npcm = static_cast<Npcm7xxSdhci*>(static_cast<Device*>(dev));
    EXPECT_EQ(npcm->bus, &npcm->controller.bus);
    window.reset();
    object_unparent(dev);
    object_unref(dev);
    // The window's views hold the device until a grace period has passed, and with it its saved state, which a
    // full save of a later case would hold.
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
