// ACPI tables that the user supplies: files are read and concatenated, the header comes from the first file or
// is a default one, the options override its fields, and the table is checksummed and stored.

#include "hw/acpi/user_tables.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/util/unique_fd.h"
#include "base/zapi/opts_visitor.h"
#include "schema/acpi.h"

namespace zova {

ZovaOptsGroup acpi_table_opts{"acpi", "data"};

namespace {

constexpr size_t ACPI_TABLE_HDR_SIZE = 36;
constexpr size_t ACPI_TABLE_MAX_SIZE = 0xFFFF;

struct AcpiTableHeader {
    char sig[4];
    le32 length;
    uint8_t rev;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    le32 oem_rev;
    char asl_compiler_id[4];
    le32 asl_compiler_rev;
};
static_assert(sizeof(AcpiTableHeader) == ACPI_TABLE_HDR_SIZE);

// The count, then each table behind its size.
constinit NeverDestroyed<std::vector<uint8_t>> acpi_tables;

std::vector<uint8_t>& acpi_table_store() {
    std::vector<uint8_t>& store = *acpi_tables;
    if (store.empty()) {
        store.assign(2, 0);
    }
    return store;
}

bool read_table_files(const std::string& paths, std::vector<uint8_t>* data, Error** errp) {
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = std::min(paths.find(':', start), paths.size());
        const std::string path = paths.substr(start, end - start);
        start = end + 1;
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            error_set_msg(errp, "can't open file %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        uint8_t buffer[8192];
        for (;;) {
            const ssize_t got = read(fd.get(), buffer, sizeof(buffer));
            if (got == 0) {
                break;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error_set_msg(errp, "can't read file %s: %s", path.c_str(), strerror(errno));
                return false;
            }
            data->insert(data->end(), buffer, buffer + got);
        }
    }
    return true;
}

/// Copies at most `width` characters and pads with zero bytes.
void set_text_field(char* field, size_t width, std::string_view text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

/// The header of a table whose files hold only its body.
AcpiTableHeader acpi_table_default_header() {
    AcpiTableHeader header{};
    set_text_field(header.sig, sizeof(header.sig), "ZOVA");
    header.rev = 1;
    set_text_field(header.oem_id, sizeof(header.oem_id), "ZOVAZO");
    set_text_field(header.oem_table_id, sizeof(header.oem_table_id), "ZOVAZOVA");
    header.oem_rev = 1;
    set_text_field(header.asl_compiler_id, sizeof(header.asl_compiler_id), "ZOVA");
    header.asl_compiler_rev = 1;
    return header;
}

/// Applies the header options and the size; returns whether any header option was given.
bool acpi_table_override_header(AcpiTableHeader* header, const AcpiTableOptions& o, bool has_header, size_t size) {
    if (o.sig) {
        set_text_field(header->sig, sizeof(header->sig), *o.sig);
    }
    if (has_header && header->length.get() != size) {
        warn_report_msg("ACPI table has wrong length, header says %u, actual size %zu bytes",
                        unsigned(header->length.get()), size);
    }
    header->length = uint32_t(size);
    if (o.rev) {
        header->rev = *o.rev;
    }
    header->checksum = 0;
    if (o.oem_id) {
        set_text_field(header->oem_id, sizeof(header->oem_id), *o.oem_id);
    }
    if (o.oem_table_id) {
        set_text_field(header->oem_table_id, sizeof(header->oem_table_id), *o.oem_table_id);
    }
    if (o.oem_rev) {
        header->oem_rev = *o.oem_rev;
    }
    if (o.asl_compiler_id) {
        set_text_field(header->asl_compiler_id, sizeof(header->asl_compiler_id), *o.asl_compiler_id);
    }
    if (o.asl_compiler_rev) {
        header->asl_compiler_rev = *o.asl_compiler_rev;
    }
    return o.sig || o.rev || o.oem_id || o.oem_table_id || o.oem_rev || o.asl_compiler_id || o.asl_compiler_rev;
}

bool acpi_table_install(const std::vector<uint8_t>& blob, bool has_header, const AcpiTableOptions& o, Error** errp) {
    if (has_header && blob.size() < ACPI_TABLE_HDR_SIZE) {
        error_set_msg(errp, "ACPI table claiming to have header is too short, available: %zu, expected: %zu",
                      blob.size(), ACPI_TABLE_HDR_SIZE);
        return false;
    }
    AcpiTableHeader header = acpi_table_default_header();
    const size_t body_start = has_header ? ACPI_TABLE_HDR_SIZE : 0;
    if (has_header) {
        std::memcpy(&header, blob.data(), ACPI_TABLE_HDR_SIZE);
    }
    const size_t size = ACPI_TABLE_HDR_SIZE + blob.size() - body_start;
    if (size > ACPI_TABLE_MAX_SIZE) {
        error_set_msg(errp, "ACPI table too big, requested: %zu, max: %u", size, unsigned(ACPI_TABLE_MAX_SIZE));
        return false;
    }

    if (!acpi_table_override_header(&header, o, has_header, size) && !has_header) {
        warn_report_msg("ACPI table: no headers are specified");
    }
    std::vector<uint8_t> table(size);
    std::memcpy(table.data(), &header, ACPI_TABLE_HDR_SIZE);
    std::copy(blob.begin() + ptrdiff_t(body_start), blob.end(), table.begin() + ACPI_TABLE_HDR_SIZE);
    uint8_t sum = 0;
    for (const uint8_t byte : table) {
        sum = uint8_t(sum + byte);
    }
    table[offsetof(AcpiTableHeader, checksum)] = uint8_t(-sum);

    std::vector<uint8_t>& store = acpi_table_store();
    const uint16_t count = uint16_t(load_le<uint16_t>(store.data()) + 1);
    store[0] = uint8_t(count);
    store[1] = uint8_t(count >> 8);
    store.push_back(uint8_t(size));
    store.push_back(uint8_t(size >> 8));
    store.insert(store.end(), table.begin(), table.end());
    return true;
}

void acpi_table_option(const char* argument) {
    acpi_table_add(command_line_parse_opts(&acpi_table_opts, argument), &error_fatal);
}

const CommandLineOption acpitable_option{"acpitable", OptionHandler{acpi_table_option}};

}  // namespace

bool acpi_table_add(const ZovaOpts* opts, Error** errp) {
    AcpiTableOptions options;
    {
        VisitorPtr v = opts_visitor_new(opts);
        if (!visit_type(v.get(), nullptr, &options, errp)) {
            return false;
        }
    }
    if (options.file.has_value() == options.data.has_value()) {
        error_set_msg(errp, "'-acpitable' requires one of 'data' or 'file'");
        return false;
    }
    const bool has_header = options.file.has_value();
    const std::string& paths = has_header ? *options.file : *options.data;
    if (paths.empty()) {
        error_set_msg(errp, "'-acpitable' requires at least one pathname");
        return false;
    }
    std::vector<uint8_t> blob;
    return read_table_files(paths, &blob, errp) && acpi_table_install(blob, has_header, options, errp);
}

const uint8_t* acpi_table_first() {
    const std::vector<uint8_t>& store = *acpi_tables;
    if (store.size() < 2 || load_le<uint16_t>(store.data()) == 0) {
        return nullptr;
    }
    return store.data() + 4;
}

const uint8_t* acpi_table_next(const uint8_t* current) {
    const std::vector<uint8_t>& store = *acpi_tables;
    const uint8_t* next = current + acpi_table_len(current) + 2;
    return next >= store.data() + store.size() ? nullptr : next;
}

size_t acpi_table_len(const uint8_t* current) { return load_le<uint16_t>(current - 2); }

}  // namespace zova
