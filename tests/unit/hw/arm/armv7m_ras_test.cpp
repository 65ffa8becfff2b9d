// The M-profile RAS block: its identification, and the bus errors of unprivileged accesses.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "hw/arm/armv7m_ras.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

TEST(Armv7mRasTest, IdentifiesItselfToPrivilegedCodeOnly) {
    SysBusDevice* dev = sysbus_new(TYPE_ARMV7M_RAS);
    sysbus_realize_and_unref(dev, &error_abort);
    MemoryRegion* mr = sysbus_mmio_get_region(dev, 0);
    MemTxAttrs user{};
    user.user = 1;
    uint64_t value = 1;
    EXPECT_EQ(memory_region_io_read(mr, 0xe10, &value, MO_32, MemTxAttrs{}), MEMTX_OK);
    EXPECT_EQ(value, 0x43bu);
    EXPECT_EQ(memory_region_io_read(mr, 0xe10, &value, MO_32, user), MEMTX_ERROR);
    EXPECT_EQ(memory_region_io_write(mr, 0xfc8, 7, MO_32, user), MEMTX_ERROR);
    // Writes are ignored: ERRDEVID still says there are no records.
    EXPECT_EQ(memory_region_io_write(mr, 0xfc8, 7, MO_32, MemTxAttrs{}), MEMTX_OK);
    EXPECT_EQ(memory_region_io_read(mr, 0xfc8, &value, MO_32, MemTxAttrs{}), MEMTX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(memory_region_io_read(mr, 0x100, &value, MO_32, MemTxAttrs{}), MEMTX_OK);
    EXPECT_EQ(value, 0u);
    object_unparent(dev);
}

}  // namespace
}  // namespace zova
