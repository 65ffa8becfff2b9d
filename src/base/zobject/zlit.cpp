// Literal value trees.

#include "base/zobject/zlit.h"

#include "base/util/assertions.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {

Ref<ZObject> zobject_from_zlit(const ZLitObject& literal) {
    switch (literal.type) {
    case ZTYPE_ZNULL: return znull_get();
    case ZTYPE_ZNUM: return znum_new_int(literal.number);
    case ZTYPE_ZSTRING: return zstring_from_text(literal.text);
    case ZTYPE_ZBOOL: return zbool_new(literal.boolean);
    case ZTYPE_ZDICT: {
        Ref<ZDict> dict = zdict_create();
        for (const ZLitDictEntry& entry : std::span(literal.entries, literal.count)) {
            zdict_put_value(dict.get(), entry.key, zobject_from_zlit(entry.value));
        }
        return dict;
    }
    case ZTYPE_ZLIST: {
        Ref<ZList> list = zlist_create();
        for (const ZLitObject& element : std::span(literal.elements, literal.count)) {
            zlist_append_value(list.get(), zobject_from_zlit(element));
        }
        return list;
    }
    case ZTYPE_NONE: break;
    }
    assert_not_reached();
}

bool zlit_equal_zobject(const ZLitObject& literal, const ZObject* obj) {
    return zobject_is_equal(zobject_from_zlit(literal).get(), obj);
}

}  // namespace zova
