// The standard ACPI table builders.

#include "hw/acpi/acpi_tables.h"

#include <cassert>
#include <cstring>

#include "machine/board/cpu_slots.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"

namespace zova {
namespace {

// Writes the struct's fields in their declared order as 12 bytes: four single bytes, then the
// 64-bit address. A default-constructed struct therefore gives 12 zero bytes, which build_fadt
// uses for register blocks that are not present.
void build_append_gas_from_struct(AcpiByteArray& tbl, const AcpiGenericAddress& s) {
    build_append_generic_address(tbl, s.space_id, s.bit_width, s.bit_offset, s.access_width, s.address);
}

/// A root table: a pointer to every listed table, each patched by the firmware.
void build_root_table(AcpiByteArray& table_data, BIOSLinker* linker, const std::vector<uint32_t>& table_offsets,
                      const char* sig, int entry_size, const char* oem_id, const char* oem_table_id) {
    AcpiTable table{.sig = sig, .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    for (uint32_t offset : table_offsets) {
        // The slot is reserved as zeros first, because the pointer command needs its offset within
        // the table file. With the 36-byte header and 8-byte entries, the third entry lies 36 + 2
        // * 8 = 52 bytes from the start of the table. An empty list leaves the header alone.
        const size_t entry = acpi_data_push(table_data, size_t(entry_size));
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, uint32_t(entry), uint8_t(entry_size),
                                       ACPI_BUILD_TABLE_FILE, offset);
    }
    acpi_table_end(linker, &table);
}

}  // namespace

// The linker commands below name their fields by fixed offsets (8, 16, 24 and 32) and not by the
// array's size, so no field may change its width or place. Revision 0 stops after 20 bytes,
// revision 2 goes on to 36.
void build_rsdp(AcpiByteArray& tbl, BIOSLinker* linker, const AcpiRsdpData& rsdp_data) {
    // Legacy firmware looks for the pointer in the F segment.
    bios_linker_loader_alloc(linker, ACPI_BUILD_RSDP_FILE, &tbl, 16, true);
    // Bytes already in the array would shift each field away from the offset that its linker
    // command names.
    assert(tbl.empty());
    build_append_padded_str(tbl, "RSD PTR ", 8);
    build_append_int_le(tbl, 0, 1);  // checksum
    // Copies exactly six bytes without looking for a terminator, so the caller must pad a shorter
    // id.
    tbl.insert(tbl.end(), rsdp_data.oem_id, rsdp_data.oem_id + 6);
    build_append_int_le(tbl, rsdp_data.revision, 1);
    build_append_int_le(tbl, 0, 4);  // RSDT address
    // The slot at 8 + 1 + 6 + 1 = 16 is written either way; a revision 2 pointer without an RSDT
    // leaves it zero.
    if (rsdp_data.rsdt_tbl_offset) {
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, 16, 4, ACPI_BUILD_TABLE_FILE,
                                       *rsdp_data.rsdt_tbl_offset);
    }
    // Sums the first 20 bytes only and stores the result in byte 8. It is queued after the RSDT
    // pointer command, whose four bytes lie inside the summed range.
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, 0, 20, 8);
    if (rsdp_data.revision == 0) {
        assert(rsdp_data.rsdt_tbl_offset && "a revision 0 pointer needs an RSDT");
        return;
    }
    assert(rsdp_data.revision == 2 && rsdp_data.xsdt_tbl_offset);
    build_append_int_le(tbl, 36, 4);  // length
    build_append_int_le(tbl, 0, 8);   // XSDT address
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, 24, 8, ACPI_BUILD_TABLE_FILE,
                                   *rsdp_data.xsdt_tbl_offset);
    build_append_int_le(tbl, 0, 1);  // extended checksum
    build_append_int_le(tbl, 0, 3);  // reserved
    // Covers all 36 bytes, the first checksum and the XSDT address among them, so it has to be
    // queued after the commands that fill those two.
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_RSDP_FILE, 0, 36, 32);
}

// Four-byte entries can only hold addresses below 4 GiB; build_xsdt writes the same kind of list
// with eight-byte entries.
void build_rsdt(AcpiByteArray& table_data, BIOSLinker* linker, const std::vector<uint32_t>& table_offsets,
                const char* oem_id, const char* oem_table_id) {
    build_root_table(table_data, linker, table_offsets, "RSDT", 4, oem_id, oem_table_id);
}

