// The RAM framebuffer device: it needs the firmware configuration device, and fails cleanly without it.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "machine/device/sysbus.h"
#include "ui/console.h"

namespace zova {
namespace {

// A console left behind would be refreshed through the freed device.
TEST(Ramfb, WithoutFirmwareConfigurationItFailsAndLeavesNoConsole) {
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new("ramfb");
    LocalError err;
    EXPECT_FALSE(sysbus_realize(dev, err.out()));
    EXPECT_STREQ(err.message(), "ramfb device requires fw_cfg with DMA");
    EXPECT_EQ(zova_console_lookup_by_device(dev, 0), nullptr);
    object_unref(dev);
}

}  // namespace
}  // namespace zova
