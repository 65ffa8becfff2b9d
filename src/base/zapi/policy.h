// The compatibility policy: whether deprecated and unstable parts of the protocol are accepted and shown.

#pragma once

#include "base/util/error.h"

namespace zova {

struct CompatPolicy;

/// The policy for all commands and events. It is set from the command line before any monitor starts.
extern CompatPolicy compat_policy;

/// Whether input may use the `kind` of part ("command", "parameter" or "value") called `name`, which has the given
/// special features. A null `policy` accepts everything; one that says "crash" aborts.
bool compat_policy_input_ok(unsigned special_features, const CompatPolicy* policy, ErrorClass error_class,
                            const char* kind, const char* name, Error** errp);

/// Whether output leaves out a part with the given special features.
bool compat_policy_hides(unsigned special_features, const CompatPolicy* policy);

}  // namespace zova
