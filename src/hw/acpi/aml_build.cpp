// The AML encoder, resource descriptors and the table helpers shared by every ACPI table builder.

#include "hw/acpi/aml_build.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/util/format.h"
#include "base/zom/object.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "machine/loader/rom.h"

namespace zova {
namespace {

// Opcodes and prefixes of the byte code.
enum AmlOp : uint8_t {
    // The same zero byte also serves as the empty name and as the omitted target of an operator.
    AML_ZERO_OP = 0x00,
    AML_ONE_OP = 0x01,
    AML_ALIAS_OP = 0x06,
    AML_NAME_OP = 0x08,
    AML_BYTE_PREFIX = 0x0A,
    AML_WORD_PREFIX = 0x0B,
    AML_DWORD_PREFIX = 0x0C,
    AML_STRING_PREFIX = 0x0D,
    AML_QWORD_PREFIX = 0x0E,
    AML_SCOPE_OP = 0x10,
    AML_BUFFER_OP = 0x11,
    AML_PACKAGE_OP = 0x12,
    AML_VAR_PACKAGE_OP = 0x13,
    AML_METHOD_OP = 0x14,
    AML_DUAL_NAME_PREFIX = 0x2E,
    AML_MULTI_NAME_PREFIX = 0x2F,
    AML_EXT_OP_PREFIX = 0x5B,
    // This and the parent prefix are the characters '\' and '^' themselves, so the name encoder
    // compares path characters with them and copies them unchanged.
    AML_ROOT_CHAR = 0x5C,
    AML_PARENT_PREFIX = 0x5E,
    // Locals 0 to 7 take 0x60 to 0x67 and arguments 0 to 6 take 0x68 to 0x6E; aml_local and
    // aml_arg add the number to the base, and their assertions keep the two runs apart.
    AML_LOCAL0_OP = 0x60,
    AML_ARG0_OP = 0x68,
    // Ends a list of resource descriptors. It is data inside a buffer and not an opcode, although
    // aml_shiftleft_op uses the same value as one.
    AML_END_TAG = 0x79,
};

// Extended opcodes, after the 0x5B prefix.
enum AmlExtOp : uint8_t {
    AML_EXT_MUTEX_OP = 0x01,
    AML_EXT_CREATE_FIELD_OP = 0x13,
    AML_EXT_SLEEP_OP = 0x22,
    AML_EXT_ACQUIRE_OP = 0x23,
    AML_EXT_RELEASE_OP = 0x27,
    AML_EXT_DEBUG_OP = 0x31,
    AML_EXT_REGION_OP = 0x80,
    AML_EXT_FIELD_OP = 0x81,
    AML_EXT_DEVICE_OP = 0x82,
    AML_EXT_PROCESSOR_OP = 0x83,
};

/// Every node made since init_aml_allocator; made on first use and never destroyed.
struct AmlAllocator {
    // Each node has its own allocation, so the Aml pointers handed out stay valid while this
    // vector grows.
    std::vector<std::unique_ptr<Aml>> nodes;
    bool open = false;
};
AmlAllocator& aml_allocator() {
    static auto* allocator = new AmlAllocator;
    return *allocator;
}

// The allocator owns the node; callers hold a bare pointer and never delete it. The default
// arguments make a node whose bytes go into a parent just as they stand.
Aml* aml_alloc(uint8_t op = 0, AmlBlockFlags flags = AML_NO_OPCODE) {
    AmlAllocator& allocator = aml_allocator();
    assert(allocator.open && "init_aml_allocator first");
    allocator.nodes.push_back(std::make_unique<Aml>());
    Aml* node = allocator.nodes.back().get();
    node->op = op;
    node->block_flags = flags;
    return node;
}

void append_bytes(AcpiByteArray& array, std::span<const uint8_t> bytes) {
    array.insert(array.end(), bytes.begin(), bytes.end());
}

void append_byte(AcpiByteArray& array, uint8_t value) { array.push_back(value); }

/// The node's bytes finished as its kind asks, as they go into a parent.
AcpiByteArray aml_finish(const Aml* child) {
    AcpiByteArray out;
    // Works on a copy, so the child keeps its bare body and can be appended again, to the same
    // parent or to another, without gaining a second header.
    AcpiByteArray body = child->buf;
    switch (child->block_flags) {
    case AML_NO_OPCODE: return body;
    case AML_OPCODE:
        out.push_back(child->op);
        append_bytes(out, body);
        return out;
    case AML_EXT_PACKAGE:
        // The length goes in front of the body and the opcode bytes in front of that, so the
        // length counts itself and the body but not the opcode.
        build_prepend_package_length(body, body.size(), true);
        out.push_back(AML_EXT_OP_PREFIX);
        out.push_back(child->op);
        append_bytes(out, body);
        return out;
    case AML_PACKAGE:
        build_prepend_package_length(body, body.size(), true);
        out.push_back(child->op);
        append_bytes(out, body);
        return out;
    // The end tag is added only now, when the template goes into its parent, so descriptors can be
    // appended up to that moment. Its two bytes count towards the buffer's size.
    case AML_RES_TEMPLATE:
        // The end tag with a zero checksum, which tells the reader not to check it.
        body.push_back(AML_END_TAG);
        body.push_back(0);
        [[fallthrough]];
    case AML_BUFFER: {
        AcpiByteArray sized;
        // The size is an encoded integer of its own and lies inside the package length. Three data
        // bytes become 0A 03 plus the data, five bytes in all, and then 11 06 0A 03 followed by
        // the data.
        build_append_integer(sized, body.size());
        append_bytes(sized, body);
        build_prepend_package_length(sized, sized.size(), true);
        out.push_back(child->op);
        append_bytes(out, sized);
        return out;
    }
    }
    assert(!"unknown AML block kind");
    return out;
}

void append_node(AcpiByteArray& array, const Aml* child) { append_bytes(array, aml_finish(child)); }

/// An operator with one to three operands, the last an optional target that becomes NullName.
Aml* aml_opcode(uint8_t op, std::initializer_list<const Aml*> operands) {
    Aml* node = aml_alloc(op, AML_OPCODE);
    for (const Aml* operand : operands) {
        aml_append(node, operand);
    }
    return node;
}

// The target's place must be filled even when the result is not stored. Without the zero byte, the
// reader would take whatever comes next in the stream as the target.
Aml* aml_opcode_target(uint8_t op, std::initializer_list<const Aml*> operands, const Aml* target) {
    Aml* node = aml_opcode(op, operands);
    if (target) {
        aml_append(node, target);
    } else {
        append_byte(node->buf, AML_ZERO_OP);
    }
    return node;
}

Aml* aml_bundle(uint8_t op, AmlBlockFlags flags) { return aml_alloc(op, flags); }

uint8_t hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return uint8_t(c - '0');
    }
    // Lower-case digits stop here, so the UUIDs and EISA ids that reach this function must be
    // written in upper case.
    assert(c >= 'A' && c <= 'F' && "upper-case hexadecimal digit");
    return uint8_t(c - 'A' + 10);
}

