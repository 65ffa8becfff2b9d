// The migration stream: its header, the configuration, the sections of every registered participant and the
// description of the devices, as live migration, snapshots and device-state files share it.
//
// What the stream depends on outside this layer (the machine, the vCPUs, the migration settings, the disks) comes
// through `savevm_hooks`, which the migration core fills at start-up. The defaults are those of a stream with
// footers and a configuration, and no machine. Used under the big lock.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/util/uuid.h"
#include "base/vmstate/registry.h"

namespace zova {

struct ZOVAFile;

inline constexpr uint32_t ZOVA_VM_FILE_MAGIC = 0x5a4f564d;  // "ZOVM"
inline constexpr uint32_t ZOVA_VM_FILE_VERSION_COMPAT = 2;
inline constexpr uint32_t ZOVA_VM_FILE_VERSION = 3;

/// The type bytes that begin each record of the stream.
enum : uint8_t {
    ZOVA_VM_EOF = 0x00,
    ZOVA_VM_SECTION_START = 0x01,
    ZOVA_VM_SECTION_PART = 0x02,
    ZOVA_VM_SECTION_END = 0x03,
    ZOVA_VM_SECTION_FULL = 0x04,
    ZOVA_VM_SUBSECTION = 0x05,
    ZOVA_VM_VMDESCRIPTION = 0x06,
    ZOVA_VM_CONFIGURATION = 0x07,
    ZOVA_VM_COMMAND = 0x08,
    ZOVA_VM_SECTION_FOOTER = 0x7e,
};

/// What the handler of a command returns to end every nested load loop.
inline constexpr int LOADVM_QUIT = 1;

struct SaveVMHooks {
    bool (*send_configuration)() = [] { return true; };
    bool (*send_section_footer)() = [] { return true; };
    /// Whether the JSON description follows the devices: "suppress-vmdesc" is off and postcopy is not running.
    bool (*send_vmdesc)() = [] { return true; };
    bool (*in_postcopy)() = [] { return false; };
    /// COLO checkpoints: the device state then goes without a header, as a part of a stream already begun.
    bool (*in_colo_state)() = [] { return false; };
    const char* (*machine_type_name)() = [] { return ""; };
    /// The machine's UUID, when it has one and the "validate-uuid" capability is on.
    std::optional<ZovaUUID> (*validated_uuid)() = [] { return std::optional<ZovaUUID>(); };
    /// Whether the machine has a UUID of its own, and which.
    std::optional<ZovaUUID> (*machine_uuid)() = [] { return std::optional<ZovaUUID>(); };
    int (*target_page_bits)() = [] { return 12; };
    /// Whether the capability "x-ignore-shared", the one that both sides must agree on, is on.
    bool (*ignore_shared)() = [] { return false; };
    void (*cpu_synchronize_all_states)() = [] {};
    void (*cpu_synchronize_all_post_init)() = [] {};
    void (*cpu_synchronize_all_pre_loadvm)() = [] {};
    /// Every section of a load is in: checks what spans them. Returns 0 or a negative errno, with a message.
    int (*state_loaded)() = [] { return 0; };
    /// Block nodes stop writing before the destination takes over. Returns 0 or a negative errno.
    int (*inactivate_all_disks)() = [] { return 0; };
    /// A COMMAND record. Returns 0, 1 to end every nested loop, or a negative errno.
    int (*handle_command)(ZOVAFile* f) = nullptr;
    /// Whether a postcopy thread goes on loading the stream after the main load returns; it then cleans up.
    bool (*have_listen_thread)() = [] { return false; };
    /// The main load has finished its part of the stream.
    void (*main_thread_load_done)() = [] {};
    /// A load that failed in postcopy waits for a new stream; true, with `*f` replaced, to go on with it.
    bool (*postcopy_pause_incoming)(ZOVAFile** f) = [](ZOVAFile**) { return false; };
};

extern SaveVMHooks savevm_hooks;

// Writing. Each records a failure on the stream, which the caller reads with zova_file_last_error.

void savevm_state_header(ZOVAFile* f);
void savevm_state_setup(ZOVAFile* f);
/// One pass over the live sections. Returns 0 when one has more to send, positive when all are done for now.
int savevm_state_iterate(ZOVAFile* f, bool postcopy);
int savevm_state_complete_precopy(ZOVAFile* f, bool iterable_only, bool inactivate_disks);
/// The sections of devices, EOF and the description.
int zova_savevm_state_complete_precopy_non_iterable(ZOVAFile* f, bool in_postcopy, bool inactivate_disks);
void savevm_state_complete_postcopy(ZOVAFile* f);
void savevm_state_cleanup();
/// Lets each live section prepare for a paused postcopy migration to resume. Returns the first failure.
int savevm_state_resume_prepare(MigrationState* s);
/// Completes only the live sections, and ends the stream.
void savevm_live_state(ZOVAFile* f);
void savevm_state_pending(ZOVAFile* f, uint64_t threshold, SaveVMPending* pending);
/// A header, the sections of every device that has state, and EOF. Returns the stream's error.
int savevm_device_state(ZOVAFile* f);

// Reading.

/// The whole stream. Returns 0 or a negative errno, with a message.
int zova_loadvm_state(ZOVAFile* f);
/// The records up to EOF. Returns 0, LOADVM_QUIT, or a negative errno.
int loadvm_state_main(ZOVAFile* f);
/// A stream of FULL sections.
int loadvm_device_state(ZOVAFile* f);
void loadvm_state_cleanup();

}  // namespace zova
