// ZList: the value tree's list.

#pragma once

#include <vector>

#include "base/zobject/zobject.h"

namespace zova {

/// `for (const Ref<ZObject>& element : *list)` walks the elements.
struct ZList : ZObject {
    static constexpr ZType TAG = ZTYPE_ZLIST;
    ZList() : ZObject(TAG) {}

    auto begin() const { return elements.begin(); }
    auto end() const { return elements.end(); }

    std::vector<Ref<ZObject>> elements;
};

Ref<ZList> zlist_create();

/// A new list that shares the elements of `list`.
Ref<ZList> zlist_copy(const ZList* list);

void zlist_append_value(ZList* list, Ref<ZObject> value);
void zlist_append_int(ZList* list, int64_t value);
void zlist_append_bool(ZList* list, bool value);
void zlist_append_string(ZList* list, std::string_view value);
void zlist_append_null(ZList* list);

/// The first element, taken out or left in; null when the list is null or empty.
Ref<ZObject> zlist_pop(ZList* list);
ZObject* zlist_peek(const ZList* list);

inline bool zlist_empty(const ZList* list) { return list->elements.empty(); }

inline size_t zlist_size(const ZList* list) { return list->elements.size(); }

bool zlist_is_equal(const ZList* x, const ZList* y);

}  // namespace zova
