// The virtio GPU behind the MMIO transport: what it leaves on its consoles when it goes, and a cursor taken from
// a resource that has no image.

#include <gtest/gtest.h>

#include <utility>

#include "base/zom/object.h"
#include "hw/display/virtio_gpu.h"
#include "tests/unit/hw/virtio/mmio_driver.h"
#include "ui/console.h"
#include "ui/cursor.h"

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

// A blob resource of size 0 has no blob data and no image: a cursor update naming it leaves the cursor alone.
TEST_F(VirtioGpuTest, CursorFromAResourceWithoutImageStaysAsItWas) {
    VirtioBus* bus = make_transport();
    Device* dev = zdev_new("virtio-gpu-device");
    ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
    VirtioGpu* g = VIRTIO_GPU(dev);
    g->reslist.push_front(VirtioGpuResource{.resource_id = 7});
    VirtioGpuScanout* scanout = &g->scanout[0];
    ASSERT_EQ(scanout->current_cursor, nullptr);
    scanout->current_cursor = cursor_create(64, 64);
    for (int i = 0; i < 64 * 64; i++) {
        scanout->current_cursor->data[i] = 0xff123456;
    }
    VIRTIO_GPU_GET_CLASS(g)->update_cursor_data(g, scanout, 7);
    EXPECT_EQ(scanout->current_cursor->data[0], 0xff123456u);
    EXPECT_EQ(scanout->current_cursor->data[64 * 64 - 1], 0xff123456u);
    cursor_release(std::exchange(scanout->current_cursor, nullptr));
    g->reslist.clear();
}

}  // namespace
}  // namespace zova::test
