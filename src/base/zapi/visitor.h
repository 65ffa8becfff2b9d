// Visitors move typed values to and from other forms: value trees, strings and option sets.
//
// One function describes a value to any visitor: an input visitor fills the value in, an output visitor reads it.
//
//     uint32_t count;              visit_type(v, name, &count, errp);
//     std::vector<uint16_t> cpus;  visit_type(v, name, &cpus, errp);
//     SocketAddress address;       visit_type(v, name, &address, errp);   // Any type of the schema.
//
// `name` is the member's name within a record, and null within a list. Failed input leaves a scalar as it was and a
// record or list partly filled, so read into a new value. Schema types are plain values, which copy and free
// themselves. A visitor serves one walk, in one thread.

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/zapi/enum.h"
#include "base/zobject/zobject.h"

namespace zova {

struct CompatPolicy;

enum class VisitorType { VISITOR_INPUT = 1, VISITOR_OUTPUT = 2 };
using enum VisitorType;

/// What a kind of visitor implements; its users call the visit_ functions below. An operation that the kind does not
/// override fails with an error, unless its comment says otherwise.
class Visitor {
public:
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;
    virtual ~Visitor();

    virtual bool start_struct(const char* name, Error** errp);
    virtual bool check_struct(Error**) { return true; }
    virtual void end_struct() {}

    virtual bool start_list(const char* name, Error** errp);
    virtual bool next_list() { return false; }
    virtual bool check_list(Error**) { return true; }
    virtual void end_list() {}

    /// Input only: the kind of value that `name` holds, which stays unread.
    virtual bool start_alternate(const char* name, ZType* found, Error** errp);

    virtual bool type_int64(const char* name, int64_t* obj, Error** errp) = 0;
    virtual bool type_uint64(const char* name, uint64_t* obj, Error** errp) = 0;
    virtual bool type_size(const char* name, uint64_t* obj, Error** errp) { return type_uint64(name, obj, errp); }
    virtual bool type_bool(const char* name, bool* obj, Error** errp) = 0;
    virtual bool type_str(const char* name, std::string* obj, Error** errp) = 0;
    virtual bool type_number(const char* name, double* obj, Error** errp);
    virtual bool type_any(const char* name, Ref<ZObject>* obj, Error** errp);
    virtual bool type_null(const char* name, Error** errp);

    /// Output only: a string that has no value at all. By default it is the empty string.
    virtual bool absent_str(const char* name, Error** errp);

    /// By default, whether an optional member is present is what the record says.
    virtual bool optional(const char*, bool present) { return present; }

    /// By default no member is refused or left out for its special features.
    virtual bool policy_reject(const char*, unsigned, Error**) { return false; }
    virtual bool policy_skip(const char*, unsigned) { return false; }

    /// Output only: delivers the result.
    virtual void complete() {}

    const VisitorType type;
    const CompatPolicy* compat_policy = nullptr;  ///< Null accepts everything.

protected:
    explicit Visitor(VisitorType direction) : type(direction) {}

