// Rows of property and saved-state tables that disagree with their member must not compile. The build compiles
// this file once as it is, and once for each case, expecting the diagnostic that the test names.

#include "base/vmstate/vmstate.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"

namespace zova {

struct Sample : Device {
    uint8_t byte = 0;
    uint32_t word = 0;
    uint64_t wide = 0;
    uint32_t words[4] = {};
    uint32_t* numbers = nullptr;
    Device* peer = nullptr;
    Device* peers[2] = {};
    struct Inner {
        int x;
    } inner;
};

constexpr VMStateField good_fields[] = {
    VMSTATE(Sample, byte),
    VMSTATE(Sample, words),
    VMSTATE_VARRAY(Sample, words, byte),
    VMSTATE_BUFFER(Sample, words),
};
constexpr Property good_properties[] = {
    PROPERTY(Sample, byte, "byte", 255),           PROPERTY(Sample, word, "word"),
    PROPERTY_MASKED(Sample, wide, "wide", 0xff),   PROPERTY_BIT(Sample, word, "bit", 3, true),
    PROPERTY_LINK(Sample, peer, "peer", "device"),
};

#if ROW_CASE == 1  // A property of another kind than the member's.
constexpr Property bad[] = {PROPERTY_AS(Sample, word, "word", zdev_prop_uint64)};
#elif ROW_CASE == 2   // A default that the member cannot hold.
constexpr Property bad[] = {PROPERTY(Sample, byte, "byte", 256)};
#elif ROW_CASE == 3   // A mask on a member narrower than 64 bits.
constexpr Property bad[] = {PROPERTY_MASKED(Sample, word, "word", 0xff)};
#elif ROW_CASE == 4   // A bit of a byte.
constexpr Property bad[] = {PROPERTY_BIT(Sample, byte, "bit", 3, true)};
#elif ROW_CASE == 5   // A link that is not a pointer to an object.
constexpr Property bad[] = {PROPERTY_LINK(Sample, word, "peer", "device")};
#elif ROW_CASE == 6   // A bitmap of 32-bit words.
constexpr VMStateField bad[] = {VMSTATE_BITMAP(Sample, words, byte)};
#elif ROW_CASE == 7   // A buffer of pointers.
constexpr VMStateField bad[] = {VMSTATE_BUFFER(Sample, peers)};
#elif ROW_CASE == 8   // Numbers behind a pointer, whose number is unknown.
constexpr VMStateField bad[] = {VMSTATE(Sample, numbers)};
#elif ROW_CASE == 9   // A record that has no encoding of its own.
constexpr VMStateField bad[] = {VMSTATE(Sample, inner)};
#elif ROW_CASE == 10  // A nested description for a number.
constexpr VMStateField bad[] = {VMSTATE_STRUCT(Sample, word, vmstate_fifo8)};
#elif ROW_CASE == 11  // A count that is not an integer.
constexpr VMStateField bad[] = {VMSTATE_VARRAY(Sample, words, inner)};
#endif

}  // namespace zova
