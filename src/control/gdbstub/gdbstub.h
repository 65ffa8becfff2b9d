// The debugger stub: the remote serial protocol on one character device, through which gdb stops, inspects, steps
// and resumes the whole machine. Everything here runs in the main loop with the big lock held.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zova {

struct CPU;

/// Starts (or restarts on a new device) the server on `device`, a character device text or "none". 0 or -1 after
/// an error report.
int gdb_server_start(const char* device);

/// Starts the servers of -gdb and -s, in the order given; a failure ends the program.
void gdb_start_command_line_servers();

/// Makes `cpu` the one that the next stop reply names, when its process is attached.
void gdb_select_stop_cpu(CPU* cpu);

/// Reads or writes memory as the debugger sees it: physical memory in physical mode, else the CPU's virtual view.
int gdb_memory_rw(CPU* cpu, uint64_t addr, uint8_t* buf, size_t len, bool is_write);

// The framing, exposed for the tests.
void gdb_hex_encode(std::string& out, const uint8_t* data, size_t len);
void gdb_hex_decode(std::vector<uint8_t>& out, const char* text, size_t bytes);
std::string gdb_binary_escape(const std::string& data);

/// The text of a built-in target description, or null.
const char* gdb_builtin_xml(const char* name);

}  // namespace zova
