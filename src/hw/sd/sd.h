// SD cards and the bus that joins a host controller to its card. A host creates an "sd-bus" (or a subtype)
// inside itself, and reaches the card only through the sdbus_ operations, which find the first card on the
// bus. The card moves one data byte per call and tracks blocks and transfers itself. Big lock.

#pragma once

#include <cstdint>
#include <span>

#include "machine/device/bus.h"
#include "machine/device/device.h"

namespace zova {

struct BlockBackend;
struct DriveInfo;
struct IRQ;

inline constexpr char TYPE_SD_CARD[] = "sd-card";
inline constexpr char TYPE_SD_BUS[] = "sd-bus";

/// What a host hands the card for one command. The card reduces `cmd` to 6 bits in place.
struct SDRequest {
    uint8_t cmd = 0;
    uint32_t arg = 0;
    uint8_t crc = 0;  ///< Not checked.
};

struct SDBus : Bus {};

struct SDBusClass : BusClass {
    /// Each gets the bus's parent, the host controller.
    void (*set_inserted)(Device* host, bool inserted) = nullptr;
    void (*set_readonly)(Device* host, bool readonly) = nullptr;
};

struct SDCardClass : DeviceClass {
    /// Writes 0, 4 or 16 bytes into `response` (at least 16) and returns how many.
    int (*do_command)(Device* card, SDRequest* request, uint8_t* response) = nullptr;
    void (*write_byte)(Device* card, uint8_t value) = nullptr;
    uint8_t (*read_byte)(Device* card) = nullptr;
    bool (*receive_ready)(Device* card) = nullptr;
    bool (*data_ready)(Device* card) = nullptr;
    void (*set_voltage)(Device* card, uint16_t millivolts) = nullptr;
    uint8_t (*get_dat_lines)(Device* card) = nullptr;
    bool (*get_cmd_line)(Device* card) = nullptr;
    void (*enable)(Device* card, bool enable) = nullptr;
    bool (*get_inserted)(Device* card) = nullptr;
    bool (*get_readonly)(Device* card) = nullptr;
};

inline constexpr ClassCast<SDBusClass> SD_BUS_CLASS{TYPE_SD_BUS};
inline constexpr ClassCast<SDCardClass> SD_CARD_CLASS{TYPE_SD_CARD};

int sdbus_do_command(SDBus* sd, SDRequest* request, uint8_t* response);
void sdbus_write_byte(SDBus* sd, uint8_t value);
void sdbus_write_data(SDBus* sd, std::span<const uint8_t> buf);
uint8_t sdbus_read_byte(SDBus* sd);
void sdbus_read_data(SDBus* sd, std::span<uint8_t> buf);
bool sdbus_receive_ready(SDBus* sd);
bool sdbus_data_ready(SDBus* sd);
bool sdbus_get_inserted(SDBus* sd);
bool sdbus_get_readonly(SDBus* sd);
uint8_t sdbus_get_dat_lines(SDBus* sd);
bool sdbus_get_cmd_line(SDBus* sd);
void sdbus_set_voltage(SDBus* sd, uint16_t millivolts);
/// Tell the host, through the bus class, that a card came or went, or changed its write protection.
void sdbus_set_inserted(SDBus* sd, bool inserted);
void sdbus_set_readonly(SDBus* sd, bool readonly);
/// Moves the card of `from` to `to`, telling both hosts.
void sdbus_reparent_card(SDBus* from, SDBus* to);

// For a host that is not on an SD bus and calls its card itself.
/// A card outside the composition tree, which its host resets; null after reporting a failure.
Device* sd_init(BlockBackend* blk, bool is_spi);
/// Plugs a card into the bus of an SD host, with the medium of `drive` (a legacy drive, -drive if=sd) or, when that
/// is null, with none: an empty slot. A drive that cannot be attached ends the program, as at a board's start.
void sd_card_plug(Bus* bus, DriveInfo* drive);
/// The card drives `readonly` and `insert` now and on every medium change.
void sd_set_lines(Device* card, IRQ* readonly, IRQ* insert);
int sd_do_command(Device* card, SDRequest* request, uint8_t* response);
uint8_t sd_read_byte(Device* card);
void sd_write_byte(Device* card, uint8_t value);

}  // namespace zova
