// The life of an object: allocation, the order of its initialisers and finalisers, and its reference count.

#include "base/zom/object.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/zom/type_record.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(object_dynamic_cast_assert, "%s->%.*s (%s:%d:%s)");

ObjectClass* class_or_abort(std::string_view type_name) {
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass) {
        error_report_msg("missing object type '%s'", std::string(type_name).c_str());
        abort();
    }
    return klass;
}

void run_instance_init(Object* obj, const TypeRecord* type) {
    if (type->parent) {
        run_instance_init(obj, type->parent);
    }
    if (type->instance_init) {
        type->instance_init(obj);
    }
}

void run_leaf_first(Object* obj, void (*TypeRecord::*step)(Object*)) {
    for (const TypeRecord* type = obj->klass->type; type; type = type->parent) {
        if (type->*step) {
            (type->*step)(obj);
        }
    }
}

void object_initialize_with_type(Object* obj, const TypeRecord* type) {
    obj->klass = type->klass;
    obj->properties = new PropertyTable;
    object_ref(obj);
    for (const TypeRecord* level = type; level; level = level->parent) {
        for (ObjectProperty* prop : level->properties.ordered()) {
            if (prop->init) {
                prop->init(obj, prop);
            }
        }
    }
    run_instance_init(obj, type);
    run_leaf_first(obj, &TypeRecord::instance_post_init);
}

void object_free(Object* obj) {
    const InstanceLayout* layout = obj->klass->type->instance_layout;
    layout->destroy(obj);
    operator delete (obj, std::align_val_t{layout->align});
}

/// The children that live inside `obj`'s own memory, as members of its record.
std::vector<Object*> embedded_children(Object* obj) {
    std::vector<Object*> embedded;
    const auto* begin = reinterpret_cast<const char*>(obj);
    const char* end = begin + obj->klass->type->instance_layout->size;
    object_child_foreach(obj, [&](Object* child) {
        const auto* at = reinterpret_cast<const char*>(child);
        if (at > begin && at < end) {
            embedded.push_back(child);
        }
        return 0;
    });
    return embedded;
}

void object_finalize(Object* obj) {
    const std::vector<Object*> embedded = obj->free ? embedded_children(obj) : std::vector<Object*>{};
    object_release_properties(obj);
    delete std::exchange(obj->properties, nullptr);
    run_leaf_first(obj, &TypeRecord::instance_finalize);
    assert(obj->ref == 0);
    assert(obj->parent == nullptr);
    if (!obj->free) {
        return;
    }
    // A member that something still holds once it has left its place (a bus lets go of a child only after a grace
    // period) finalizes when that hold ends, so the memory it lives in must last until then.
    const bool held = std::ranges::any_of(embedded, [](Object* child) { return child->ref.load() > 0; });
    if (held) {
        call_rcu([obj] { obj->free(obj); });
    } else {
        obj->free(obj);
    }
}

}  // namespace

Object* object_new_with_class(ObjectClass* klass) {
    const TypeRecord* type = klass->type;
    assert(!type->abstract);
    const InstanceLayout* layout = type->instance_layout;

    // A record with a constructor of its own is not cleared by the language.
    void* memory = operator new (layout->size, std::align_val_t{layout->align});
    memset(memory, 0, layout->size);
    Object* obj = layout->construct(memory);
    assert(obj == memory);

    object_initialize_with_type(obj, type);
    obj->free = object_free;
    return obj;
}

Object* object_new(std::string_view type_name) { return object_new_with_class(class_or_abort(type_name)); }

void object_initialize(Object* obj, size_t size, std::string_view type_name) {
    const TypeRecord* type = class_or_abort(type_name)->type;
    assert(!type->abstract);
    assert(size >= type->instance_layout->size);
    assert(obj->ref == 0);
    object_initialize_with_type(obj, type);
}

Object* object_ref(Object* obj) {
    if (obj) {
        const uint32_t before = obj->ref.fetch_add(1, std::memory_order_relaxed);
        assert(before < INT_MAX);
    }
    return obj;
}

void object_unref(Object* obj) {
    if (!obj) {
        return;
    }
    const uint32_t before = obj->ref.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before == 1) {
        object_finalize(obj);
    }
}

Object* object_dynamic_cast(Object* obj, std::string_view type_name) {
    return obj && object_class_dynamic_cast(obj->klass, type_name) ? obj : nullptr;
}

Object* object_dynamic_cast_assert(Object* obj, std::string_view type_name, CastSite site) {
    if (trace_object_dynamic_cast_assert_enabled()) {
        trace_object_dynamic_cast_assert(obj && obj->klass ? object_get_typename(obj) : "(null)", int(type_name.size()),
                                         type_name.data(), site.file, site.line, site.function);
    }
    return obj;
}

}  // namespace zova