/// Tag, length, resource type, general and type-specific flags, then five values of `width` bytes.
Aml* aml_address_space_descriptor(uint8_t tag, int width, uint8_t type, uint8_t general_flags, uint8_t type_flags,
                                  std::initializer_list<uint64_t> values) {
    Aml* node = aml_alloc();
    append_byte(node->buf, tag);
    // Counts what follows the length field: the type, two flag bytes and five values, so 13, 23 or
    // 43 for widths of 2, 4 and 8. The number of values is not checked against this, so callers
    // must pass exactly five.
    build_append_int_le(node->buf, 3 + 5 * uint64_t(width), 2);
    append_byte(node->buf, type);
    append_byte(node->buf, general_flags);
    append_byte(node->buf, type_flags);
    for (uint64_t value : values) {
        build_append_int_le(node->buf, value, width);
    }
    return node;
}

enum AmlResourceType : uint8_t { AML_MEMORY_RANGE = 0, AML_IO_RANGE = 1, AML_BUS_NUMBER_RANGE = 2 };

// A call is just the name followed by its arguments, with neither an opcode nor a count. The
// reader learns the number from the method's declaration, so it must equal the arg_count given to
// aml_method.
Aml* aml_method_call(const char* method, std::initializer_list<const Aml*> args) {
    Aml* node = aml_alloc();
    build_append_namestring(node->buf, "%s", method);
    for (const Aml* arg : args) {
        aml_append(node, arg);
    }
    return node;
}

}  // namespace

// Byte arrays.

size_t acpi_data_len(const AcpiByteArray& array) { return array.size(); }

// Grows the array with zero bytes and returns where they start. Callers keep this offset and not a
// pointer, since later appends may move the storage.
size_t acpi_data_push(AcpiByteArray& array, size_t size) {
    const size_t offset = array.size();
    array.resize(offset + size, 0);
    return offset;
}

// Bytes above `size` are dropped without a check: 0x12345678 with size 2 gives 78 56. Callers rely
// on this to write a 64-bit value as two halves, so a field that must not be cut needs its own
// range check.
void build_append_int_le(AcpiByteArray& array, uint64_t value, int size) {
    assert(size >= 1 && size <= 8);
    for (int i = 0; i < size; ++i) {
        array.push_back(uint8_t(value >> (8 * i)));
    }
}

// Picks the shortest form for the value: 1 is the single byte 01, 0x80 becomes 0A 80 and 0x1234
// becomes 0B 34 12. The encoded size thus depends on the value, which is why
// build_append_named_dword does not use it for a value to be patched later.
void build_append_integer(AcpiByteArray& array, uint64_t value) {
    if (value == 0) {
        append_byte(array, AML_ZERO_OP);
    } else if (value == 1) {
        append_byte(array, AML_ONE_OP);
    } else if (value <= 0xff) {
        append_byte(array, AML_BYTE_PREFIX);
        build_append_int_le(array, value, 1);
    } else if (value <= 0xffff) {
        append_byte(array, AML_WORD_PREFIX);
        build_append_int_le(array, value, 2);
    } else if (value <= 0xffffffff) {
        append_byte(array, AML_DWORD_PREFIX);
        build_append_int_le(array, value, 4);
    } else {
        // All-ones too: the OnesOp form is avoided, since its width depends on the table's revision.
        append_byte(array, AML_QWORD_PREFIX);
        build_append_int_le(array, value, 8);
    }
}

