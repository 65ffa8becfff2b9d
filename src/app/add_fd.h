// The -add-fd option.

#pragma once

namespace zova {

/// Moves the inherited descriptors into their sets. A failure ends the program.
void add_fd_options_apply();

}  // namespace zova
