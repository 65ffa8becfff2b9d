// The visitor that renames one member, which is how a property alias reaches its target.

#pragma once

#include "base/zapi/visitor.h"

namespace zova {

/// Answers a visit of the member `from` with a visit of `to` on `target`, which its owner still has to complete.
VisitorPtr visitor_forward_field(Visitor* target, std::string_view from, std::string_view to);

}  // namespace zova
