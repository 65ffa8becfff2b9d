// Guest memory dumps: all guest RAM, or a window of it, with the vCPUs' registers, as an ELF core or in the
// kdump-compressed format.

#pragma once

namespace zova {

/// Whether a dump is being written; the machine may not be started or stopped meanwhile.
bool dump_is_active();

}  // namespace zova
