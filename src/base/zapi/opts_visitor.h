// The visitor that reads a record from an option set.

#pragma once

#include "base/zapi/visitor.h"

namespace zova {

struct ZovaOpts;

/// Every member, however deeply nested, is read from the option of its own name. A repeated option is a list, in
/// which "0-3" is a range of integers; as a scalar its last value counts. `opts` must outlive the visitor.
VisitorPtr opts_visitor_new(const ZovaOpts* opts);

}  // namespace zova