void build_xsdt(AcpiByteArray& table_data, BIOSLinker* linker, const std::vector<uint32_t>& table_offsets,
                const char* oem_id, const char* oem_table_id) {
    build_root_table(table_data, linker, table_offsets, "XSDT", 8, oem_id, oem_table_id);
}

// A field's place is nothing but the number of bytes appended before it, so absent blocks are
// written as zeros and not left out. The revision decides where the table stops: 1 after the
// flags, 3 after the extended GPE blocks, 5 after the sleep registers and 6 after the vendor
// identity.
void build_fadt(AcpiByteArray& tbl, BIOSLinker* linker, const AcpiFadtData& f, const char* oem_id,
                const char* oem_table_id) {
    AcpiTable table{.sig = "FACP", .rev = f.rev, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &tbl);
    // Reserves the field in any case and queues a patch only when the table exists. A missing
    // table thus reads as address 0 and the fields behind it keep their places.
    const auto pointer = [&](const std::optional<uint32_t>& offset, int size) {
        const size_t at = acpi_data_push(tbl, size_t(size));
        if (offset) {
            bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, uint32_t(at), uint8_t(size),
                                           ACPI_BUILD_TABLE_FILE, *offset);
        }
    };

    pointer(f.facs_tbl_offset, 4);  // FIRMWARE_CTRL
    pointer(f.dsdt_tbl_offset, 4);  // DSDT
    build_append_int_le(tbl, f.int_model, 1);
    build_append_int_le(tbl, 0, 1);  // Preferred_PM_Profile
    build_append_int_le(tbl, f.sci_int, 2);
    build_append_int_le(tbl, f.smi_cmd, 4);
    build_append_int_le(tbl, f.acpi_enable_cmd, 1);
    build_append_int_le(tbl, f.acpi_disable_cmd, 1);
    build_append_int_le(tbl, 0, 1);  // S4BIOS_REQ
    build_append_int_le(tbl, 0, 1);  // PSTATE_CNT
    // Only the low 32 bits of the address go out here. From revision 3 on, the whole address
    // structure follows in the extended part of the table.
    build_append_int_le(tbl, f.pm1a_evt.address, 4);
    build_append_int_le(tbl, 0, 4);  // PM1b_EVT_BLK
    build_append_int_le(tbl, f.pm1a_cnt.address, 4);
    build_append_int_le(tbl, 0, 4);  // PM1b_CNT_BLK
    build_append_int_le(tbl, 0, 4);  // PM2_CNT_BLK
    build_append_int_le(tbl, f.pm_tmr.address, 4);
    build_append_int_le(tbl, f.gpe0_blk.address, 4);
    build_append_int_le(tbl, 0, 4);  // GPE1_BLK
    // The register structs give widths in bits, while these fields count bytes: a bit_width of 32
    // gives 4. As bit_width is a uint8_t, the largest result is 255 / 8 = 31.
    build_append_int_le(tbl, f.pm1a_evt.bit_width / 8, 1);
    build_append_int_le(tbl, f.pm1a_cnt.bit_width / 8, 1);
    build_append_int_le(tbl, 0, 1);  // PM2_CNT_LEN
    build_append_int_le(tbl, f.pm_tmr.bit_width / 8, 1);
    build_append_int_le(tbl, f.gpe0_blk.bit_width / 8, 1);
    build_append_int_le(tbl, 0, 1);  // GPE1_BLK_LEN
    build_append_int_le(tbl, 0, 1);  // GPE1_BASE
    build_append_int_le(tbl, 0, 1);  // CST_CNT
    build_append_int_le(tbl, f.plvl2_lat, 2);
    build_append_int_le(tbl, f.plvl3_lat, 2);
    build_append_int_le(tbl, 0, 2);  // FLUSH_SIZE
    build_append_int_le(tbl, 0, 2);  // FLUSH_STRIDE
    build_append_int_le(tbl, 0, 1);  // DUTY_OFFSET
    build_append_int_le(tbl, 0, 1);  // DUTY_WIDTH
    build_append_int_le(tbl, 0, 1);  // DAY_ALRM
    build_append_int_le(tbl, 0, 1);  // MON_ALRM
    build_append_int_le(tbl, f.rtc_century, 1);
    // Revision 1 gets zero whatever the caller set, but the two bytes are still written so that
    // the flags stay in place.
    build_append_int_le(tbl, f.rev == 1 ? 0 : f.iapc_boot_arch, 2);
    build_append_int_le(tbl, 0, 1);  // reserved
    build_append_int_le(tbl, f.flags, 4);
    // A revision 1 table is complete at 116 bytes, header included. This path needs its own
    // acpi_table_end, or the length would stay 0 and no checksum would be queued.
    if (f.rev == 1) {
        acpi_table_end(linker, &table);
        return;
    }

    build_append_gas_from_struct(tbl, f.reset_reg);
    build_append_int_le(tbl, f.reset_val, 1);
    // True for 5.1 and for revision 6, but not for 5.0. Both branches write three bytes, so the
    // 64-bit pointers that follow do not move.
    if (f.rev > 5 || (f.rev == 5 && f.minor_ver > 0)) {
        build_append_int_le(tbl, f.arm_boot_arch, 2);
        build_append_int_le(tbl, f.minor_ver, 1);
    } else {
        build_append_int_le(tbl, 0, 3);
    }
    build_append_int_le(tbl, 0, 8);  // X_FIRMWARE_CTRL
    pointer(f.xdsdt_tbl_offset, 8);  // X_DSDT
    const AcpiGenericAddress none;
    build_append_gas_from_struct(tbl, f.pm1a_evt);
    build_append_gas_from_struct(tbl, none);  // X_PM1b_EVT_BLK
    build_append_gas_from_struct(tbl, f.pm1a_cnt);
    build_append_gas_from_struct(tbl, none);  // X_PM1b_CNT_BLK
    build_append_gas_from_struct(tbl, none);  // X_PM2_CNT_BLK
    build_append_gas_from_struct(tbl, f.pm_tmr);
    build_append_gas_from_struct(tbl, f.gpe0_blk);
    build_append_gas_from_struct(tbl, none);  // X_GPE1_BLK
    // The table is 244 bytes long at this point, which is the end for revision 3. The two sleep
    // registers bring it to 268, and the vendor identity of revision 6 to 276.
    if (f.rev > 4) {
        build_append_gas_from_struct(tbl, f.sleep_ctl);
        build_append_gas_from_struct(tbl, f.sleep_sts);
    }
    if (f.rev > 5) {
        assert(f.rev == 6 && "FADT revision above 6");
        build_append_padded_str(tbl, "ZOVA", 8);  // Hypervisor Vendor Identity
    }
    acpi_table_end(linker, &table);
}

