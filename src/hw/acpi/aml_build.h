// Building ACPI tables: byte-array primitives, AML nodes that a builder composes the way the source of a table
// reads, resource descriptors for _CRS, and the header, checksum and publication helpers every table needs.
//
// Nodes come from one allocator list that a builder opens with init_aml_allocator and closes with
// free_aml_allocator, which frees every node made since; nodes are never freed one by one. Appending copies the
// child's finished bytes into the parent, so a node may be appended to several parents. Builds run under the
// global lock; only one allocator list is open at a time. The inputs come from code: a broken precondition
// stops the program.

#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hw/acpi/bios_linker_loader.h"

namespace zova {

struct MemoryRegion;
struct Object;
struct PCIHostBridge;

using AcpiByteArray = std::vector<uint8_t>;

/// How a node's bytes are finished when it is appended to its parent.
enum AmlBlockFlags : uint8_t {
    AML_NO_OPCODE = 0,
    AML_OPCODE = 1,
    AML_PACKAGE = 2,
    AML_EXT_PACKAGE = 3,
    AML_BUFFER = 4,
    AML_RES_TEMPLATE = 5,
};

struct Aml {
    AcpiByteArray buf;
    uint8_t op = 0;
    AmlBlockFlags block_flags = AML_NO_OPCODE;
};

enum AmlRegionSpace : uint8_t {
    AML_SYSTEM_MEMORY = 0,
    AML_SYSTEM_IO = 1,
    AML_PCI_CONFIG = 2,
};
enum AmlAccessType : uint8_t {
    AML_ANY_ACC = 0,
    AML_BYTE_ACC = 1,
    AML_WORD_ACC = 2,
    AML_DWORD_ACC = 3,
    AML_QWORD_ACC = 4
};
enum AmlLockRule : uint8_t { AML_NOLOCK = 0, AML_LOCK = 1 };
enum AmlUpdateRule : uint8_t { AML_PRESERVE = 0, AML_WRITE_AS_ONES = 1, AML_WRITE_AS_ZEROS = 2 };
enum AmlSerializeFlag : uint8_t { AML_NOTSERIALIZED = 0, AML_SERIALIZED = 1 };

// Flag values of resource descriptors, as the standard writes them.
enum AmlConsumerAndProducer : uint8_t { AML_CONSUMER_PRODUCER = 0, AML_CONSUMER = 1 };
enum AmlLevelAndEdge : uint8_t { AML_LEVEL = 0, AML_EDGE = 1 };
enum AmlActiveHighAndLow : uint8_t { AML_ACTIVE_HIGH = 0, AML_ACTIVE_LOW = 1 };
enum AmlShared : uint8_t { AML_EXCLUSIVE = 0, AML_SHARED = 1, AML_EXCLUSIVE_AND_WAKE = 2, AML_SHARED_AND_WAKE = 3 };
enum AmlReadAndWrite : uint8_t { AML_READ_ONLY = 0, AML_READ_WRITE = 1 };
enum AmlDecode : uint8_t { AML_POS_DECODE = 0, AML_SUB_DECODE = 1 << 1 };
enum AmlMinFixed : uint8_t { AML_MIN_NOT_FIXED = 0, AML_MIN_FIXED = 1 << 2 };
enum AmlMaxFixed : uint8_t { AML_MAX_NOT_FIXED = 0, AML_MAX_FIXED = 1 << 3 };
enum AmlCacheable : uint8_t { AML_NON_CACHEABLE = 0, AML_CACHEABLE = 1, AML_WRITE_COMBINING = 2, AML_PREFETCHABLE = 3 };
enum AmlISARanges : uint8_t { AML_ISA_ONLY = 1, AML_NON_ISA_ONLY_RANGES = 2, AML_ENTIRE_RANGE = 3 };
enum AmlIODecode : uint8_t { AML_DECODE10 = 0, AML_DECODE16 = 1 };
enum AmlPinConfig : uint8_t { AML_PULL_DEFAULT = 0, AML_PULL_UP = 1, AML_PULL_DOWN = 2, AML_PULL_NONE = 3 };
enum AmlDmaType : uint8_t { AML_COMPATIBILITY = 0, AML_TYPEA = 1, AML_TYPEB = 2, AML_TYPEF = 3 };
enum AmlDmaBusMaster : uint8_t { AML_NOT_BUS_MASTER = 0, AML_BUS_MASTER = 1 };
enum AmlTransferSize : uint8_t { AML_TRANSFER8 = 0, AML_TRANSFER8_16 = 1, AML_TRANSFER16 = 2 };

// Byte arrays.

size_t acpi_data_len(const AcpiByteArray& array);
/// Grows the array by `size` zero bytes and returns where they start.
size_t acpi_data_push(AcpiByteArray& array, size_t size);
void build_append_int_le(AcpiByteArray& array, uint64_t value, int size);
/// The shortest integer term for `value`.
void build_append_integer(AcpiByteArray& array, uint64_t value);
void build_append_nameseg(AcpiByteArray& array, std::string_view name);
[[gnu::format(printf, 2, 3)]] void build_append_namestring(AcpiByteArray& array, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void build_append_namestringv(AcpiByteArray& array, const char* format, va_list args);
void build_prepend_package_length(AcpiByteArray& array, size_t length, bool incl_self);
void build_append_field_length(AcpiByteArray& array, size_t length);
void build_append_padded_str(AcpiByteArray& array, std::string_view text, size_t width);
void build_append_generic_address(AcpiByteArray& array, uint8_t space_id, uint8_t bit_width, uint8_t bit_offset,
                                  uint8_t access_size, uint64_t address);
/// Name(X, 0x00000000) with a four-byte integer; returns the offset of the four bytes for a linker pointer.
[[gnu::format(printf, 2, 3)]] size_t build_append_named_dword(AcpiByteArray& array, const char* format, ...);
uint8_t Hex2Byte(const char* digits);

// Nodes.

Aml* init_aml_allocator();
void free_aml_allocator();
void aml_append(Aml* parent, const Aml* child);

Aml* aml_integer(uint64_t value);
[[gnu::format(printf, 1, 2)]] Aml* aml_name_path(const char* format, ...);
Aml* aml_named_value(const char* name, const Aml* value);
[[gnu::format(printf, 1, 2)]] Aml* aml_string_object(const char* format, ...);
Aml* aml_buffer_object(size_t length, const uint8_t* data);
Aml* aml_unicode_buffer(const char* text);
Aml* aml_touuid(const char* uuid);
Aml* aml_eisaid(const char* id);
Aml* aml_package_object(uint8_t count);
Aml* aml_var_package_object(uint64_t count);
Aml* aml_resource_template_object();
Aml* aml_arg(int n);
Aml* aml_local(int n);
Aml* aml_debug_object();

[[gnu::format(printf, 1, 2)]] Aml* aml_scope_block(const char* format, ...);
[[gnu::format(printf, 1, 2)]] Aml* aml_device_object(const char* format, ...);
Aml* aml_method(const char* name, int arg_count, AmlSerializeFlag serialized);
[[gnu::format(printf, 4, 5)]] Aml* aml_processor_object(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len,
                                                        const char* format, ...);
Aml* aml_mutex(const char* name, uint8_t sync_level);
Aml* aml_operation_region_object(const char* name, AmlRegionSpace space, const Aml* offset, uint64_t length);
Aml* aml_field_object(const char* region, AmlAccessType type, AmlLockRule lock, AmlUpdateRule rule);
Aml* aml_named_field_element(const char* name, unsigned bit_width);
Aml* aml_reserved_field_element(unsigned bit_width);
Aml* aml_alias_object(const char* source, const char* alias);
Aml* aml_if_block(const Aml* predicate);
Aml* aml_else_block();
Aml* aml_while_block(const Aml* predicate);

Aml* aml_store_op(const Aml* value, const Aml* target);
Aml* aml_add_op(const Aml* arg1, const Aml* arg2, const Aml* target = nullptr);
Aml* aml_subtract_op(const Aml* arg1, const Aml* arg2, const Aml* target = nullptr);
Aml* aml_and_op(const Aml* arg1, const Aml* arg2, const Aml* target = nullptr);
Aml* aml_or_op(const Aml* arg1, const Aml* arg2, const Aml* target = nullptr);
Aml* aml_shiftright_op(const Aml* arg, const Aml* count, const Aml* target = nullptr);
Aml* aml_shiftleft_op(const Aml* arg, const Aml* count);
Aml* aml_concatenate_op(const Aml* source1, const Aml* source2, const Aml* target = nullptr);
Aml* aml_index_op(const Aml* object, const Aml* index);
Aml* aml_increment_op(const Aml* arg);
Aml* aml_decrement_op(const Aml* arg);
Aml* aml_land_op(const Aml* arg1, const Aml* arg2);
Aml* aml_lor_op(const Aml* arg1, const Aml* arg2);
Aml* aml_lnot_op(const Aml* arg);
Aml* aml_lequal_op(const Aml* arg1, const Aml* arg2);
Aml* aml_lgreater_op(const Aml* arg1, const Aml* arg2);
Aml* aml_lless_op(const Aml* arg1, const Aml* arg2);
Aml* aml_lgreater_equal_op(const Aml* arg1, const Aml* arg2);
Aml* aml_to_buffer_op(const Aml* arg, const Aml* target = nullptr);
Aml* aml_to_decimalstring_op(const Aml* arg, const Aml* target = nullptr);
Aml* aml_to_hexstring_op(const Aml* arg, const Aml* target = nullptr);
Aml* aml_to_integer_op(const Aml* arg);
Aml* aml_refof_op(const Aml* arg);
Aml* aml_derefof_op(const Aml* arg);
Aml* aml_sizeof_op(const Aml* arg);
Aml* aml_object_type_op(const Aml* arg);
Aml* aml_return_op(const Aml* value);
Aml* aml_notify_op(const Aml* object, const Aml* value);
Aml* aml_break_op();
Aml* aml_create_dword_field_op(const Aml* source, const Aml* index, const char* name);
Aml* aml_create_qword_field_op(const Aml* source, const Aml* index, const char* name);
Aml* aml_create_field_op(const Aml* source, const Aml* bit_index, const Aml* bit_count, const char* name);
Aml* aml_sleep_op(uint64_t msec);
Aml* aml_acquire_op(const Aml* mutex, uint16_t timeout);
Aml* aml_release_op(const Aml* mutex);
Aml* aml_method_call0(const char* method);
Aml* aml_method_call1(const char* method, const Aml* arg1);
Aml* aml_method_call2(const char* method, const Aml* arg1, const Aml* arg2);
Aml* aml_method_call3(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3);
Aml* aml_method_call4(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3, const Aml* arg4);
Aml* aml_method_call5(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3, const Aml* arg4,
                      const Aml* arg5);
Aml* aml_method_call6(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3, const Aml* arg4,
                      const Aml* arg5, const Aml* arg6);

// Resource descriptors.

Aml* aml_memory32_fixed_descriptor(uint32_t base, uint32_t size, AmlReadAndWrite read_and_write);
Aml* aml_io_descriptor(AmlIODecode decode, uint16_t min_base, uint16_t max_base, uint8_t alignment, uint8_t length);
Aml* aml_irq_no_flags(uint8_t irq);
Aml* aml_dma(AmlDmaType type, AmlDmaBusMaster bus_master, AmlTransferSize size, uint8_t channel);
Aml* aml_interrupt(AmlConsumerAndProducer consumer, AmlLevelAndEdge edge, AmlActiveHighAndLow active_low,
                   AmlShared shared, const uint32_t* irq_list, uint8_t irq_count);
Aml* aml_word_bus_number_descriptor(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode decode,
                                    uint16_t granularity, uint16_t min, uint16_t max, uint16_t translation,
                                    uint16_t length);
Aml* aml_word_io_descriptor(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode decode, AmlISARanges isa_ranges,
                            uint16_t granularity, uint16_t min, uint16_t max, uint16_t translation, uint16_t length);
Aml* aml_dword_io_descriptor(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode decode, AmlISARanges isa_ranges,
                             uint32_t granularity, uint32_t min, uint32_t max, uint32_t translation, uint32_t length);
Aml* aml_dword_memory_descriptor(AmlDecode decode, AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlCacheable cacheable,
                                 AmlReadAndWrite read_and_write, uint32_t granularity, uint32_t min, uint32_t max,
                                 uint32_t translation, uint32_t length);
Aml* aml_qword_memory_descriptor(AmlDecode decode, AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlCacheable cacheable,
                                 AmlReadAndWrite read_and_write, uint64_t granularity, uint64_t min, uint64_t max,
                                 uint64_t translation, uint64_t length);
Aml* aml_gpio_connection(AmlConsumerAndProducer consumer, AmlLevelAndEdge edge, AmlActiveHighAndLow active_level,
                         AmlShared shared, AmlPinConfig pin_config, uint16_t debounce_timeout, const uint32_t* pin_list,
                         uint32_t pin_count, const char* resource_source_name, const uint8_t* vendor_data,
                         uint16_t vendor_data_len);
Aml* aml_i2c_serial_bus_descriptor(uint16_t address, const char* resource_source_name);

// Tables.

struct AcpiTable {
    const char* sig = nullptr;
    uint8_t rev = 0;
    const char* oem_id = nullptr;
    const char* oem_table_id = nullptr;
    AcpiByteArray* array = nullptr;
    uint32_t table_offset = 0;
};

/// Appends the 36-byte header; the length and checksum are filled by acpi_table_end.
void acpi_table_begin(AcpiTable* desc, AcpiByteArray* array);
void acpi_table_end(BIOSLinker* linker, AcpiTable* desc);
void acpi_add_table(std::vector<uint32_t>& table_offsets, const AcpiByteArray& table_data);

/// One build of the blobs that the firmware receives.
struct AcpiBuildTables {
    AcpiByteArray table_data;
    AcpiByteArray rsdp;
    AcpiByteArray tcpalog;
    AcpiByteArray hardware_errors;
    std::unique_ptr<BIOSLinker> linker;
};
void acpi_build_tables_init(AcpiBuildTables* tables);
/// Without `mfre` the TPM log and hardware-error arrays keep their bytes, which published files still use.
void acpi_build_tables_cleanup(AcpiBuildTables* tables, bool mfre);

using AcpiBlobUpdate = void (*)(void* opaque);
/// Publishes `blob` as a ROM and as the firmware-configuration file `name`, which must be one of the three
/// table files; `update` runs when the firmware selects it. Returns the ROM's region.
MemoryRegion* acpi_add_rom_blob(AcpiBlobUpdate update, void* opaque, AcpiByteArray& blob, const char* name);

// PCI root bus resources.

struct CrsRangeEntry {
    uint64_t base = 0;
    uint64_t limit = 0;
};
using CrsRangeList = std::vector<CrsRangeEntry>;
struct CrsRangeSet {
    CrsRangeList io_ranges;
    CrsRangeList mem_ranges;
    CrsRangeList mem_64bit_ranges;
};
void crs_range_insert(CrsRangeList& ranges, uint64_t base, uint64_t limit);
void crs_range_merge(CrsRangeList& ranges);
void crs_ranges_invert(CrsRangeList& ranges, uint64_t start, uint64_t end);
/// The resource template of the host's root bus, recording in `range_set` the windows that it claims.
Aml* build_crs(PCIHostBridge* host, CrsRangeSet* range_set, uint32_t io_offset, uint32_t mmio32_offset,
               uint64_t mmio64_offset, uint16_t bus_nr_offset);

// How devices take part.

inline constexpr char TYPE_ACPI_DEVICE_IF[] = "acpi-device-interface";
inline constexpr char TYPE_ACPI_DEV_AML_IF[] = "acpi-dev-aml-interface";

enum AcpiEventStatusBits : uint32_t {
    ACPI_NO_EVENT = 0,
    ACPI_CPU_HOTPLUG_STATUS = 4,
    ACPI_MEMORY_HOTPLUG_STATUS = 8,
    ACPI_NVDIMM_HOTPLUG_STATUS = 16,
    ACPI_VMGENID_CHANGE_STATUS = 32,
    ACPI_POWER_DOWN_STATUS = 64,
};

/// Calls the device's `send_event` when it implements the interface; does nothing otherwise.
void acpi_send_event(Object* dev, AcpiEventStatusBits event);

}  // namespace zova
