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
    obj->live_members = 1;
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

void object_release_memory(Object* obj);

void object_member_released(Object* obj) {
    const uint32_t before = obj->live_members.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before == 1) {
        object_release_memory(obj);
    }
}

/// Once the object and every member made inside it are finalized: freed if it was allocated, else handed on to the
/// record that it is a member of.
void object_release_memory(Object* obj) {
    if (obj->free) {
        obj->free(obj);
    } else if (Object* container = std::exchange(obj->container, nullptr)) {
        object_member_released(container);
    }
}

void object_finalize(Object* obj) {
    object_release_properties(obj);
    delete std::exchange(obj->properties, nullptr);
    run_leaf_first(obj, &TypeRecord::instance_finalize);
    assert(obj->ref == 0);
    assert(obj->parent == nullptr);
    // A member that something still holds once it has left its place (a view keeps the owners of its regions until it
    // is reclaimed, a bus its children for a grace period) finalizes when that hold ends, and the memory it lives in
    // must last until then.
    object_member_released(obj);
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

void object_adopt_member(Object* parent, Object* child) {
    const auto* begin = reinterpret_cast<const char*>(parent);
    const auto* at = reinterpret_cast<const char*>(child);
    if (at > begin && at < begin + parent->klass->type->instance_layout->size) {
        child->container = parent;
        parent->live_members.fetch_add(1, std::memory_order_relaxed);
    }
}

bool object_unref_unless_last(Object* obj) {
    if (!obj) {
        return true;
    }
    uint32_t count = obj->ref.load(std::memory_order_relaxed);
    while (count > 1 && !obj->ref.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
    assert(count > 0);
    return count > 1;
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