void build_mcfg(AcpiByteArray& table_data, BIOSLinker* linker, const AcpiMcfgInfo& info, const char* oem_id,
                const char* oem_table_id) {
    AcpiTable table{.sig = "MCFG", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    build_append_int_le(table_data, 0, 8);  // reserved
    build_append_int_le(table_data, info.base, 8);
    build_append_int_le(table_data, 0, 2);  // PCI segment group
    build_append_int_le(table_data, 0, 1);  // start bus
    // The last bus number, at 1 MiB of window for each bus. A 256 MiB window gives 0x0fffffff >>
    // 20 = 255, and a 64 MiB window gives 63.
    build_append_int_le(table_data, ((info.size - 1) >> 20) & 0xff, 1);
    build_append_int_le(table_data, 0, 4);  // reserved
    acpi_table_end(linker, &table);
}

void build_slit(AcpiByteArray& table_data, BIOSLinker* linker, Machine* ms, const char* oem_id,
                const char* oem_table_id) {
    const NumaState& numa = *ms->numa_state;
    AcpiTable table{.sig = "SLIT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    build_append_int_le(table_data, uint64_t(numa.num_nodes), 8);
    // One byte for each pair, row by row: the distance from node i to node j lies i * num_nodes +
    // j bytes behind the node count. A zero distance counts as not filled in and stops at the
    // assertion.
    for (int i = 0; i < numa.num_nodes; ++i) {
        for (int j = 0; j < numa.num_nodes; ++j) {
            assert(numa.nodes[size_t(i)].distance[size_t(j)] && "NUMA distances are filled before the tables");
            build_append_int_le(table_data, numa.nodes[size_t(i)].distance[size_t(j)], 1);
        }
    }
    acpi_table_end(linker, &table);
}

// Appends one structure and no table header, so the caller opens and closes the SRAT around its
// calls. The fields must add up to the 40 in the length byte.
void build_srat_memory(AcpiByteArray& table_data, uint64_t base, uint64_t len, int node, MemoryAffinityFlags flags) {
    build_append_int_le(table_data, 1, 1);   // type: memory affinity
    build_append_int_le(table_data, 40, 1);  // length
    build_append_int_le(table_data, uint32_t(node), 4);
    build_append_int_le(table_data, 0, 2);  // reserved
    // The low half goes first, as build_append_int_le drops the bits above the requested size:
    // 0x140000000 is written as 0x40000000 and then 1.
    build_append_int_le(table_data, base, 4);
    build_append_int_le(table_data, base >> 32, 4);
    build_append_int_le(table_data, len, 4);
    build_append_int_le(table_data, len >> 32, 4);
    build_append_int_le(table_data, 0, 4);  // reserved
    build_append_int_le(table_data, flags, 4);
    build_append_int_le(table_data, 0, 8);  // reserved
}

// `parent` is the byte offset of the parent node from the start of the table, or 0 for none.
// Nothing is returned, so a caller that needs this node's own offset must take it before the call.
void build_processor_hierarchy_node(AcpiByteArray& tbl, uint32_t flags, uint32_t parent, uint32_t id) {
    build_append_int_le(tbl, 0, 1);   // type: processor hierarchy node
    build_append_int_le(tbl, 20, 1);  // length
    build_append_int_le(tbl, 0, 2);   // reserved
    build_append_int_le(tbl, flags, 4);
    build_append_int_le(tbl, parent, 4);
    build_append_int_le(tbl, id, 4);
    build_append_int_le(tbl, 0, 4);  // private resources
}

// A single pass over the CPU list writes a parent node when its id first appears, then the CPU
// beneath it. One socket with two cores of two threads, without clusters, gives the socket at
// offset 36, core 0 at 56, its threads at 76 and 96, core 1 at 116 and its threads at 136 and 156.
// That only works for a list sorted by socket, cluster and core, which the assertions check.
void build_pptt(AcpiByteArray& table_data, BIOSLinker* linker, Machine* ms, const char* oem_id,
                const char* oem_table_id) {
    constexpr uint32_t PHYSICAL_PACKAGE = 1u << 0, ID_VALID = 1u << 1, IS_THREAD = 1u << 2, IS_LEAF = 1u << 3;
    const bool clusters = MACHINE_GET_CLASS(ms)->smp_props.clusters_supported;
    const std::vector<CPUArchId>& cpus = *MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);

    AcpiTable table{.sig = "PPTT", .rev = 2, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    // Counted from the start of this table and not of the file, which may hold other tables before
    // it.
    const auto offset = [&] { return uint32_t(table_data.size() - table.table_offset); };
    int64_t socket_id = -1, cluster_id = -1, core_id = -1;
    uint32_t socket_offset = 0, cluster_offset = 0, core_offset = 0;
    for (size_t n = 0; n < cpus.size(); ++n) {
        const CpuInstanceProperties& props = cpus[n].props;
        const int64_t socket = props.socket_id.value_or(0);
        if (socket != socket_id) {
            assert(socket > socket_id && "CPUs are listed by socket");
            socket_id = socket;
            // Ids may start again in the next socket. With one core per socket, core 0 of socket 1
            // would otherwise match the remembered core 0 and hang its threads under socket 0.
            cluster_id = -1;
            core_id = -1;
            socket_offset = offset();
            build_processor_hierarchy_node(table_data, PHYSICAL_PACKAGE, 0, uint32_t(socket));
        }
        if (clusters) {
            const int64_t cluster = props.cluster_id.value_or(0);
            if (cluster != cluster_id) {
                assert(cluster > cluster_id && "CPUs are listed by cluster");
                cluster_id = cluster;
                core_id = -1;
                cluster_offset = offset();
                build_processor_hierarchy_node(table_data, 0, socket_offset, uint32_t(cluster));
            }
        } else {
            // Without clusters, the socket itself becomes the parent of the cores.
            cluster_offset = socket_offset;
        }
        // With one thread per core the core is itself the leaf, so no separate core node is
        // written. Leaves carry the CPU's index in the list as their id, not its core or thread
        // id.
        if (ms->smp.threads == 1) {
            build_processor_hierarchy_node(table_data, ID_VALID | IS_LEAF, cluster_offset, uint32_t(n));
            continue;
        }
        const int64_t core = props.core_id.value_or(0);
        if (core != core_id) {
            assert(core > core_id && "CPUs are listed by core");
            core_id = core;
            core_offset = offset();
            build_processor_hierarchy_node(table_data, 0, cluster_offset, uint32_t(core));
        }
        build_processor_hierarchy_node(table_data, ID_VALID | IS_THREAD | IS_LEAF, core_offset, uint32_t(n));
    }
    acpi_table_end(linker, &table);
}

}  // namespace zova
