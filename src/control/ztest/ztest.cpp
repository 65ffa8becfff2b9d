// The test protocol server, the object "ztest".

#include "control/ztest/ztest.h"

#include <glib.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/async/timer_list.h"
#include "base/options/command_line.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/device.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/portio.h"
#include "machine/runstate/hooks.h"

namespace zova {

namespace {

// Turns lines of text into operations on the guest and answers each command with one line. Bytes
// from the character device collect in a shared buffer; a completed line is split at blanks,
// dispatched by its first word and answered through send_text(), which prefers an in-process
// handler to the device. Changes on intercepted interrupt lines take the same path, so a report
// can precede the answer to the command that caused it. One server object at most is active:
// completing it opens the log and attaches the handlers, finalizing it undoes both. The clock
// commands advance a counter that the test accelerator reads as virtual time.
constexpr size_t MAX_IRQ = 256;
// The most bytes taken from the character device in one delivery. A command line may be longer,
// since its pieces collect in inbuf() until the newline arrives.
constexpr int CAN_READ = 1024;

// The user-creatable server object. The chardev setter takes the reference in chr and
// ztest_unparent() drops it; chr_fe is in use from a successful ztest_complete() until then.
struct ZTest : Object {
    std::string chardev_name;
    Chardev* chr = nullptr;  ///< Referenced.
    CharFrontEnd chr_fe;
    std::string log_path;
    // Tells a log path that was set from one that was not: without one the log goes to standard
    // error.
    bool has_log = false;
    // Set when ztest_complete() added the link on the machine, so that ztest_unparent() deletes a
    // link only if this object made it.
    bool linked_to_machine = false;
};

// One server at a time; these are its state.
ZTest* active;
// Null when there is no log. Callers of log_printf() test it first.
FILE* log_stream;
bool log_is_own_file;  ///< Closed with the server; standard error never is.
bool connected;
// Restarted by each opened event, so that the times in the log count from the connection.
GTimer* timer;
ZTestSendHandler send_handler;
/// What the client sent and no line has ended yet. Never destroyed: the server's reader may still use it while another
/// thread exits.
std::string& inbuf() {
    // Not constinit: clang cannot build a std::string in a constant expression.
    static NeverDestroyed<std::string> value;
    return *value;
}

// The last level reported for each line of the intercepted device, used to suppress repeats. It
// returns to 0 with a new connection and with a new interception.
std::array<int, MAX_IRQ> ztest_irq_levels;
/// The interception lasts as long as its device.
Device* irq_intercept_dev;
// The virtual time in nanoseconds. Only ztest_clock_warp() adds to it; it is atomic because other
// threads read it as their clock.
std::atomic<int64_t> clock_counter;

double elapsed() { return timer ? g_timer_elapsed(timer, nullptr) : 0; }

// Replies are logged only while a driver is connected. Received lines and connection events test
// log_stream alone, so they are logged regardless of this.
bool logging() { return log_stream && connected; }

// Flushes after each call, so that the log is complete up to the last message if the process dies.
// The stream must not be null.
[[gnu::format(printf, 1, 2)]] void log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(log_stream, format, args);
    va_end(args);
    fflush(log_stream);
}

// Writes just the start of a log line. The text and its newline come from the send_text() call
// that follows, so nothing else may be logged between the two.
void log_send_prefix() {
    if (logging()) {
        log_printf("[S +%.06f] ", elapsed());
    }
}

void send_text(std::string_view text) {
    if (send_handler) {
        // A driver inside the process takes the text here, and neither the log nor the character
        // device gets it.
        send_handler(text);
        return;
    }
    // Logged first: once the driver has the reply, the log must already hold it.
    if (logging()) {
        // The precision bounds the output, since a string_view need not end in a NUL.
        log_printf("%.*s", static_cast<int>(text.size()), text.data());
    }
    // With no active server, as while ztest_complete() is still setting one up, the text is
    // dropped.
    if (active) {
        zova_chr_fe_write_all(&active->chr_fe, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<int>(text.size()));
    }
}

// Formats the whole reply first, so that it goes out in one piece. The caller's format supplies
// the newline that ends it.
[[gnu::format(printf, 1, 2)]] void reply(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = string_vprintf(format, args);
    va_end(args);
    log_send_prefix();
    send_text(text);
}

// Interrupt lines.

/// Tells the driver of a change on an intercepted line. Lines beyond the table are reported at every change.
void ztest_report_irq(int n, int level) {
    if (n >= 0 && static_cast<size_t>(n) < MAX_IRQ) {
        if (ztest_irq_levels[n] == level) {
            return;
        }
        ztest_irq_levels[n] = level;
    }
    reply("IRQ %s %d\n", level ? "raise" : "lower", n);
}

/// Replaces the handler of an intercepted input, which still gets the level.
void ztest_irq_handler(IRQ* line, int level) {
    zova_irq_forward(line, level);
    ztest_report_irq(line->n, level);
}

void intercept_outputs(Device* dev, NamedGPIOList& list) {
    for (int i = 0; i < list.num_out; i++) {
        // What the output was connected to before. It is kept for the run: the device may still raise the line.
        auto* previous = new IRQ* {nullptr};
        // The old connection is known only once the interceptor has been installed, and the
        // interceptor must exist before that. The handler therefore captures a pointer to a cell,
        // which is filled by the assignment below.
        IRQ* interceptor = zova_allocate_irq(
            [previous](int n, int level) {
                zova_set_irq(*previous, level);
                ztest_report_irq(n, level);
            },
            i);
        *previous = zdev_intercept_gpio_out(dev, interceptor, list.name, i);
    }
}

// Hears of each device that is unrealized. Forgetting the intercepted one lets a later command
// choose another device.
void irq_intercept_device_gone(DeviceListener*, Device* dev) {
    if (dev == irq_intercept_dev) {
        irq_intercept_dev = nullptr;
    }
}

constinit DeviceListener irq_intercept_listener{.unrealize = irq_intercept_device_gone};

void irq_intercept(const std::vector<std::string>& words, bool outputs) {
    if (words.size() < 2) {
        reply("FAIL missing argument\n");
        return;
    }
    Device* dev = object_dynamic_cast<Device>(object_resolve_path(words[1]), TYPE_DEVICE);
    if (!dev) {
        reply("FAIL Unknown device\n");
        return;
    }
    if (irq_intercept_dev) {
        // Asking again for the same device succeeds without a second installation, which would put
        // one interceptor on top of another. The direction is not compared: asking for the inputs
        // after the outputs also answers OK and changes nothing.
        reply(irq_intercept_dev == dev ? "OK\n" : "FAIL IRQ intercept already enabled\n");
        return;
    }
    ztest_irq_levels.fill(0);  // Those of an earlier device, whose lines are gone.
    for (NamedGPIOList& list : dev->gpios) {
        // Reports carry a bare line number, so lines of a named list could not be told from the
        // unnamed ones. Only the unnamed list is intercepted.
        if (!list.name.empty()) {
            continue;
        }
        if (outputs) {
            intercept_outputs(dev, list);
        } else {
            zova_irq_intercept_in(list.in, ztest_irq_handler);
        }
    }
    // The initializer of a local static runs once, so the listener is registered a single time
    // however many devices are intercepted in turn.
    static const bool listening = (device_listener_register(&irq_intercept_listener), true);
    (void)listening;
    irq_intercept_dev = dev;
    reply("OK\n");
}

// Memory and ports.

AddressSpace* memory_as() {
    // A board may have no CPU at all, or not yet.
    CPU* cpu = first_cpu();
    return cpu && cpu->as ? cpu->as : &system_address_space;
}

// Base 0 takes the base from the prefix: "0x10" is sixteen and "10" is ten. Two blanks in a row
// produce an empty word, which is refused here.
bool parse_u64(const std::string& word, uint64_t* value) {
    return !word.empty() && zova_strtou64(word.c_str(), nullptr, 0, value) == 0;
}

bool parse_i64(const std::string& word, int64_t* value) {
    return !word.empty() && zova_strtoi64(word.c_str(), nullptr, 0, value) == 0;
}

/// For a driver that sends a length beyond what a line can describe, the reads stay bounded.
constexpr uint64_t MAX_TRANSFER = uint64_t{1} << 30;

// Runs one command. The caller guarantees at least one word. Each path through here sends exactly
// one reply, and a new command must do the same, or a driver that waits for its answer would wait
// for ever.
void ztest_process_command(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    const size_t argc = words.size();
    // The count includes the command itself, so missing(3) asks for two arguments. Words beyond
    // those needed are ignored. The failure is already sent when this returns true, so the caller
    // just returns.
    const auto missing = [&](size_t needed) {
        if (argc < needed) {
            reply("FAIL missing argument\n");
            return true;
        }
        return false;
    };
    const auto bad_number = [] { reply("FAIL invalid number\n"); };

    if (command == "irq_intercept_out" || command == "irq_intercept_in") {
        irq_intercept(words, command == "irq_intercept_out");
    } else if (command == "set_irq_in") {
        if (missing(5)) {
            return;
        }
        Device* dev = object_dynamic_cast<Device>(object_resolve_path(words[1]), TYPE_DEVICE);
        if (!dev) {
            reply("FAIL Unknown device\n");
            return;
        }
        // On the wire the unnamed list goes by this word; in the device its name is empty.
        const std::string name = words[2] == "unnamed-gpio-in" ? std::string() : words[2];
        int64_t num, level;
        if (!parse_i64(words[3], &num) || !parse_i64(words[4], &level)) {
            bad_number();
            return;
        }
        NamedGPIOList* list = nullptr;
        for (NamedGPIOList& candidate : dev->gpios) {
            if (candidate.name == name) {
                list = &candidate;
            }
        }
        // The number comes straight from the driver, so it is checked against the list before the
        // line is looked up: a list of 8 lines accepts 0 to 7.
        if (!list || num < 0 || static_cast<uint64_t>(num) >= list->in.size()) {
            reply("FAIL Unknown line\n");
            return;
        }
        zova_set_irq(zdev_get_gpio_in_named(dev, name, static_cast<int>(num)), static_cast<int>(level));
        reply("OK\n");
    } else if (command == "outb" || command == "outw" || command == "outl") {
        if (missing(3)) {
            return;
        }
        uint64_t port, value;
        // Port numbers are 16 bits wide, so 0xffff is the last one accepted.
        if (!parse_u64(words[1], &port) || !parse_u64(words[2], &value) || port > 0xffff) {
            bad_number();
            return;
        }
        const unsigned size = command == "outb" ? 1 : command == "outw" ? 2 : 4;
        port_write(port, size, static_cast<uint32_t>(value));
        reply("OK\n");
    } else if (command == "inb" || command == "inw" || command == "inl") {
        if (missing(2)) {
            return;
        }
        uint64_t port;
        if (!parse_u64(words[1], &port) || port > 0xffff) {
            bad_number();
            return;
        }
        const unsigned size = command == "inb" ? 1 : command == "inw" ? 2 : 4;
        // At least four digits are sent whatever the size of the access: a byte of 5 gives "OK
        // 0x0005", while inl may need eight digits.
        reply("OK 0x%04x\n", port_read(port, size));
    } else if (command == "writeb" || command == "writew" || command == "writel" || command == "writeq") {
        if (missing(3)) {
            return;
        }
        uint64_t addr, value;
        if (!parse_u64(words[1], &addr) || !parse_u64(words[2], &value)) {
            bad_number();
            return;
        }
        const unsigned size = command == "writeb" ? 1 : command == "writew" ? 2 : command == "writel" ? 4 : 8;
        uint8_t bytes[8];
        // Shifting lays the value out little-endian on any host: writew of 0x1234 stores 0x34 at
        // addr and 0x12 at addr + 1. Bits beyond the access size are dropped.
        for (unsigned i = 0; i < size; i++) {
            bytes[i] = value >> (8 * i);
        }
        address_space_write(memory_as(), addr, MEMTXATTRS_UNSPECIFIED, std::span(bytes, size));
        reply("OK\n");
    } else if (command == "readb" || command == "readw" || command == "readl" || command == "readq") {
        if (missing(2)) {
            return;
        }
        uint64_t addr;
        if (!parse_u64(words[1], &addr)) {
            bad_number();
            return;
        }
        const unsigned size = command == "readb" ? 1 : command == "readw" ? 2 : command == "readl" ? 4 : 8;
        uint8_t bytes[8] = {};
        address_space_read_bytes(memory_as(), addr, MEMTXATTRS_UNSPECIFIED, std::span(bytes, size));
        uint64_t value = 0;
        for (unsigned i = 0; i < size; i++) {
            value |= uint64_t{bytes[i]} << (8 * i);
        }
        // Sixteen digits whatever the size: readw of the bytes 34 12 gives "OK
        // 0x0000000000001234".
        reply("OK 0x%016" PRIx64 "\n", value);
    } else if (command == "read" || command == "b64read") {
        if (missing(3)) {
            return;
        }
        uint64_t addr, len;
        // The length is bounded before the buffer is allocated from it. A hex read of nothing is
        // refused, while b64read of length 0 answers with an empty encoding.
        if (!parse_u64(words[1], &addr) || !parse_u64(words[2], &len) || len > MAX_TRANSFER ||
            (command == "read" && len == 0)) {
            bad_number();
            return;
        }
        std::vector<uint8_t> data(len);
        address_space_read_bytes(memory_as(), addr, MEMTXATTRS_UNSPECIFIED, data);
        if (command == "read") {
            std::string text = "OK 0x";
            // Five characters for "OK 0x", two for each byte and one for the newline: 16 bytes
            // make 38.
            text.reserve(5 + 2 * len + 1);
            for (const uint8_t byte : data) {
                string_append_printf(text, "%02x", byte);
            }
            text += '\n';
            // The text is already complete, so it skips the formatting in reply() and needs just
            // the log prefix.
            log_send_prefix();
            send_text(text);
        } else {
            gchar* encoded = g_base64_encode(data.data(), data.size());
            reply("OK %s\n", encoded);
            g_free(encoded);
        }
    } else if (command == "write") {
        if (missing(4)) {
            return;
        }
        uint64_t addr, len;
        if (!parse_u64(words[1], &addr) || !parse_u64(words[2], &len) || len > MAX_TRANSFER) {
            bad_number();
            return;
        }
        const std::string& hex = words[3];
        // The first two characters stand for the 0x prefix and are skipped without a check, so a
        // shorter word holds no digit at all.
        if (hex.size() < 3) {
            send_text("ERR invalid argument size\n");
            return;
        }
        std::vector<uint8_t> data(len);
        for (uint64_t i = 0; i < len; i++) {
            // Byte i comes from characters 2i + 2 and 2i + 3. With "0x1234" and a length of 4, the
            // bytes are 12 34 00 00: where digits run out the zero fill stays. A lone last digit
            // is ignored, and so are digits beyond the length.
            if (hex.size() >= 2 * i + 4) {
                const int high = g_ascii_xdigit_value(hex[2 * i + 2]);
                const int low = g_ascii_xdigit_value(hex[2 * i + 3]);
                // A character that is not a hex digit counts as 0.
                data[i] = static_cast<uint8_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
            }
        }
        address_space_write(memory_as(), addr, MEMTXATTRS_UNSPECIFIED, data);
        reply("OK\n");
    } else if (command == "memset") {
        if (missing(4)) {
            return;
        }
        uint64_t addr, len, pattern;
        if (!parse_u64(words[1], &addr) || !parse_u64(words[2], &len) || !parse_u64(words[3], &pattern) ||
            len > MAX_TRANSFER) {
            bad_number();
            return;
        }
        if (len) {
            // Only the low byte of the pattern is used: 0x1ab fills the range with 0xab.
            const std::vector<uint8_t> data(len, static_cast<uint8_t>(pattern));
            address_space_write(memory_as(), addr, MEMTXATTRS_UNSPECIFIED, data);
        }
        reply("OK\n");
    } else if (command == "b64write") {
        if (missing(4)) {
            return;
        }
        uint64_t addr, len;
        // The length needs no upper bound here: nothing is allocated from it, and it is cut to the
        // decoded size below.
        if (!parse_u64(words[1], &addr) || !parse_u64(words[2], &len)) {
            bad_number();
            return;
        }
        if (words[3].size() < 3) {
            send_text("ERR invalid argument size\n");
            return;
        }
        // A writable copy, since decoding replaces the text by the bytes, which never take more
        // room than their encoding.
        std::string text = words[3];
        gsize out_len = 0;
        g_base64_decode_inplace(text.data(), &out_len);
        if (out_len != len) {
            log_send_prefix();
            if (logging()) {
                log_printf("b64write: data length mismatch (told %" PRIu64 ", found %zu)\n", len, out_len);
            }
            // A wrong length is logged but not refused, and the smaller one is written: told 8
            // with 6 bytes decoded, 6 are written.
            len = std::min<uint64_t>(len, out_len);
        }
        address_space_write(memory_as(), addr, MEMTXATTRS_UNSPECIFIED,
                            std::span(reinterpret_cast<const uint8_t*>(text.data()), len));
        reply("OK\n");
    } else if (command == "endianness") {
        reply("OK little\n");
    } else if (ztest_enabled() && command == "clock_step") {
        int64_t ns;
        if (argc >= 2) {
            if (!parse_i64(words[1], &ns)) {
                bad_number();
                return;
            }
        } else {
            // With no argument, the step is the time left until the next timer is due.
            ns = zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL);
        }
        ztest_clock_warp(zova_clock_now_ns(ZovaClockType::Virtual) + ns);
        reply("OK %" PRIi64 "\n", zova_clock_now_ns(ZovaClockType::Virtual));
    } else if (command == "module_load") {
        // Nothing here is a loadable module.
        reply("OK\n");
    } else if (ztest_enabled() && command == "clock_set") {
        if (missing(2)) {
            return;
        }
        int64_t ns;
        if (!parse_i64(words[1], &ns)) {
            bad_number();
            return;
        }
        // A destination that is not in the future leaves the clock where it is. The reply gives
        // the time actually reached.
        ztest_clock_warp(ns);
        reply("OK %" PRIi64 "\n", zova_clock_now_ns(ZovaClockType::Virtual));
    } else {
        reply("FAIL Unknown command '%s'\n", command.c_str());
    }
}

