// The virtio GPU behind the MMIO transport: what it leaves on its consoles when it goes, and a cursor taken from
// a resource that has no image.

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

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

// SET_SCANOUT_BLOB with a stride that is no whole number of words, or past what an int holds, is an invalid
// parameter and leaves the scanout as it was. Blob resources are switched on behind the driver's back: the
// device's own check of udmabuf is not what is tested.
TEST_F(VirtioGpuTest, ScanoutBlobStridesAreChecked) {
    VirtioBus* bus = make_transport();
    Device* dev = zdev_new("virtio-gpu-device");
    ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
    VirtioGpu* g = VIRTIO_GPU(dev);
    g->conf.flags |= 1u << VIRTIO_GPU_FLAG_BLOB_ENABLED;
    bring_up(uint64_t(1) << VIRTIO_F_VERSION_1, {16, 16});
    constexpr uint64_t CMD = 0x40000, RESP = 0x41000, BACKING = 0x50000;
    uint16_t head = 0;
    // Sends a command on the control queue and gives the response type.
    const auto command = [&](const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); i++) {
            ram_.put<uint32_t>(CMD + 4 * i, words[i]);
        }
        ram_.put<uint32_t>(RESP, 0);
        desc(0, head, CMD, uint32_t(4 * words.size()), VRING_DESC_F_NEXT, uint16_t(head + 1));
        desc(0, head + 1u, RESP, 24, VRING_DESC_F_WRITE);
        offer(0, head);
        head = uint16_t((head + 2) % 16);
        return ram_.get<uint32_t>(RESP);
    };
    const std::vector<uint32_t> header = {0, 0, 0, 0, 0, 0};
    auto with_header = [&](uint32_t type, std::vector<uint32_t> body) {
        std::vector<uint32_t> words = header;
        words[0] = type;
        words.insert(words.end(), body.begin(), body.end());
        return words;
    };
    // A blob of 4096 bytes of guest memory, in one piece.
    ASSERT_EQ(command(with_header(0x10c, {8, 1, 0, 1, 0, 0, 4096, 0, uint32_t(BACKING), 0, 4096, 0})), 0x1100u);
    const auto scanout = [&](uint32_t stride) {
        return command(with_header(0x10d, {0, 0, 16, 16, 0, 8, 16, 16, 2, 0, stride, 0, 0, 0, 0, 0, 0, 0}));
    };
    for (uint32_t stride : {66u, 0x80000000u, 0xfffffffcu}) {
        SCOPED_TRACE(stride);
        EXPECT_EQ(scanout(stride), 0x1205u);
        EXPECT_EQ(g->scanout[0].resource_id, 0u);
    }
    EXPECT_EQ(scanout(64), 0x1100u);
    EXPECT_EQ(g->scanout[0].resource_id, 8u);
}

// A command taken from the control queue while a display holds the renderer waits for it. The driver resets the
// queue, or the whole device, and sets it up again over fresh rings before the display lets go: the command goes
// with the old ring, and the new one answers only its own.
TEST_F(VirtioGpuTest, ACommandWaitingForTheRendererGoesWithItsQueue) {
    for (const bool whole_device : {false, true}) {
        SCOPED_TRACE(whole_device ? "device reset" : "queue reset");
        std::memset(ram_.data() + ring(0), 0, 0x6000);
        VirtioBus* bus = make_transport();
        Device* dev = zdev_new("virtio-gpu-device");
        ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
        VirtioGpu* g = VIRTIO_GPU(dev);
        const uint64_t features = uint64_t(1) << VIRTIO_F_VERSION_1 | uint64_t(1) << VIRTIO_F_RING_RESET;
        bring_up(features, {16, 16});
        ZovaConsole* con = zova_console_lookup_by_device(dev, 0);
        ASSERT_NE(con, nullptr);
        constexpr uint64_t CMD = 0x40000, RESP = 0x41000;
        constexpr uint32_t GET_DISPLAY_INFO = 0x100, OK_DISPLAY_INFO = 0x1101, RESP_SIZE = 24 + 16 * 24;
        ram_.put<uint32_t>(CMD, GET_DISPLAY_INFO);
        const auto send = [&] {
            ram_.put<uint32_t>(RESP, 0);
            desc(0, 0, CMD, 24, VRING_DESC_F_NEXT, 1);
            desc(0, 1, RESP, RESP_SIZE, VRING_DESC_F_WRITE);
            offer(0, 0);
        };
        graphic_hw_gl_block(con, true);
        send();
        ASSERT_EQ(used_idx(0), 0u);
        ASSERT_EQ(g->cmdq.size(), 1u);
        std::memset(ram_.data() + ring(0), 0, 0x6000);
        if (whole_device) {
            wr(0x070, 0);
            bring_up(features, {16, 16});
        } else {
            virtio_queue_reset(g, 0);
            wr(0x030, 0);
            wr(0x038, 16);
            wr(0x080, uint32_t(ring(0)));
            wr(0x090, uint32_t(avail(0)));
            wr(0x0a0, uint32_t(used(0)));
            wr(0x044, 1);
        }
        graphic_hw_gl_block(con, false);
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        EXPECT_EQ(used_idx(0), 0u);
        EXPECT_TRUE(g->cmdq.empty());
        EXPECT_EQ(g->inflight, 0u);
        send();
        ASSERT_EQ(used_idx(0), 1u);
        EXPECT_EQ(ram_.get<uint32_t>(RESP), OK_DISPLAY_INFO);
        drop_transport();
    }
}

}  // namespace
}  // namespace zova::test
