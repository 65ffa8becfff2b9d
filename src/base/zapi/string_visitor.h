// The visitors that read and write one string: a scalar, or a list of integers such as "1-3,5".
// Records, alternates and arbitrary values have no such form, and fail with an error.

#pragma once

#include "base/zapi/visitor.h"

namespace zova {

VisitorPtr string_input_visitor_new(std::string_view text);

/// visit_complete() stores the text in `result`. `human` adds hexadecimal forms, readable sizes and quotes.
VisitorPtr string_output_visitor_new(bool human, std::string* result);

}  // namespace zova
