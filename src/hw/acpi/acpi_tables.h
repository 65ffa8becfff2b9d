// Builders of the ACPI tables whose layout is the same on every board: the root pointer and root tables, the
// FADT, MCFG, SLIT, the SRAT memory affinity structure and the PPTT. Each appends one table to the table data
// and queues the linker commands that it needs; the board decides which tables there are and in which order.

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hw/acpi/aml_build.h"

namespace zova {

struct Machine;

struct AcpiGenericAddress {
    uint8_t space_id = 0;
    uint8_t bit_width = 0;
    uint8_t bit_offset = 0;
    uint8_t access_width = 0;
    uint64_t address = 0;
};

enum AcpiGenericAddressSpace : uint8_t {
    AML_AS_SYSTEM_MEMORY = 0,
    AML_AS_SYSTEM_IO = 1,
    AML_AS_PCI_CONFIG = 2,
};
enum AcpiAccessWidth : uint8_t { AML_AS_ANY = 0, AML_AS_BYTE = 1, AML_AS_WORD = 2, AML_AS_DWORD = 3, AML_AS_QWORD = 4 };

struct AcpiRsdpData {
    const char* oem_id = nullptr;  ///< Six bytes, copied as they are.
    uint8_t revision = 0;          ///< 0 or 2.
    std::optional<uint32_t> rsdt_tbl_offset;
    std::optional<uint32_t> xsdt_tbl_offset;
};

// FADT flags and boot-architecture bits.
inline constexpr uint32_t ACPI_FADT_F_HW_REDUCED_ACPI = 1u << 20;
inline constexpr uint16_t ACPI_FADT_ARM_PSCI_COMPLIANT = 1u << 0;
inline constexpr uint16_t ACPI_FADT_ARM_PSCI_USE_HVC = 1u << 1;

struct AcpiFadtData {
    AcpiGenericAddress pm1a_cnt;
    AcpiGenericAddress pm1a_evt;
    AcpiGenericAddress pm_tmr;
    AcpiGenericAddress gpe0_blk;
    AcpiGenericAddress reset_reg;
    AcpiGenericAddress sleep_ctl;
    AcpiGenericAddress sleep_sts;
    uint8_t reset_val = 0;
    uint8_t rev = 0;  ///< 1, 3, 5 or 6.
    uint32_t flags = 0;
    uint32_t smi_cmd = 0;
    uint16_t sci_int = 0;
    uint8_t int_model = 0;
    uint8_t acpi_enable_cmd = 0;
    uint8_t acpi_disable_cmd = 0;
    uint8_t rtc_century = 0;
    uint16_t plvl2_lat = 0;
    uint16_t plvl3_lat = 0;
    uint16_t arm_boot_arch = 0;
    uint16_t iapc_boot_arch = 0;
    uint8_t minor_ver = 0;
    std::optional<uint32_t> facs_tbl_offset;
    std::optional<uint32_t> dsdt_tbl_offset;
    std::optional<uint32_t> xdsdt_tbl_offset;
};

struct AcpiMcfgInfo {
    uint64_t base = 0;
    uint32_t size = 0;
};

// SRAT memory affinity flags.
enum MemoryAffinityFlags : uint32_t {
    MEM_AFFINITY_NOFLAGS = 0,
    MEM_AFFINITY_ENABLED = 1u << 0,
    MEM_AFFINITY_HOTPLUGGABLE = 1u << 1,
    MEM_AFFINITY_NON_VOLATILE = 1u << 2,
};

void build_rsdp(AcpiByteArray& tbl, BIOSLinker* linker, const AcpiRsdpData& rsdp_data);
void build_rsdt(AcpiByteArray& table_data, BIOSLinker* linker, const std::vector<uint32_t>& table_offsets,
                const char* oem_id, const char* oem_table_id);
void build_xsdt(AcpiByteArray& table_data, BIOSLinker* linker, const std::vector<uint32_t>& table_offsets,
                const char* oem_id, const char* oem_table_id);
void build_fadt(AcpiByteArray& tbl, BIOSLinker* linker, const AcpiFadtData& f, const char* oem_id,
                const char* oem_table_id);
void build_mcfg(AcpiByteArray& table_data, BIOSLinker* linker, const AcpiMcfgInfo& info, const char* oem_id,
                const char* oem_table_id);
void build_slit(AcpiByteArray& table_data, BIOSLinker* linker, Machine* ms, const char* oem_id,
                const char* oem_table_id);
void build_srat_memory(AcpiByteArray& table_data, uint64_t base, uint64_t len, int node, MemoryAffinityFlags flags);
void build_pptt(AcpiByteArray& table_data, BIOSLinker* linker, Machine* ms, const char* oem_id,
                const char* oem_table_id);
void build_processor_hierarchy_node(AcpiByteArray& tbl, uint32_t flags, uint32_t parent, uint32_t id);

}  // namespace zova
