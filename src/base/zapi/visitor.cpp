// The operations that callers use on any visitor: tracing, range checks and enumerations.

#include "base/zapi/visitor.h"

#include <limits>

#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/zapi/policy.h"

namespace zova {
namespace {

// Passes each operation on a visitor to the matching virtual method, after a trace event where
// there is one. Work common to all visitors is done here, so that implementations deal with few
// types: the narrow integers travel as 64-bit values and are range-checked, and enumerations
// travel as strings. Names reach the virtual methods unchanged, null included, and are replaced
// only for traces and messages. The default methods of Visitor also live here, and most of them
// fail through refuse().
ZOVA_TRACE_EVENT(visit_complete, "v=%p");
ZOVA_TRACE_EVENT(visit_free, "v=%p");
ZOVA_TRACE_EVENT(visit_start_struct, "v=%p name=%s");
ZOVA_TRACE_EVENT(visit_check_struct, "v=%p");
ZOVA_TRACE_EVENT(visit_end_struct, "v=%p");
ZOVA_TRACE_EVENT(visit_start_list, "v=%p name=%s");
ZOVA_TRACE_EVENT(visit_next_list, "v=%p");
ZOVA_TRACE_EVENT(visit_check_list, "v=%p");
ZOVA_TRACE_EVENT(visit_end_list, "v=%p");
ZOVA_TRACE_EVENT(visit_start_alternate, "v=%p name=%s");
ZOVA_TRACE_EVENT(visit_end_alternate, "v=%p obj=%p");
ZOVA_TRACE_EVENT(visit_optional, "v=%p name=%s present=%d");
ZOVA_TRACE_EVENT(visit_policy_reject, "v=%p name=%s");
ZOVA_TRACE_EVENT(visit_policy_skip, "v=%p name=%s");
ZOVA_TRACE_EVENT(visit_type_int, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_int8, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_int16, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_int32, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_int64, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_uint8, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_uint16, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_uint32, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_uint64, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_size, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_bool, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_str, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_number, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_any, "v=%p name=%s obj=%p");
ZOVA_TRACE_EVENT(visit_type_null, "v=%p name=%s");
ZOVA_TRACE_EVENT(visit_type_enum, "v=%p name=%s obj=%p");

// List elements have a null name, which must not reach a "%s".
const char* shown(const char* name) { return text_or(name, "null"); }

// The type of the pointer picks the overload, which lets visit_narrow() serve signed and unsigned
// types with one body.
bool visit_wide(Visitor* v, const char* name, int64_t* obj, Error** errp) { return v->type_int64(name, obj, errp); }
bool visit_wide(Visitor* v, const char* name, uint64_t* obj, Error** errp) { return v->type_uint64(name, obj, errp); }

// Works on a 64-bit copy, so a value that does not fit leaves `*obj` as it was. Reading 300 into a
// uint8_t fails here, where a plain cast would have stored 44.
template <class T>
bool visit_narrow(Visitor* v, const char* name, T* obj, const char* type_name, Error** errp) {
    // On input `*obj` may be uninitialized, so it is not read.
    std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t> wide = visit_is_input(v) ? 0 : *obj;
    if (!visit_wide(v, name, &wide, errp)) {
        return false;
    }
    if (!std::in_range<T>(wide)) {
        error_set_msg(errp, "Parameter '%s' expects %s", shown(name), type_name);
        return false;
    }
    if (visit_is_input(v)) {
        *obj = T(wide);
    }
    return true;
}

// Reads the value's name as a string and stores its number only after both the lookup and the
// policy have accepted it.
bool read_enum(Visitor* v, const char* name, int* obj, const ZEnumLookup* lookup, Error** errp) {
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return false;
    }
    // The default of -1 marks an unknown name. The lookup gets no error pointer, because the
    // message below, which names the parameter, is the one to report.
    const int value = zapi_enum_parse(lookup, text.c_str(), -1, nullptr);
    if (value < 0) {
        error_set_msg(errp, "Parameter '%s' does not accept value '%s'", shown(name), text.c_str());
        return false;
    }
    // `value` indexes the table, so this must follow the check for a negative value. An
    // enumeration without special features has no table.
    if (lookup->special_features && !compat_policy_input_ok(lookup->special_features[value], v->compat_policy,
                                                            ErrorClass::GenericError, "value", text.c_str(), errp)) {
        return false;
    }
    *obj = value;
    return true;
}

}  // namespace

