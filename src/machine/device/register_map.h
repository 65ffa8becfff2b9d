// A device's registers (32 bits wide, or 64 with `RegisterRow<S, uint64_t>`) as one constant table of rows, served by
// one read and one write that do the masks, the hooks, the tracing and the logging of bad offsets. Unlike the register
// blocks, a row is not an object: the values stay plain members of the device's state, which its saved state and its
// own code use directly.
//
//     constexpr BitField CTRL_ENABLE{0};
//     constexpr RegisterRow<Timer> timer_rows[] = {
//         {.offset = 0x00, .name = "CTRL", .field = register_field<&Timer::ctrl>, .ro = ~0x3u,
//          .post_write = timer_ctrl_written},
//         {.offset = 0x04, .name = "STATUS", .field = register_field<&Timer::status>, .ro = ~0x1u, .w1c = 0x1},
//         {.offset = 0x08, .name = "ID", .reset = 0x1234, .ro = ~0u},
//         {.offset = 0x10, .name = "MATCH", .field = register_field<&Timer::match>, .count = 4},
//     };
//     static_assert(register_rows_valid(timer_rows));
//     constexpr RegisterMap<Timer> timer_map{.rows = timer_rows, .read_prefix = "timer_read", ...};
//
//     uint64_t timer_read(Timer* s, hwaddr offset, unsigned size) { return register_map_read(timer_map, s, offset,
//     size); }
//
// Main loop or vCPU thread, big lock.

#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/util/hook.h"
#include "machine/memory/memory_region.h"

namespace zova {

/// Where a row's values live in the device's state: `register_field<&S::member>`, or for an array
/// `register_field<&S::array, first>` (a built-in array or a `std::array`), whose row's registers are the elements
/// from `first` on. The member is of
/// any integer type; a register reads it as 32 bits and stores into it the value converted to its type. The
/// registers of a 64-bit map take theirs from `register_field64`.
template <class S, class V = uint32_t>
struct RegisterField {
    V (*get)(S* s, unsigned index) = nullptr;
    void (*set)(S* s, unsigned index, V value) = nullptr;

    constexpr explicit operator bool() const { return get != nullptr; }
};

template <class Member>
struct RegisterMember;
template <class S, class T>
struct RegisterMember<T S::*> {
    using State = S;
};

template <class T>
inline constexpr bool register_std_array = false;
template <class E, size_t N>
inline constexpr bool register_std_array<std::array<E, N>> = true;

template <auto Member, unsigned First, unsigned Width = 4>
auto& register_member(typename RegisterMember<decltype(Member)>::State* s, unsigned index) {
    auto& m = s->*Member;
    using T = std::remove_reference_t<decltype(m)>;
    if constexpr (std::is_array_v<T>) {
        static_assert(std::is_integral_v<std::remove_extent_t<T>> && sizeof(std::remove_extent_t<T>) <= Width);
        assert(First + index < std::extent_v<T>);
        return m[First + index];
    } else if constexpr (register_std_array<T>) {
        static_assert(std::is_integral_v<typename T::value_type> && sizeof(typename T::value_type) <= Width);
        assert(First + index < m.size());
        return m[First + index];
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) <= Width);
        assert(index == 0);
        return m;
    }
}

template <class V, auto Member, unsigned First>
constexpr RegisterField<typename RegisterMember<decltype(Member)>::State, V> register_field_of{
    .get = [](typename RegisterMember<decltype(Member)>::State* s,
              unsigned index) { return V(register_member<Member, First, sizeof(V)>(s, index)); },
    .set =
        [](typename RegisterMember<decltype(Member)>::State* s, unsigned index, V value) {
            auto& m = register_member<Member, First, sizeof(V)>(s, index);
            m = static_cast<std::remove_reference_t<decltype(m)>>(value);
        },
};

template <auto Member, unsigned First = 0>
constexpr RegisterField<typename RegisterMember<decltype(Member)>::State> register_field =
    register_field_of<uint32_t, Member, First>;