    /// Fails because this kind of visitor has no form for `what`.
    static bool refuse(const char* name, const char* what, Error** errp);
};

using VisitorPtr = std::unique_ptr<Visitor>;

inline bool visit_is_input(const Visitor* v) { return v->type == VISITOR_INPUT; }

/// `policy` must outlive the visitor.
inline void visit_set_policy(Visitor* v, const CompatPolicy* policy) { v->compat_policy = policy; }

/// Ends an output visit: the result appears where the visitor was told to put it.
void visit_complete(Visitor* v);

// A record by hand: start, the members, check (input refuses what was not read) and, if start succeeded, end.

bool visit_start_struct(Visitor* v, const char* name, Error** errp);
bool visit_check_struct(Visitor* v, Error** errp);
void visit_end_struct(Visitor* v);

/// Whether to visit an optional member: on input whether it was given, on output `present`.
bool visit_optional(Visitor* v, const char* name, bool present);

/// For a member with special features: whether the policy refuses it, with an error, or leaves it out.
bool visit_policy_reject(Visitor* v, const char* name, unsigned special_features, Error** errp);
bool visit_policy_skip(Visitor* v, const char* name, unsigned special_features);

// A list by hand goes the same way.

bool visit_start_list(Visitor* v, const char* name, Error** errp);
/// Input only: whether an element remains to be read.
bool visit_next_list(Visitor* v);
bool visit_check_list(Visitor* v, Error** errp);
void visit_end_list(Visitor* v);

/// Input only: the kind of value that `name` holds, so that the caller can choose what to read it as.
bool visit_start_alternate(Visitor* v, const char* name, ZType* found, Error** errp);
/// Closes an alternate that `visit_start_alternate` opened, once `obj`, the branch chosen, has been visited.
void visit_end_alternate(Visitor* v, const void* obj);

// Scalars. The narrow integers refuse input that is out of their range.

bool visit_type_int(Visitor* v, const char* name, int64_t* obj, Error** errp);
bool visit_type_int8(Visitor* v, const char* name, int8_t* obj, Error** errp);
bool visit_type_int16(Visitor* v, const char* name, int16_t* obj, Error** errp);
bool visit_type_int32(Visitor* v, const char* name, int32_t* obj, Error** errp);
bool visit_type_int64(Visitor* v, const char* name, int64_t* obj, Error** errp);
bool visit_type_uint8(Visitor* v, const char* name, uint8_t* obj, Error** errp);
bool visit_type_uint16(Visitor* v, const char* name, uint16_t* obj, Error** errp);
bool visit_type_uint32(Visitor* v, const char* name, uint32_t* obj, Error** errp);
bool visit_type_uint64(Visitor* v, const char* name, uint64_t* obj, Error** errp);
/// A byte count, which text may give with a suffix such as "k" or "G".
bool visit_type_size(Visitor* v, const char* name, uint64_t* obj, Error** errp);
bool visit_type_bool(Visitor* v, const char* name, bool* obj, Error** errp);
bool visit_type_str(Visitor* v, const char* name, std::string* obj, Error** errp);
/// A string that may be unset, which output shows as the empty string or, to people, as "<null>".
bool visit_type_str(Visitor* v, const char* name, std::optional<std::string>* obj, Error** errp);
bool visit_type_number(Visitor* v, const char* name, double* obj, Error** errp);
bool visit_type_any(Visitor* v, const char* name, Ref<ZObject>* obj, Error** errp);
bool visit_type_null(Visitor* v, const char* name, Error** errp);
bool visit_type_enum(Visitor* v, const char* name, int* obj, const ZEnumLookup* lookup, Error** errp);

// The same, chosen by the value's type. Only sizes need their own function.

inline bool visit_type(Visitor* v, const char* name, int8_t* obj, Error** errp) {
    return visit_type_int8(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, int16_t* obj, Error** errp) {
    return visit_type_int16(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, int32_t* obj, Error** errp) {
    return visit_type_int32(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, int64_t* obj, Error** errp) {
    return visit_type_int(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, uint8_t* obj, Error** errp) {
    return visit_type_uint8(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, uint16_t* obj, Error** errp) {
    return visit_type_uint16(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, uint32_t* obj, Error** errp) {
    return visit_type_uint32(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, uint64_t* obj, Error** errp) {
    return visit_type_uint64(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, bool* obj, Error** errp) {
    return visit_type_bool(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, std::string* obj, Error** errp) {
    return visit_type_str(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, double* obj, Error** errp) {
    return visit_type_number(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, Ref<ZObject>* obj, Error** errp) {
    return visit_type_any(v, name, obj, errp);
}
inline bool visit_type(Visitor* v, const char* name, std::nullptr_t*, Error** errp) {
    return visit_type_null(v, name, errp);
}

template <ZapiEnum E>
bool visit_type(Visitor* v, const char* name, E* obj, Error** errp) {
    int value = visit_is_input(v) ? 0 : static_cast<int>(*obj);
    if (!visit_type_enum(v, name, &value, zapi_enum_table(E{}), errp)) {
        return false;
    }
    if (visit_is_input(v)) {
        *obj = static_cast<E>(value);
    }
    return true;
}

/// A type whose members an overload of visit_members() visits, as the schema's structures and unions are.
template <class T>
concept ZapiRecord = requires(Visitor* v, T* obj) {
    visit_members(v, obj, nullptr);
};

template <ZapiRecord T>
bool visit_type(Visitor* v, const char* name, T* obj, Error** errp) {
    if (!visit_start_struct(v, name, errp)) {
        return false;
    }
    const bool ok = visit_members(v, obj, errp) && visit_check_struct(v, errp);
    visit_end_struct(v);
    return ok;
}

template <class T>
bool visit_type(Visitor* v, const char* name, std::vector<T>* list, Error** errp) {
    if (!visit_start_list(v, name, errp)) {
        return false;
    }
    const bool input = visit_is_input(v);
    if (input) {
        list->clear();
    }
    bool ok = true;
    for (size_t i = 0; ok && (input ? visit_next_list(v) : i < list->size()); i++) {
        ok = visit_type(v, nullptr, input ? &list->emplace_back() : &(*list)[i], errp);
    }
    ok = ok && visit_check_list(v, errp);
    visit_end_list(v);
    return ok;
}

}  // namespace zova
