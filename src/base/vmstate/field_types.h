// The element types of saved state, and how a member's C++ type selects one.

#pragma once

#include <atomic>
#include <type_traits>

#include "base/vmstate/description.h"

namespace zova {

struct Fifo8;
struct Timer;

/// Integers are big-endian.
extern const VMStateInfo vmstate_info_bool, vmstate_info_int8, vmstate_info_int16, vmstate_info_int32,
    vmstate_info_int64, vmstate_info_uint8, vmstate_info_uint16, vmstate_info_uint32, vmstate_info_uint64,
    vmstate_info_cpudouble;

/// These refuse a value that differs from the member's, and never change it.
extern const VMStateInfo vmstate_info_uint8_equal, vmstate_info_uint16_equal, vmstate_info_int32_equal,
    vmstate_info_uint32_equal, vmstate_info_int64_equal;

extern const VMStateInfo vmstate_info_int32_le, vmstate_info_nullptr, vmstate_info_buffer, vmstate_info_unused_buffer,
    vmstate_info_bitmap, vmstate_info_timer, vmstate_info_ztailq, vmstate_info_zlist, vmstate_info_gtree;

extern const VMStateDescription vmstate_fifo8;

/// A timer travels as its expiry in nanoseconds, or -1 if it is not armed.
void zova_put_timer(ZOVAFile* f, Timer* timer);
void zova_get_timer(ZOVAFile* f, Timer* timer);

/// What VMSTATE does with a T. A type that many devices hold specialises this beside its definition, from one
/// of the two bases below; any other record is saved with VMSTATE_STRUCT.
template <class T>
struct VMStateType;

template <const VMStateInfo& Info>
struct VMStateEncodedAs {
    static constexpr VMStateField element{.info = &Info};
};

template <const VMStateDescription& Description>
struct VMStateDescribedBy {
    static constexpr VMStateField element{.flags = VMS_STRUCT, .vmsd = &Description};
};

// clang-format off
template <> struct VMStateType<bool>     : VMStateEncodedAs<vmstate_info_bool> {};
template <> struct VMStateType<char>     : VMStateEncodedAs<vmstate_info_uint8> {};
template <> struct VMStateType<int8_t>   : VMStateEncodedAs<vmstate_info_int8> {};
template <> struct VMStateType<int16_t>  : VMStateEncodedAs<vmstate_info_int16> {};
template <> struct VMStateType<int32_t>  : VMStateEncodedAs<vmstate_info_int32> {};
template <> struct VMStateType<int64_t>  : VMStateEncodedAs<vmstate_info_int64> {};
template <> struct VMStateType<uint8_t>  : VMStateEncodedAs<vmstate_info_uint8> {};
template <> struct VMStateType<uint16_t> : VMStateEncodedAs<vmstate_info_uint16> {};
template <> struct VMStateType<uint32_t> : VMStateEncodedAs<vmstate_info_uint32> {};
template <> struct VMStateType<uint64_t> : VMStateEncodedAs<vmstate_info_uint64> {};
template <> struct VMStateType<double>   : VMStateEncodedAs<vmstate_info_cpudouble> {};
template <> struct VMStateType<Timer>    : VMStateEncodedAs<vmstate_info_timer> {};
template <> struct VMStateType<Fifo8>    : VMStateDescribedBy<vmstate_fifo8> {};

template <class E> requires std::is_enum_v<E>
struct VMStateType<E> : VMStateType<std::underlying_type_t<E>> {};
template <class T>
struct VMStateType<std::atomic<T>> : VMStateType<T> {};

/// The same for VMSTATE_EQUAL.
template <class T> struct VMStateEqualType;
template <> struct VMStateEqualType<uint8_t>  : VMStateEncodedAs<vmstate_info_uint8_equal> {};
template <> struct VMStateEqualType<uint16_t> : VMStateEncodedAs<vmstate_info_uint16_equal> {};
template <> struct VMStateEqualType<int32_t>  : VMStateEncodedAs<vmstate_info_int32_equal> {};
template <> struct VMStateEqualType<uint32_t> : VMStateEncodedAs<vmstate_info_uint32_equal> {};
template <> struct VMStateEqualType<int64_t>  : VMStateEncodedAs<vmstate_info_int64_equal> {};
template <> struct VMStateEqualType<uint64_t> : VMStateEncodedAs<vmstate_info_int64_equal> {};
// clang-format on

/// An encoding that is good for a T only.
template <class T>
struct VMStateInfoFor : VMStateInfo {};

template <class T>
T* vmstate_element_of(int (*)(ZOVAFile*, T*));

/// A migration capability's index, which travels as its name.
extern const VMStateInfoFor<uint32_t> vmstate_info_capability;

/// A device's own encoding, from `int get(ZOVAFile*, T*)` and `int put(ZOVAFile*, T*)`:
/// `constexpr auto queue_info = vmstate_info<get_queue, put_queue>("queue");`.
template <auto Get, auto Put>
constexpr auto vmstate_info(const char* name) {
    using T = std::remove_pointer_t<decltype(vmstate_element_of(Get))>;
    return VMStateInfoFor<T>{{
        name,
        [](ZOVAFile* f, void* element, size_t, const VMStateField*) { return Get(f, static_cast<T*>(element)); },
        [](ZOVAFile* f, void* element, size_t, const VMStateField*, JsonWriter*) {
            return Put(f, static_cast<T*>(element));
        },
    }};
}

}  // namespace zova
