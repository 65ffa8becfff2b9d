// The heterogeneous memory attribute table.

#include "hw/acpi/hmat.h"

#include <algorithm>
#include <cassert>

#include "base/util/byte_order.h"
#include "machine/board/numa.h"

namespace zova {
namespace {

// Serialises the machine's NUMA settings into an HMAT: build_hmat opens the table,
// hmat_build_table_structs fills in the body, and the table is then closed with the linker. The
// body holds one proximity entry per node, then the latency and bandwidth matrices, then the cache
// structures. The list of nodes with CPUs is built once and passed to every matrix, so they share
// the same row order. Integers are appended little-endian, and each structure states its own
// length.
constexpr uint16_t HMAT_MPDA_TYPE = 0, HMAT_LB_TYPE = 1, HMAT_CACHE_TYPE = 2;
// These lengths are written into the structures, so they must equal the bytes the builders append:
// 2+2+4+2+2+4+4+4+8+8 = 40 and 2+2+4+4+4+8+4+2+2 = 32.
constexpr uint32_t HMAT_MPDA_LENGTH = 40, HMAT_CACHE_LENGTH = 32;
constexpr uint16_t HMAT_PROXIMITY_INITIATOR_VALID = 0x1;
constexpr uint8_t HMAT_LB_WRITE_LATENCY = 2;  // the last of the latency types

/// Memory proximity domain attributes of node `mem_node`.
void build_hmat_mpda(AcpiByteArray& table_data, uint16_t flags, uint32_t initiator, uint32_t mem_node) {
    build_append_int_le(table_data, HMAT_MPDA_TYPE, 2);
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, HMAT_MPDA_LENGTH, 4);
    build_append_int_le(table_data, flags, 2);
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, initiator, 4);
    build_append_int_le(table_data, mem_node, 4);
    build_append_int_le(table_data, 0, 4);  // reserved
    build_append_int_le(table_data, 0, 8);  // reserved
    build_append_int_le(table_data, 0, 8);  // reserved
}

/// A locality latency and bandwidth structure: the matrix of one record, rows by initiator.
void build_hmat_lb(AcpiByteArray& table_data, const HMAT_LB_Info* hmat_lb, uint32_t num_initiator, uint32_t num_target,
                   const std::vector<uint32_t>& initiator_list) {
    // 32 fixed bytes, 4 for each initiator and target number, and 2 for each matrix entry. Two
    // initiators and three targets give 32 + 8 + 12 + 12 = 64.
    const uint32_t lb_length = 32 + 4 * num_initiator + 4 * num_target + 2 * num_initiator * num_target;
    assert(hmat_lb->hierarchy < 16 && "the memory hierarchy is a four-bit field");
    build_append_int_le(table_data, HMAT_LB_TYPE, 2);
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, lb_length, 4);
    build_append_int_le(table_data, hmat_lb->hierarchy, 1);  // flags: the memory hierarchy
    build_append_int_le(table_data, hmat_lb->data_type, 1);
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, num_initiator, 4);
    build_append_int_le(table_data, num_target, 4);
    build_append_int_le(table_data, 0, 4);  // reserved
    // Latencies in picoseconds, bandwidths in MiB per second.
    const uint32_t base_unit =
        hmat_lb->data_type <= HMAT_LB_WRITE_LATENCY ? uint32_t(hmat_lb->base * 1000) : uint32_t(hmat_lb->base >> 20);
    build_append_int_le(table_data, base_unit, 8);
    for (uint32_t initiator : initiator_list) {
        build_append_int_le(table_data, initiator, 4);
    }
    // Every node is listed as a target in number order, so a target's column equals its node
    // number.
    for (uint32_t target = 0; target < num_target; ++target) {
        build_append_int_le(table_data, target, 4);
    }
    // Starts at zero, so a pair for which no value was given keeps the entry 0.
    std::vector<uint16_t> entries(size_t(num_initiator) * num_target, 0);
    for (const HMAT_LB_Data& lb : hmat_lb->list) {
        const auto row = std::ranges::find(initiator_list, lb.initiator);
        // Skips pairs whose initiator has no CPU or whose target does not exist, and a zero base,
        // which would divide by zero below.
        if (row == initiator_list.end() || lb.target >= num_target || !hmat_lb->base) {
            continue;
        }
        // The row is the position in initiator_list, not the node number. With initiators {0, 2}
        // and three targets, the pair (2, 1) lands at 1 * 3 + 1 = 4. The value is stored in units
        // of the base: 300 with base 100 becomes 3.
        entries[size_t(row - initiator_list.begin()) * num_target + lb.target] = uint16_t(lb.data / hmat_lb->base);
    }
    for (uint16_t entry : entries) {
        build_append_int_le(table_data, entry, 2);
    }
}