void ztest_process_lines(std::string& buffer) {
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        // The line leaves the buffer before it runs, so that it cannot run twice even if the
        // command leads back here. An unfinished tail stays for the next delivery.
        buffer.erase(0, end + 1);
        std::vector<std::string> words;
        size_t start = 0;
        for (;;) {
            const size_t blank = line.find(' ', start);
            // For the last word blank is npos; the count is then still at least the rest of the
            // line, and substr() stops at its end.
            words.push_back(line.substr(start, blank - start));
            if (blank == std::string::npos) {
                break;
            }
            start = blank + 1;
        }
        if (log_stream) {
            log_printf("[R +%.06f]", elapsed());
            for (const std::string& word : words) {
                log_printf(" %s", word.c_str());
            }
            log_printf("\n");
        }
        // An empty line yields one empty word and is passed over without a reply. A line that
        // begins with a blank has an empty first word and others after it, and is answered as an
        // unknown command.
        if (!words[0].empty() || words.size() > 1) {
            ztest_process_command(words);
        }
    }
}

// The object.

std::string ztest_get_chardev(ZTest* z, Error**) { return z->chardev_name; }

void ztest_set_chardev(ZTest* z, const std::string& value, Error** errp) {
    if (z == active) {
        error_set_msg(errp, "Property 'chardev' can not be set now");
        return;
    }
    Chardev* chr = zova_chr_find(value);
    if (!chr) {
        error_set_msg(errp, "Cannot find character device '%s'", value.c_str());
        return;
    }
    // The new device is referenced before the old one is released, because both may be the same
    // object.
    object_ref(chr);
    object_unref(z->chr);
    z->chr = chr;
    z->chardev_name = value;
}