// Segments have a fixed width and no terminator, so shorter names are filled up: "_SB" is stored
// as "_SB_".
void build_append_nameseg(AcpiByteArray& array, std::string_view name) {
    assert(name.size() <= 4 && "a name segment has at most four characters");
    append_bytes(array, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    for (size_t i = name.size(); i < 4; ++i) {
        append_byte(array, '_');
    }
}

// Formats the path, splits it at the dots, writes the leading root or parent characters and then
// picks the form for the number of segments. "\_SB.PCI0" becomes the backslash, the dual-name
// prefix, "_SB_" and "PCI0", ten bytes in all.
void build_append_namestringv(AcpiByteArray& array, const char* format, va_list args) {
    const std::string path = string_vprintf(format, args);
    std::vector<std::string_view> segs;
    std::string_view rest = path;
    for (;;) {
        const size_t dot = rest.find('.');
        // When no dot is left, substr takes the whole rest, so the last segment is stored before
        // the loop ends. An empty path still yields one empty segment.
        segs.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    assert(!segs.empty() && segs.size() <= 255 && "1 to 255 name segments");

    // A reference, so that removing the prefix characters also changes segs[0], which the cases
    // below read. These characters have to come before the dual or multi prefix and must not count
    // towards the four of a segment.
    std::string_view& first = segs.front();
    while (!first.empty() && (first.front() == AML_ROOT_CHAR || first.front() == AML_PARENT_PREFIX)) {
        append_byte(array, uint8_t(first.front()));
        first.remove_prefix(1);
    }
    switch (segs.size()) {
    case 1:
        // Also reached by a path of prefix characters alone: "\" gives the root character and then
        // the zero byte.
        if (first.empty()) {
            append_byte(array, AML_ZERO_OP);  // NullName
        } else {
            build_append_nameseg(array, first);
        }
        break;
    case 2:
        append_byte(array, AML_DUAL_NAME_PREFIX);
        build_append_nameseg(array, segs[0]);
        build_append_nameseg(array, segs[1]);
        break;
    default:
        append_byte(array, AML_MULTI_NAME_PREFIX);
        append_byte(array, uint8_t(segs.size()));
        for (std::string_view seg : segs) {
            build_append_nameseg(array, seg);
        }
        break;
    }
}

void build_append_namestring(AcpiByteArray& array, const char* format, ...) {
    va_list args;
    va_start(args, format);
    build_append_namestringv(array, format, args);
    va_end(args);
}

// Inserts at the front, so it may run only once the contents are complete. Packages count the
// length bytes themselves (incl_self), field widths do not. A body of 100 bytes needs two length
// bytes, making 102 = 0x66: the first is 0x40 | 6 = 0x46 and the second 0x66 >> 4 = 0x06.
void build_prepend_package_length(AcpiByteArray& array, size_t length, bool incl_self) {
    constexpr size_t max_1 = 63, max_2 = 4095, max_3 = 0xfffff;
    int bytes;
    // The limits are tested with the length bytes added, because these can push the value over: 62
    // bytes give 63 and still fit in one byte, while 63 bytes need two and give 65.
    if (length + 1 <= max_1) {
        bytes = 1;
    } else if (length + 2 <= max_2) {
        bytes = 2;
    } else if (length + 3 <= max_3) {
        bytes = 3;
    } else {
        bytes = 4;
    }
    const uint64_t value = incl_self ? length + uint64_t(bytes) : length;
    // The longest form has 4 bits in the first byte and 8 in each of the next three, 28 in all.
    assert(value < (uint64_t(1) << 28) && "package too long for a PkgLength");
    uint8_t encoded[4];
    if (bytes == 1) {
        encoded[0] = uint8_t(value);
    } else {
        // The top two bits say how many bytes follow. Only the low four bits carry value here, so
        // the following bytes start at bit 4.
        encoded[0] = uint8_t((bytes - 1) << 6 | (value & 0xf));
        for (int i = 1; i < bytes; ++i) {
            encoded[i] = uint8_t(value >> (4 + 8 * (i - 1)));
        }
    }
    array.insert(array.begin(), encoded, encoded + bytes);
}

// The shared encoder works at the front of an array, so the width is encoded in an array of its
// own and then appended. A width of 100 bits gives 44 06, as it does not count its own bytes.
void build_append_field_length(AcpiByteArray& array, size_t length) {
    AcpiByteArray encoded;
    build_prepend_package_length(encoded, length, false);
    append_bytes(array, encoded);
}

// Text as long as the field fills it without a terminator, as the eight characters of the root
// pointer's signature do; longer text is not cut but stops at the assertion.
void build_append_padded_str(AcpiByteArray& array, std::string_view text, size_t width) {
    assert(text.size() <= width && "text wider than its field");
    append_bytes(array, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    acpi_data_push(array, width - text.size());
}

void build_append_generic_address(AcpiByteArray& array, uint8_t space_id, uint8_t bit_width, uint8_t bit_offset,
                                  uint8_t access_size, uint64_t address) {
    append_byte(array, space_id);
    append_byte(array, bit_width);
    append_byte(array, bit_offset);
    append_byte(array, access_size);
    build_append_int_le(array, address, 8);
}

// Writes the value in the four-byte form even though zero has a shorter one, so that any 32-bit
// value can be patched in later without moving other bytes. The offset returned is that of the
// value itself, behind its prefix, and holds only for this array.
size_t build_append_named_dword(AcpiByteArray& array, const char* format, ...) {
    append_byte(array, AML_NAME_OP);
    va_list args;
    va_start(args, format);
    build_append_namestringv(array, format, args);
    va_end(args);
    append_byte(array, AML_DWORD_PREFIX);
    const size_t offset = array.size();
    build_append_int_le(array, 0, 4);
    assert(array.size() == offset + 4);
    return offset;
}

uint8_t Hex2Byte(const char* digits) { return uint8_t(hex_digit(digits[0]) << 4 | hex_digit(digits[1])); }

// Nodes.

Aml* init_aml_allocator() {
    AmlAllocator& allocator = aml_allocator();
    assert(!allocator.open && "the AML allocator is already open");
    allocator.open = true;
    return aml_alloc();
}

// Destroys all the nodes at once, so each Aml pointer handed out since init_aml_allocator dangles
// afterwards. Bytes that are still needed must be copied out of the nodes first.
void free_aml_allocator() {
    AmlAllocator& allocator = aml_allocator();
    allocator.nodes.clear();
    allocator.open = false;
}

// Copies the child's bytes as they are now; whatever is appended to the child afterwards never
// reaches this parent. Blocks are therefore filled from the inside out: fields into a device, the
// device into a scope, the scope into the root node.
void aml_append(Aml* parent, const Aml* child) { append_node(parent->buf, child); }

Aml* aml_integer(uint64_t value) {
    Aml* node = aml_alloc();
    build_append_integer(node->buf, value);
    return node;
}

Aml* aml_name_path(const char* format, ...) {
    Aml* node = aml_alloc();
    va_list args;
    va_start(args, format);
    build_append_namestringv(node->buf, format, args);
    va_end(args);
    return node;
}

// The value is copied at once, so a package or buffer has to hold all its elements before it is
// named.
Aml* aml_named_value(const char* name, const Aml* value) {
    Aml* node = aml_alloc(AML_NAME_OP, AML_OPCODE);
    build_append_namestring(node->buf, "%s", name);
    aml_append(node, value);
    return node;
}

Aml* aml_string_object(const char* format, ...) {
    Aml* node = aml_alloc(AML_STRING_PREFIX, AML_OPCODE);
    va_list args;
    va_start(args, format);
    const std::string text = string_vprintf(format, args);
    va_end(args);
    // The extra byte is the terminator from c_str(), which marks the end of the string in the byte
    // code as there is no length field.
    append_bytes(node->buf, std::span(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1));
    return node;
}

// Without data the buffer is `length` zero bytes; with data, the pointer must offer at least
// `length` bytes.
Aml* aml_buffer_object(size_t length, const uint8_t* data) {
    Aml* node = aml_bundle(AML_BUFFER_OP, AML_BUFFER);
    if (data) {
        append_bytes(node->buf, std::span(data, length));
    } else {
        acpi_data_push(node->buf, length);
    }
    return node;
}

// Widens each character to two bytes with a zero high byte. The terminator is written before the
// loop ends, so "COM" takes eight bytes.
Aml* aml_unicode_buffer(const char* text) {
    Aml* node = aml_bundle(AML_BUFFER_OP, AML_BUFFER);
    for (const char* c = text;; ++c) {
        append_byte(node->buf, uint8_t(*c));
        append_byte(node->buf, 0);
        if (!*c) {
            break;
        }
    }
    return node;
}

Aml* aml_touuid(const char* uuid) {
    assert(strlen(uuid) == 36 && uuid[8] == '-' && uuid[13] == '-' && uuid[18] == '-' && uuid[23] == '-');
    Aml* node = aml_bundle(AML_BUFFER_OP, AML_BUFFER);
    // The first three groups are stored least significant byte first, the last two as written.
    for (int pos : {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34}) {
        // Each position is the index of a byte's first digit, with the dashes left out. A UUID
        // that starts "01234567-89AB" is stored as 67 45 23 01 AB 89.
        append_byte(node->buf, Hex2Byte(uuid + pos));
    }
    return node;
}

// Packs three upper-case letters of five bits, with 'A' as 1, and four hexadecimal digits into 32
// bits. "PNP0A03" has the letters 0x10, 0x0E and 0x10, giving 0x41D00A03, and is written as 0C 41
// D0 0A 03.
Aml* aml_eisaid(const char* id) {
    assert(strlen(id) == 7 && "an EISA id has seven characters");
    const uint32_t value = uint32_t(id[0] - 0x40) << 26 | uint32_t(id[1] - 0x40) << 21 | uint32_t(id[2] - 0x40) << 16 |
                           uint32_t(hex_digit(id[3])) << 12 | uint32_t(hex_digit(id[4])) << 8 |
                           uint32_t(hex_digit(id[5])) << 4 | hex_digit(id[6]);
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_DWORD_PREFIX);
    // The reverse of build_append_int_le, which the other integers go through; using that here
    // would turn the id around.
    for (int shift = 24; shift >= 0; shift -= 8) {
        append_byte(node->buf, uint8_t(value >> shift));  // most significant byte first
    }
    return node;
}

// The count is fixed here and does not follow the elements appended later, so the two have to be
// kept equal by the caller.
Aml* aml_package_object(uint8_t count) {
    Aml* node = aml_bundle(AML_PACKAGE_OP, AML_PACKAGE);
    append_byte(node->buf, count);
    return node;
}

// The count is an encoded integer and not a single byte, so it can go beyond 255.
Aml* aml_var_package_object(uint64_t count) {
    Aml* node = aml_bundle(AML_VAR_PACKAGE_OP, AML_PACKAGE);
    build_append_integer(node->buf, count);
    return node;
}

Aml* aml_resource_template_object() { return aml_bundle(AML_BUFFER_OP, AML_RES_TEMPLATE); }

Aml* aml_arg(int n) {
    assert(n >= 0 && n <= 6);
    return aml_alloc(uint8_t(AML_ARG0_OP + n), AML_OPCODE);
}

Aml* aml_local(int n) {
    assert(n >= 0 && n <= 7);
    return aml_alloc(uint8_t(AML_LOCAL0_OP + n), AML_OPCODE);
}

Aml* aml_debug_object() {
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_DEBUG_OP);
    return node;
}

Aml* aml_scope_block(const char* format, ...) {
    Aml* node = aml_bundle(AML_SCOPE_OP, AML_PACKAGE);
    va_list args;
    va_start(args, format);
    build_append_namestringv(node->buf, format, args);
    va_end(args);
    return node;
}

Aml* aml_device_object(const char* format, ...) {
    Aml* node = aml_bundle(AML_EXT_DEVICE_OP, AML_EXT_PACKAGE);
    va_list args;
    va_start(args, format);
    build_append_namestringv(node->buf, format, args);
    va_end(args);
    return node;
}

Aml* aml_method(const char* name, int arg_count, AmlSerializeFlag serialized) {
    assert(arg_count >= 0 && arg_count <= 7);
    Aml* node = aml_bundle(AML_METHOD_OP, AML_PACKAGE);
    build_append_namestring(node->buf, "%s", name);
    // The argument count takes the low three bits, hence the limit of 7, and the serialize flag
    // goes into bit 3: two arguments with a flag of 1 give 0x0A.
    append_byte(node->buf, uint8_t(arg_count | serialized << 3));  // sync level 0
    return node;
}

Aml* aml_processor_object(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len, const char* format, ...) {
    Aml* node = aml_bundle(AML_EXT_PROCESSOR_OP, AML_EXT_PACKAGE);
    va_list args;
    va_start(args, format);
    build_append_namestringv(node->buf, format, args);
    va_end(args);
    append_byte(node->buf, proc_id);
    build_append_int_le(node->buf, pblk_addr, 4);
    append_byte(node->buf, pblk_len);
    return node;
}

// Extended operators that have no package length write both opcode bytes into a plain node, here
// and in the functions below, because AML_EXT_PACKAGE would put a length between the opcode and
// the name.
Aml* aml_mutex(const char* name, uint8_t sync_level) {
    assert(sync_level <= 15);
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_MUTEX_OP);
    build_append_namestring(node->buf, "%s", name);
    append_byte(node->buf, sync_level);
    return node;
}

