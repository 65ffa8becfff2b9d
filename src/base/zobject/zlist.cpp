// ZList.

#include "base/zobject/zlist.h"

#include <algorithm>

namespace zova {

Ref<ZList> zlist_create() { return make_ref<ZList>(); }

Ref<ZList> zlist_copy(const ZList* list) {
    Ref<ZList> copy = zlist_create();
    copy->elements = list->elements;
    return copy;
}

void zlist_append_value(ZList* list, Ref<ZObject> value) { list->elements.push_back(std::move(value)); }

void zlist_append_int(ZList* list, int64_t value) { zlist_append_value(list, znum_new_int(value)); }

void zlist_append_bool(ZList* list, bool value) { zlist_append_value(list, zbool_new(value)); }

void zlist_append_string(ZList* list, std::string_view value) { zlist_append_value(list, zstring_from_text(value)); }

void zlist_append_null(ZList* list) { zlist_append_value(list, znull_get()); }

Ref<ZObject> zlist_pop(ZList* list) {
    if (!list || zlist_empty(list)) {
        return nullptr;
    }
    Ref<ZObject> first = std::move(list->elements.front());
    list->elements.erase(list->elements.begin());
    return first;
}

ZObject* zlist_peek(const ZList* list) { return !list || zlist_empty(list) ? nullptr : list->elements.front().get(); }

bool zlist_is_equal(const ZList* x, const ZList* y) {
    return std::equal(x->begin(), x->end(), y->begin(), y->end(),
                      [](const Ref<ZObject>& a, const Ref<ZObject>& b) { return zobject_is_equal(a.get(), b.get()); });
}

}  // namespace zova