int ztest_can_read(void*) { return CAN_READ; }

void ztest_read(void*, const uint8_t* buf, int size) {
    inbuf().append(reinterpret_cast<const char*>(buf), size);
    ztest_process_lines(inbuf());
}

void ztest_event(void*, CharEvent event) {
    switch (event) {
    case CHAR_EVENT_OPENED:
        // A new driver knows nothing of what an earlier one was told. From 0, the next high level
        // is reported even if the line was high before.
        ztest_irq_levels.fill(0);
        // Covers an opened event that follows another with no close between them.
        if (timer) {
            g_timer_destroy(timer);
        }
        timer = g_timer_new();
        connected = true;
        if (log_stream) {
            log_printf("[I %.06f] OPENED\n", elapsed());
        }
        break;
    case CHAR_EVENT_CLOSED:
        connected = false;
        if (log_stream) {
            log_printf("[I +%.06f] CLOSED\n", elapsed());
        }
        // Comes after the log line, which still needs the elapsed time.
        if (timer) {
            g_timer_destroy(timer);
            timer = nullptr;
        }
        break;
    default: break;
    }
}

std::string ztest_get_log(ZTest* z, Error**) { return z->log_path; }

void ztest_set_log(ZTest* z, const std::string& value, Error** errp) {
    if (z == active) {
        error_set_msg(errp, "Property 'log' can not be set now");
        return;
    }
    z->log_path = value;
    z->has_log = true;
}

