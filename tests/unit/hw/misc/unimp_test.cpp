// The unimplemented-device placeholder: what it logs, and that it reads as zero.

#include <gtest/gtest.h>

#include <string>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/util/log_capture.h"

namespace zova {
namespace {

// Creates placeholder devices with make() and accesses their memory regions directly, comparing
// the captured log text with the exact lines expected. Reads must succeed and give zero whether or
// not the log item is on. The fixture holds the big lock throughout each test.
class UnimpTest : public testing::Test {
protected:
    // A null name leaves that property unset, and a failed realize gives a null region. With the
    // default errp a failure aborts, so only tests that expect one pass their own.
    MemoryRegion* make(const char* name, uint64_t size, Error** errp = &error_abort) {
        SysBusDevice* dev = sysbus_new("unimplemented-device");
        if (name) {
            zdev_prop_set_string(dev, "name", name);
        }
        zdev_prop_set_uint64(dev, "size", size);
        if (!sysbus_realize_and_unref(dev, errp)) {
            return nullptr;
        }
        return sysbus_mmio_get_region(dev, 0);
    }

    BigLockGuard lock_;
    LogCapture log;
};

TEST_F(UnimpTest, AccessesAreLoggedWithTheOffsetWidthOfTheSize) {
    MemoryRegion* mr = make("uart2", 0x1000);
    MemoryRegion* tiny = make("tiny", 1);
    log.start(LOGMASK_UNIMP);
    uint64_t value = 0xff;
    EXPECT_EQ(memory_region_io_read(mr, 0x10, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(memory_region_io_write(mr, 0x3, 0x5, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(memory_region_io_write(mr, 0x8, 0x1122334455667788, MO_64, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(memory_region_io_read(tiny, 0, &value, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // Offsets are padded to the digits of the region's last offset: 0xfff needs three, the
    // one-byte region needs one. Values get two digits for each byte accessed, so one byte prints
    // as 0x05.
    EXPECT_EQ(log.take(), "uart2: unimplemented device read  (size 4, offset 0x010)\n"
                          "uart2: unimplemented device write (size 1, offset 0x003, value 0x05)\n"
                          "uart2: unimplemented device write (size 8, offset 0x008, value 0x1122334455667788)\n"
                          "tiny: unimplemented device read  (size 1, offset 0x0)\n");
}

TEST_F(UnimpTest, NothingIsLoggedWithTheItemOffAndRealizeChecksItsProperties) {
    MemoryRegion* mr = make("quiet", 0x10000);
    log.start(LOGMASK_GUEST_ERRORS);
    uint64_t value = 1;
    EXPECT_EQ(memory_region_io_read(mr, 0xfffc, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(log.take(), "");
    LocalError err;
    // Each of the two calls breaks one property only, so the message shows which check refused it.
    EXPECT_EQ(make("x", 0, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "property 'size' not specified or zero");
    err.reset();
    EXPECT_EQ(make(nullptr, 4, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "property 'name' not specified");
}

}  // namespace
}  // namespace zova
