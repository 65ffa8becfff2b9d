// The PL190 vectored interrupt controller: routing to IRQ and FIQ, software interrupts, vector priorities with
// their nesting, and the check of saved priorities.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

enum : hwaddr {
    IRQ_STATUS = 0x000,
    FIQ_STATUS = 0x004,
    RAW_STATUS = 0x008,
    INT_SELECT = 0x00c,
    INT_ENABLE = 0x010,
    INT_EN_CLEAR = 0x014,
    SOFT_INT = 0x018,
    SOFT_INT_CLEAR = 0x01c,
    VECT_ADDR = 0x030,
    DEF_VECT_ADDR = 0x034,
    VECT_ADDR0 = 0x100,
    VECT_CNTL0 = 0x200,
};

class Pl190Test : public MainLoopTest {
protected:
    Pl190Test() {
        dev = sysbus_new("pl190");
        sysbus_realize_and_unref(dev, &error_abort);
        for (int n = 0; n < 2; n++) {
            sysbus_connect_irq(dev, n, zova_allocate_irq({[this](int line, int l) { out[line] = l; }}, n));
        }
        device_cold_reset(dev);
    }
    ~Pl190Test() override { object_unparent(dev); }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, 0), offset, &value, MO_32, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, 0), offset, value, MO_32, {}), MEMTX_OK);
    }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }

    SysBusDevice* dev = nullptr;
    int out[2] = {-1, -1};  // IRQ, FIQ
};

TEST_F(Pl190Test, IdentificationAndRouting) {
    const uint32_t id[8] = {0x90, 0x11, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(read(0xfe0 + 4 * hwaddr(i)), id[i]);
    }
    input(3, 1);
    EXPECT_EQ(read(RAW_STATUS), 0x8u);
    EXPECT_EQ(read(IRQ_STATUS), 0u);
    EXPECT_EQ(out[0], 0);
    write(INT_ENABLE, 0x8);
    write(INT_ENABLE, 0x10);  // enables accumulate
    EXPECT_EQ(read(INT_ENABLE), 0x18u);
    EXPECT_EQ(read(IRQ_STATUS), 0x8u);
    EXPECT_EQ(out[0], 1);
    write(INT_EN_CLEAR, 0x8);
    EXPECT_EQ(out[0], 0);

    // FIQ routing ignores the enable bits.
    write(INT_SELECT, 0x8);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(read(FIQ_STATUS), 0x8u);
    input(3, 0);
    EXPECT_EQ(out[1], 0);

    // Software interrupts add to the raw status.
    write(SOFT_INT, 0x10);
    EXPECT_EQ(read(SOFT_INT), 0x10u);
    EXPECT_EQ(out[0], 1);
    write(SOFT_INT_CLEAR, 0x10);
    EXPECT_EQ(out[0], 0);

    // A byte of a register's word selects it, and the status register takes writes without effect.
    uint64_t byte = 0;
    EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, 0), INT_ENABLE + 1, &byte, MO_8, {}), MEMTX_OK);
    EXPECT_EQ(byte, 0x10u);
    write(IRQ_STATUS, 0xffffffff);
    EXPECT_EQ(read(INT_ENABLE), 0x10u);
}

TEST_F(Pl190Test, VectorsNestByPriority) {
    write(DEF_VECT_ADDR, 0xdef0);
    EXPECT_EQ(read(VECT_ADDR), 0xdef0u);  // nothing pending: the default, and no priority change
    write(VECT_ADDR0 + 0, 0x1000);
    write(VECT_CNTL0 + 0, 0x20 | 5);
    write(VECT_ADDR0 + 4, 0x1004);
    write(VECT_CNTL0 + 4, 0x20 | 6);
    write(INT_ENABLE, (1 << 5) | (1 << 6) | (1 << 7));

    input(6, 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(read(VECT_ADDR), 0x1004u);
    EXPECT_EQ(out[0], 0);                 // in service at priority 1: only slot 0 may interrupt
    EXPECT_EQ(read(VECT_ADDR), 0x1004u);  // a second read keeps the priority
    input(7, 1);                          // not vectored
    EXPECT_EQ(out[0], 0);
    input(5, 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(read(VECT_ADDR), 0x1000u);
    EXPECT_EQ(out[0], 0);
    input(5, 0);
    write(VECT_ADDR, 0);  // back to priority 1
    EXPECT_EQ(out[0], 0);
    input(6, 0);
    write(VECT_ADDR, 0);   // back to no vector in service
    EXPECT_EQ(out[0], 1);  // the unvectored source now shows
    EXPECT_EQ(read(VECT_ADDR), 0xdef0u);

    // Reset clears the vectors but keeps the inputs and enables.
    device_cold_reset(dev);
    EXPECT_EQ(read(VECT_CNTL0), 0u);
    EXPECT_EQ(read(DEF_VECT_ADDR), 0u);
    EXPECT_EQ(read(INT_ENABLE), 0xe0u);
    EXPECT_EQ(out[0], 1);
}

TEST_F(Pl190Test, SavedPrioritiesOutOfRangeAreRefused) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd->post_load, nullptr);
    EXPECT_EQ(vmsd->post_load(dev, 1), 0);
    auto* fields = vmsd->fields.data();
    const VMStateField* priority = nullptr;
    const VMStateField* prev = nullptr;
    for (size_t i = 0; i < vmsd->fields.size(); i++) {
        if (std::string_view(fields[i].name) == "priority") {
            priority = &fields[i];
        } else if (std::string_view(fields[i].name) == "prev_prio") {
            prev = &fields[i];
        }
    }
    ASSERT_TRUE(priority && prev);
    int32_t* p = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(dev) + priority->offset);
    *p = 18;
    EXPECT_NE(vmsd->post_load(dev, 1), 0);
    *p = 17;
    int32_t* pp = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(dev) + prev->offset);
    pp[3] = -1;
    EXPECT_NE(vmsd->post_load(dev, 1), 0);
}

}  // namespace
}  // namespace zova
