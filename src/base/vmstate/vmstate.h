// The rows of a saved-state description. Each takes its encoding, width and length from the member's own type:
//
//     constexpr VMStateField uart_fields[] = {
//         VMSTATE(UartState, ctrl),
//         VMSTATE_VARRAY(UartState, rx_fifo, rx_count),
//         VMSTATE(UartState, timeout).since(2),
//     };
//     constexpr VMStateDescription uart_vmstate{.name = "uart", .version_id = 2, .fields = uart_fields};
//
// A member may be one element, an array of any depth, a std::vector or a std::span, and an element that is a
// record may be held through a plain or unique pointer. VMStateField has the refinements, such as `since`.
// A count from the stream is checked against the member's capacity; other values are for post_load to check.

#pragma once

#include "base/util/member_type.h"
#include "base/vmstate/field_shapes.h"

#define VMSTATE_ROW(shape, Record, member, ...)                        \
    ::zova::vmstate_shape::shape<MEMBER_TYPE(Record, member)>(#member, \
                                                              offsetof(Record, member) __VA_OPT__(, ) __VA_ARGS__)
#define VMSTATE_COUNTED(row, Record, count) \
    ::zova::vmstate_shape::counted<MEMBER_TYPE(Record, count)>(row, offsetof(Record, count))
#define VMSTATE_GROWING(row, Record, member, limit) \
    ::zova::vmstate_shape::growing<MEMBER_TYPE(Record, member)>(row, limit)

/// Integers, booleans, enumerations, Timer, Fifo8, Clock, PTimer: whatever has a VMStateType. All the elements of
/// an array or a vector travel, and their number does not.
#define VMSTATE(Record, member) VMSTATE_ROW(value, Record, member)
/// As many elements as the member `count` says, which is a property or an earlier row.
#define VMSTATE_VARRAY(Record, member, count) VMSTATE_COUNTED(VMSTATE(Record, member), Record, count)
/// The same for a vector that loading resizes, to no more than `limit` elements.
#define VMSTATE_VARRAY_ALLOC(Record, member, count, limit) \
    VMSTATE_GROWING(VMSTATE_VARRAY(Record, member, count), Record, member, limit)

/// The same three for records that `vmsd` describes.
#define VMSTATE_STRUCT(Record, member, vmsd) VMSTATE_ROW(record, Record, member, vmsd)
#define VMSTATE_STRUCT_VARRAY(Record, member, count, vmsd) \
    VMSTATE_COUNTED(VMSTATE_STRUCT(Record, member, vmsd), Record, count)
#define VMSTATE_STRUCT_VARRAY_ALLOC(Record, member, count, limit, vmsd) \
    VMSTATE_GROWING(VMSTATE_STRUCT_VARRAY(Record, member, count, vmsd), Record, member, limit)

/// The same three for bytes as they are in memory. Lengths, limits and slices are in bytes.
#define VMSTATE_BUFFER(Record, member) VMSTATE_ROW(buffer, Record, member)
#define VMSTATE_VBUFFER(Record, member, length) VMSTATE_COUNTED(VMSTATE_BUFFER(Record, member), Record, length)
#define VMSTATE_VBUFFER_ALLOC(Record, member, length, limit) \
    VMSTATE_GROWING(VMSTATE_VBUFFER(Record, member, length), Record, member, limit)

/// The words that hold as many bits as the member `bits` says.
#define VMSTATE_BITMAP(Record, member, bits) VMSTATE_COUNTED(VMSTATE_ROW(bitmap, Record, member), Record, bits)

/// The state of a base of the record: `VMSTATE_PARENT(NicState, PCIDevice, vmstate_pci_device)`.
#define VMSTATE_PARENT(Record, Base, vmsd) ::zova::vmstate_shape::base<Record, Base>(vmsd)
/// The same where the stream's description names the base's field otherwise.
#define VMSTATE_PARENT_NAMED(Record, Base, vmsd, name) ::zova::vmstate_shape::base<Record, Base>(vmsd, name)

/// A setting that both sides must share: a load fails where it differs.
#define VMSTATE_EQUAL(Record, member) VMSTATE_ROW(equal, Record, member)
/// A 32-bit number that is loaded only if it lies between 0 and the member's present value.
#define VMSTATE_AT_MOST(Record, member) VMSTATE_ROW(at_most, Record, member)

/// A member, or the whole record, in an encoding made with vmstate_info().
#define VMSTATE_AS(Record, member, info) VMSTATE_ROW(custom, Record, member, info)
#define VMSTATE_WHOLE(Record, name, info) ::zova::vmstate_shape::custom<Record>(name, 0, info)

/// A temporary `Tmp`, whose first member is a `Record*`. The pre_save of `vmsd` fills it, and its post_load
/// takes it in. It is loaded at the row's `since` version.
#define VMSTATE_TMP(Record, Tmp, description)                                                            \
    ::zova::VMStateField {                                                                               \
        .name = "tmp", .size = sizeof(Tmp), .info = &::zova::vmstate_shape::temporary_info<Record, Tmp>, \
        .vmsd = &(description)                                                                           \
    }

/// Lists and maps of records, which are loaded at the row's `since` version and added to what is already there:
/// after it for a queue, before it for a list. A map whose key is a record also takes the key's description.
#define VMSTATE_QUEUE(Record, member, vmsd) VMSTATE_ROW(list, Record, member, ::zova::vmstate_info_ztailq, vmsd)
#define VMSTATE_LIST(Record, member, vmsd) VMSTATE_ROW(list, Record, member, ::zova::vmstate_info_zlist, vmsd)
#define VMSTATE_MAP(Record, member, ...) VMSTATE_ROW(map, Record, member, __VA_ARGS__)

namespace zova {

/// Bytes that are written as zeros and skipped on loading.
constexpr VMStateField VMSTATE_UNUSED(size_t bytes) {
    return {.name = "unused", .size = bytes, .info = &vmstate_info_unused_buffer};
}

/// No bytes at all: the load fails at this row unless `valid(state, version)` holds.
constexpr VMStateField VMSTATE_VALIDATE(const char* name, bool (*valid)(void* opaque, int version_id)) {
    return {.name = name, .num = 0, .flags = VMS_MUST_EXIST, .field_exists = valid};
}

}  // namespace zova
