// The 93xx EEPROM driven pin by pin: reads, the write-enable latch, erase-before-write, aborted writes and the
// saved state's size check.

#include "hw/nvram/eeprom93xx.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/vmstate/stream.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

class Eeprom93xxTest : public ::testing::Test {
protected:
    ~Eeprom93xxTest() override { eeprom93xx_free(nullptr, e_); }

    // Clocks one bit in and returns the output sampled after the edge.
    int clock(int bit) {
        eeprom93xx_wire_step(e_, 1, 0, bit);
        eeprom93xx_wire_step(e_, 1, 1, bit);
        return eeprom93xx_data_out(e_);
    }

    void begin() { eeprom93xx_wire_step(e_, 1, 0, 0); }
    void end() { eeprom93xx_wire_step(e_, 0, 0, 0); }

    // Start bit, opcode and a 6-bit address, leaving chip select high; returns the output after the last bit.
    int command(int opcode, int address) {
        begin();
        clock(1);
        clock((opcode >> 1) & 1);
        clock(opcode & 1);
        int out = 1;
        for (int bit = 5; bit >= 0; bit--) {
            out = clock((address >> bit) & 1);
        }
        return out;
    }

    uint16_t read(int address) {
        EXPECT_EQ(command(2, address), 0);  // the dummy zero
        uint16_t value = 0;
        for (int i = 0; i < 16; i++) {
            value = uint16_t(value << 1 | clock(0));
        }
        end();
        return value;
    }

    void write(int address, uint16_t value, int bits = 16) {
        command(1, address);
        for (int bit = 15; bit >= 16 - bits; bit--) {
            clock((value >> bit) & 1);
        }
        end();
    }

    void enable(bool on) {
        command(0, on ? 0x30 : 0x00);
        end();
    }

    Eeprom93xxState* e_ = eeprom93xx_new(nullptr, 64);
};

TEST_F(Eeprom93xxTest, ReadShiftsOutTheWordAfterADummyZero) {
    EXPECT_EQ(eeprom93xx_data_out(e_), 1);
    eeprom93xx_contents(e_)[3] = 0xa5c3;
    EXPECT_EQ(read(3), 0xa5c3);
    EXPECT_EQ(eeprom93xx_data_out(e_), 1);
    // Leading zeros before the start bit are allowed.
    begin();
    clock(0);
    clock(0);
    clock(1);
    clock(1);
    clock(0);
    int out = 1;
    for (int bit = 5; bit >= 0; bit--) {
        out = clock((3 >> bit) & 1);
    }
    EXPECT_EQ(out, 0);
    EXPECT_EQ(clock(0), 1);
    end();
}

TEST_F(Eeprom93xxTest, WritesNeedEnableAndAnErasedWord) {
    write(5, 0x1234);
    EXPECT_EQ(eeprom93xx_contents(e_)[5], 0);
    enable(true);
    command(3, 5);  // erase
    end();
    EXPECT_EQ(eeprom93xx_contents(e_)[5], 0xffff);
    write(5, 0x1234);
    EXPECT_EQ(read(5), 0x1234);
    write(5, 0x00ff);
    EXPECT_EQ(eeprom93xx_contents(e_)[5], 0x0034);
    // A write cut short changes nothing.
    command(3, 6);
    end();
    write(6, 0x0000, 15);
    EXPECT_EQ(eeprom93xx_contents(e_)[6], 0xffff);
    // Erase all and write all.
    command(0, 0x20);
    end();
    EXPECT_EQ(eeprom93xx_contents(e_)[0], 0xffff);
    EXPECT_EQ(eeprom93xx_contents(e_)[63], 0xffff);
    command(0, 0x10);
    for (int bit = 15; bit >= 0; bit--) {
        clock((0x0f0f >> bit) & 1);
    }
    end();
    EXPECT_EQ(eeprom93xx_contents(e_)[17], 0x0f0f);
    // After a write disable nothing changes.
    enable(false);
    command(3, 17);
    end();
    EXPECT_EQ(eeprom93xx_contents(e_)[17], 0x0f0f);
}

TEST_F(Eeprom93xxTest, SavedStateKeepsContentsAndChecksTheSize) {
    eeprom93xx_contents(e_)[9] = 0xbeef;
    std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_eeprom93xx, e_); });
    // The pins, the size, the shift register and the words.
    EXPECT_EQ(bytes.size(), 8u + 2 + 2 + 2 * 64);
    bytes.push_back(0);  // what follows in a stream, where the loader looks for subsections
    Eeprom93xxState* same = eeprom93xx_new(nullptr, 64);
    EXPECT_EQ(load_bytes(bytes,
                         [&](ZOVAFile* f) {
                             return vmstate_load_state(f, &vmstate_eeprom93xx, same, vmstate_eeprom93xx.version_id);
                         }),
              0);
    EXPECT_EQ(eeprom93xx_contents(same)[9], 0xbeef);
    EXPECT_EQ(same->eedo, 1);

    // A stream of the old version has the size in one byte, and one byte more.
    std::vector<uint8_t> old(bytes.begin(), bytes.begin() + 8);
    old.insert(old.end(), {64, 0});
    old.insert(old.end(), bytes.begin() + 10, bytes.end());
    same->contents[9] = 0;
    EXPECT_EQ(load_bytes(old, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_eeprom93xx, same, 20061112); }),
              0);
    EXPECT_EQ(eeprom93xx_contents(same)[9], 0xbeef);
    eeprom93xx_free(nullptr, same);

    // A stream whose address, address width or (old streams) size is not this part's is refused.
    struct Case {
        bool old_version;
        size_t at;
        uint8_t value;
    };
    for (const Case& c :
         {Case{false, 1, 64}, Case{false, 7, 1}, Case{false, 7, 8}, Case{true, 8, 200}, Case{true, 8, 16}}) {
        SCOPED_TRACE(c.at);
        std::vector<uint8_t> damaged = c.old_version ? old : bytes;
        damaged[c.at] = c.value;
        Eeprom93xxState* target = eeprom93xx_new(nullptr, 64);
        EXPECT_NE(load_bytes(damaged,
                             [&](ZOVAFile* f) {
                                 return vmstate_load_state(f, &vmstate_eeprom93xx, target,
                                                           c.old_version ? 20061112 : vmstate_eeprom93xx.version_id);
                             }),
                  0);
        eeprom93xx_free(nullptr, target);
    }

    Eeprom93xxState* bigger = eeprom93xx_new(nullptr, 256);
    EXPECT_NE(load_bytes(bytes,
                         [&](ZOVAFile* f) {
                             return vmstate_load_state(f, &vmstate_eeprom93xx, bigger, vmstate_eeprom93xx.version_id);
                         }),
              0);
    eeprom93xx_free(nullptr, bigger);
}

}  // namespace
}  // namespace zova
