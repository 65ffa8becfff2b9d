// Semihosting: guest software's use of host services through a special instruction. This is its
// configuration, from -semihosting and -semihosting-config, and the guest command line that they build.
// It is set before the machine is built and does not change afterwards.

#pragma once

#include <string>
#include <vector>

namespace zova {

enum class SemihostingTarget { Auto, Native, Gdb };

struct SemihostingConfig {
    bool enabled = false;
    bool userspace_enabled = false;  ///< Also for calls made by unprivileged code.
    SemihostingTarget target = SemihostingTarget::Auto;
    std::vector<std::string> argv;
    std::string chardev;  ///< The console's character device, or empty.
};

const SemihostingConfig& semihosting_config();

/// -semihosting.
void semihosting_enable_default();
/// -semihosting-config. Returns 1 after reporting an error, else 0.
int semihosting_parse_config(const char* text);

bool semihosting_is_enabled(bool is_user);
SemihostingTarget semihosting_target();
int semihosting_argc();
/// Null at or beyond argc.
const char* semihosting_arg(int index);
/// The arguments joined by single blanks, or null when there are none.
const char* semihosting_cmdline();

/// When no "arg" was given: the kernel's file name, then its command line split at blanks.
void semihosting_args_from_kernel(const char* kernel_filename, const char* kernel_cmdline);

}  // namespace zova
