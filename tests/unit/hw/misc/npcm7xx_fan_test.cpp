// The NPCM7xx fan path and small blocks: PWM frequency and duty with the duty line, the tachometer's computed
// captures, compares and underflows, the random number generator's handshake and the memory controller stand-in.

#include <algorithm>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class NPCM7xxClockedTest : public ClockedSocTimerTest {
protected:
    uint32_t prop(const char* name) { return uint32_t(object_property_get_uint(dev, name, &error_abort)); }
};

constexpr hwaddr PPR = 0x00, CSR = 0x04, PCR = 0x08, CNR0 = 0x0c, CMR0 = 0x10, PDR0 = 0x14, CNR2 = 0x24;
constexpr hwaddr PIER = 0x3c;

class NPCM7xxPwmTest : public NPCM7xxClockedTest {
protected:
    NPCM7xxPwmTest() {
        create("npcm7xx-pwm", 4, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "clock", clk); });
        duty_line = zova_allocate_irq([this](int, int level) { duty_seen = level; }, 0);
        zdev_connect_gpio_out_named(dev, "duty-gpio-out", 0, duty_line);
    }
    ~NPCM7xxPwmTest() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        zova_free_irq(duty_line);
    }
    IRQ* duty_line = nullptr;
    int duty_seen = -1;
};