/// A member of any integer type, or an element of an array, as a register of a 64-bit map.
template <auto Member, unsigned First = 0>
constexpr RegisterField<typename RegisterMember<decltype(Member)>::State, uint64_t> register_field64 =
    register_field_of<uint64_t, Member, First>;

/// A member of a member: `register_nested_field<&S::part, &Part::member>`, or an element of an array there.
template <auto Outer, auto Inner, unsigned First = 0>
constexpr RegisterField<typename RegisterMember<decltype(Outer)>::State> register_nested_field{
    .get = [](typename RegisterMember<decltype(Outer)>::State* s,
              unsigned index) { return uint32_t(register_member<Inner, First>(&(s->*Outer), index)); },
    .set =
        [](typename RegisterMember<decltype(Outer)>::State* s, unsigned index, uint32_t value) {
            auto& m = register_member<Inner, First>(&(s->*Outer), index);
            m = static_cast<std::remove_reference_t<decltype(m)>>(value);
        },
};

/// A word that stands for another register and changes the bits written to it, as the set, clear and toggle
/// addresses of many blocks do; it reads the register.
enum class RegisterAlias : uint8_t { None, Set, Clear, Toggle };

/// One half of a 64-bit member: `register_half_field<&S::pending, 1>` is its upper word.
template <auto Member, unsigned Half>
constexpr RegisterField<typename RegisterMember<decltype(Member)>::State> register_half_field{
    .get = [](typename RegisterMember<decltype(Member)>::State* s,
              unsigned) { return uint32_t(uint64_t(s->*Member) >> (32 * Half)); },
    .set =
        [](typename RegisterMember<decltype(Member)>::State* s, unsigned, uint32_t value) {
            static_assert(sizeof(s->*Member) == 8 && Half < 2);
            const uint64_t half = uint64_t(0xffffffff) << (32 * Half);
            s->*Member = (uint64_t(s->*Member) & ~half) | (uint64_t(value) << (32 * Half));
        },
};

/// One register, or `count` of them 4 bytes apart (or the map's `step`). The hooks take the device's own state;
/// `hook<f>` fits them where `f` takes a type derived from it. `V` is the width of the registers, and of the values
/// their hooks see.
template <class S, class V = uint32_t>
struct RegisterRow {
    hwaddr offset = 0;
    const char* name = nullptr;
    /// None for a register that reads its reset value, or one whose hooks do all it does.
    RegisterField<S, V> field;
    unsigned count = 1;
    V reset = 0;
    /// Bits that a write keeps. A register whose bits are all read-only logs a write and ignores it.
    V ro = 0;
    /// Bits that a write can set: it stores the others of those it does not keep as 0, whatever the register held.
    V mask = ~V{0};
    V w1c = 0;              ///< Writing 1 clears the bit.
    V cor = 0;              ///< Reading clears the bit (of a row with a field).
    bool cold = false;      ///< Only a power-on reset sets it.
    bool untraced = false;  ///< Its reads fire no trace event.
    /// An access within one of its words reaches the word's register, as with the map's `word_access`.
    bool word_access = false;
    /// The block takes no reads, or no writes, of it: they are logged as at a bad offset, and a read gives the
    /// map's `bad_read_value`.
    bool no_read = false;
    bool no_write = false;
    /// The size of the accesses it takes, 0 for any: `register_map_takes` answers a region's `accepts` from it.
    unsigned size = 0;
    /// A write sets, clears or flips the bits written instead of storing the value.
    RegisterAlias alias = RegisterAlias::None;
    // The hooks get the offset of the access as the map was given it.
    /// May change the value about to be stored.
    V (*pre_write)(S* s, hwaddr offset, V value) = nullptr;
    /// After the store, with the value that the register had before it and the value written (as `pre_write`
    /// left it), which may hold bits that the register does not keep.
    void (*post_write)(S* s, hwaddr offset, V old, V value) = nullptr;
    /// May change the value returned; before the bits that reading clears are cleared.
    V (*post_read)(S* s, hwaddr offset, V value) = nullptr;

    constexpr hwaddr end(unsigned step = 4) const { return offset + step * hwaddr(count); }
};