// The offset is a node and can be an expression that is worked out at run time, while the length
// is a constant of the table.
Aml* aml_operation_region_object(const char* name, AmlRegionSpace space, const Aml* offset, uint64_t length) {
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_REGION_OP);
    build_append_namestring(node->buf, "%s", name);
    append_byte(node->buf, space);
    aml_append(node, offset);
    build_append_integer(node->buf, length);
    return node;
}

// The access type fills the low four bits, the lock rule is bit 4 and the update rule starts at
// bit 5. Elements appended to the node are laid out one after another from the region's first bit,
// so a gap needs a reserved element.
Aml* aml_field_object(const char* region, AmlAccessType type, AmlLockRule lock, AmlUpdateRule rule) {
    Aml* node = aml_bundle(AML_EXT_FIELD_OP, AML_EXT_PACKAGE);
    build_append_namestring(node->buf, "%s", region);
    append_byte(node->buf, uint8_t(unsigned(type) | unsigned(lock) << 4 | unsigned(rule) << 5));
    return node;
}

// The name goes in as one bare segment, so it takes at most four characters and no path.
Aml* aml_named_field_element(const char* name, unsigned bit_width) {
    Aml* node = aml_alloc();
    build_append_nameseg(node->buf, name);
    build_append_field_length(node->buf, bit_width);
    return node;
}

Aml* aml_reserved_field_element(unsigned bit_width) {
    Aml* node = aml_alloc();
    // A zero byte in place of a name marks bits to skip: 24 reserved bits become 00 18.
    append_byte(node->buf, 0x00);
    build_append_field_length(node->buf, bit_width);
    return node;
}

Aml* aml_alias_object(const char* source, const char* alias) {
    Aml* node = aml_alloc(AML_ALIAS_OP, AML_OPCODE);
    build_append_namestring(node->buf, "%s", source);
    build_append_namestring(node->buf, "%s", alias);
    return node;
}

// The predicate must be the first thing in the block; statements appended to the returned node
// then form its body. aml_while_block works in the same way.
Aml* aml_if_block(const Aml* predicate) {
    Aml* node = aml_bundle(0xA0, AML_PACKAGE);
    aml_append(node, predicate);
    return node;
}

// Carries no condition of its own; it belongs to the if block that was appended to the same parent
// directly before it.
Aml* aml_else_block() { return aml_bundle(0xA1, AML_PACKAGE); }

Aml* aml_while_block(const Aml* predicate) {
    Aml* node = aml_bundle(0xA2, AML_PACKAGE);
    aml_append(node, predicate);
    return node;
}

