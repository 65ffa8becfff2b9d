// The properties and the user-creatable hooks that all event loops share.

#include "base/zom/event_loop_base.h"

#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/user_creatable.h"

namespace zova {
namespace {

template <int64_t EventLoopBase::*Param>
void event_loop_base_get_param(EventLoopBase* base, Visitor* v, const char* name, void*, Error** errp) {
    visit_type(v, name, &(base->*Param), errp);
}

template <int64_t EventLoopBase::*Param>
void event_loop_base_set_param(EventLoopBase* base, Visitor* v, const char* name, void*, Error** errp) {
    const auto update_params = EVENT_LOOP_BASE_GET_CLASS(base)->update_params;
    if (event_loop_read_param(v, name, &(base->*Param), errp) && update_params) {
        update_params(base, errp);
    }
}

template <int64_t EventLoopBase::*Param>
void add_param(ObjectClass* klass, const char* name) {
    object_class_property_add(klass, name, "int", hook<event_loop_base_get_param<Param>>,
                              hook<event_loop_base_set_param<Param>>);
}

void event_loop_base_complete(EventLoopBase* base, Error** errp) {
    if (const auto init = EVENT_LOOP_BASE_GET_CLASS(base)->init) {
        init(base, errp);
    }
}

bool event_loop_base_can_be_deleted(EventLoopBase* base) {
    const auto can_be_deleted = EVENT_LOOP_BASE_GET_CLASS(base)->can_be_deleted;
    return !can_be_deleted || can_be_deleted(base);
}

void event_loop_base_class_init(ObjectClass* klass) {
    UserCreatableClass* ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = hook<event_loop_base_complete>;
    ucc->can_be_deleted = hook<event_loop_base_can_be_deleted>;

    add_param<&EventLoopBase::aio_max_batch>(klass, "aio-max-batch");
    add_param<&EventLoopBase::thread_pool_min>(klass, "thread-pool-min");
    add_param<&EventLoopBase::thread_pool_max>(klass, "thread-pool-max");
}

const TypeRegistration<EventLoopBase, EventLoopBaseClass> event_loop_base_type{{
    .name = TYPE_EVENT_LOOP_BASE,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_init = hook<event_loop_base_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

bool event_loop_read_param(Visitor* v, const char* name, int64_t* param, Error** errp) {
    int64_t value = 0;
    if (!visit_type(v, name, &value, errp)) {
        return false;
    }
    if (value < 0) {
        error_set_msg(errp, "%s value must be in range [0, %ld]", name, INT64_MAX);
        return false;
    }
    *param = value;
    return true;
}

}  // namespace zova