// By now the derived part is gone, so `this` serves only as an address that matches the earlier
// events.
Visitor::~Visitor() { trace_visit_free(this); }

// Returns false in every case, so that a method can report and fail in one return statement.
bool Visitor::refuse(const char* name, const char* what, Error** errp) {
    error_set_msg(errp, "Parameter '%s' is %s, which cannot be given or shown in this form", shown(name), what);
    return false;
}

// StringReader and StringWriter keep this default, which is why a record cannot be read from or
// written to a single string.
bool Visitor::start_struct(const char* name, Error** errp) { return refuse(name, "a structure", errp); }
bool Visitor::start_list(const char* name, Error** errp) { return refuse(name, "a list", errp); }
bool Visitor::start_alternate(const char* name, ZType*, Error** errp) { return refuse(name, "an alternate", errp); }
bool Visitor::type_number(const char* name, double*, Error** errp) { return refuse(name, "a real number", errp); }
bool Visitor::type_any(const char* name, Ref<ZObject>*, Error** errp) { return refuse(name, "a JSON value", errp); }
bool Visitor::type_null(const char* name, Error** errp) { return refuse(name, "null", errp); }

bool Visitor::absent_str(const char* name, Error** errp) {
    std::string empty;
    // The string is a local, so an override of type_str() must copy the text and not keep the
    // pointer.
    return type_str(name, &empty, errp);
}

void visit_complete(Visitor* v) {
    trace_visit_complete(v);
    v->complete();
}

bool visit_start_struct(Visitor* v, const char* name, Error** errp) {
    trace_visit_start_struct(v, shown(name));
    return v->start_struct(name, errp);
}

bool visit_check_struct(Visitor* v, Error** errp) {
    trace_visit_check_struct(v);
    return v->check_struct(errp);
}

// The record overload of visit_type() calls this even after a member or the check has failed, so
// end_struct() must cope with a half-visited record.
void visit_end_struct(Visitor* v) {
    trace_visit_end_struct(v);
    v->end_struct();
}

bool visit_optional(Visitor* v, const char* name, bool present) {
    // Traces what the caller passed, not the answer, which an input visitor may decide
    // differently.
    trace_visit_optional(v, shown(name), present);
    return v->optional(name, present);
}

// True means that the member is refused, the reverse of the functions here that return false on
// failure.
bool visit_policy_reject(Visitor* v, const char* name, unsigned special_features, Error** errp) {
    trace_visit_policy_reject(v, shown(name));
    return v->policy_reject(name, special_features, errp);
}

bool visit_policy_skip(Visitor* v, const char* name, unsigned special_features) {
    trace_visit_policy_skip(v, shown(name));
    return v->policy_skip(name, special_features);
}

bool visit_start_list(Visitor* v, const char* name, Error** errp) {
    trace_visit_start_list(v, shown(name));
    return v->start_list(name, errp);
}

// Only asks and takes nothing: StringReader calls its own next_list() again from check_list() and
// read_integer().
bool visit_next_list(Visitor* v) {
    trace_visit_next_list(v);
    return v->next_list();
}

// The vector overload of visit_type() reads until no element is left, so with StringReader this
// fails only for callers that stop sooner.
bool visit_check_list(Visitor* v, Error** errp) {
    trace_visit_check_list(v);
    return v->check_list(errp);
}

// Like visit_end_struct(), this also runs after a failed element; StringReader relies on it to
// return to reading scalars.
void visit_end_list(Visitor* v) {
    trace_visit_end_list(v);
    v->end_list();
}

bool visit_start_alternate(Visitor* v, const char* name, ZType* found, Error** errp) {
    trace_visit_start_alternate(v, shown(name));
    return v->start_alternate(name, found, errp);
}

// Visitor has no method for this, so the event is all that happens and an implementation cannot
// count on being told.
void visit_end_alternate(Visitor* v, const void* obj) { trace_visit_end_alternate(v, obj); }

// Differs from visit_type_int64() only in its trace event; visit_type() picks this one for an
// int64_t.
bool visit_type_int(Visitor* v, const char* name, int64_t* obj, Error** errp) {
    trace_visit_type_int(v, shown(name), obj);
    return v->type_int64(name, obj, errp);
}

