// The throttling options of drives and file-system exports.

#include "base/options/throttle_opts.h"

#include <string>

#include "base/util/throttle.h"

namespace zova {
namespace {

/// The buckets that the throttling options fill, each with the name of its three options.
constexpr struct {
    BucketType type;
    const char* name;
} throttle_buckets[] = {
    {THROTTLE_BPS_TOTAL, "bps-total"},  {THROTTLE_BPS_READ, "bps-read"},  {THROTTLE_BPS_WRITE, "bps-write"},
    {THROTTLE_OPS_TOTAL, "iops-total"}, {THROTTLE_OPS_READ, "iops-read"}, {THROTTLE_OPS_WRITE, "iops-write"},
};

}  // namespace

void throttle_config_from_opts(ZovaOpts* opts, ThrottleConfig* config) {
    throttle_config_reset(config);
    for (const auto& bucket : throttle_buckets) {
        const std::string base = std::string("throttling.") + bucket.name;
        LeakyBucket& b = config->buckets[bucket.type];
        b.avg = zova_opt_number_value(opts, base, 0);
        b.max = zova_opt_number_value(opts, base + "-max", 0);
        b.burst_length = zova_opt_number_value(opts, base + "-max-length", 1);
    }
    config->op_size = zova_opt_number_value(opts, "throttling.iops-size", 0);
}

}  // namespace zova
