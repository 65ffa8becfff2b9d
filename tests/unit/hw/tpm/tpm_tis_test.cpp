// The TIS interface's saved state: a stream whose localities or buffer offset lie outside what the device has, or
// whose full buffer still expects or offers a byte, is refused, and one at the edges loads.

#include <gtest/gtest.h>

#include <vector>

#include "base/vmstate/description.h"
#include "base/zom/object.h"
#include "machine/device/device.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

struct TisState {
    uint16_t rw_offset = 0;
    uint8_t active = 0xff, aborting = 0xff, next = 0xff;
    uint32_t state[5] = {};
    uint32_t sts[5] = {};
};

// The stream as the device writes it: the 4096-byte buffer, the offset and the three localities, then the five
// locality records (state, inte, ints, access, sts, iface_id), big-endian.
std::vector<uint8_t> tis_stream(const TisState& t) {
    std::vector<uint8_t> bytes(4096);
    const auto put = [&](uint64_t value, int size) {
        for (int i = size - 1; i >= 0; i--) {
            bytes.push_back(uint8_t(value >> (8 * i)));
        }
    };
    put(t.rw_offset, 2);
    put(t.active, 1);
    put(t.aborting, 1);
    put(t.next, 1);
    for (int i = 0; i < 5; i++) {
        put(t.state[i], 4);
        put(0x08, 4);
        put(0, 4);
        put(0x80, 1);
        put(t.sts[i], 4);
        put(0xffffffff, 4);
    }
    bytes.push_back(0);  // the end of the subsections
    return bytes;
}

TEST(TpmTisTest, LoadRefusesLocalitiesAndOffsetsOutsideTheDevice) {
    struct Case {
        const char* what;
        TisState state;
        bool loads;
    };
    const Case cases[] = {
        {"none active", {}, true},
        {"the edges", {.rw_offset = 4096, .active = 4, .aborting = 0, .next = 4, .state = {0, 0, 0, 0, 4}}, true},
        {"offset past the buffer", {.rw_offset = 4097}, false},
        // Before, a full buffer that still expected a byte took it past its end, and one with a byte to read gave it.
        {"a full buffer that was sent", {.rw_offset = 4096, .state = {0, 0, 0, 0, 4}, .sts = {0x80}}, true},
        {"a full buffer expecting more", {.rw_offset = 4096, .sts = {0x88}}, false},
        {"a full buffer with data to read", {.rw_offset = 4096, .sts = {0, 0, 0x90}}, false},
        {"active locality 5", {.active = 5}, false},
        {"aborting locality 0xfe", {.aborting = 0xfe}, false},
        {"next locality 200", {.next = 200}, false},
        {"unknown locality state", {.state = {0, 0, 5, 0, 0}}, false},
    };
    Object* tis = object_new("tpm-tis-device");
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(tis)->vmsd;
    for (const Case& c : cases) {
        const int result = load_bytes(tis_stream(c.state),
                                      [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, tis, vmsd->version_id); });
        EXPECT_EQ(result == 0, c.loads) << c.what << ": " << result;
    }
    object_unref(tis);
}

}  // namespace
}  // namespace zova