/// The rows are sorted by offset, aligned to the registers' `step`, do not overlap, and each has a name.
template <class S, class V>
constexpr bool register_rows_valid(std::span<const RegisterRow<S, V>> rows, unsigned step = 4) {
    for (size_t i = 0; i < rows.size(); i++) {
        const RegisterRow<S, V>& row = rows[i];
        if (!row.name || row.count == 0 || row.offset % step != 0) {
            return false;
        }
        if (i > 0 && rows[i - 1].end(step) > row.offset) {
            return false;
        }
        // The fields are not looked at: a sanitizer build cannot compare their functions in a constant expression.
        if ((row.w1c & row.ro) != 0 || (row.alias != RegisterAlias::None && row.w1c)) {
            return false;
        }
    }
    return true;
}

template <class S, class V, size_t N>
constexpr bool register_rows_valid(const RegisterRow<S, V> (&rows)[N], unsigned step = 4) {
    return register_rows_valid(std::span<const RegisterRow<S, V>>(rows), step);
}

/// The rows are valid and leave no register of the first `size` bytes out.
template <class S, class V>
constexpr bool register_rows_cover(std::span<const RegisterRow<S, V>> rows, hwaddr size, unsigned step = 4) {
    hwaddr next = 0;
    for (const RegisterRow<S, V>& row : rows) {
        if (row.offset != next) {
            return false;
        }
        next = row.end(step);
    }
    return next == size && register_rows_valid(rows, step);
}

template <class S, class V, size_t N>
constexpr bool register_rows_cover(const RegisterRow<S, V> (&rows)[N], hwaddr size, unsigned step = 4) {
    return register_rows_cover(std::span<const RegisterRow<S, V>>(rows), size, step);
}

template <class S, class V = uint32_t>
struct RegisterMap {
    using State = S;
    using Value = V;

    std::span<const RegisterRow<S, V>> rows;
    /// Name the side in the messages about bad offsets and read-only registers.
    const char* read_prefix = nullptr;
    const char* write_prefix = nullptr;
    /// The device's trace events, if it has them: offset, access size and value.
    void (*trace_read)(hwaddr offset, unsigned size, V value) = nullptr;
    void (*trace_write)(hwaddr offset, unsigned size, V value) = nullptr;
    /// An access within a word reaches the word's register; the hooks, messages and trace events still see
    /// the offset as given.
    bool word_access = false;
    /// The distance of the registers of a row of `count`, and the alignment of every row: 2 for a block of 16-bit
    /// registers side by side. An access within a register reaches it only with `word_access`.
    unsigned step = 4;
    /// Nonzero for registers that repeat every `window` bytes (a power of two), found as in the first window; the
    /// hooks, messages and trace events still see the offset as given.
    hwaddr window = 0;
    /// What a read of a bad offset, or of a row that takes no reads, gives.
    V bad_read_value = 0;
    /// A map of the same registers taken in halves, for a block decoded by the width of each access: an access at
    /// an offset with no row here is made of two through that map, at the offset and at the offset with the bit of
    /// the half set, the low half first, and its messages are that map's.
    const RegisterMap* halves = nullptr;
    /// Before a write reaches its row, after the offset was found good; false drops the write untraced.
    bool (*write_allowed)(S* s, hwaddr offset) = nullptr;
    /// A device whose messages differ from the usual ones gives its own.
    void (*log_bad_offset)(const char* prefix, hwaddr offset, bool write) = nullptr;
    /// For a write at a bad offset, or of a row that takes none, where the message shows the value; it comes
    /// before `log_bad_offset` and `log_wrong_direction`.
    void (*log_bad_write)(const char* prefix, hwaddr offset, V value) = nullptr;
    /// Given the value that the write would have stored, as it was written.
    void (*log_read_only)(const char* prefix, hwaddr offset, V value) = nullptr;
    /// For an access of a row in the direction it does not take (`no_read`, `no_write`); by default it is logged
    /// as at a bad offset.
    void (*log_wrong_direction)(const char* prefix, hwaddr offset, bool write) = nullptr;
};

