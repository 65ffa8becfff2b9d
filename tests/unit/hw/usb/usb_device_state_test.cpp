// The saved state that every USB device shares: a control transfer whose length and position would reach past
// the device's data buffer is refused.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/async/big_lock.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "hw/usb/usb.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

TEST(UsbDeviceState, ControlTransferPositionsMustLieInTheBuffer) {
    BigLockGuard lock;
    struct Case {
        int32_t len;
        int32_t index;
        bool loads;
    };
    const Case cases[] = {
        {8, 0, true},    {4096, 4096, true}, {0, 0, true},    {4097, 0, false},
        {10, 11, false}, {-1, -1, false},    {16, -1, false},
    };
    USBDevice* saved = USB_DEVICE(object_new("usb-kbd"));
    USBDevice* loaded = USB_DEVICE(object_new("usb-kbd"));
    for (const Case& c : cases) {
        saved->setup_len = c.len;
        saved->setup_index = c.index;
        std::vector<uint8_t> stream =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_usb_device, saved, nullptr); });
        stream.push_back(0);  // no subsection follows
        const int result = load_bytes(stream, [&](ZOVAFile* f) {
            return vmstate_load_state(f, &vmstate_usb_device, loaded, vmstate_usb_device.version_id);
        });
        EXPECT_EQ(result, c.loads ? 0 : -EINVAL) << c.len << " " << c.index;
    }
    object_unref(saved);
    object_unref(loaded);
}

}  // namespace
}  // namespace zova
