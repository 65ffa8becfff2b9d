// The eight-channel IndustryPack serial module's saved state: mode-register pointer, receive position and count
// that lie outside their arrays are refused.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/async/big_lock.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "machine/device/device.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// Each channel saves rx_enabled, mr[2], mr_idx, sr, rhr[3], rhr_idx and rx_pending; the four blocks' imr and isr and
// the interrupt vector follow the last one.
constexpr size_t CHANNEL_BYTES = 10, TAIL_BYTES = 4 * 2 + 1;
constexpr size_t MR_IDX = 3, RHR_IDX = 8, RX_PENDING = 9;

TEST(IPOctalState, ChannelPositionsMustLieInTheirArrays) {
    BigLockGuard lock;
    struct Case {
        size_t field;
        uint8_t value;
        bool loads;
    };
    const Case cases[] = {
        {MR_IDX, 1, true},   {MR_IDX, 2, false},    {RHR_IDX, 2, true},
        {RHR_IDX, 3, false}, {RX_PENDING, 3, true}, {RX_PENDING, 4, false},
    };
    Object* obj = object_new("ipoctal232");
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(obj)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, obj, nullptr); });
    ASSERT_GE(stream.size(), 8 * CHANNEL_BYTES + TAIL_BYTES);
    const size_t first_channel = stream.size() - TAIL_BYTES - 8 * CHANNEL_BYTES;
    for (const size_t channel : {size_t(0), size_t(7)}) {
        for (const Case& c : cases) {
            std::vector<uint8_t> damaged = stream;
            damaged[first_channel + channel * CHANNEL_BYTES + c.field] = c.value;
            damaged.push_back(0);  // no subsection follows
            const int result =
                load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, obj, vmsd->version_id); });
            EXPECT_EQ(result, c.loads ? 0 : -EINVAL) << channel << " " << c.field << " " << int(c.value);
        }
    }
    object_unref(obj);
}

}  // namespace
}  // namespace zova