// Accepts -128 to 127; for 200 the error says that the parameter expects int8_t.
bool visit_type_int8(Visitor* v, const char* name, int8_t* obj, Error** errp) {
    trace_visit_type_int8(v, shown(name), obj);
    return visit_narrow(v, name, obj, "int8_t", errp);
}

bool visit_type_int16(Visitor* v, const char* name, int16_t* obj, Error** errp) {
    trace_visit_type_int16(v, shown(name), obj);
    return visit_narrow(v, name, obj, "int16_t", errp);
}

bool visit_type_int32(Visitor* v, const char* name, int32_t* obj, Error** errp) {
    trace_visit_type_int32(v, shown(name), obj);
    return visit_narrow(v, name, obj, "int32_t", errp);
}

bool visit_type_int64(Visitor* v, const char* name, int64_t* obj, Error** errp) {
    trace_visit_type_int64(v, shown(name), obj);
    return v->type_int64(name, obj, errp);
}

bool visit_type_uint8(Visitor* v, const char* name, uint8_t* obj, Error** errp) {
    trace_visit_type_uint8(v, shown(name), obj);
    return visit_narrow(v, name, obj, "uint8_t", errp);
}

bool visit_type_uint16(Visitor* v, const char* name, uint16_t* obj, Error** errp) {
    trace_visit_type_uint16(v, shown(name), obj);
    return visit_narrow(v, name, obj, "uint16_t", errp);
}

bool visit_type_uint32(Visitor* v, const char* name, uint32_t* obj, Error** errp) {
    trace_visit_type_uint32(v, shown(name), obj);
    return visit_narrow(v, name, obj, "uint32_t", errp);
}

bool visit_type_uint64(Visitor* v, const char* name, uint64_t* obj, Error** errp) {
    trace_visit_type_uint64(v, shown(name), obj);
    return v->type_uint64(name, obj, errp);
}

bool visit_type_size(Visitor* v, const char* name, uint64_t* obj, Error** errp) {
    trace_visit_type_size(v, shown(name), obj);
    return v->type_size(name, obj, errp);
}

bool visit_type_bool(Visitor* v, const char* name, bool* obj, Error** errp) {
    trace_visit_type_bool(v, shown(name), obj);
    return v->type_bool(name, obj, errp);
}

bool visit_type_number(Visitor* v, const char* name, double* obj, Error** errp) {
    trace_visit_type_number(v, shown(name), obj);
    return v->type_number(name, obj, errp);
}

bool visit_type_str(Visitor* v, const char* name, std::string* obj, Error** errp) {
    trace_visit_type_str(v, shown(name), obj);
    return v->type_str(name, obj, errp);
}

bool visit_type_str(Visitor* v, const char* name, std::optional<std::string>* obj, Error** errp) {
    if (!visit_is_input(v)) {
        // An unset string goes straight to the visitor and leaves no trace event, while a set one
        // is traced by the overload above.
        return *obj ? visit_type_str(v, name, &**obj, errp) : v->absent_str(name, errp);
    }
    // Input goes through a local, so a failure leaves `*obj` untouched. Success always sets it:
    // empty text gives an empty string, not an unset one.
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return false;
    }
    *obj = std::move(text);
    return true;
}

bool visit_type_any(Visitor* v, const char* name, Ref<ZObject>* obj, Error** errp) {
    // Output needs an object to show, while input may start from a null reference.
    assert(visit_is_input(v) || *obj);
    trace_visit_type_any(v, shown(name), obj);
    return v->type_any(name, obj, errp);
}

bool visit_type_null(Visitor* v, const char* name, Error** errp) {
    trace_visit_type_null(v, shown(name));
    return v->type_null(name, errp);
}

// Leaves two trace events, one for the enumeration and one for the string that carries it. The
// policy on values is applied on input only, in read_enum().
bool visit_type_enum(Visitor* v, const char* name, int* obj, const ZEnumLookup* lookup, Error** errp) {
    trace_visit_type_enum(v, shown(name), obj);
    if (visit_is_input(v)) {
        return read_enum(v, name, obj, lookup, errp);
    }
    std::string text = zapi_enum_lookup(lookup, *obj);
    return visit_type_str(v, name, &text, errp);
}

}  // namespace zova
