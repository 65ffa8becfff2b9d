// The options that throttle the requests of a drive or of a file-system export: their descriptions, and the
// configuration that a set of them gives.

#pragma once

#include "base/options/opts.h"

namespace zova {

struct ThrottleConfig;

/// In the order that option help lists them.
inline constexpr ZovaOptDesc throttle_opt_descs[] = {
    {"throttling.iops-total", ZOVA_OPT_NUMBER, "limit total I/O operations per second"},
    {"throttling.iops-read", ZOVA_OPT_NUMBER, "limit read operations per second"},
    {"throttling.iops-write", ZOVA_OPT_NUMBER, "limit write operations per second"},
    {"throttling.bps-total", ZOVA_OPT_NUMBER, "limit total bytes per second"},
    {"throttling.bps-read", ZOVA_OPT_NUMBER, "limit read bytes per second"},
    {"throttling.bps-write", ZOVA_OPT_NUMBER, "limit write bytes per second"},
    {"throttling.iops-total-max", ZOVA_OPT_NUMBER, "I/O operations burst"},
    {"throttling.iops-read-max", ZOVA_OPT_NUMBER, "I/O operations read burst"},
    {"throttling.iops-write-max", ZOVA_OPT_NUMBER, "I/O operations write burst"},
    {"throttling.bps-total-max", ZOVA_OPT_NUMBER, "total bytes burst"},
    {"throttling.bps-read-max", ZOVA_OPT_NUMBER, "total bytes read burst"},
    {"throttling.bps-write-max", ZOVA_OPT_NUMBER, "total bytes write burst"},
    {"throttling.iops-total-max-length", ZOVA_OPT_NUMBER, "length of the iops-total-max burst period, in seconds"},
    {"throttling.iops-read-max-length", ZOVA_OPT_NUMBER, "length of the iops-read-max burst period, in seconds"},
    {"throttling.iops-write-max-length", ZOVA_OPT_NUMBER, "length of the iops-write-max burst period, in seconds"},
    {"throttling.bps-total-max-length", ZOVA_OPT_NUMBER, "length of the bps-total-max burst period, in seconds"},
    {"throttling.bps-read-max-length", ZOVA_OPT_NUMBER, "length of the bps-read-max burst period, in seconds"},
    {"throttling.bps-write-max-length", ZOVA_OPT_NUMBER, "length of the bps-write-max burst period, in seconds"},
    {"throttling.iops-size", ZOVA_OPT_NUMBER, "when limiting by iops max size of an I/O in bytes"},
};

/// Resets `config` and fills it from the throttling options of `opts`; throttle_is_valid() checks the result.
void throttle_config_from_opts(ZovaOpts* opts, ThrottleConfig* config);

}  // namespace zova