enum class RegisterReset { Warm, Cold };

void register_map_log_bad_offset(const char* prefix, hwaddr offset, bool write);
/// "Bad offset" and the offset in plain hex, as many blocks log it.
void register_map_log_bad_offset_hex(const char* prefix, hwaddr offset, bool write);
void register_map_log_read_only(const char* prefix, hwaddr offset);

template <class S, class V>
void register_map_bad_offset(const RegisterMap<S, V>& map, hwaddr offset, bool write) {
    (map.log_bad_offset ? map.log_bad_offset : register_map_log_bad_offset)(write ? map.write_prefix : map.read_prefix,
                                                                            offset, write);
}

template <class S, class V>
void register_map_wrong_direction(const RegisterMap<S, V>& map, hwaddr offset, bool write) {
    if (map.log_wrong_direction) {
        map.log_wrong_direction(write ? map.write_prefix : map.read_prefix, offset, write);
    } else {
        register_map_bad_offset(map, offset, write);
    }
}

/// The row that holds `offset`, and the register's index in it; null if none does.
template <class S, class V>
const RegisterRow<S, V>* register_map_find(const RegisterMap<S, V>& map, hwaddr offset, unsigned* index) {
    if (map.window) {
        offset &= map.window - 1;
    }
    const hwaddr word = offset & ~hwaddr(map.step - 1);
    size_t lo = 0;
    size_t hi = map.rows.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (map.rows[mid].end(map.step) <= word) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == map.rows.size()) {
        return nullptr;
    }
    const RegisterRow<S, V>& row = map.rows[lo];
    if (word < row.offset || (offset != word && !map.word_access && !row.word_access)) {
        return nullptr;
    }
    *index = unsigned((word - row.offset) / map.step);
    return &row;
}

/// Whether a row holds `offset` and takes accesses of `size` bytes: the `accepts` of a region whose registers each
/// take one width, which refuses the others before they reach the map.
template <class S, class V>
bool register_map_takes(const RegisterMap<S, V>& map, hwaddr offset, unsigned size) {
    unsigned index = 0;
    const RegisterRow<S, V>* row = register_map_find(map, offset, &index);
    return row && (row->size == 0 || row->size == size);
}

template <class S, class V>
V register_map_read(const RegisterMap<S, V>& map, S* s, hwaddr offset, unsigned size) {
    unsigned index = 0;
    const RegisterRow<S, V>* row = register_map_find(map, offset, &index);
    if (!row && map.halves && size > 1) {
        const unsigned half = size / 2;
        const V low = register_map_read(*map.halves, s, offset, half);
        return low | V(register_map_read(*map.halves, s, offset | half, half) << (8 * half));
    }
    if (!row) {
        register_map_bad_offset(map, offset, false);
        return map.bad_read_value;
    }
    if (row->no_read) {
        register_map_wrong_direction(map, offset, false);
        return map.bad_read_value;
    }
    V value = row->field ? row->field.get(s, index) : row->reset;
    if (row->post_read) {
        value = row->post_read(s, offset, value);
    }
    if (row->cor && row->field) {
        row->field.set(s, index, row->field.get(s, index) & ~row->cor);
    }
    if (map.trace_read && !row->untraced) {
        map.trace_read(offset, size, value);
    }
    return value;
}

