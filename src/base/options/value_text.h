// How a value is written in an option text: it ends at a single comma, and ",," stands for a comma.

#pragma once

#include <string>
#include <string_view>

namespace zova {

/// Takes a value, and the comma that ends it, off the front of `text`.
std::string take_option_value(std::string_view& text);

std::string escape_option_value(std::string_view value);

}  // namespace zova
