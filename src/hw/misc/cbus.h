// CBUS, the three-wire serial bus of the Nokia tablets, driven by SoC GPIO lines, with the Retu and Tahvo
// companion chips on it. Plain records that the board creates; they keep their state over a machine reset.
// Big lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace zova {

struct IRQ;

struct CBusSlave {
    void* opaque = nullptr;
    void (*io)(void* opaque, int rw, int reg, uint16_t* val) = nullptr;
    int addr = 0;
};

struct CBus {
    IRQ* clk = nullptr;
    IRQ* dat = nullptr;
    IRQ* sel = nullptr;
};

/// A bus whose returned lines the board connects to the SoC's GPIO outputs; `dat` is the line back.
CBus* cbus_create(IRQ* dat);
void cbus_add_slave(CBus* bus, CBusSlave* slave);
/// Releases the bus and its three lines; the slaves are released on their own.
void cbus_free(CBus* bus);
/// The Retu at address 1; `vilma` selects that variant.
CBusSlave* retu_create(IRQ* irq, int vilma);
/// The Tahvo at address 2; `betty` selects that variant.
CBusSlave* tahvo_create(IRQ* irq, int betty);
void retu_power_key(CBusSlave* retu, int state);
void retu_free(CBusSlave* retu);
void tahvo_free(CBusSlave* tahvo);

/// Owners for a board that keeps the bus and its chips.
struct CBusDeleter {
    void operator()(CBus* bus) const { cbus_free(bus); }
};
struct RetuDeleter {
    void operator()(CBusSlave* retu) const { retu_free(retu); }
};
struct TahvoDeleter {
    void operator()(CBusSlave* tahvo) const { tahvo_free(tahvo); }
};
using CBusPtr = std::unique_ptr<CBus, CBusDeleter>;
using RetuPtr = std::unique_ptr<CBusSlave, RetuDeleter>;
using TahvoPtr = std::unique_ptr<CBusSlave, TahvoDeleter>;

}  // namespace zova
