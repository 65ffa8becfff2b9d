// The visitors that read and build value trees.

#pragma once

#include "base/zapi/visitor.h"

namespace zova {

/// Reads `root`, in which every scalar must be of the right kind, as JSON gives them.
VisitorPtr zobject_input_visitor_new(ZObject* root);

/// Reads `root`, in which every scalar is a string to be parsed, as key=value text gives them.
VisitorPtr zobject_input_visitor_new_keyval(ZObject* root);

/// Reads a JSON object or else key=value text, whose first key defaults to `implied_key`. Null on a syntax error.
VisitorPtr zobject_input_visitor_new_str(const char* text, const char* implied_key, Error** errp);

/// Reads a flat dictionary as if it had been key=value text, though it may hold numbers and booleans.
/// Null if its keys do not nest.
VisitorPtr zdict_stringify_scalars(const ZDict* flat, Error** errp);

/// Builds a tree, which visit_complete() stores in `result`.
VisitorPtr zobject_output_visitor_new(Ref<ZObject>* result);

/// `value` as a tree.
template <class T>
Ref<ZObject> zapi_to_zobject(const T& value) {
    Ref<ZObject> result;
    const VisitorPtr v = zobject_output_visitor_new(&result);
    visit_type(v.get(), nullptr, const_cast<T*>(&value), nullptr);  // Output neither writes nor fails.
    visit_complete(v.get());
    return result;
}

/// The T that an input visitor holds. A null visitor, whose maker has set the error, gives nothing.
template <class T>
std::optional<T> zapi_read(const VisitorPtr& v, Error** errp) {
    std::optional<T> value(std::in_place);
    if (!v || !visit_type(v.get(), nullptr, &*value, errp)) {
        value.reset();
    }
    return value;
}

template <class T>
std::optional<T> zapi_from_zobject(ZObject* root, Error** errp) {
    return zapi_read<T>(zobject_input_visitor_new(root), errp);
}

}  // namespace zova
