// The virtio GPU behind the MMIO transport: what it leaves on its consoles when it goes.

#include <gtest/gtest.h>

#include "base/zom/object.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "ui/console.h"

namespace zova::test {
namespace {

class VirtioGpuTest : public MmioDriver {};

// A console outlives its device, for the display that shows it; it must no longer lead to the freed device.
TEST_F(VirtioGpuTest, ItsConsolesLetGoOfItWhenItGoes) {
    VirtioBus* bus = make_transport();
    Device* dev = zdev_new("virtio-gpu-device");
    zdev_prop_set_uint32(dev, "max_outputs", 2);
    ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
    ZovaConsole* consoles[] = {zova_console_lookup_by_device(dev, 0), zova_console_lookup_by_device(dev, 1)};
    for (ZovaConsole* con : consoles) {
        ASSERT_NE(con, nullptr);
    }
    drop_transport();
    for (ZovaConsole* con : consoles) {
        EXPECT_EQ(con->device, nullptr);
        // What a display asks of the console goes no further.
        graphic_hw_request_update(con);
        graphic_hw_invalidate_device(con);
    }
}

}  // namespace
}  // namespace zova::test