// No path selects standard error, the path "none" no log, and any other path a file that is
// emptied first. If the file cannot be opened, log_stream is null and the server runs without a
// log.
void ztest_open_log(ZTest* z) {
    if (!z->has_log) {
        log_stream = stderr;
        log_is_own_file = false;
    } else if (z->log_path == "none") {
        log_stream = nullptr;
    } else {
        // The "e" keeps the file from being inherited by programs that this process executes.
        log_stream = fopen(z->log_path.c_str(), "w+e");
        log_is_own_file = log_stream != nullptr;
    }
}

void ztest_close_log() {
    if (log_stream && log_is_own_file) {
        fclose(log_stream);
    }
    log_stream = nullptr;
    log_is_own_file = false;
}

void ztest_complete(ZTest* z, Error** errp) {
    if (active) {
        error_set_msg(errp, "Only one instance of ztest can be created");
        return;
    }
    if (z->chardev_name.empty()) {
        error_set_msg(errp, "No backend specified");
        return;
    }
    Object* machine = object_resolve_path("/machine");
    // ztest_server_init() makes the object the machine's child "ztest", so a link of that name is
    // added only for an object that lives elsewhere.
    if (machine && z->parent != machine) {
        object_property_add_const_link(machine, "ztest", z);
        z->linked_to_machine = true;
    }
    // The log is opened before the handlers are attached, as attaching them may deliver the opened
    // event, which is logged.
    ztest_open_log(z);
    if (!zova_chr_fe_init(&z->chr_fe, z->chr, errp)) {
        ztest_close_log();
        return;
    }
    zova_chr_fe_set_handlers(&z->chr_fe, {ztest_can_read, z}, {ztest_read, z}, {ztest_event, z}, nullptr, nullptr,
                             true);
    zova_chr_fe_set_echo(&z->chr_fe, true);
    inbuf().clear();
    // Set after the steps that can fail. From here on the properties are fixed and replies reach
    // the device.
    active = z;
}

