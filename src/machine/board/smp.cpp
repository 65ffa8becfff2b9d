// The machine's CPU topology: completing the counts of "smp" that the user left out, and checking the whole.

#include <cstdint>
#include <string>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "machine/board/machine.h"
#include "schema/machine.h"

namespace zova {
namespace {

std::string cpu_hierarchy_to_string(const MachineClass* mc, const CpuTopology& smp) {
    std::string text = string_printf("sockets (%u)", smp.sockets);
    if (mc->smp_props.dies_supported) {
        string_append_printf(text, " * dies (%u)", smp.dies);
    }
    if (mc->smp_props.clusters_supported) {
        string_append_printf(text, " * clusters (%u)", smp.clusters);
    }
    string_append_printf(text, " * cores (%u)", smp.cores);
    string_append_printf(text, " * threads (%u)", smp.threads);
    return text;
}

}  // namespace

bool machine_parse_smp_config(Machine* machine, const SMPConfiguration& config, Error** errp) {
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    const std::optional<int64_t>* members[] = {&config.cpus,  &config.sockets, &config.dies,   &config.clusters,
                                               &config.cores, &config.threads, &config.maxcpus};
    static bool zero_warned;
    for (const std::optional<int64_t>* member : members) {
        if (*member && (**member < 0 || **member > UINT32_MAX)) {
            error_set_msg(errp, "Invalid CPU topology: each count must lie between 0 and %u", UINT32_MAX);
            return false;
        }
        if (*member && **member == 0) {
            warn_report_once_cond(&zero_warned,
                                  "Deprecated CPU topology (considered invalid): CPU topology parameters must be "
                                  "greater than zero");
        }
    }
    // A count that is absent or 0 has not been given.
    const auto count = [](const std::optional<int64_t>& member) -> uint64_t { return member.value_or(0); };
    uint64_t cpus = count(config.cpus);
    uint64_t sockets = count(config.sockets);
    uint64_t dies = count(config.dies);
    uint64_t clusters = count(config.clusters);
    uint64_t cores = count(config.cores);
    uint64_t threads = count(config.threads);
    uint64_t maxcpus = count(config.maxcpus);

    if (dies > 1 && !mc->smp_props.dies_supported) {
        error_set_msg(errp, "dies not supported by this machine's CPU topology");
        return false;
    }
    if (clusters > 1 && !mc->smp_props.clusters_supported) {
        error_set_msg(errp, "clusters not supported by this machine's CPU topology");
        return false;
    }
    dies = dies ? dies : 1;
    clusters = clusters ? clusters : 1;

    // Each count is below 2^32, so a product of four fits in 128 bits; the ones that matter fit in 64 once
    // checked. Missing counts are derived from maxcpus with products that must not be zero.
    const auto one_if_missing = [](uint64_t& value) { value = value ? value : 1; };
    const auto divide = [](uint64_t total, unsigned __int128 divisor) -> uint64_t {
        return divisor > total ? 0 : static_cast<uint64_t>(total / divisor);
    };
    if (cpus == 0 && maxcpus == 0) {
        one_if_missing(sockets);
        one_if_missing(cores);
        one_if_missing(threads);
    } else {
        maxcpus = maxcpus ? maxcpus : cpus;
        using Wide = unsigned __int128;
        if (mc->smp_props.prefer_sockets) {
            if (sockets == 0) {
                one_if_missing(cores);
                one_if_missing(threads);
                sockets = divide(maxcpus, Wide(cores) * threads * dies * clusters);
            } else if (cores == 0) {
                one_if_missing(threads);
                cores = divide(maxcpus, Wide(sockets) * threads * dies * clusters);
            }
        } else {
            if (cores == 0) {
                one_if_missing(sockets);
                one_if_missing(threads);
                cores = divide(maxcpus, Wide(sockets) * threads * dies * clusters);
            } else if (sockets == 0) {
                one_if_missing(threads);
                sockets = divide(maxcpus, Wide(cores) * threads * dies * clusters);
            }
        }
        if (threads == 0) {
            threads = divide(maxcpus, Wide(sockets) * cores * dies * clusters);
        }
    }

    const unsigned __int128 product = static_cast<unsigned __int128>(sockets) * dies * clusters * cores * threads;
    if (cpus == 0 && maxcpus == 0) {
        if (product > UINT32_MAX) {
            error_set_msg(errp, "Invalid CPU topology: the product of the hierarchy is too large");
            return false;
        }
        maxcpus = static_cast<uint64_t>(product);
    }
    cpus = cpus ? cpus : maxcpus;

    // Checked before anything is stored, so that a refused write leaves the machine as it was.
    const CpuTopology smp{
        .cpus = static_cast<unsigned>(cpus),
        .sockets = static_cast<unsigned>(sockets),
        .dies = static_cast<unsigned>(dies),
        .clusters = static_cast<unsigned>(clusters),
        .cores = static_cast<unsigned>(cores),
        .threads = static_cast<unsigned>(threads),
        .max_cpus = static_cast<unsigned>(maxcpus),
    };
    if (product != maxcpus) {
        error_set_msg(errp, "Invalid CPU topology: product of the hierarchy must match maxcpus: %s != maxcpus (%u)",
                      cpu_hierarchy_to_string(mc, smp).c_str(), smp.max_cpus);
        return false;
    }
    if (smp.cpus > smp.max_cpus) {
        error_set_msg(errp,
                      "Invalid CPU topology: maxcpus must be equal to or greater than smp: %s == maxcpus (%u) < "
                      "smp_cpus (%u)",
                      cpu_hierarchy_to_string(mc, smp).c_str(), smp.max_cpus, smp.cpus);
        return false;
    }
    if (smp.cpus < static_cast<unsigned>(mc->min_cpus)) {
        error_set_msg(errp, "Invalid SMP CPUs %d. The min CPUs supported by machine '%s' is %d", smp.cpus,
                      mc->name.c_str(), mc->min_cpus);
        return false;
    }
    if (smp.max_cpus > static_cast<unsigned>(mc->max_cpus)) {
        error_set_msg(errp, "Invalid SMP CPUs %d. The max CPUs supported by machine '%s' is %d", smp.max_cpus,
                      mc->name.c_str(), mc->max_cpus);
        return false;
    }
    machine->smp = smp;
    return true;
}

}  // namespace zova