// The target is an ordinary operand here and must not be null, unlike the optional target of the
// arithmetic operators below.
Aml* aml_store_op(const Aml* value, const Aml* target) { return aml_opcode(0x70, {value, target}); }
// With a null target the sum is not stored and is only the value of the expression, for use as an
// operand of another node. The same holds for the other operators with a `target` parameter.
Aml* aml_add_op(const Aml* arg1, const Aml* arg2, const Aml* target) {
    return aml_opcode_target(0x72, {arg1, arg2}, target);
}
Aml* aml_subtract_op(const Aml* arg1, const Aml* arg2, const Aml* target) {
    return aml_opcode_target(0x74, {arg1, arg2}, target);
}
Aml* aml_and_op(const Aml* arg1, const Aml* arg2, const Aml* target) {
    return aml_opcode_target(0x7B, {arg1, arg2}, target);
}
Aml* aml_or_op(const Aml* arg1, const Aml* arg2, const Aml* target) {
    return aml_opcode_target(0x7D, {arg1, arg2}, target);
}
Aml* aml_shiftright_op(const Aml* arg, const Aml* count, const Aml* target) {
    return aml_opcode_target(0x7A, {arg, count}, target);
}
Aml* aml_shiftleft_op(const Aml* arg, const Aml* count) { return aml_opcode_target(0x79, {arg, count}, nullptr); }
Aml* aml_concatenate_op(const Aml* source1, const Aml* source2, const Aml* target) {
    return aml_opcode_target(0x73, {source1, source2}, target);
}
// Yields a reference to the element and not its value; wrap it in aml_derefof_op to read it, or
// use it as a store target to write it.
Aml* aml_index_op(const Aml* object, const Aml* index) { return aml_opcode_target(0x88, {object, index}, nullptr); }
// Changes its operand in place, so `arg` has to be something that can be stored to, such as a
// local, and not a constant. aml_decrement_op needs the same.
Aml* aml_increment_op(const Aml* arg) { return aml_opcode(0x75, {arg}); }
Aml* aml_decrement_op(const Aml* arg) { return aml_opcode(0x76, {arg}); }
Aml* aml_land_op(const Aml* arg1, const Aml* arg2) { return aml_opcode(0x90, {arg1, arg2}); }
Aml* aml_lor_op(const Aml* arg1, const Aml* arg2) { return aml_opcode(0x91, {arg1, arg2}); }
Aml* aml_lnot_op(const Aml* arg) { return aml_opcode(0x92, {arg}); }
Aml* aml_lequal_op(const Aml* arg1, const Aml* arg2) { return aml_opcode(0x93, {arg1, arg2}); }
Aml* aml_lgreater_op(const Aml* arg1, const Aml* arg2) { return aml_opcode(0x94, {arg1, arg2}); }
Aml* aml_lless_op(const Aml* arg1, const Aml* arg2) { return aml_opcode(0x95, {arg1, arg2}); }
Aml* aml_lgreater_equal_op(const Aml* arg1, const Aml* arg2) {
    // LNot (LLess (a, b)): the byte code has no opcode of its own for it.
    Aml* node = aml_alloc(0x92, AML_OPCODE);
    // A node holds one opcode, so the second is written as the first byte of the body: the result
    // is 92 95 and then the two operands.
    append_byte(node->buf, 0x95);
    aml_append(node, arg1);
    aml_append(node, arg2);
    return node;
}
Aml* aml_to_buffer_op(const Aml* arg, const Aml* target) { return aml_opcode_target(0x96, {arg}, target); }
Aml* aml_to_decimalstring_op(const Aml* arg, const Aml* target) { return aml_opcode_target(0x97, {arg}, target); }
Aml* aml_to_hexstring_op(const Aml* arg, const Aml* target) { return aml_opcode_target(0x98, {arg}, target); }
Aml* aml_to_integer_op(const Aml* arg) { return aml_opcode_target(0x99, {arg}, nullptr); }
Aml* aml_refof_op(const Aml* arg) { return aml_opcode(0x71, {arg}); }
Aml* aml_derefof_op(const Aml* arg) { return aml_opcode(0x83, {arg}); }
Aml* aml_sizeof_op(const Aml* arg) { return aml_opcode(0x87, {arg}); }
Aml* aml_object_type_op(const Aml* arg) { return aml_opcode(0x8E, {arg}); }
Aml* aml_return_op(const Aml* value) { return aml_opcode(0xA4, {value}); }
Aml* aml_notify_op(const Aml* object, const Aml* value) { return aml_opcode(0x86, {object, value}); }
Aml* aml_break_op() { return aml_alloc(0xA5, AML_OPCODE); }

// The index counts bytes into the source buffer, while aml_create_field_op takes its position and
// width in bits. In these three functions the new name comes last, behind the operands.
Aml* aml_create_dword_field_op(const Aml* source, const Aml* index, const char* name) {
    Aml* node = aml_opcode(0x8A, {source, index});
    build_append_namestring(node->buf, "%s", name);
    return node;
}

Aml* aml_create_qword_field_op(const Aml* source, const Aml* index, const char* name) {
    Aml* node = aml_opcode(0x8F, {source, index});
    build_append_namestring(node->buf, "%s", name);
    return node;
}

Aml* aml_create_field_op(const Aml* source, const Aml* bit_index, const Aml* bit_count, const char* name) {
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_CREATE_FIELD_OP);
    aml_append(node, source);
    aml_append(node, bit_index);
    aml_append(node, bit_count);
    build_append_namestring(node->buf, "%s", name);
    return node;
}

Aml* aml_sleep_op(uint64_t msec) {
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_SLEEP_OP);
    build_append_integer(node->buf, msec);
    return node;
}

Aml* aml_acquire_op(const Aml* mutex, uint16_t timeout) {
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_ACQUIRE_OP);
    aml_append(node, mutex);
    // A bare two-byte word without an integer prefix, unlike the milliseconds of aml_sleep_op.
    build_append_int_le(node->buf, timeout, 2);
    return node;
}

Aml* aml_release_op(const Aml* mutex) {
    Aml* node = aml_alloc();
    append_byte(node->buf, AML_EXT_OP_PREFIX);
    append_byte(node->buf, AML_EXT_RELEASE_OP);
    aml_append(node, mutex);
    return node;
}

Aml* aml_method_call0(const char* method) { return aml_method_call(method, {}); }
Aml* aml_method_call1(const char* method, const Aml* arg1) { return aml_method_call(method, {arg1}); }
Aml* aml_method_call2(const char* method, const Aml* arg1, const Aml* arg2) {
    return aml_method_call(method, {arg1, arg2});
}
Aml* aml_method_call3(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3) {
    return aml_method_call(method, {arg1, arg2, arg3});
}
Aml* aml_method_call4(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3, const Aml* arg4) {
    return aml_method_call(method, {arg1, arg2, arg3, arg4});
}
Aml* aml_method_call5(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3, const Aml* arg4,
                      const Aml* arg5) {
    return aml_method_call(method, {arg1, arg2, arg3, arg4, arg5});
}
Aml* aml_method_call6(const char* method, const Aml* arg1, const Aml* arg2, const Aml* arg3, const Aml* arg4,
                      const Aml* arg5, const Aml* arg6) {
    return aml_method_call(method, {arg1, arg2, arg3, arg4, arg5, arg6});
}

// Resource descriptors.

Aml* aml_memory32_fixed_descriptor(uint32_t base, uint32_t size, AmlReadAndWrite read_and_write) {
    Aml* node = aml_alloc();
    append_byte(node->buf, 0x86);
    // One flag byte and two four-byte values; the tag and the length field itself are not counted.
    build_append_int_le(node->buf, 9, 2);
    append_byte(node->buf, read_and_write);
    build_append_int_le(node->buf, base, 4);
    build_append_int_le(node->buf, size, 4);
    return node;
}