template <class S, class V>
void register_map_write(const RegisterMap<S, V>& map, S* s, hwaddr offset, std::type_identity_t<V> value,
                        unsigned size) {
    unsigned index = 0;
    const RegisterRow<S, V>* row = register_map_find(map, offset, &index);
    if (!row && map.halves && size > 1) {
        const unsigned half = size / 2;
        const V half_mask = (V{1} << (8 * half)) - 1;
        register_map_write(*map.halves, s, offset, value & half_mask, half);
        register_map_write(*map.halves, s, offset | half, (value >> (8 * half)) & half_mask, half);
        return;
    }
    if (!row || row->no_write) {
        if (map.log_bad_write) {
            map.log_bad_write(map.write_prefix, offset, value);
        } else if (!row) {
            register_map_bad_offset(map, offset, true);
        } else {
            register_map_wrong_direction(map, offset, true);
        }
        return;
    }
    if (map.write_allowed && !map.write_allowed(s, offset)) {
        return;
    }
    if (map.trace_write) {
        map.trace_write(offset, size, value);
    }
    if (row->ro == ~V{0}) {
        if (map.log_read_only) {
            map.log_read_only(map.write_prefix, offset, value);
        } else {
            register_map_log_read_only(map.write_prefix, offset);
        }
        return;
    }
    if (row->pre_write) {
        value = row->pre_write(s, offset, value);
    }
    const V old = row->field ? row->field.get(s, index) : row->reset;
    V next = value;
    switch (row->alias) {
    case RegisterAlias::None: break;
    case RegisterAlias::Set: next = old | value; break;
    case RegisterAlias::Clear: next = old & ~value; break;
    case RegisterAlias::Toggle: next = old ^ value; break;
    }
    const V kept = row->ro | row->w1c;
    const V stored = (old & row->ro) | (next & ~kept & row->mask) | (old & row->w1c & ~value);
    if (row->field) {
        row->field.set(s, index, stored);
    }
    if (row->post_write) {
        row->post_write(s, offset, old, value);
    }
}

/// What a block's MMIO handlers take before they reach its map: the size of a read and of a write (0 takes every
/// size), and the handlers of an access of another size, which log it; such a read gives what its handler returns
/// and such a write is dropped.
struct RegisterAccess {
    unsigned read_size = 0;
    unsigned write_size = 0;
    bool or_wider = false;  ///< Sizes above the given ones are taken too.
    uint64_t (*bad_read)(void* opaque, hwaddr offset) = nullptr;
    void (*bad_write)(void* opaque, hwaddr offset, uint64_t value) = nullptr;
    /// Added to the offset of every access: a second region that serves rows further into the map.
    hwaddr base = 0;
    DeviceEndian endianness = DEVICE_ENDIAN_NATIVE;
    MemoryRegionOps::Valid valid{};

    constexpr bool takes(unsigned want, unsigned size) const {
        return want == 0 || size == want || (or_wider && size > want);
    }
};

template <const auto& Map, const RegisterAccess& Access>
uint64_t register_map_mmio_read(typename std::remove_cvref_t<decltype(Map)>::State* s, hwaddr offset, unsigned size) {
    if (!Access.takes(Access.read_size, size)) {
        return Access.bad_read(s, offset);
    }
    return register_map_read(Map, s, Access.base + offset, size);
}

template <const auto& Map, const RegisterAccess& Access>
void register_map_mmio_write(typename std::remove_cvref_t<decltype(Map)>::State* s, hwaddr offset, uint64_t value,
                             unsigned size) {
    if (!Access.takes(Access.write_size, size)) {
        Access.bad_write(s, offset, value);
        return;
    }
    register_map_write(Map, s, Access.base + offset, typename std::remove_cvref_t<decltype(Map)>::Value(value), size);
}

/// The region operations of a block that is its map alone: `register_map_ops<timer_map, timer_access>`. The
/// region's opaque pointer is the map's state.
inline constexpr RegisterAccess register_access_any{};

template <const auto& Map, const RegisterAccess& Access = register_access_any>
constexpr MemoryRegionOps register_map_ops{
    .read = hook<register_map_mmio_read<Map, Access>>,
    .write = hook<register_map_mmio_write<Map, Access>>,
    .endianness = Access.endianness,
    .valid = Access.valid,
};

/// Sets every register with a field to its reset value; a warm reset leaves the rows marked `cold`.
template <class S, class V>
void register_map_reset(const RegisterMap<S, V>& map, S* s, RegisterReset kind) {
    for (const RegisterRow<S, V>& row : map.rows) {
        if (!row.field || (row.cold && kind == RegisterReset::Warm)) {
            continue;
        }
        for (unsigned i = 0; i < row.count; i++) {
            row.field.set(s, i, row.reset);
        }
    }
}

}  // namespace zova
