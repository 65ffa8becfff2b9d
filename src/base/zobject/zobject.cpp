// Reference counting and equality for all nodes, and the scalar kinds.

#include "base/zobject/zobject.h"

#include <cstdio>

#include "base/util/assertions.h"
#include "base/util/wipe.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

/// Its first reference is never released.
constinit ZNull the_null;

void zobject_destroy(const ZObject* obj) {
    switch (obj->type) {
    case ZTYPE_ZNUM: return delete zobject_to<ZNum>(obj);
    case ZTYPE_ZSTRING: return delete zobject_to<ZString>(obj);
    case ZTYPE_ZDICT: return delete zobject_to<ZDict>(obj);
    case ZTYPE_ZLIST: return delete zobject_to<ZList>(obj);
    case ZTYPE_ZBOOL: return delete zobject_to<ZBool>(obj);
    case ZTYPE_NONE:
    case ZTYPE_ZNULL: break;
    }
    assert_not_reached();
}

bool znum_is_equal(const ZNum* x, const ZNum* y) {
    if (x->kind == ZNUM_DOUBLE || y->kind == ZNUM_DOUBLE) {
        return x->kind == y->kind && x->dbl == y->dbl;
    }
    return znum_get_try_int(x) == znum_get_try_int(y) && znum_get_try_uint(x) == znum_get_try_uint(y);
}

}  // namespace

void ref_acquire(const ZObject* obj) { obj->refcnt.fetch_add(1, std::memory_order_relaxed); }

void ref_release(const ZObject* obj) {
    const size_t before = obj->refcnt.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before == 1) {
        zobject_destroy(obj);
    }
}

bool zobject_is_equal(const ZObject* x, const ZObject* y) {
    if (!x || !y) {
        return x == y;
    }
    if (x->type != y->type) {
        return false;
    }
    switch (x->type) {
    case ZTYPE_ZNULL: return true;
    case ZTYPE_ZNUM: return znum_is_equal(zobject_to<ZNum>(x), zobject_to<ZNum>(y));
    case ZTYPE_ZSTRING: return zobject_to<ZString>(x)->text == zobject_to<ZString>(y)->text;
    case ZTYPE_ZDICT: return zdict_is_equal(zobject_to<ZDict>(x), zobject_to<ZDict>(y));
    case ZTYPE_ZLIST: return zlist_is_equal(zobject_to<ZList>(x), zobject_to<ZList>(y));
    case ZTYPE_ZBOOL: return zobject_to<ZBool>(x)->value == zobject_to<ZBool>(y)->value;
    case ZTYPE_NONE: break;
    }
    assert_not_reached();
}

Ref<ZNum> znum_new_int(int64_t value) { return make_ref<ZNum>(value); }

Ref<ZNum> znum_new_uint(uint64_t value) { return make_ref<ZNum>(value); }

Ref<ZNum> znum_new_double(double value) { return make_ref<ZNum>(value); }

std::optional<int64_t> znum_get_try_int(const ZNum* num) {
    if (num->kind == ZNUM_I64) {
        return num->i64;
    }
    if (num->kind == ZNUM_U64 && num->u64 <= INT64_MAX) {
        return int64_t(num->u64);
    }
    return std::nullopt;
}

std::optional<uint64_t> znum_get_try_uint(const ZNum* num) {
    if (num->kind == ZNUM_U64) {
        return num->u64;
    }
    if (num->kind == ZNUM_I64 && num->i64 >= 0) {
        return uint64_t(num->i64);
    }
    return std::nullopt;
}

int64_t znum_get_int(const ZNum* num) {
    const std::optional<int64_t> value = znum_get_try_int(num);
    assert(value);
    return *value;
}

uint64_t znum_get_uint(const ZNum* num) {
    const std::optional<uint64_t> value = znum_get_try_uint(num);
    assert(value);
    return *value;
}

double znum_get_double(const ZNum* num) {
    switch (num->kind) {
    case ZNUM_I64: return double(num->i64);
    case ZNUM_U64: return double(num->u64);
    case ZNUM_DOUBLE: return num->dbl;
    }
    assert_not_reached();
}

std::string znum_to_string(const ZNum* num) {
    switch (num->kind) {
    case ZNUM_I64: return std::to_string(num->i64);
    case ZNUM_U64: return std::to_string(num->u64);
    case ZNUM_DOUBLE: {
        char text[32];
        snprintf(text, sizeof text, "%.17g", num->dbl);
        return text;
    }
    }
    assert_not_reached();
}

Ref<ZString> zstring_from_text(std::string_view text) {
    return make_ref<ZString>(std::string(text.substr(0, text.find('\0'))));
}

ZString::~ZString() {
    if (wipe_when_freed) {
        // What is being destroyed is no longer const.
        wipe_secret(const_cast<char*>(text.data()), text.size());
    }
}

void zobject_wipe_strings_when_freed(const ZObject* tree) {
    if (const ZString* string = zobject_to<ZString>(tree)) {
        string->wipe_when_freed = true;
    } else if (const ZDict* dict = zobject_to<ZDict>(tree)) {
        for (const ZDictEntry& entry : *dict) {
            zobject_wipe_strings_when_freed(entry.value.get());
        }
    } else if (const ZList* list = zobject_to<ZList>(tree)) {
        for (const Ref<ZObject>& element : *list) {
            zobject_wipe_strings_when_freed(element.get());
        }
    }
}

Ref<ZBool> zbool_new(bool value) { return make_ref<ZBool>(value); }

Ref<ZNull> znull_get() { return Ref<ZNull>(&the_null); }

}  // namespace zova
