// The Scoop2 ASIC: GPIO levels driven only for output lines and only on change, the power register, the
// register window's wrap, bad offsets, saved state with its 16-bit check, and the boot-parameter block.

#include "hw/gpio/scoop.h"

#include <cstring>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/scope_guard.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr MCR = 0x00, CSR = 0x08, CPR = 0x0c, ISR = 0x1c, GPCR = 0x20, GPWR = 0x24, GPRR = 0x28;

class ScoopTest : public GpioDeviceTest {
protected:
    void SetUp() override { create(TYPE_SCOOP, 0, 16); }
};

TEST_F(ScoopTest, OutputsAreDrivenOnChange) {
    EXPECT_EQ(read(CSR), 0x02u);
    write(GPWR, 0x00ff);  // no outputs yet
    EXPECT_EQ(read(GPWR), 0u);
    EXPECT_EQ(out_levels[0], -2);
    write(GPCR, 0x0003);
    write(GPWR, 0x0005);
    EXPECT_EQ(read(GPRR), 0x0001u);
    EXPECT_EQ(out_levels[0], 1);
    EXPECT_EQ(out_levels[1], -2);  // stayed 0
    EXPECT_EQ(out_levels[2], -2);
    write(GPCR, 0x0000);
    EXPECT_EQ(out_levels[0], 0);
    // An input latches into the level register without driving anything.
    set_input(9, 1);
    EXPECT_EQ(read(GPRR), 0x0201u);
    EXPECT_EQ(out_levels[9], -2);
}

// Drivers set an output by reading GPWR, changing a bit and writing it back: the inputs' latched levels must
// survive that, or every input reads low after any output changes.
TEST_F(ScoopTest, OutputWritesKeepTheInputLevels) {
    set_input(9, 1);
    write(GPCR, 0x0001);
    write(GPWR, read(GPWR) | 0x0001);
    EXPECT_EQ(read(GPRR), 0x0201u);
    EXPECT_EQ(out_levels[0], 1);
    write(GPWR, 0xfffe);  // the input bits of the value are not the pins'
    EXPECT_EQ(read(GPRR), 0x0200u);
    EXPECT_EQ(out_levels[0], 0);
    EXPECT_EQ(out_levels[9], -2);
}

TEST_F(ScoopTest, ResetLowersTheOutputsAndKeepsTheInputs) {
    constexpr hwaddr CDR = 0x04, CCR = 0x10, IRR = 0x14, IMR = 0x18;
    write(GPCR, 0x0005);
    write(GPWR, 0x0005);
    set_input(9, 1);
    ASSERT_EQ(out_levels[0], 1);
    ASSERT_EQ(out_levels[2], 1);
    for (const hwaddr offset : {MCR, CDR, CPR, CCR, IRR, IMR, ISR}) {
        write(offset, 0x0011);
    }

    device_cold_reset(dev);
    EXPECT_EQ(out_levels[0], 0);
    EXPECT_EQ(out_levels[2], 0);
    EXPECT_EQ(read(CSR), 0x02u);
    EXPECT_EQ(read(GPCR), 0u);
    EXPECT_EQ(read(GPRR), 0x0200u) << "the input's level is the pin's";
    for (const hwaddr offset : {MCR, CDR, CPR, CCR, IRR, IMR, ISR}) {
        EXPECT_EQ(read(offset), 0u) << "offset 0x" << std::hex << offset;
    }
}

TEST_F(ScoopTest, RegistersPowerAndBadOffsets) {
    write(CPR, 0x0080);
    EXPECT_EQ(read(CPR), 0x80c0u);
    write(CPR, 0x0001);
    EXPECT_EQ(read(CPR), 0x0001u);
    write(0x40 + ISR, 0x1234);  // the window repeats every 64 bytes
    EXPECT_EQ(read(ISR), 0x1234u);
    write(MCR, 0x12345);
    EXPECT_EQ(read(MCR), 0x2345u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(CSR, 0x7);
    EXPECT_EQ(read(CSR), 0x02u);
    EXPECT_EQ(read(0x2c), 0u);
    EXPECT_EQ(log.take(), "scoop_write: bad register offset 0x08\n"
                          "scoop_read: bad register offset 0x2c\n");
}

TEST_F(ScoopTest, SavedStateRedrivesTheOutputsAndRefusesWideLevels) {
    write(GPCR, 0x8001);
    write(GPWR, 0x8001);
    write(CPR, 0x0080);
    write(ISR, 0x4321);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    out_levels.assign(16, -2);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    EXPECT_EQ(out_levels[0], 1);
    EXPECT_EQ(out_levels[15], 1);
    EXPECT_EQ(out_levels[1], 0);  // every line is set after a load
    EXPECT_EQ(read(CPR), 0x80c0u);
    EXPECT_EQ(read(ISR), 0x4321u);

    // A version-0 stream carries two more bytes at the end.
    std::vector<uint8_t> v0(bytes.begin(), bytes.end() - 1);
    v0.insert(v0.end(), {0xaa, 0xbb, 0});

    // gpio_level comes after status and power (2 bytes each), big-endian: a high half fails the check.
    bytes[4] = 0x01;
    EXPECT_NE(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);

    EXPECT_EQ(load_bytes(v0, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(read(ISR), 0x4321u);
}

TEST_F(ScoopTest, ParamBlockLandsInGuestMemory) {
    BigLockGuard lock;
    set_preferred_target_page_bits(12);
    memory_map_create();
    std::vector<uint8_t> memory(0x1000, 0x5a);
    std::vector<uint8_t>* host = &memory;
    MemoryRegion region;
    MemoryRegion* ram = &region;
    memory_region_init_ram_ptr(ram, nullptr, "ram", host->size(), host->data());
    memory_region_attach_subregion(get_system_memory_root(), 0x48000000, ram);
    // The address space's views hold the region until a grace period has passed.
    ScopeGuard release([ram] {
        memory_region_del_subregion(get_system_memory_root(), ram);
        rcu_drain_callbacks();
        object_unparent(ram);
    });
    scoop_param_block_write(0x48000100);
    const uint8_t expected[64] = {
        'C', 'M', 'A', 'D', 125, 0,   0,   0,   'U',  'U',  'I',  'D',  0xff, 0,    0,   0,   0, 0, 0, 0, 0, 0,
        0,   0,   0,   0,   0,   0,   'T', 'U', 'C',  'H',  0xff, 0xff, 0xff, 0xff, 0,   0,   0, 0, 0, 0, 0, 0,
        0,   0,   0,   0,   'B', 'V', 'A', 'D', 0xff, 0xff, 0xff, 0xff, 'P',  'H',  'A', 'D', 1, 0, 0, 0,
    };
    EXPECT_EQ(std::memcmp(host->data() + 0x100, expected, 64), 0);
    EXPECT_EQ((*host)[0xff], 0x5a);
    EXPECT_EQ((*host)[0x140], 0x5a);
}

}  // namespace
}  // namespace zova