Aml* aml_io_descriptor(AmlIODecode decode, uint16_t min_base, uint16_t max_base, uint8_t alignment, uint8_t length) {
    Aml* node = aml_alloc();
    append_byte(node->buf, 0x47);
    append_byte(node->buf, decode);
    build_append_int_le(node->buf, min_base, 2);
    build_append_int_le(node->buf, max_base, 2);
    append_byte(node->buf, alignment);
    append_byte(node->buf, length);
    return node;
}

Aml* aml_irq_no_flags(uint8_t irq) {
    assert(irq < 16);
    Aml* node = aml_alloc();
    append_byte(node->buf, 0x22);
    // A mask and not a number: interrupt 4 is written as 10 00. Its 16 bits are the reason for the
    // limit in the assertion.
    build_append_int_le(node->buf, 1u << irq, 2);
    return node;
}

Aml* aml_dma(AmlDmaType type, AmlDmaBusMaster bus_master, AmlTransferSize size, uint8_t channel) {
    assert(channel < 8);
    Aml* node = aml_alloc();
    append_byte(node->buf, 0x2A);
    // The channel too is a one-bit mask, in a single byte: channel 2 gives 0x04.
    append_byte(node->buf, uint8_t(1u << channel));
    append_byte(node->buf, uint8_t(unsigned(size) | unsigned(bus_master) << 2 | unsigned(type) << 5));
    return node;
}

Aml* aml_interrupt(AmlConsumerAndProducer consumer, AmlLevelAndEdge edge, AmlActiveHighAndLow active_low,
                   AmlShared shared, const uint32_t* irq_list, uint8_t irq_count) {
    assert(irq_count > 0);
    Aml* node = aml_alloc();
    append_byte(node->buf, 0x89);
    // Two bytes for the flags and the count, then four for each interrupt: 6 for one and 14 for
    // three. The list must hold irq_count entries.
    build_append_int_le(node->buf, 2 + 4 * uint64_t(irq_count), 2);
    append_byte(node->buf,
                uint8_t(unsigned(consumer) | unsigned(edge) << 1 | unsigned(active_low) << 2 | unsigned(shared) << 3));
    append_byte(node->buf, irq_count);
    for (unsigned i = 0; i < irq_count; ++i) {
        build_append_int_le(node->buf, irq_list[i], 4);
    }
    return node;
}

Aml* aml_word_bus_number_descriptor(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode decode,
                                    uint16_t granularity, uint16_t min, uint16_t max, uint16_t translation,
                                    uint16_t length) {
    // The decode and fixed flags are combined without shifts, here and in the address descriptors
    // below, so their enum values must already be the bits of the flag byte.
    return aml_address_space_descriptor(0x88, 2, AML_BUS_NUMBER_RANGE,
                                        uint8_t(unsigned(decode) | unsigned(min_fixed) | unsigned(max_fixed)), 0,
                                        {granularity, min, max, translation, length});
}

Aml* aml_word_io_descriptor(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode decode, AmlISARanges isa_ranges,
                            uint16_t granularity, uint16_t min, uint16_t max, uint16_t translation, uint16_t length) {
    return aml_address_space_descriptor(0x88, 2, AML_IO_RANGE,
                                        uint8_t(unsigned(decode) | unsigned(min_fixed) | unsigned(max_fixed)),
                                        isa_ranges, {granularity, min, max, translation, length});
}

Aml* aml_dword_io_descriptor(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode decode, AmlISARanges isa_ranges,
                             uint32_t granularity, uint32_t min, uint32_t max, uint32_t translation, uint32_t length) {
    return aml_address_space_descriptor(0x87, 4, AML_IO_RANGE,
                                        uint8_t(unsigned(decode) | unsigned(min_fixed) | unsigned(max_fixed)),
                                        isa_ranges, {granularity, min, max, translation, length});
}

// Takes the decode flag before the two fixed flags, the other way round from the I/O and bus
// number builders; aml_qword_memory_descriptor shares this order. In the type flags, write access
// is the lowest bit and the cache setting starts at bit 1.
Aml* aml_dword_memory_descriptor(AmlDecode decode, AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlCacheable cacheable,
                                 AmlReadAndWrite read_and_write, uint32_t granularity, uint32_t min, uint32_t max,
                                 uint32_t translation, uint32_t length) {
    return aml_address_space_descriptor(
        0x87, 4, AML_MEMORY_RANGE, uint8_t(unsigned(decode) | unsigned(min_fixed) | unsigned(max_fixed)),
        uint8_t(unsigned(read_and_write) | unsigned(cacheable) << 1), {granularity, min, max, translation, length});
}

Aml* aml_qword_memory_descriptor(AmlDecode decode, AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlCacheable cacheable,
                                 AmlReadAndWrite read_and_write, uint64_t granularity, uint64_t min, uint64_t max,
                                 uint64_t translation, uint64_t length) {
    return aml_address_space_descriptor(
        0x8A, 8, AML_MEMORY_RANGE, uint8_t(unsigned(decode) | unsigned(min_fixed) | unsigned(max_fixed)),
        uint8_t(unsigned(read_and_write) | unsigned(cacheable) << 1), {granularity, min, max, translation, length});
}

Aml* aml_gpio_connection(AmlConsumerAndProducer consumer, AmlLevelAndEdge edge, AmlActiveHighAndLow active_level,
                         AmlShared shared, AmlPinConfig pin_config, uint16_t debounce_timeout, const uint32_t* pin_list,
                         uint32_t pin_count, const char* resource_source_name, const uint8_t* vendor_data,
                         uint16_t vendor_data_len) {
    assert(resource_source_name && "a GPIO connection names its controller");
    const size_t name_len = strlen(resource_source_name);
    // The 23 bytes that are appended before the pin loop below. A field added or widened there has
    // to be matched here, as the other offsets are all built on this one.
    const uint32_t pin_table_offset = 0x17;
    const uint32_t resource_source_name_offset = pin_table_offset + 2 * pin_count;
    const uint32_t vendor_data_offset = resource_source_name_offset + uint32_t(name_len) + 1;
    // Size of the whole descriptor. One pin and the name "GPO0" put the name at 23 + 2 = 25 and
    // the vendor data at 25 + 5 = 30; without vendor data the descriptor ends there and its length
    // field holds 27.
    const uint32_t length = vendor_data_offset + vendor_data_len;

    Aml* node = aml_alloc();
    append_byte(node->buf, 0x8C);
    // The tag and the length field, three bytes together, are not counted.
    build_append_int_le(node->buf, length - 3, 2);
    append_byte(node->buf, 1);  // revision
    append_byte(node->buf, 0);  // connection type: interrupt
    build_append_int_le(node->buf, consumer, 2);
    build_append_int_le(node->buf, uint16_t(unsigned(edge) | unsigned(active_level) << 1 | unsigned(shared) << 3), 2);
    append_byte(node->buf, pin_config);
    build_append_int_le(node->buf, 0, 2);  // output drive strength
    build_append_int_le(node->buf, debounce_timeout, 2);
    build_append_int_le(node->buf, pin_table_offset, 2);
    append_byte(node->buf, 0);  // resource source index
    build_append_int_le(node->buf, resource_source_name_offset, 2);
    build_append_int_le(node->buf, vendor_data_offset, 2);
    build_append_int_le(node->buf, vendor_data_len, 2);
    for (uint32_t i = 0; i < pin_count; ++i) {
        // Keeps the low 16 bits of each entry, so pin numbers have to be below 65536.
        build_append_int_le(node->buf, pin_list[i], 2);
    }
    build_append_namestring(node->buf, "%s", resource_source_name);
    append_byte(node->buf, 0);
    if (vendor_data) {
        append_bytes(node->buf, std::span(vendor_data, vendor_data_len));
    }
    return node;
}