// Also runs for an object that was never completed, or whose completion failed: then only the
// link, if made, and the reference are undone.
void ztest_unparent(ZTest* z) {
    if (z == active) {
        // The device is detached first, so that no callback arrives while the log and the active
        // pointer go away.
        zova_chr_fe_disconnect(&z->chr_fe);
        zova_chr_fe_deinit(&z->chr_fe, false);
        connected = false;
        ztest_close_log();
        active = nullptr;
    }
    if (z->linked_to_machine) {
        if (Object* machine = object_resolve_path("/machine")) {
            object_property_del(machine, "ztest");
        }
        z->linked_to_machine = false;
    }
    object_unref(z->chr);
    z->chr = nullptr;
}

void ztest_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = hook<ztest_complete>;
    object_class_property_add_str(oc, "chardev", hook<ztest_get_chardev>, hook<ztest_set_chardev>);
    object_class_property_add_str(oc, "log", hook<ztest_get_log>, hook<ztest_set_log>);
}

const TypeRegistration<ZTest> ztest_type{{
    .name = TYPE_ZTEST,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<ztest_unparent>,
    .class_init = hook<ztest_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

// Runs before main(), so that run control can ask about a driver from the start.
[[gnu::constructor]] void ztest_install_hooks() { run_control_hooks.ztest_has_driver = ztest_has_driver; }

}  // namespace

bool ztest_server_init(const char* spec, const char* log, Error** errp) {
    Chardev* chr = zova_chr_new("ztest", spec, nullptr);
    if (!chr) {
        error_set_msg(errp, "Failed to initialize device for ztest: \"%s\"", spec);
        return false;
    }
    Object* z = object_new(TYPE_ZTEST);
    // The setter finds the device by the name that it was given above.
    object_property_set_str(z, "chardev", "ztest", &error_abort);
    if (log) {
        object_property_set_str(z, "log", log, &error_abort);
    }
    object_property_add_child(zdev_get_machine(), "ztest", z);
    if (!user_creatable_complete(z, errp)) {
        // Undoes the child property and then gives up the reference from object_new(). On success,
        // the machine alone keeps the object.
        object_unparent(z);
        object_unref(z);
        return false;
    }
    object_unref(z);
    return true;
}

bool ztest_has_driver() { return active && connected; }

void ztest_set_send_handler(ZTestSendHandler handler) { send_handler = handler; }

void ztest_inproc_recv(std::string_view text) {
    // Not constinit: clang cannot build a std::string in a constant expression.
    static NeverDestroyed<std::string> buffer;
    *buffer += text;
    // Nothing runs until the collected text ends in a newline: after "a\nb" both lines wait for
    // the rest of the second.
    if (!buffer->empty() && buffer->back() == '\n') {
        ztest_process_lines(*buffer);
        buffer->clear();
    }
}

int64_t ztest_virtual_clock() { return clock_counter.load(std::memory_order_relaxed); }

void ztest_clock_warp(int64_t dest) {
    int64_t clock = zova_clock_now_ns(ZovaClockType::Virtual);
    assert(ztest_enabled());
    while (clock < dest) {
        const int64_t deadline = zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL);
        // Stops at the nearer of the next deadline and dest. From 100 towards 1000 with a timer
        // due in 300, the clock goes to 400 and the timer runs; if that arms another for 600, the
        // next round stops there too. A negative deadline becomes a huge unsigned number, which
        // leaves dest as the limit.
        const uint64_t warp = std::min<uint64_t>(dest - clock, static_cast<uint64_t>(deadline));
        clock_counter.fetch_add(warp, std::memory_order_relaxed);
        if (warp) {
            // A timer now due may be in another thread's context (an iothread's disk), which sleeps by the host's
            // clock for as long as it expected the guest's to take: it is woken to run it at once. Until it has,
            // the deadline stays at zero.
            zova_clock_notify(ZovaClockType::Virtual);
        }
        zova_clock_run_expired(ZovaClockType::Virtual);
        // The main loop's context has timer lists of its own (a throttled disk's), which nothing else runs here.
        timer_list_run_expired((*aio_context_timers(zova_get_aio_context()))[ZovaClockType::Virtual]);
        clock = zova_clock_now_ns(ZovaClockType::Virtual);
    }
    zova_clock_notify(ZovaClockType::Virtual);
}

}  // namespace zova