TEST_F(NPCM7xxPwmTest, FrequencyDutyAndInversion) {
    write(PPR, 1);
    write(CSR, 4);
    write(CNR0, 99);
    write(CMR0, 49);
    write(PCR, 0x9);
    EXPECT_EQ(prop("freq[0]"), 125'000u);
    EXPECT_EQ(prop("duty[0]"), 500'000u);
    EXPECT_EQ(duty_seen, 500'000);
    write(CMR0, 24);
    EXPECT_EQ(prop("duty[0]"), 250'000u);
    write(PCR, 0xd);
    EXPECT_EQ(prop("duty[0]"), 750'000u);
    EXPECT_EQ(duty_seen, 750'000);
    // The selector divides; 0 halves.
    write(CSR, 0);
    EXPECT_EQ(prop("freq[0]"), 62'500u);
    write(CMR0, 99);
    EXPECT_EQ(prop("duty[0]"), 0u);  // inverted full duty
    write(PCR, 0x9);
    EXPECT_EQ(prop("duty[0]"), 1'000'000u);
    write(CNR0, 0);
    EXPECT_EQ(prop("duty[0]"), 0u);
    // Enabled without toggle mode: stopped.
    write(CNR0, 99);
    write(PCR, 0x5);
    EXPECT_EQ(prop("freq[0]"), 0u);
    EXPECT_EQ(prop("duty[0]"), 0u);
    // Channel 2's prescaler is the second byte of ppr.
    write(CNR2, 9);
    write(PPR, 0x0400);
    write(CSR, 0x400);
    write(PCR, 0x9u << 12);
    EXPECT_EQ(prop("freq[2]"), 25'000'000u / 5 / 10);

    save_reset_load();
    EXPECT_EQ(prop("freq[2]"), 500'000u);
    EXPECT_EQ(read(CNR2), 9u);
}

// After a reset every channel reads as stopped, and so it is: no frequency, no duty, a duty output of 0.
TEST_F(NPCM7xxPwmTest, ResetStopsTheChannels) {
    write(CSR, 4);
    write(CNR0, 99);
    write(CMR0, 49);
    write(PCR, 0xd);  // running, inverted
    EXPECT_EQ(duty_seen, 500'000);
    device_cold_reset(dev);
    EXPECT_EQ(read(PCR), 0u);
    EXPECT_EQ(prop("freq[0]"), 0u);
    EXPECT_EQ(prop("duty[0]"), 0u);
    EXPECT_EQ(duty_seen, 0);
    // Started again, the channel is not taken for one that already runs inverted.
    write(CSR, 4);
    write(CNR0, 99);
    write(CMR0, 24);
    write(PCR, 0x9);
    EXPECT_EQ(prop("freq[0]"), 250'000u);
    EXPECT_EQ(prop("duty[0]"), 250'000u);
}

// A saved channel in another's place, or with a count past sixteen bits, is refused: the place picked the duty line,
// one past the four reached beyond them, and a count of 0xffffffff made the frequency's divisor 0.
TEST_F(NPCM7xxPwmTest, ALoadRefusesAChannelItCouldNotHold) {
    write(CNR0, 0x4321);
    write(CMR0, 0x21);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);  // the end of the subsections
    // Channel 0's place, count and compare value; each channel is 27 bytes: two flags, the place and six words.
    constexpr uint8_t channel0[] = {0, 0, 0, 0x43, 0x21, 0, 0, 0, 0x21};
    const auto found = std::search(saved.begin(), saved.end(), std::begin(channel0), std::end(channel0));
    ASSERT_NE(found, saved.end());
    const size_t at = size_t(found - saved.begin());
    ASSERT_EQ(saved[at + 27], 1);  // channel 1's place
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    auto word = [](std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[offset + size_t(i)] = uint8_t(value >> (24 - 8 * i));
        }
    };
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        bool is_word;
    };
    for (const Case& c : {Case{"a place past the four", at, 4, false}, Case{"a place of 255", at, 255, false},
                          Case{"channel 1 in channel 0's place", at + 27, 0, false},
                          Case{"a count of 0xffffffff", at + 1, 0xffffffff, true},
                          Case{"a count of seventeen bits", at + 1, 0x10000, true},
                          Case{"a compare value of seventeen bits", at + 5, 0x10000, true}}) {
        std::vector<uint8_t> bytes = saved;
        if (c.is_word) {
            word(bytes, c.offset, c.value);
        } else {
            bytes[c.offset] = uint8_t(c.value);
        }
        EXPECT_LT(load(bytes), 0) << c.what;
    }
    std::vector<uint8_t> widest = saved;
    word(widest, at + 1, 0xffff);
    EXPECT_EQ(load(widest), 0);
    EXPECT_EQ(read(CNR0), 0xffffu);
    ASSERT_EQ(load(saved), 0);
    write(PPR, 1);
    write(CSR, 4);
    write(CNR0, 99);
    write(CMR0, 49);
    write(PCR, 0x9);
    EXPECT_EQ(prop("freq[0]"), 125'000u);
    EXPECT_EQ(duty_seen, 500'000);
}

TEST_F(NPCM7xxPwmTest, RefusalsAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(CNR0, 0x10000);
    EXPECT_EQ(read(CNR0), 0xffffu);
    write(CMR0, 0x20000);
    write(PDR0, 1);
    write(PIER, 1);
    write(0x54, 1);
    EXPECT_EQ(read(0x54), 0u);
    write(CSR, 5);
    write(PCR, 0x9);
    EXPECT_EQ(log.take(), "npcm7xx_pwm_write: invalid cnr value: 65536"
                          "npcm7xx_pwm_write: invalid cmr value: 131072"
                          "npcm7xx_pwm_write: register @ 0x0014 is read-only\n"
                          "npcm7xx_pwm_write: register @ 0x003c is not implemented\n"
                          "npcm7xx_pwm_write: invalid offset 0x0054\n"
                          "npcm7xx_pwm_read: invalid offset 0x0054\n"
                          "npcm7xx_pwm_calculate_freq: invalid csr value 5\n");
    EXPECT_EQ(prop("freq[0]"), 25'000'000u / 0x10000);
}

constexpr hwaddr CNT1 = 0x00, CRA = 0x02, CNT2 = 0x06, PRSC = 0x08, CKC = 0x0a, MCTRL = 0x0c, ICTRL = 0x0e;
constexpr hwaddr ICLR = 0x10, IEN = 0x12, CPB = 0x16, CPCFG = 0x18, INASEL = 0x1a;

class NPCM7xxMftTest : public NPCM7xxClockedTest {
protected:
    NPCM7xxMftTest() {
        create("npcm7xx-mft", 1, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "clock-in", clk); });
    }
    void set_duty(int fan, int duty) { zova_set_irq(zdev_get_gpio_in_named(dev, "duty", fan), duty); }
    void set_max_rpm(int fan, uint32_t rpm) {
        object_property_set_uint(dev, ("max_rpm[" + std::to_string(fan) + "]").c_str(), rpm, &error_abort);
    }
    uint16_t rd8(hwaddr offset) { return uint16_t(read(offset, 1)); }
    uint16_t rd16(hwaddr offset) { return uint16_t(read(offset, 2)); }
    void wr8(hwaddr offset, uint8_t value) { write(offset, value, 1); }
    void wr16(hwaddr offset, uint16_t value) { write(offset, value, 2); }
};

TEST_F(NPCM7xxMftTest, CapturesFollowTheFanSpeed) {
    set_max_rpm(0, 10000);
    set_duty(0, 1'000'000);
    wr8(IEN, 0x04);
    wr8(CKC, 1);
    wr8(MCTRL, 0x24);
    // 10000 rpm: a pulse every 3 ms, 75000 ticks at 25 MHz, more than the counter holds.
    EXPECT_EQ(rd8(ICTRL), 0x04u);
    EXPECT_EQ(levels[0], 1);
    wr8(ICLR, 0x3f);
    EXPECT_EQ(rd8(ICTRL), 0u);
    wr8(IEN, 0x01);
    wr8(PRSC, 4);
    EXPECT_EQ(rd16(CRA), 50535u);
    EXPECT_EQ(rd16(CNT1), 50535u);
    EXPECT_EQ(rd8(ICTRL) & 0x01, 0x01u);
    EXPECT_EQ(levels[0], 1);
    wr8(ICLR, 0x3f);

    // Half the duty doubles the pulse time.
    set_duty(0, 500'000);
    EXPECT_EQ(rd16(CRA), 65535u - 30000u);
    // A forced compare sets the counter to its top.
    wr8(CPCFG, 0x8);
    EXPECT_EQ(rd16(CNT1), 0xffffu);
    EXPECT_EQ(rd8(ICTRL) & 0x10, 0x10u);
    wr8(CPCFG, 0);
    // No duty: no speed, an underflow.
    wr8(ICLR, 0x3f);
    set_duty(0, 0);
    EXPECT_EQ(rd8(ICTRL), 0x04u);
    // The input select takes fan 2 instead.
    set_max_rpm(2, 5000);
    set_duty(2, 1'000'000);
    wr8(INASEL, 1);
    EXPECT_EQ(rd16(CRA), 65535u - 30000u);

    // With captures off a duty change touches nothing.
    wr8(ICLR, 0x3f);
    wr8(MCTRL, 0x20);
    set_duty(2, 100'000);
    EXPECT_EQ(rd8(ICTRL), 0u);
    EXPECT_EQ(rd16(CRA), 65535u - 30000u);

    save_reset_load();
    EXPECT_EQ(rd8(PRSC), 4u);
    // Reset keeps the counters and captures.
    device_cold_reset(dev);
    EXPECT_EQ(rd8(PRSC), 0u);
    EXPECT_EQ(rd16(CRA), 65535u - 30000u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(NPCM7xxMftTest, AccessWidthsAndCompareValues) {
    // A 16-bit access to a byte register is refused, and a byte access to a 16-bit one.
    uint64_t value = 0;
    EXPECT_NE(memory_region_io_write(mr, ICLR, 0x3f, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_NE(memory_region_io_read(mr, CRA, &value, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_NE(memory_region_io_read(mr, 0x1e, &value, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);

    set_max_rpm(1, 10000);
    set_duty(1, 1'000'000);
    wr8(PRSC, 4);
    wr8(CKC, 0x8);
    wr16(CPB, 60000);  // compare B
    wr8(CPCFG, 0x40);  // counter 2: compare when at or below
    wr8(MCTRL, 0x44);
    EXPECT_EQ(rd16(CNT2), 60000u);
    EXPECT_EQ(rd8(ICTRL), 0x20u);
    wr8(CPCFG, 0x20);  // above
    EXPECT_EQ(rd16(CNT2), 59999u);
    wr16(CPB, 100);
    wr8(ICLR, 0x3f);
    wr8(CPCFG, 0x20);
    EXPECT_EQ(rd16(CNT2), 50535u);
    EXPECT_EQ(rd8(ICTRL), 0x02u);

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(rd8(ICLR), 0u);
    EXPECT_EQ(log.take(), "npcm7xx_mft_read: register @ 0x0010 is write-only\n");
}

// Every offset in bytes and in halfwords, a fan turning, with the accesses the block refuses, the trace events and
// the messages.
TEST_F(NPCM7xxMftTest, EveryRegister) {
    set_max_rpm(0, 10000);
    set_duty(0, 1'000'000);
    for (const auto& [access, expected] :
         {std::pair{1u, 0x3801a8cccc014dbdull}, std::pair{2u, 0x50b5bfc63063989dull}}) {
        const std::string text = register_sweep_transcript({
            .size = 0x20,
            .step = access,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) -> uint64_t {
                uint64_t value = 0;
                return memory_region_io_read(mr, offset, &value, size_memop(size), {}) == MEMTX_OK ? value : 0xdead;
            },
            .write = [this](hwaddr offset, uint64_t value,
                            unsigned size) { memory_region_io_write(mr, offset, value, size_memop(size), {}); },
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"npcm7xx_mft_*"},
            .device_path = object_get_canonical_path(dev),
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

class NPCM7xxRngTest : public SocTimerTest {
protected:
    NPCM7xxRngTest() { create("npcm7xx-rng"); }
};

TEST_F(NPCM7xxRngTest, OneByteAtATime) {
    write(0x00, 0x03);             // the data-valid bit cannot be written
    EXPECT_EQ(read(0x00), 0x01u);  // not in normal mode: nothing drawn
    EXPECT_EQ(read(0x00, 1), 0x01u);
    write(0x08, 2);
    EXPECT_EQ(read(0x08), 2u);
    EXPECT_EQ(read(0x00), 0x03u);
    const uint32_t first = read(0x04);
    EXPECT_EQ(read(0x00) & 2, 2u);  // a new byte is drawn on the next poll
    const uint32_t pending = read(0x04, 1);
    EXPECT_LE(first, 0xffu);
    EXPECT_LE(pending, 0xffu);
    EXPECT_EQ(read(0x04), 0u);
    // Two polls keep one byte; leaving normal mode drops it.
    read(0x00);
    write(0x08, 0);
    EXPECT_EQ(read(0x00), 0x01u);
    write(0x08, 2);
    EXPECT_EQ(read(0x04), 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x04, 1);
    write(0x0c, 1);
    EXPECT_EQ(read(0x0c), 0u);
    const std::string path = object_get_canonical_path(dev);
    EXPECT_EQ(log.take(), path + ": write to read-only register @ 0x4\n" + path + ": write to invalid offset 0xc\n" +
                              path + ": read from invalid offset 0xc\n");
    save_reset_load();
    EXPECT_EQ(read(0x08), 2u);
}

class NPCM7xxMcTest : public SocTimerTest {
protected:
    NPCM7xxMcTest() { create("npcm7xx-mc"); }
};

TEST_F(NPCM7xxMcTest, ReportsReadyAndLogsTheRest) {
    log.start(LOGMASK_UNIMP);
    write(0, 0);
    EXPECT_EQ(read(0), 0x100u);
    EXPECT_EQ(read(4), 0u);
    uint64_t value = 0;
    EXPECT_NE(memory_region_io_read(mr, 0, &value, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(log.take(), "npcm7xx_mc_write: mostly unimplemented\nnpcm7xx_mc_read: mostly unimplemented\n");
}

}  // namespace
}  // namespace zova