Aml* aml_i2c_serial_bus_descriptor(uint16_t address, const char* resource_source_name) {
    const size_t name_len = strlen(resource_source_name);
    Aml* node = aml_alloc();
    append_byte(node->buf, 0x8E);
    // The 15 bytes of fixed fields behind this one, and the name with its terminator: a
    // four-character name gives 20.
    build_append_int_le(node->buf, name_len + 16, 2);
    append_byte(node->buf, 1);  // revision
    append_byte(node->buf, 0);  // resource source index
    append_byte(node->buf, 1);  // serial bus type: I2C
    append_byte(node->buf, 0);  // general flags
    build_append_int_le(node->buf, 0, 2);
    append_byte(node->buf, 1);  // type-specific revision
    // Size of the type-specific data that follows, the four-byte speed and the two-byte address.
    build_append_int_le(node->buf, 6, 2);
    build_append_int_le(node->buf, 100000, 4);
    build_append_int_le(node->buf, address, 2);
    append_bytes(node->buf, std::span(reinterpret_cast<const uint8_t*>(resource_source_name), name_len + 1));
    return node;
}

// Tables.

void acpi_table_begin(AcpiTable* desc, AcpiByteArray* array) {
    assert(desc->sig && strlen(desc->sig) == 4 && "a table signature has four characters");
    desc->array = array;
    desc->table_offset = uint32_t(array->size());
    build_append_padded_str(*array, desc->sig, 4);
    build_append_int_le(*array, 0, 4);  // length, filled at the end
    build_append_int_le(*array, desc->rev, 1);
    build_append_int_le(*array, 0, 1);  // checksum, the firmware's
    // Cut to six characters first, because build_append_padded_str stops on text wider than its
    // field; the table id is cut to eight in the same way.
    build_append_padded_str(*array, desc->oem_id ? std::string_view(desc->oem_id).substr(0, 6) : "", 6);
    build_append_padded_str(*array, desc->oem_table_id ? std::string_view(desc->oem_table_id).substr(0, 8) : "", 8);
    build_append_int_le(*array, 1, 4);  // OEM revision
    build_append_padded_str(*array, "ZOVA", 4);
    build_append_int_le(*array, 1, 4);  // creator revision
}

// Must come after the table's last byte, since the length is the growth of the array since
// acpi_table_begin. The checksum command covers the header too and puts its result at byte 9 of
// the table.
void acpi_table_end(BIOSLinker* linker, AcpiTable* desc) {
    AcpiByteArray& array = *desc->array;
    const uint32_t length = uint32_t(array.size() - desc->table_offset);
    for (int i = 0; i < 4; ++i) {
        array[desc->table_offset + 4 + i] = uint8_t(length >> (8 * i));
    }
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_TABLE_FILE, desc->table_offset, length, desc->table_offset + 9);
}

// Notes the present end of the data as the start of the next table, so call it right before that
// table's builder. After the builder, it would record the place of the table that follows.
void acpi_add_table(std::vector<uint32_t>& table_offsets, const AcpiByteArray& table_data) {
    table_offsets.push_back(uint32_t(table_data.size()));
}

void acpi_build_tables_init(AcpiBuildTables* tables) {
    tables->table_data.clear();
    tables->rsdp.clear();
    tables->tcpalog.clear();
    tables->hardware_errors.clear();
    tables->linker = bios_linker_loader_init();
}

// Swapping with an empty array gives the memory back, where clear() could keep the capacity. The
// event log and the hardware error area are released only when `mfre` is set and otherwise keep
// their contents.
void acpi_build_tables_cleanup(AcpiBuildTables* tables, bool mfre) {
    tables->linker.reset();
    AcpiByteArray().swap(tables->rsdp);
    AcpiByteArray().swap(tables->table_data);
    if (mfre) {
        AcpiByteArray().swap(tables->tcpalog);
        AcpiByteArray().swap(tables->hardware_errors);
    }
}

// The name chooses the size limit, and only the three table files have one. The limit is also
// passed on with the blob, so it and not the present size is what the blob is registered with.
MemoryRegion* acpi_add_rom_blob(AcpiBlobUpdate update, void* opaque, AcpiByteArray& blob, const char* name) {
    size_t max_size;
    if (!strcmp(name, ACPI_BUILD_TABLE_FILE)) {
        max_size = 0x200000;
    } else if (!strcmp(name, ACPI_BUILD_LOADER_FILE)) {
        max_size = 0x10000;
    } else if (!strcmp(name, ACPI_BUILD_RSDP_FILE)) {
        max_size = 4096;
    } else {
        assert(!"not a table file");
        return nullptr;
    }
    assert(blob.size() <= max_size && "table blob over its limit");
    return rom_add_blob(name, blob, max_size, hwaddr(-1), name, update, opaque, nullptr, true);
}

// PCI root bus resources.

void crs_range_insert(CrsRangeList& ranges, uint64_t base, uint64_t limit) { ranges.push_back({base, limit}); }

// Sorts the ranges by base and joins neighbours that touch exactly. Limits are inclusive, so
// 0x1000-0x1fff and 0x2000-0x2fff become 0x1000-0x2fff, while ranges with a gap between them stay
// apart.
void crs_range_merge(CrsRangeList& ranges) {
    if (ranges.empty()) {
        return;
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
    CrsRangeList merged;
    CrsRangeEntry current = ranges.front();
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].base == current.limit + 1) {
            current.limit = ranges[i].limit;
        } else {
            merged.push_back(current);
            current = ranges[i];
        }
    }
    // The range still being extended has not been stored by the loop, so it is added here.
    merged.push_back(current);
    ranges = std::move(merged);
}

