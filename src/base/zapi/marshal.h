// What the generated visitors, marshallers and event emitters are written in. Other code has no use for it.

#pragma once

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/zapi/values.h"
#include "schema/events.h"

namespace zova {

// Members. `features` are the member's special features.

enum class MemberPolicy { Visit, Skip, Reject };

MemberPolicy visit_member_policy(Visitor* v, const char* name, unsigned features, Error** errp);

template <class T>
bool visit_member(Visitor* v, const char* name, T* obj, unsigned features, Error** errp) {
    const MemberPolicy policy = visit_member_policy(v, name, features, errp);
    return policy == MemberPolicy::Visit ? visit_type(v, name, obj, errp) : policy == MemberPolicy::Skip;
}

/// Whether an optional member is there to be visited; for input, room has then been made for it.
template <class Optional>
bool visit_presence(Visitor* v, const char* name, Optional* obj) {
    const bool present = visit_optional(v, name, obj->has_value());
    if (present && !obj->has_value()) {
        obj->emplace();
    }
    return present;
}

template <class T>
bool visit_member(Visitor* v, const char* name, std::optional<T>* obj, unsigned features, Error** errp) {
    return !visit_presence(v, name, obj) || visit_member(v, name, &**obj, features, errp);
}

template <class T>
bool visit_member(Visitor* v, const char* name, Box<T>* obj, unsigned features, Error** errp) {
    return !visit_presence(v, name, obj) || visit_member(v, name, &**obj, features, errp);
}

bool visit_size_member(Visitor* v, const char* name, uint64_t* obj, unsigned features, Error** errp);
bool visit_size_member(Visitor* v, const char* name, std::optional<uint64_t>* obj, unsigned features, Error** errp);

// Unions and alternates.

/// Calls `visit` on the T in `u`. Output takes a variant that was never filled in as an empty one.
template <class T, class U, class F>
bool with_variant(Visitor* v, U* u, F visit) {
    if (visit_is_input(v)) {
        return visit(&u->template emplace<T>());
    }
    T blank{};
    return visit(u->empty() ? &blank : &u->template get<T>());
}

template <class T, class U>
bool visit_variant(Visitor* v, U* u, Error** errp) {
    return with_variant<T>(v, u, [&](T* variant) { return visit_members(v, variant, errp); });
}

template <class T, class U>
bool visit_wrapped_variant(Visitor* v, U* u, Error** errp) {
    return with_variant<T>(v, u, [&](T* variant) { return visit_type(v, "data", variant, errp); });
}

/// The kind of value that a T is on the wire.
template <class T>
constexpr ZType wire_type() {
    if constexpr (std::is_null_pointer_v<T>) {
        return ZTYPE_ZNULL;
    } else if constexpr (std::is_same_v<T, bool>) {
        return ZTYPE_ZBOOL;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return ZTYPE_ZNUM;
    } else if constexpr (std::is_enum_v<T> || std::is_same_v<T, std::string>) {
        return ZTYPE_ZSTRING;
    } else {
        return ZapiRecord<T> ? ZTYPE_ZDICT : ZTYPE_ZLIST;
    }
}

void visit_refuse_alternate(const char* name, const char* type_name, Error** errp);

template <class... Ts>
bool visit_alternate(Visitor* v, const char* name, const char* type_name, Variant<Ts...>* u, Error** errp) {
    if (visit_is_input(v)) {
        ZType found = ZTYPE_NONE;
        if (!visit_start_alternate(v, name, &found, errp)) {
            return false;
        }
        if (!((found == wire_type<Ts>() && (u->template emplace<Ts>(), true)) || ...)) {
            visit_refuse_alternate(name, type_name, errp);
            return false;
        }
    }
    assert(!u->empty());
    bool ok = false;
    u->visit([&](auto& branch) { ok = visit_type(v, name, &branch, errp); });
    if (visit_is_input(v)) {
        visit_end_alternate(v, u);
    }
    return ok;
}

// Secrets. A marshaller wipes what it read into the members that the schema marks secret before it frees them.

void zapi_wipe_secrets(std::string* text);
/// The value is part of the request, whose strings are wiped when it goes.
void zapi_wipe_secrets(Ref<ZObject>* value);

template <class T>
void zapi_wipe_secrets(std::optional<T>* obj) {
    if (obj->has_value()) {
        zapi_wipe_secrets(&**obj);
    }
}

template <class T>
void zapi_wipe_secrets(Box<T>* obj) {
    if (T* value = obj->get()) {
        zapi_wipe_secrets(value);
    }
}

template <class T>
void zapi_wipe_secrets(std::vector<T>* list) {
    for (T& element : *list) {
        zapi_wipe_secrets(&element);
    }
}

// Commands.

struct ZmpCommandTrace {
    ZmpCommandTrace(const char* command_name, const char* enter_name, const char* exit_name);

    const char* command;
    TraceEvent enter;
    TraceEvent exit;
};

/// One run of a marshaller: read the arguments from input(), start(), call the handler with error(), finish().
class ZmpCall {
public:
    ZmpCall(const ZmpCommandTrace& trace, ZDict* args, Ref<ZObject>* ret, Error** errp);
    ~ZmpCall();

    Visitor* input() const { return input_.get(); }
    Error** error() { return error_.out(); }

    /// Fails if an argument has not been read.
    bool start();

    void finish();

    template <class T>
    void finish(T result) {
        if (Visitor* output = start_result()) {
            visit_type(output, "unused", &result, &error_abort);
        }
        finish();
    }

private:
    /// Null if the handler has failed.
    Visitor* start_result();

    const ZmpCommandTrace& trace_;
    ZDict* args_;
    Ref<ZObject>* ret_;
    Error** errp_;
    VisitorPtr input_;
    VisitorPtr output_;
    LocalError error_;
};

void zmp_command_not_built(const char* name, Error** errp);

// Events.

class ZapiEventBuilder {
public:
    ZapiEventBuilder(ZapiEvent event, unsigned features);
    ~ZapiEventBuilder();

    template <class T>
    void add(const char* name, const T& value, unsigned features) {
        visit_member(output_.get(), name, const_cast<T*>(&value), features, &error_abort);  // Output only reads.
    }

    void emit();

private:
    ZapiEvent event_;
    unsigned features_;
    Ref<ZObject> data_;
    VisitorPtr output_;
};

}  // namespace zova