/// Memory-side cache information of one level of a node, which has `total_levels` levels.
void build_hmat_cache(AcpiByteArray& table_data, uint8_t total_levels, const NumaHmatCacheOptions& cache) {
    // From bit 0 upward: total levels, this level, associativity and policy in four bits each,
    // then the line size in the upper 16. Values 2, 1, 1, 2 and a 64-byte line give 0x402112.
    const uint32_t attributes = uint32_t(total_levels & 0xF) | uint32_t(cache.level & 0xF) << 4 |
                                uint32_t(uint32_t(cache.associativity) & 0xF) << 8 |
                                uint32_t(uint32_t(cache.policy) & 0xF) << 12 | uint32_t(cache.line) << 16;
    build_append_int_le(table_data, HMAT_CACHE_TYPE, 2);
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, HMAT_CACHE_LENGTH, 4);
    build_append_int_le(table_data, cache.node_id, 4);
    build_append_int_le(table_data, 0, 4);  // reserved
    build_append_int_le(table_data, cache.size, 8);
    build_append_int_le(table_data, attributes, 4);
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, 0, 2);  // no SMBIOS handles
}

}  // namespace

void hmat_build_table_structs(AcpiByteArray& table_data, NumaState* numa_state) {
    build_append_int_le(table_data, 0, 4);  // reserved
    const int num_nodes = numa_state->num_nodes;
    for (int i = 0; i < num_nodes; ++i) {
        const uint16_t initiator = numa_state->nodes[size_t(i)].initiator;
        // An initiator number of MAX_NODES or more means none is known. The number is still
        // written, but the clear flag tells the guest to ignore it.
        const uint16_t flags = initiator < MAX_NODES ? HMAT_PROXIMITY_INITIATOR_VALID : 0;
        build_hmat_mpda(table_data, flags, initiator, uint32_t(i));
    }

    std::vector<uint32_t> initiator_list;
    for (int i = 0; i < num_nodes; ++i) {
        if (numa_state->nodes[size_t(i)].has_cpu) {
            initiator_list.push_back(uint32_t(i));
        }
    }
    for (int hierarchy = 0; hierarchy < HMAT_LB_LEVELS; ++hierarchy) {
        for (int type = 0; type < HMAT_LB_TYPES; ++type) {
            const HMAT_LB_Info* hmat_lb = numa_state->hmat_lb[hierarchy][type].get();
            // A record without data produces no structure at all, rather than a matrix of zeros.
            if (hmat_lb && !hmat_lb->list.empty()) {
                build_hmat_lb(table_data, hmat_lb, uint32_t(initiator_list.size()), uint32_t(num_nodes),
                              initiator_list);
            }
        }
    }

    for (int i = 0; i < num_nodes; ++i) {
        // The levels are counted before any structure is written, because each cache structure
        // carries the node's total. Counting starts at level 1.
        uint8_t levels = 0;
        for (int level = 1; level < HMAT_LB_LEVELS; ++level) {
            levels += numa_state->hmat_cache[i][level] ? 1 : 0;
        }
        for (int level = 1; level <= levels; ++level) {
            if (const NumaHmatCacheOptions* cache = numa_state->hmat_cache[i][level].get()) {
                build_hmat_cache(table_data, levels, *cache);
            }
        }
    }
}

void build_hmat(AcpiByteArray& table_data, BIOSLinker* linker, NumaState* numa_state, const char* oem_id,
                const char* oem_table_id) {
    AcpiTable table{.sig = "HMAT", .rev = 2, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    hmat_build_table_structs(table_data, numa_state);
    acpi_table_end(linker, &table);
}

}  // namespace zova