// Replaces the used ranges by the gaps between them inside `start` to `end`, both inclusive. With
// a window of 0x1000-0x9fff and 0x3000-0x3fff in use, the result is 0x1000-0x2fff and
// 0x4000-0x9fff.
void crs_ranges_invert(CrsRangeList& ranges, uint64_t start, uint64_t end) {
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
    CrsRangeList gaps;
    // The lowest address not yet known to be in use. It only moves up, which is why overlapping
    // ranges need no merging beforehand.
    uint64_t free = start;
    bool top_reached = false;
    for (const CrsRangeEntry& entry : ranges) {
        if (entry.limit < free) {
            continue;  // already covered by an earlier range, or below start
        }
        if (entry.base > end) {
            break;  // the rest lies beyond the window; the final gap closes it
        }
        if (free < entry.base) {
            gaps.push_back({free, entry.base - 1});
        }
        if (entry.limit == UINT64_MAX) {
            top_reached = true;  // nothing is free above it, and limit + 1 would wrap to 0
            break;
        }
        free = entry.limit + 1;
    }
    // A range that runs past the window leaves `free` above `end`, so no last gap is added. An
    // empty list gives the whole window.
    if (!top_reached && free < end) {
        gaps.push_back({free, end});
    }
    ranges = std::move(gaps);
}

namespace {

/// A memory range goes to the 64-bit list when it does not fit below 4 GiB.
void crs_add_memory(CrsRangeSet& temp, uint64_t base, uint64_t limit) {
    // The length is tested as well because it has to fit a 32-bit descriptor field: 0 to
    // 0xffffffff ends below 4 GiB, but its length of 0x100000000 does not fit.
    if (limit - base + 1 > 0xffffffff || limit > 0xffffffff) {
        crs_range_insert(temp.mem_64bit_ranges, base, limit);
    } else {
        crs_range_insert(temp.mem_ranges, base, limit);
    }
}

void crs_add_bridge_window(CrsRangeSet& temp, const PCIDevice* dev, uint8_t type) {
    const uint64_t base = pci_bridge_get_base(dev, type);
    const uint64_t limit = pci_bridge_get_limit(dev, type);
    // A window with base 0 or with its limit below its base forwards nothing, so it takes no part
    // in the resources.
    if (!base || limit < base) {
        return;
    }
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        crs_range_insert(temp.io_ranges, base, limit);
    } else {
        crs_add_memory(temp, base, limit);
    }
}

}  // namespace

// Collects what the devices on the root bus and the windows of their bridges occupy, merges it and
// writes one descriptor per range, then one for the bus numbers. The merged ranges are also added
// to `range_set`, so that a caller can pass the same set for several host bridges and see what
// they use together.
Aml* build_crs(PCIHostBridge* host, CrsRangeSet* range_set, uint32_t io_offset, uint32_t mmio32_offset,
               uint64_t mmio64_offset, uint16_t bus_nr_offset) {
    PCIBus* bus = host->bus;
    Aml* crs = aml_resource_template_object();
    const int root_bus = pci_bus_num(bus);
    int max_bus = root_bus;
    // Kept apart from `range_set`, which may already hold the ranges of other host bridges; those
    // must not be described again in this template.
    CrsRangeSet temp;

    for (PCIDevice* dev : bus->devices) {
        if (!dev) {
            continue;
        }
        for (const PCIIORegion& region : dev->io_regions) {
            if (!region.size || region.addr == PCI_BAR_UNMAPPED || !region.addr) {
                continue;
            }
            const uint64_t base = region.addr;
            const uint64_t limit = base + region.size - 1;
            // The end wrapped around the top of the address space, so there is no usable range.
            if (limit < base) {
                continue;
            }
            if (region.type & PCI_BASE_ADDRESS_SPACE_IO) {
                crs_range_insert(temp.io_ranges, base, limit);
            } else {
                crs_add_memory(temp, base, limit);
            }
        }
        // The top bit of the header type only marks a device with several functions and is masked
        // out, or a bridge that has it set would be missed.
        if ((dev->config[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
            const uint8_t subordinate = dev->config[PCI_SUBORDINATE_BUS];
            crs_add_bridge_window(temp, dev, PCI_BASE_ADDRESS_SPACE_IO);
            // Type 0 asks for the plain memory window; the I/O and prefetchable windows are
            // fetched by separate calls.
            crs_add_bridge_window(temp, dev, 0);
            // Buses behind a bridge belong to this host too, so the range has to reach up to the
            // highest subordinate number and not just the root bus.
            max_bus = std::max(max_bus, int(subordinate));
            crs_add_bridge_window(temp, dev, PCI_BASE_ADDRESS_MEM_PREFETCH);
        }
    }

    // Merged before anything is written, so that BARs lying side by side share a single
    // descriptor.
    crs_range_merge(temp.io_ranges);
    crs_range_merge(temp.mem_ranges);
    crs_range_merge(temp.mem_64bit_ranges);
    for (const CrsRangeEntry& entry : temp.io_ranges) {
        aml_append(crs, aml_dword_io_descriptor(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                                                uint32_t(entry.base), uint32_t(entry.limit), io_offset,
                                                uint32_t(entry.limit - entry.base + 1)));
        crs_range_insert(range_set->io_ranges, entry.base, entry.limit);
    }
    for (const CrsRangeEntry& entry : temp.mem_ranges) {
        // The casts to 32 bits below depend on this; crs_add_memory sends anything larger to the
        // 64-bit list.
        assert(entry.limit <= UINT32_MAX && entry.limit - entry.base + 1 <= UINT32_MAX);
        aml_append(crs, aml_dword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                                    AML_READ_WRITE, 0, uint32_t(entry.base), uint32_t(entry.limit),
                                                    mmio32_offset, uint32_t(entry.limit - entry.base + 1)));
        crs_range_insert(range_set->mem_ranges, entry.base, entry.limit);
    }
    for (const CrsRangeEntry& entry : temp.mem_64bit_ranges) {
        aml_append(crs, aml_qword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                                    AML_READ_WRITE, 0, entry.base, entry.limit, mmio64_offset,
                                                    entry.limit - entry.base + 1));
        crs_range_insert(range_set->mem_64bit_ranges, entry.base, entry.limit);
    }
    // Both ends are inclusive, hence the + 1: root bus 0 with a highest bus of 3 gives a length of
    // 4. Without bridges the range is the root bus alone.
    aml_append(crs, aml_word_bus_number_descriptor(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, uint16_t(root_bus),
                                                   uint16_t(max_bus), bus_nr_offset, uint16_t(max_bus - root_bus + 1)));
    return crs;
}

// How devices take part.

void acpi_send_event(Object* dev, AcpiEventStatusBits event) {
    auto* klass = object_class_dynamic_cast<AcpiDeviceIfClass>(object_get_class(dev), TYPE_ACPI_DEVICE_IF);
    // An object that lacks the interface, or whose class sets no handler, ignores the event
    // without an error.
    if (klass && klass->send_event) {
        klass->send_event(dev, event);
    }
}

namespace {
const InterfaceRegistration<AcpiDeviceIfClass> acpi_device_if_type{TYPE_ACPI_DEVICE_IF};
const InterfaceRegistration<AcpiDevAmlIfClass> acpi_dev_aml_if_type{TYPE_ACPI_DEV_AML_IF};
}  // namespace

}  // namespace zova
