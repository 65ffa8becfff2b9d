// How the row macros of vmstate.h find the elements in a member of any type. Nothing here is used directly.

#pragma once

#include <array>
#include <iterator>
#include <memory>
#include <type_traits>

#include "base/util/intrusive_list.h"
#include "base/vmstate/field_types.h"

namespace zova::vmstate_shape {

/// Arrays of any depth, seen as `count` slots in a row.
template <class T>
struct Flat {
    using Slot = T;
    static constexpr size_t count = 1;
};

template <class T, size_t N>
struct Flat<T[N]> {
    using Slot = typename Flat<T>::Slot;
    static constexpr size_t count = N * Flat<T>::count;
};

template <class T, size_t N>
struct Flat<std::array<T, N>> : Flat<T[N]> {};

/// A vector, a string or a span.
template <class M>
concept Dynamic = std::is_same_v<typename Flat<M>::Slot, M> && requires(M member) {
    member.data();
    member.size();
};

template <class M>
struct Storage : Flat<M> {
    static VMStateSlots slots(void* member) { return {member, Flat<M>::count}; }
};

template <Dynamic M>
struct Storage<M> : Flat<typename M::value_type> {
    using Item = Flat<typename M::value_type>;

    static VMStateSlots slots(void* member) {
        M& items = *static_cast<M*>(member);
        return {items.data(), items.size() * Item::count};
    }
    static void resize(void* member, size_t slots) {
        static_cast<M*>(member)->resize((slots + Item::count - 1) / Item::count);
    }
};

/// A slot is an element, or a plain or owning pointer to one.
template <class Slot>
struct Target {
    using Element = Slot;
    static constexpr bool indirect = false;
    static void* follow(void* slot) { return slot; }
};

template <class Slot, class T>
struct PointerTarget {
    static_assert(std::is_class_v<T>, "a pointer to numbers has no capacity: use a vector or a span");
    using Element = T;
    static constexpr bool indirect = true;
    static void* follow(void* slot) { return std::to_address(*static_cast<Slot*>(slot)); }
};

template <class T>
struct Target<T*> : PointerTarget<T*, T> {};

template <class T, class Deleter>
struct Target<std::unique_ptr<T, Deleter>> : PointerTarget<std::unique_ptr<T, Deleter>, T> {};

template <class M>
using ElementOf = typename Target<typename Storage<M>::Slot>::Element;

/// Completes `row`, which says how an element is encoded, with the shape of a member of type M.
template <class M>
constexpr VMStateField place(VMStateField row, const char* name, size_t offset) {
    using Slot = typename Storage<M>::Slot;
    row.name = name;
    row.offset = offset;
    row.size = sizeof(ElementOf<M>);
    row.stride = sizeof(Slot);
    if constexpr (!std::is_same_v<Slot, M>) {
        row.slots = Storage<M>::slots;
    }
    if constexpr (Target<Slot>::indirect) {
        row.follow = Target<Slot>::follow;
    }
    return row;
}

template <class M>
constexpr VMStateField value(const char* name, size_t offset) {
    return place<M>(VMStateType<ElementOf<M>>::element, name, offset);
}

template <class M>
constexpr VMStateField equal(const char* name, size_t offset) {
    return place<M>(VMStateEqualType<ElementOf<M>>::element, name, offset);
}

template <class M>
constexpr VMStateField at_most(const char* name, size_t offset) {
    static_assert(std::is_same_v<ElementOf<M>, int32_t> || std::is_same_v<ElementOf<M>, uint32_t>);
    return place<M>({.info = &vmstate_info_int32_le}, name, offset);
}

template <class M>
constexpr VMStateField record(const char* name, size_t offset, const VMStateDescription& vmsd) {
    static_assert(std::is_class_v<ElementOf<M>> || std::is_union_v<ElementOf<M>>, "a description is of a record");
    return place<M>({.flags = VMS_STRUCT, .vmsd = &vmsd}, name, offset);
}

template <class Record, class Base>
constexpr VMStateField base(const VMStateDescription& vmsd, const char* name = "parent_obj") {
    static_assert(std::is_base_of_v<Base, Record>);
    VMStateField row{.name = name, .size = sizeof(Base), .flags = VMS_STRUCT, .vmsd = &vmsd};
    row.follow = [](void* self) -> void* { return static_cast<Base*>(static_cast<Record*>(self)); };
    return row;
}

/// The encoding is that of the whole member, or else of each of its elements.
template <class M, class T>
constexpr VMStateField custom(const char* name, size_t offset, const VMStateInfoFor<T>& info) {
    if constexpr (std::is_same_v<M, T> || std::is_base_of_v<T, M>) {
        return {.name = name, .offset = offset, .size = sizeof(M), .stride = sizeof(M), .info = &info};
    } else {
        static_assert(std::is_same_v<ElementOf<M>, T>, "the encoding is for another type");
        return place<M>({.info = &info}, name, offset);
    }
}

template <class M>
constexpr VMStateField buffer(const char* name, size_t offset) {
    using Slot = typename Storage<M>::Slot;
    static_assert(std::is_trivially_copyable_v<Slot> && !Target<Slot>::indirect, "a buffer holds plain data");
    return place<M>({.info = &vmstate_info_buffer, .flags = VMS_BUFFER}, name, offset);
}

template <class M>
constexpr VMStateField bitmap(const char* name, size_t offset) {
    static_assert(std::is_same_v<typename Storage<M>::Slot, uint64_t>, "a bitmap is made of 64-bit words");
    return place<M>({.info = &vmstate_info_bitmap, .flags = VMS_BITMAP}, name, offset);
}

template <class Count>
constexpr VMStateField counted(VMStateField row, size_t count_offset) {
    static_assert(std::is_integral_v<Count>, "a count is an integer");
    row.count = {count_offset, [](const void* member) -> uint64_t { return *static_cast<const Count*>(member); }};
    return row;
}

template <class M>
constexpr VMStateField growing(VMStateField row, size_t limit) {
    row.resize = Storage<M>::resize;
    row.flags |= VMS_ALLOC;
    row.num = limit;
    return row;
}

template <class Owner, class Tmp>
inline constexpr VMStateInfo temporary_info{
    "tmp",
    [](ZOVAFile* f, void* owner, size_t, const VMStateField* field) {
        Tmp tmp{static_cast<Owner*>(owner)};
        return vmstate_load_state(f, field->vmsd, &tmp, field->version_id);
    },
    [](ZOVAFile* f, void* owner, size_t, const VMStateField* field, JsonWriter* json) {
        Tmp tmp{static_cast<Owner*>(owner)};
        return vmstate_save_state_current(f, field->vmsd, &tmp, json);
    },
};

/// A new element for a container whose slots are records or own them.
template <class Slot>
Slot fresh_slot() {
    if constexpr (Target<Slot>::indirect) {
        static_assert(!std::is_pointer_v<Slot>, "the container must own its elements");
        return std::make_unique<typename Target<Slot>::Element>();
    } else {
        return Slot();
    }
}

template <class M>
inline constexpr VMStateContainer list_operations{
    [](const void* list) -> size_t { return static_cast<const M*>(list)->size(); },
    [](void* list, VMStateContainer::Visit visit) {
        for (auto& slot : *static_cast<M*>(list)) {
            if (const int result = visit(nullptr, Target<typename M::value_type>::follow(&slot))) {
                return result;
            }
        }
        return 0;
    },
    [](void* member, size_t position, VMStateContainer::Visit fill) {
        using Slot = typename M::value_type;
        M& list = *static_cast<M*>(member);
        Slot slot = fresh_slot<Slot>();
        const int result = fill(nullptr, Target<Slot>::follow(&slot));
        if (result == 0) {
            list.insert(position < list.size() ? std::next(list.begin(), position) : list.end(), std::move(slot));
        }
        return result;
    },
};

/// The elements of an intrusive list are loaded into records made with `new`.
template <class T, ListLink T::*Link>
inline constexpr VMStateContainer list_operations<IntrusiveList<T, Link>>{
    [](const void* list) { return static_cast<const IntrusiveList<T, Link>*>(list)->size(); },
    [](void* list, VMStateContainer::Visit visit) {
        int result = 0;
        static_cast<IntrusiveList<T, Link>*>(list)->find_if([&](T* item) { return result = visit(nullptr, item); });
        return result;
    },
    [](void* member, size_t position, VMStateContainer::Visit fill) {
        auto& list = *static_cast<IntrusiveList<T, Link>*>(member);
        auto item = std::make_unique<T>();
        const int result = fill(nullptr, item.get());
        if (result == 0) {
            const auto at_position = [&](T*) { return position-- == 0; };
            list.insert_before(position == VMStateContainer::END ? nullptr : list.find_if(at_position), item.release());
        }
        return result;
    },
};

/// An integer key is shown to the interpreter as a uint64_t.
template <class M>
using MapKey = std::conditional_t<std::is_integral_v<typename M::key_type>, uint64_t, typename M::key_type>;

template <class M>
inline constexpr VMStateContainer map_operations{
    [](const void* map) -> size_t { return static_cast<const M*>(map)->size(); },
    [](void* map, VMStateContainer::Visit visit) {
        for (auto& [stored_key, slot] : *static_cast<M*>(map)) {
            MapKey<M> key = stored_key;
            if (const int result = visit(&key, Target<typename M::mapped_type>::follow(&slot))) {
                return result;
            }
        }
        return 0;
    },
    [](void* map, size_t, VMStateContainer::Visit fill) {
        using Slot = typename M::mapped_type;
        MapKey<M> key{};
        Slot slot = fresh_slot<Slot>();
        const int result = fill(&key, Target<Slot>::follow(&slot));
        if (result == 0) {
            static_cast<M*>(map)->insert_or_assign(key, std::move(slot));
        }
        return result;
    },
};

template <class M>
constexpr VMStateField list(const char* name, size_t offset, const VMStateInfo& info, const VMStateDescription& vmsd) {
    return {.name = name,
            .offset = offset,
            .size = sizeof(M),
            .info = &info,
            .vmsd = &vmsd,
            .container = &list_operations<M>};
}

template <class M>
constexpr VMStateField map(const char* name, size_t offset, const VMStateDescription& vmsd) {
    static_assert(std::is_integral_v<typename M::key_type>, "a key that is a record needs a description");
    return {.name = name,
            .offset = offset,
            .size = sizeof(M),
            .info = &vmstate_info_gtree,
            .vmsd = &vmsd,
            .container = &map_operations<M>};
}

template <class M>
constexpr VMStateField map(const char* name, size_t offset, const VMStateDescription& vmsd,
                           const VMStateDescription& key_vmsd) {
    static_assert(std::is_class_v<typename M::key_type>, "an integer key needs no description");
    return {.name = name,
            .offset = offset,
            .size = sizeof(M),
            .info = &vmstate_info_gtree,
            .vmsd = &vmsd,
            .key_vmsd = &key_vmsd,
            .container = &map_operations<M>};
}

}  // namespace zova::vmstate_shape
