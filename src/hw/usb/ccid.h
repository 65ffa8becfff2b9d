// The card side of the "usb-ccid" reader: the abstract "ccid-card" device that sits on the reader's "ccid-bus",
// the operations a card type implements, and the calls with which a card answers the reader. Everything runs in
// the main loop under the big lock.

#pragma once

#include <cstdint>

#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_CCID_CARD[] = "ccid-card";
inline constexpr char TYPE_CCID_BUS[] = "ccid-bus";

struct CCIDCardState : Device {
    uint32_t slot = 0;
};

/// Every slot may be empty.
struct CCIDCardClass : DeviceClass {
    /// The answer to reset and its length in bytes.
    const uint8_t* (*get_atr)(CCIDCardState* card, uint32_t* len) = nullptr;
    /// One command APDU; the card answers later through ccid_card_send_apdu_to_guest or ccid_card_card_error.
    void (*apdu_from_guest)(CCIDCardState* card, const uint8_t* apdu, uint32_t len) = nullptr;
    void (*realize)(CCIDCardState* card, Error** errp) = nullptr;
    void (*unrealize)(CCIDCardState* card) = nullptr;
};

inline constexpr ObjectCast<CCIDCardState> CCID_CARD{TYPE_CCID_CARD};
inline constexpr ClassOf<CCIDCardClass> CCID_CARD_GET_CLASS{TYPE_CCID_CARD};

void ccid_card_send_apdu_to_guest(CCIDCardState* card, const uint8_t* apdu, uint32_t len);
void ccid_card_card_removed(CCIDCardState* card);
void ccid_card_card_inserted(CCIDCardState* card);
void ccid_card_card_error(CCIDCardState* card, uint64_t error);
/// The card's back end connected: 0.
int ccid_card_ccid_attach(CCIDCardState* card);
void ccid_card_ccid_detach(CCIDCardState* card);

}  // namespace zova
