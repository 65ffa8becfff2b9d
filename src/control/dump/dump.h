// Guest memory dumps: all guest RAM, or a window of it, with the vCPUs' registers, as an ELF core or in the
// kdump-compressed format.

#pragma once

namespace zova {

/// Whether a dump is being written; the machine may not be started or stopped meanwhile.
bool dump_is_active();

/// Points where a test can hold the thread that writes a dump. They do nothing unless a test sets them.
struct DumpTestHooks {
    /// The dump is about to be written.
    void (*writing)() = [] {};
    /// Its status is out, and a new dump may start, but its event is not.
    void (*status_out)() = [] {};
    /// Its status and event are out: a new dump may start.
    void (*published)() = [] {};
};
extern DumpTestHooks dump_test_hooks;

}  // namespace zova
