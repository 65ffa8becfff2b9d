// The MusicPal's own register blocks: every word of each, as found, after zeros and after ones and after a reset,
// with the saved state at the start, before the reset and at the end, so that what no register reads back is seen
// too.

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class MusicpalBlockTest : public SocTimerTest {
protected:
    std::string saved_state() {
        std::string text = "state";
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        if (!vmsd) {
            return text + " none\n";
        }
        const std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        char hex[4];
        for (uint8_t b : bytes) {
            snprintf(hex, sizeof(hex), " %02x", b);
            text += hex;
        }
        return text + "\n";
    }

    /// The clock moves on 1 us before each read, running the timers that expire meanwhile; the rises of the
    /// block's `lines` interrupt outputs end the transcript. Before the sweep, of its first `raised` inputs all but
    /// every third are raised.
    /// With `watch`, each read also writes down what the word there reads then, so that a write elsewhere that
    /// changes it shows.
    uint64_t sweep(const char* type, hwaddr size, int lines, int raised, int64_t watch, unsigned access = 4) {
        create(type, lines);
        for (int n = 0; n < raised; n++) {
            zova_set_irq(zdev_get_gpio_in(dev, n), n % 3 != 0);
        }
        std::string text = saved_state();
        std::string watched = "watched";
        text += register_sweep_transcript({
            .size = size,
            .step = access,
            .access = access,
            .read =
                [this, watch, &watched](hwaddr offset, unsigned size) {
                    advance(1000);
                    const uint32_t value = read(offset, size);
                    if (watch >= 0) {
                        watched += " " + std::to_string(read(hwaddr(watch)));
                    }
                    return uint64_t(value);
                },
            .write = [this](hwaddr offset, uint64_t value, unsigned size) { write(offset, uint32_t(value), size); },
            .reset =
                [this, &text] {
                    text += saved_state();
                    device_cold_reset(dev);
                },
        });
        text += saved_state() + watched + "\n";
        for (int rise : rises) {
            text += " " + std::to_string(rise);
        }
        return register_sweep_digest(text);
    }
};

// Each block's region whole: the interrupt controller, the timers, the flash configuration word, the WLAN
// words the firmware looks at, the board revision and the GPIO block with its upper halves at 0x500. The
// interrupt controller and the GPIO block have some of their inputs raised, so that their latched levels, the
// pins and the pin interrupt show.
TEST_F(MusicpalBlockTest, EveryRegister) {
    struct Case {
        const char* type;
        hwaddr size;
        int lines;
        int raised;
        int64_t watch;
        uint64_t digest;
    };
    const Case cases[] = {
        {"mv88w8618_pic", 0x1000, 1, 32, 0x00, 0x8ec1afe73b81656eull},
        {"mv88w8618_pit", 0x1000, 4, 0, 0x14, 0x5424efc8fb084194ull},
        {"mv88w8618_flashcfg", 0x1000, 0, 0, -1, 0x9ff062d9a12d80b8ull},
        {"mv88w8618_wlan", 0x800, 0, 0, -1, 0xd945073e10878142ull},
        {"musicpal-misc", 0x1000, 0, 0, -1, 0x74dd13e892f60fbcull},
        {"musicpal_gpio", 0x1000, 1, 32, 0x508, 0x7d21b0017c67aef1ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(sweep(c.type, c.size, c.lines, c.raised, c.watch), c.digest);
        drop_device();
    }
}

// The LCD's port: every offset in bytes, halfwords and words.
TEST_F(MusicpalBlockTest, LcdEveryRegister) {
    const std::pair<unsigned, uint64_t> cases[] = {
        {1, 0xbdd34c6bd661e3bbull}, {2, 0x55672e81f15595e7ull}, {4, 0x7f5c30af12da4601ull}};
    for (const auto& [access, digest] : cases) {
        SCOPED_TRACE(access);
        EXPECT_EQ(sweep("musicpal_lcd", 0x1000, 0, 0, 0x180, access), digest);
        drop_device();
    }
}

// What the sweep cannot reach, since its writes of ones leave the port in neither mode: page commands in command
// mode and in both modes through the instruction word, data bytes written in data mode along a page and past its
// end, and writes of other sizes.
TEST_F(MusicpalBlockTest, LcdCommandsAndData) {
    constexpr hwaddr IRQCTRL = 0x180, SPICTRL = 0x1ac, INST = 0x1bc, DATA = 0x1c0;
    constexpr uint32_t SPI_DATA = 0x00100011, SPI_CMD = 0x00104011;
    create("musicpal_lcd");
    struct Write {
        hwaddr offset;
        uint32_t value;
        unsigned size;
    };
    std::vector<Write> writes = {
        {SPICTRL, SPI_CMD, 4},    {DATA, 0xb5, 4},        {DATA, 0xb8, 4},        {SPICTRL, SPI_DATA, 4},
        {DATA, 0x81, 4},          {DATA, 0x1ff, 4},       {DATA, 0x7e, 1},        {INST, 0xb2, 4},
        {DATA, 0x33, 2},          {INST, 0xaf, 4},        {DATA, 0x44, 4},        {SPICTRL, 0x11, 1},
        {INST, 0xb6, 4},          {DATA, 0x55, 4},        {SPICTRL, SPI_DATA, 4}, {DATA, 0x66, 4},
        {SPICTRL, SPI_CMD, 4},    {DATA, 0xb7, 1},        {INST, 0xb1, 2},        {SPICTRL, SPI_DATA, 4},
        {IRQCTRL, 0x12345678, 4}, {IRQCTRL + 1, 0xff, 1},
    };
    for (int n = 0; n < 130; n++) {
        writes.push_back({DATA, uint32_t(n * 7), 4});
    }
    std::string text;
    for (const Write& w : writes) {
        write(w.offset, w.value, w.size);
        text += std::to_string(read(IRQCTRL)) + " " + std::to_string(read(IRQCTRL + 2, 2)) + "\n";
    }
    text += saved_state();
    EXPECT_EQ(register_sweep_digest(text), 0xc3f32f28686e9372ull) << text;
}

}  // namespace
}  // namespace zova
