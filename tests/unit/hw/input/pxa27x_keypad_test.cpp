// The PXA27x keypad: host keys placed on the matrix by a board's map, the count and position in KPAS, the bitmap,
// the interrupt, keys while the matrix is off, and the self-clearing bits.

#include <array>

#include "base/async/rcu.h"
#include "base/vmstate/registry.h"
#include "hw/arm/pxa.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr hwaddr KPC = 0x00, KPREC = 0x10, KPAS = 0x20, KPASMKP0 = 0x28, KPASMKP1 = 0x30, KPKDI = 0x48;
constexpr uint32_t ME = 1u << 12, MIE = 1u << 11, ASACT = 1u << 29, AS = 1u << 30, MI = 1u << 22;

class Pxa27xKeypadTest : public SocDmaTest {
protected:
    // Input reaches a machine that runs.
    const RunningMachine running_;
    Pxa27xKeypadTest() {
        memory_region_init_container(&container, nullptr, "keypad-test", UINT64_MAX);
        line = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        for (Keymap& k : map) {
            k = {-1, -1};
        }
        map[0x1e] = {3, 2};  // 'a' at row 2, column 3
        map[0x30] = {0, 5};  // 'b' at row 5, column 0
        map[0xc8] = {7, 7};  // the up arrow, after its 0xe0 prefix
        kp = pxa27x_keypad_create(&container, 0x41500000, line);
        pxa27x_register_keypad(kp.get(), map.data(), int(map.size()));
    }
    ~Pxa27xKeypadTest() override {
        kp.reset();
        zova_free_irq(line);
        memory_region_release(&container);
    }

    // The keypad's region is the container's one subregion.
    uint32_t reg(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(container.subregions.at(0), offset, &value, MO_32, {});
        return uint32_t(value);
    }
    void set(hwaddr offset, uint32_t value) {
        memory_region_io_write(container.subregions.at(0), offset, value, MO_32, {});
    }
    void key(ZKeyCode zcode, bool down) {
        zova_input_key_send_zcode(nullptr, zcode, down);
        zova_input_batch_end();
    }

    MemoryRegion container;
    IRQ* line = nullptr;
    int level = 0;
    std::array<Keymap, 256> map{};
    PXA2xxKeypadPtr kp;
};

TEST_F(Pxa27xKeypadTest, PressesAndReleasesOnTheMatrix) {
    key(Z_KEY_CODE_A, true);  // the matrix is off: ignored
    EXPECT_EQ(reg(KPASMKP1), 0u);
    key(Z_KEY_CODE_A, false);

    set(KPC, ME | MIE | ASACT | AS);
    EXPECT_EQ(reg(KPC), ME | MIE | ASACT);  // AS reads back clear
    key(Z_KEY_CODE_A, true);
    EXPECT_EQ(reg(KPASMKP1), 1u << 18);  // column 3: the odd half of the second word
    EXPECT_EQ(reg(KPAS), 1u << 26 | 0x23);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(reg(KPC), ME | MIE | ASACT | MI);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(reg(KPC), ME | MIE | ASACT);  // MI clears on read

    key(Z_KEY_CODE_B, true);
    EXPECT_EQ(reg(KPAS), 2u << 26 | 0xff);
    EXPECT_EQ(reg(KPASMKP0), 1u << 5);
    key(Z_KEY_CODE_A, false);
    EXPECT_EQ(reg(KPAS), 1u << 26 | 0x50);  // the one still held
    key(Z_KEY_CODE_B, false);
    EXPECT_EQ(reg(KPAS), 0xffu);

    // A key after the prefix byte indexes the upper half of the map.
    key(Z_KEY_CODE_UP, true);
    EXPECT_EQ(reg(KPAS), 1u << 26 | 0x77);
    EXPECT_EQ(reg(KPASMKP0 + 0x18), 1u << 23);
}

TEST_F(Pxa27xKeypadTest, NoInterruptWithoutScanningOrEnable) {
    set(KPC, ME | MIE);
    key(Z_KEY_CODE_A, true);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(reg(KPAS), 1u << 26 | 0x23);
    set(KPC, ME | ASACT);
    key(Z_KEY_CODE_B, true);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(reg(KPC) & MI, 0u);
}

TEST_F(Pxa27xKeypadTest, RegistersAndBadOffsets) {
    set(KPREC, 0xffffffff);
    EXPECT_EQ(reg(KPREC), 0xffffffffu);
    EXPECT_EQ(reg(KPREC), 0x3fff3fffu);  // the overflow and underflow flags clear on read
    set(KPKDI, 0x64);
    EXPECT_EQ(reg(KPKDI), 0x64u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(reg(0x04), 0u);
    set(0x50, 1);
    EXPECT_EQ(log.take(), "pxa2xx_keypad_read: Bad read offset 0x4\npxa2xx_keypad_write: Bad write offset 0x50\n");
}

// Released, it leaves the bus, the saved state and the keyboard; keys that come later reach nothing.
TEST_F(Pxa27xKeypadTest, ReleaseTakesBackWhatItRegistered) {
    set(KPC, ME | MIE | ASACT);
    pxa27x_register_keypad(kp.get(), map.data(), int(map.size()));  // a second map replaces the first
    ASSERT_NE(savevm_find_entry("pxa2xx_keypad", 0), nullptr);
    kp.reset();
    EXPECT_TRUE(container.subregions.empty());
    EXPECT_EQ(savevm_find_entry("pxa2xx_keypad", 0), nullptr);
    rcu_drain_callbacks();
    key(Z_KEY_CODE_A, true);
    EXPECT_EQ(level, 0);
}

// The SoC record gives back the blocks it holds and takes its own regions out of the tree at once.
TEST_F(Pxa27xKeypadTest, SocReleasesItsBlocksAtOnce) {
    Pxa2xxPtr soc(new Pxa2xxState);
    soc->kp = pxa27x_keypad_create(&container, 0x41600000, nullptr);
    soc->i2s = pxa2xx_i2s_init(&container, 0x40400000, nullptr, nullptr, nullptr);
    memory_region_init_container(&soc->pm_iomem, nullptr, "pxa2xx-pm", 0x100);
    memory_region_attach_subregion(&container, 0x40f00000, &soc->pm_iomem);
    ASSERT_EQ(container.subregions.size(), 4u);
    soc.reset();
    EXPECT_EQ(container.subregions.size(), 1u);  // the fixture's keypad
    EXPECT_EQ(savevm_find_entry("pxa2xx_i2s", 0x40400000), nullptr);
    rcu_drain_callbacks();
}

TEST_F(Pxa27xKeypadTest, ShortMapEndsTheProgram) {
    Keymap small[16] = {};
    EXPECT_EXIT(pxa27x_register_keypad(kp.get(), small, 16), testing::ExitedWithCode(255),
                "pxa27x_register_keypad - No PXA keypad map defined");
}

}  // namespace
}  // namespace zova
