// The compatibility policy.

#include "base/zapi/policy.h"

#include <cstdlib>

#include "schema/compat.h"

namespace zova {

// Holds the shared policy and judges parts of the protocol by their feature bits, for input and
// for output. Constant initialization makes it usable even by constructors that run before main().
constinit CompatPolicy compat_policy;

bool compat_policy_input_ok(unsigned special_features, const CompatPolicy* policy, ErrorClass error_class,
                            const char* kind, const char* name, Error** errp) {
    const auto accepts = [&](unsigned feature, std::optional<CompatPolicyInput> rule, const char* adjective) {
        // A rule that is not set counts as accept.
        if (!(special_features & feature) || rule.value_or(COMPAT_POLICY_INPUT_ACCEPT) == COMPAT_POLICY_INPUT_ACCEPT) {
            return true;
        }
        if (rule == COMPAT_POLICY_INPUT_CRASH) {
            abort();
        }
        error_set_with_class(errp, error_class, "%s %s %s disabled by policy", adjective, kind, name);
        return false;
    };
    // Deprecation is tested first and a refusal ends the test, so a part with both features gets
    // at most one error.
    return !policy || (accepts(ZAPI_DEPRECATED, policy->deprecated_input, "Deprecated") &&
                       accepts(ZAPI_UNSTABLE, policy->unstable_input, "Unstable"));
}

// One hidden feature is enough to hide the part; a null policy hides nothing.
bool compat_policy_hides(unsigned special_features, const CompatPolicy* policy) {
    return policy &&
           (((special_features & ZAPI_DEPRECATED) && policy->deprecated_output == COMPAT_POLICY_OUTPUT_HIDE) ||
            ((special_features & ZAPI_UNSTABLE) && policy->unstable_output == COMPAT_POLICY_OUTPUT_HIDE));
}

}  // namespace zova
