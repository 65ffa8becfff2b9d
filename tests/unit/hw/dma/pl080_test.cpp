// The PL080 and PL081 DMA controllers: a memory-to-memory copy along a linked list with its terminal-count
// interrupt, the status and clear registers, a long list copied over several passes, and a sweep over every offset
// that fixes what the controller answers and logs at each.

#include "base/async/aio_context.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr INT_STATUS = 0x000, INT_TC_STATUS = 0x004, INT_TC_CLEAR = 0x008, RAW_INT_TC_STATUS = 0x014,
                 ENABLED_CHANNELS = 0x01c, CONFIGURATION = 0x030, CH1 = 0x120, SRC = 0x0, DEST = 0x4, LLI = 0x8,
                 CTRL = 0xc, CONF = 0x10;
constexpr uint32_t CTRL_WORDS_INCREMENTED = 2u << 18 | 2u << 21 | 1u << 26 | 1u << 27;
constexpr uint32_t CTRL_TC_INTERRUPT = 1u << 31;
constexpr uint32_t CONF_ENABLE = 1u << 0, CONF_TC_INTERRUPT = 1u << 15;

class Pl080Test : public SocDmaTest {
protected:
    void make(const char* type) {
        create(type, 3, [&](SysBusDevice* d) { object_property_set_link(d, "downstream", &ram_region, &error_abort); });
    }
};

TEST_F(Pl080Test, ACopyAlongALinkedListRaisesTheTerminalCount) {
    make("pl080");
    pattern(0x1000, 8);
    // The second item copies four words more and asks for the interrupt.
    poke32(0x3000, 0x1010);
    poke32(0x3004, 0x2010);
    poke32(0x3008, 0);
    poke32(0x300c, CTRL_WORDS_INCREMENTED | CTRL_TC_INTERRUPT | 4);
    write(CONFIGURATION, CONF_ENABLE);
    write(CH1 + SRC, 0x1000);
    write(CH1 + DEST, 0x2000);
    write(CH1 + LLI, 0x3000);
    write(CH1 + CTRL, CTRL_WORDS_INCREMENTED | 4);
    write(CH1 + CONF, CONF_ENABLE | CONF_TC_INTERRUPT);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(peek32(0x2000 + 4 * i), 0xa5001000u + 4 * i) << i;
    }
    EXPECT_EQ(read(CH1 + SRC), 0x1020u);
    EXPECT_EQ(read(CH1 + CTRL) & 0xfff, 0u);
    EXPECT_EQ(read(ENABLED_CHANNELS), 0u);
    EXPECT_EQ(read(RAW_INT_TC_STATUS), 0x2u);
    EXPECT_EQ(read(INT_TC_STATUS), 0x2u);
    EXPECT_EQ(read(INT_STATUS), 0x2u);
    EXPECT_EQ(levels, (std::vector<int>{1, 0, 1}));
    write(INT_TC_CLEAR, 0x2);
    EXPECT_EQ(read(RAW_INT_TC_STATUS), 0u);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0}));
}

/// 80 items of 4095 words, each copied from and to one place: the write that enables the channel copies 256 Ki words,
/// and the rest follows from the main loop, also after the state is saved and loaded between two passes.
TEST_F(Pl080Test, ALongListIsCopiedOverSeveralPasses) {
    make("pl080");
    constexpr uint32_t WORDS = 2u << 18 | 2u << 21, ITEMS = 80;
    pattern(0x1000, 1);
    for (uint32_t i = 1; i < ITEMS; i++) {
        const uint32_t at = 0x10000 + 16 * i;
        poke32(at, 0x1000);
        poke32(at + 4, 0x2000);
        poke32(at + 8, i + 1 < ITEMS ? at + 16 : 0);
        poke32(at + 12, WORDS | (i + 1 < ITEMS ? 0 : CTRL_TC_INTERRUPT) | 4095);
    }
    write(CONFIGURATION, CONF_ENABLE);
    write(CH1 + SRC, 0x1000);
    write(CH1 + DEST, 0x2000);
    write(CH1 + LLI, 0x10010);
    write(CH1 + CTRL, WORDS | 4095);
    write(CH1 + CONF, CONF_ENABLE | CONF_TC_INTERRUPT);
    // 262144 words: 64 items and 64 words of the 65th.
    EXPECT_EQ(read(ENABLED_CHANNELS), 0x2u);
    EXPECT_EQ(read(CH1 + LLI), 0x10000u + 16 * 65);
    EXPECT_EQ(read(CH1 + CTRL) & 0xfff, 4095u - 64);
    EXPECT_EQ(peek32(0x2000), 0xa5001000u);
    EXPECT_EQ(read(RAW_INT_TC_STATUS), 0u);
    save_reset_load();
    for (int i = 0; i < 8 && read(ENABLED_CHANNELS); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(ENABLED_CHANNELS), 0u);
    EXPECT_EQ(read(CH1 + CTRL) & 0xfff, 0u);
    EXPECT_EQ(read(RAW_INT_TC_STATUS), 0x2u);
}

// Words, then bytes at every offset; the digests were taken from the controller before its registers became a
// table. A PL081 has two channels.
TEST_F(Pl080Test, EveryOffsetOfBothControllers) {
    struct Variant {
        const char* type;
        uint64_t words, bytes;
    };
    for (const Variant& v : {Variant{"pl080", 0x0056bcbc6b697db2, 0xcdf68ca3dec2ad21},
                             Variant{"pl081", 0x46e392aaf7be6596, 0x227bfbc4a3717211}}) {
        SCOPED_TRACE(v.type);
        drop_device();
        make(v.type);
        for (unsigned access : {4u, 1u}) {
            const std::string text = register_sweep_transcript({
                .size = 0x1000,
                .step = access,
                .access = access,
                .region = mr,
                .reset = [this] { device_cold_reset(dev); },
            });
            EXPECT_EQ(register_sweep_digest(text), access == 4 ? v.words : v.bytes);
        }
    }
}

}  // namespace
}  // namespace zova
