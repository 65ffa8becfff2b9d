// The U2F security key: a USB HID device that speaks the U2F HID framing in 64-byte reports on one interrupt
// endpoint each way. The abstract key queues reports for the guest and hands each report from the guest to its
// subclass; the pass-through forwards them to a key of the host.

#pragma once

#include <cstdint>
#include <span>

#include "hw/usb/usb.h"

namespace zova {

inline constexpr char TYPE_U2F_KEY[] = "u2f-key";
inline constexpr char TYPE_U2F_PASSTHRU[] = "u2f-passthru";

inline constexpr size_t U2FHID_PACKET_SIZE = 64;
inline constexpr int U2FHID_PENDING_IN_NUM = 32;

struct U2FKeyState : USBDevice {
    USBEndpoint* ep = nullptr;
    uint8_t idle = 0;
    uint8_t pending_in[U2FHID_PENDING_IN_NUM][U2FHID_PACKET_SIZE] = {};
    uint8_t pending_in_start = 0;
    uint8_t pending_in_end = 0;
    uint8_t pending_in_num = 0;
};

struct U2FKeyClass : USBDeviceClass {
    void (*recv_from_guest)(U2FKeyState* key, const uint8_t packet[U2FHID_PACKET_SIZE]) = nullptr;
    void (*realize)(U2FKeyState* key, Error** errp) = nullptr;
    void (*unrealize)(U2FKeyState* key) = nullptr;
};

inline constexpr ObjectCast<U2FKeyState> U2F_KEY{TYPE_U2F_KEY};
inline constexpr ClassCast<U2FKeyClass> U2F_KEY_CLASS{TYPE_U2F_KEY};
inline constexpr ClassOf<U2FKeyClass> U2F_KEY_GET_CLASS{TYPE_U2F_KEY};

extern const VMStateDescription vmstate_u2f_key;

/// Queues a report for the guest; one that finds 32 queued is dropped.
void u2f_send_to_guest(U2FKeyState* key, const uint8_t packet[U2FHID_PACKET_SIZE]);

// ---- Transactions of the pass-through ----

/// The open U2F transactions of the guest, by channel, oldest first, so that answers the host key gives other
/// programs are not passed on.
struct U2FTransaction {
    uint32_t cid = 0;
    uint16_t resp_bcnt = 0;
    uint16_t resp_size = 0;
    uint8_t nonce[8] = {};
};

inline constexpr int U2F_MAX_TRANSACTIONS = 4;

struct U2FTransactions {
    U2FTransaction current_transactions[U2F_MAX_TRANSACTIONS];
    uint8_t current_transactions_start = 0;
    uint8_t current_transactions_end = 0;
    uint8_t current_transactions_num = 0;
};

/// A report from the guest. Returns true when it opens a transaction (an initialisation packet).
bool u2f_transaction_start(U2FTransactions* t, const uint8_t packet[U2FHID_PACKET_SIZE]);
/// A report from the host key: whether it belongs to an open transaction of the guest, closing the
/// transaction once its whole answer has come.
bool u2f_transaction_answer(U2FTransactions* t, const uint8_t packet[U2FHID_PACKET_SIZE]);
void u2f_transactions_reset(U2FTransactions* t);

}  // namespace zova
