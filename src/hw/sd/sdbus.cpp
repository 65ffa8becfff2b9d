// The SD bus: every host-to-card operation, and the card's notices to its host.

#include <cassert>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "hw/sd/sd.h"

namespace zova {
namespace {

// Carries a host controller's requests to the card on its bus, and the card's insertion and
// write-protect changes back to the controller. Requests look the card up afresh among the bus's
// children and dispatch through its class table, so no card pointer is kept between calls. An
// empty bus is a normal case: each request then returns a fixed fallback or does nothing. Notices
// go the other way, through hooks in the bus's own class to the bus's parent device.
ZOVA_TRACE_EVENT(sdbus_command, "@%s CMD%02d arg 0x%08x");
ZOVA_TRACE_EVENT(sdbus_read, "@%s value 0x%02x");
ZOVA_TRACE_EVENT(sdbus_write, "@%s value 0x%02x");
ZOVA_TRACE_EVENT(sdbus_set_voltage, "@%s %u (mV)");
ZOVA_TRACE_EVENT(sdbus_get_dat_lines, "@%s dat_lines: %u");
ZOVA_TRACE_EVENT(sdbus_get_cmd_line, "@%s cmd_line: %u");

const char* sdbus_name(const SDBus* sdbus) { return sdbus->name.c_str(); }

/// The card is the first device plugged into the bus.
Device* get_card(SDBus* sdbus) {
    // Stays null when the bus has no children, which callers take as no card. With A plugged in
    // first and B second, the list is B, A, and the loop ends holding A.
    Device* card = nullptr;
    for (Device* dev : sdbus->children) {
        card = dev;  // the list runs from the newest to the oldest
    }
    return card;
}

// The cast is unchecked, so a device on this bus must have a class that really is an SDCardClass.
const SDCardClass* card_class(Device* card) { return static_cast<const SDCardClass*>(card->klass); }

const TypeRegistration<SDBus, SDBusClass> sd_bus_type{{
    .name = TYPE_SD_BUS,
    .parent = TYPE_BUS,
}};

}  // namespace

int sdbus_do_command(SDBus* sdbus, SDRequest* request, uint8_t* response) {
    trace_sdbus_command(sdbus_name(sdbus), request->cmd, request->arg);
    Device* card = get_card(sdbus);
    // Without a card the result is 0 and the response buffer is left untouched.
    return card ? card_class(card)->do_command(card, request, response) : 0;
}

void sdbus_write_byte(SDBus* sdbus, uint8_t value) {
    trace_sdbus_write(sdbus_name(sdbus), value);
    if (Device* card = get_card(sdbus)) {
        card_class(card)->write_byte(card, value);
    }
}

void sdbus_write_data(SDBus* sdbus, std::span<const uint8_t> buf) {
    // One lookup serves the whole buffer, so the bytes all go to the same card, in order.
    Device* card = get_card(sdbus);
    if (!card) {
        return;
    }
    for (uint8_t value : buf) {
        trace_sdbus_write(sdbus_name(sdbus), value);
        card_class(card)->write_byte(card, value);
    }
}

uint8_t sdbus_read_byte(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    // An empty bus reads as 0, and that read is still traced.
    const uint8_t value = card ? card_class(card)->read_byte(card) : 0;
    trace_sdbus_read(sdbus_name(sdbus), value);
    return value;
}

void sdbus_read_data(SDBus* sdbus, std::span<uint8_t> buf) {
    Device* card = get_card(sdbus);
    // Unlike the single-byte read, this leaves the caller's buffer as it was when there is no
    // card, and traces nothing.
    if (!card) {
        return;
    }
    for (uint8_t& value : buf) {
        value = card_class(card)->read_byte(card);
        trace_sdbus_read(sdbus_name(sdbus), value);
    }
}

bool sdbus_receive_ready(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    return card && card_class(card)->receive_ready(card);
}

bool sdbus_data_ready(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    return card && card_class(card)->data_ready(card);
}

bool sdbus_get_inserted(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    return card && card_class(card)->get_inserted(card);
}

bool sdbus_get_readonly(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    return card && card_class(card)->get_readonly(card);
}

uint8_t sdbus_get_dat_lines(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    uint8_t dat_lines = 0xf;  // pulled up
    // The getter is optional: a class that leaves it null reports all four lines high, just as an
    // empty bus does.
    if (card && card_class(card)->get_dat_lines) {
        dat_lines = card_class(card)->get_dat_lines(card);
    }
    trace_sdbus_get_dat_lines(sdbus_name(sdbus), dat_lines);
    return dat_lines;
}

bool sdbus_get_cmd_line(SDBus* sdbus) {
    Device* card = get_card(sdbus);
    bool cmd_line = true;  // pulled up
    if (card && card_class(card)->get_cmd_line) {
        cmd_line = card_class(card)->get_cmd_line(card);
    }
    trace_sdbus_get_cmd_line(sdbus_name(sdbus), cmd_line);
    return cmd_line;
}

void sdbus_set_voltage(SDBus* sdbus, uint16_t millivolts) {
    trace_sdbus_set_voltage(sdbus_name(sdbus), millivolts);
    if (Device* card = get_card(sdbus)) {
        const SDCardClass* sc = card_class(card);
        // Unlike the line getters, this method is mandatory for a card's class.
        assert(sc->set_voltage && "sc->set_voltage");
        sc->set_voltage(card, millivolts);
    }
}

void sdbus_set_inserted(SDBus* sdbus, bool inserted) {
    const SDBusClass* sbc = static_cast<const SDBusClass*>(sdbus->klass);
    // A bus class may leave this hook null, and the notice is then dropped.
    if (sbc->set_inserted) {
        sbc->set_inserted(sdbus->parent, inserted);
    }
}

void sdbus_set_readonly(SDBus* sdbus, bool readonly) {
    const SDBusClass* sbc = static_cast<const SDBusClass*>(sdbus->klass);
    if (sbc->set_readonly) {
        sbc->set_readonly(sdbus->parent, readonly);
    }
}

void sdbus_reparent_card(SDBus* from, SDBus* to) {
    Device* card = get_card(from);
    if (!card) {
        return;
    }
    // Asked before the move, because the new host is told of the write protection only after the
    // insertion.
    const bool readonly = card_class(card)->get_readonly(card);
    // The old host hears of the removal while the card is still attached; the new one hears of the
    // insertion only once the card is on its bus, so a query made from that notice can reach a
    // card.
    sdbus_set_inserted(from, false);
    zdev_set_parent_bus(card, to, &error_abort);
    sdbus_set_inserted(to, true);
    sdbus_set_readonly(to, readonly);
}

}  // namespace zova
