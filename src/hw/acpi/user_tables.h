// ACPI tables that the user supplies, from files with or without a header, kept in one store for the table
// builders: a u16 count, then each table as a u16 size and its bytes (little-endian). Main thread, at start-up.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

struct Error;
struct ZovaOpts;
struct ZovaOptsGroup;

/// The option group of user tables; a bare path means data=.
extern ZovaOptsGroup acpi_table_opts;

/// Reads the files that one option set names and stores their table, its header fixed up and checksummed.
/// On failure nothing is stored.
bool acpi_table_add(const ZovaOpts* opts, Error** errp);

/// The first stored table, or null.
const uint8_t* acpi_table_first();
/// The table after `current`, or null after the last.
const uint8_t* acpi_table_next(const uint8_t* current);
size_t acpi_table_len(const uint8_t* current);

}  // namespace zova
