// "usb-ccid": a USB smart-card reader of the CCID class with one slot, and the "ccid-bus" on which one
// "ccid-card" sits. PC_to_RDR messages from the bulk OUT endpoint become calls on the card; the RDR_to_PC answers
// wait in a ring for the bulk IN endpoint, and slot changes are announced on the interrupt endpoint.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/numbers.h"
#include "base/util/protocol_stdout.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/ccid.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/bus.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Emulates the guest's view of the reader. Bulk OUT packets are joined in one buffer until a whole
// message is there, then dispatched by type; most handlers queue their answer at once, while an
// APDU leaves a slot and sequence pair in a FIFO and goes to the card, which may answer later
// through the exported functions at the end. Those functions pair each card answer with the oldest
// waiting command, so a card has to answer in order. Error and status bytes gather in shared
// state, go out with the next answer queued and are then cleared. Removal, detach and reset empty
// both rings.
constexpr char TYPE_USB_CCID_DEV[] = "usb-ccid";

// A message is printed when the device's debug value is at least its level, so 0 prints nothing
// and 4 prints everything.
constexpr int D_WARN = 1;
constexpr int D_INFO = 2;
constexpr int D_MORE_INFO = 3;
constexpr int D_VERBOSE = 4;

// Holds one whole message with its 10-byte header, which leaves 65526 bytes for the payload.
constexpr uint32_t BULK_OUT_DATA_SIZE = 65536;
// The ring counters run freely and are reduced modulo this size only when indexing. As 128 divides
// 2^32, the sequence of indexes stays unbroken when a 32-bit counter overflows; another size
// should also be a power of two.
constexpr uint32_t PENDING_ANSWERS_NUM = 128;
// Limits a whole answer, header included: a data block can carry at most 384 - 10 = 374 bytes from
// the card.
constexpr uint32_t BULK_IN_BUF_SIZE = 384;
// Used as a modulus for free-running counters like the answer ring, so it should stay a power of
// two. The buffer being read by the guest counts against the 8.
constexpr uint32_t BULK_IN_PENDING_NUM = 8;
// Has to match wMaxPacketSize of the bulk OUT endpoint, because a packet of exactly this size is
// what tells the reassembly that more may follow.
constexpr uint32_t CCID_MAX_PACKET_SIZE = 64;

// PC_to_RDR messages
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOn = 0x62;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOff = 0x63;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_GetSlotStatus = 0x65;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_XfrBlock = 0x6f;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_GetParameters = 0x6c;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_ResetParameters = 0x6d;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_SetParameters = 0x61;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_Escape = 0x6b;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_IccClock = 0x6e;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_T0APDU = 0x6a;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_Secure = 0x69;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_Mechanical = 0x71;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_Abort = 0x72;
constexpr uint8_t CCID_MESSAGE_TYPE_PC_to_RDR_SetDataRateAndClockFrequency = 0x73;

// RDR_to_PC messages
constexpr uint8_t CCID_MESSAGE_TYPE_RDR_to_PC_DataBlock = 0x80;
constexpr uint8_t CCID_MESSAGE_TYPE_RDR_to_PC_SlotStatus = 0x81;
constexpr uint8_t CCID_MESSAGE_TYPE_RDR_to_PC_Parameters = 0x82;
constexpr uint8_t CCID_MESSAGE_TYPE_RDR_to_PC_NotifySlotChange = 0x50;

// Class requests
constexpr int CCID_CONTROL_ABORT = 0x1;
constexpr int CCID_CONTROL_GET_CLOCK_FREQUENCIES = 0x2;
constexpr int CCID_CONTROL_GET_DATA_RATES = 0x3;

// Bit 0 says a card is present, bit 1 that this changed since the last notification. The byte is
// sent to the guest as it is, so the values follow the layout of the CCID slot change message.
constexpr uint8_t SLOT_0_STATE_MASK = 1;
constexpr uint8_t SLOT_0_CHANGED_MASK = 2;

constexpr uint8_t ERROR_ICC_MUTE = 0xfe;
constexpr uint8_t COMMAND_STATUS_FAILED = 1;

// One answer waiting for the guest. len is the size of the whole message and pos the number of
// bytes already handed over, with pos never above len.
struct BulkIn {
    uint8_t data[BULK_IN_BUF_SIZE] = {};
    uint32_t len = 0;
    uint32_t pos = 0;
};

// Identifies a command that was passed to the card and not yet answered. Both bytes are echoed in
// the answer, which is how the host matches it to its request.
struct Answer {
    uint8_t slot = 0;
    uint8_t seq = 0;
};

struct CCIDBus : Bus {};

struct USBCCIDState : USBDevice {
    // The endpoints are looked up in realize and used to wake the host's polling after something
    // was queued for them.
    USBEndpoint* intr = nullptr;
    USBEndpoint* bulk = nullptr;
    CCIDBus bus;
    // Set only after the card's own realize succeeded. It is independent of the slot state bit: a
    // card can sit on the bus while the guest still sees an empty slot.
    CCIDCardState* card = nullptr;
    BulkIn bulk_in_pending[BULK_IN_PENDING_NUM];
    // Start and end only count up between clears; the live entries are those from start up to, but
    // not including, end.
    uint32_t bulk_in_pending_start = 0;
    uint32_t bulk_in_pending_end = 0;
    uint32_t bulk_in_pending_num = 0;
    // Points into bulk_in_pending at the message the guest is part way through, or is null. That
    // entry is no longer counted in bulk_in_pending_num, though its buffer is still in use.
    BulkIn* current_bulk_in = nullptr;
    uint8_t bulk_out_data[BULK_OUT_DATA_SIZE] = {};
    // Number of bytes gathered so far for the current message; 0 means that the next packet starts
    // a new one.
    uint32_t bulk_out_pos = 0;
    uint64_t last_answer_error = 0;
    Answer pending_answers[PENDING_ANSWERS_NUM];
    uint32_t pending_answers_start = 0;
    uint32_t pending_answers_end = 0;
    uint32_t pending_answers_num = 0;
    // bError and bmCommandStatus are latched by whoever detects a failure and consumed by the next
    // answer that gets a buffer. A handler that must not report an older failure clears them
    // first.
    uint8_t bError = 0;
    uint8_t bmCommandStatus = 0;
    uint8_t bProtocolNum = 0;
    uint8_t abProtocolDataStructure[7] = {};
    uint32_t ulProtocolDataStructureSize = 0;
    // Unsigned copy of the base device's state that exists for the migration stream: filled before
    // saving, checked and copied back after loading.
    uint32_t state_vmstate = 0;
    uint8_t bmSlotICCState = 0;
    bool powered = false;
    // Set while a slot change waits for the guest to poll the interrupt endpoint. Several changes
    // before that poll merge into one notification that carries the latest state.
    bool notify_slot_change = false;
    uint8_t debug = 0;
};

inline constexpr ObjectCast<USBCCIDState> USB_CCID_DEV{TYPE_USB_CCID_DEV};

// The format attribute counts parameters from 1: the format is the third, its arguments start at
// the fourth, so the compiler checks the calls. Output is flushed each time to keep it in step
// with other logs.
[[gnu::format(printf, 3, 4)]] void ccid_dprintf(const USBCCIDState* s, int level, const char* format, ...) {
    if (s->debug < level) {
        return;
    }
    va_list args;
    va_start(args, format);
    FILE* out = stdout_unless_zmp();
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}

// ---- Descriptors ----

enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER, STR_INTERFACE };

constexpr const char* desc_strings[256] = {nullptr, "ZOVA", "ZOVA USB CCID", "1", "CCID Interface"};

// Sent to the host as raw bytes, with multi-byte values in little-endian order: a0 0f 00 00 is
// 0x0fa0 = 4000 kHz, the 4 MHz noted beside it. The first byte is the total size, 0x36 = 54, and
// must follow if fields are added or removed.
constexpr uint8_t ccid_class_descriptor[] = {
    0x36,                    // bLength
    0x21,                    // bDescriptorType: CCID functional
    0x10, 0x01,              // bcdCCID 1.10
    0x00,                    // bMaxSlotIndex
    0x07,                    // bVoltageSupport: 5.0, 3.0 and 1.8 V
    0x01, 0x00, 0x00, 0x00,  // dwProtocols: T=0
    0xa0, 0x0f, 0x00, 0x00,  // dwDefaultClock: 4 MHz
    0x00, 0x00, 0x01, 0x00,  // dwMaximumClock
    0x00,                    // bNumClockSupported
    0x80, 0x25, 0x00, 0x00,  // dwDataRate: 9600
    0x00, 0xc2, 0x01, 0x00,  // dwMaxDataRate: 115200
    0x00,                    // bNumDataRatesSupported
    0xfe, 0x00, 0x00, 0x00,  // dwMaxIFSD
    0x00, 0x00, 0x00, 0x00,  // dwSynchProtocols
    0x00, 0x00, 0x00, 0x00,  // dwMechanical
    0xfe, 0x04, 0x01, 0x00,  // dwFeatures
    0x12, 0x00, 0x01, 0x00,  // dwMaxCCIDMessageLength
    0xff,                    // bClassGetResponse: echo
    0xff,                    // bClassEnvelope: echo
    0x00, 0x00,              // wLcdLayout
    0x01,                    // bPINSupport: verification
    0x01,                    // bMaxCCIDBusySlots
};

constexpr USBDescOther ccid_descs[] = {{.data = ccid_class_descriptor}};

// The endpoint numbers are repeated elsewhere: usb_ccid_handle_data picks the IN action by number
// 1 or 2, and realize looks up the same two. Renumbering one here needs all three places changed.
constexpr USBDescEndpoint ccid_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 64,
     .bInterval = 255},
    {.bEndpointAddress = USB_DIR_IN | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_OUT | 0x03, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
};

constexpr USBDescIface ccid_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 3,
    .bInterfaceClass = 0x0b,  // smart card
    .iInterface = STR_INTERFACE,
    .ndesc = 1,
    .descs = ccid_descs,
    .eps = ccid_eps,
}};

// USB counts bMaxPower in units of 2 mA, so 0x32 = 50 asks for 100 mA.
constexpr USBDescConfig ccid_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .bmAttributes = 0xe0,  // self powered, remote wake-up
    .bMaxPower = 0x32,
    .nif = 1,
    .ifs = ccid_iface,
}};

constexpr USBDescDevice ccid_desc_device{
    .bcdUSB = 0x0110, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = ccid_config};

constexpr USBDesc ccid_desc{
    .id = {.idVendor = 0x08e6,
           .idProduct = 0x4433,
           .bcdDevice = 0,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &ccid_desc_device,
    .str = desc_strings,
};

// ---- Messages ----

const char* ccid_message_type_to_str(uint8_t type) {
    switch (type) {
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOn: return "IccPowerOn";
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOff: return "IccPowerOff";
    case CCID_MESSAGE_TYPE_PC_to_RDR_GetSlotStatus: return "GetSlotStatus";
    case CCID_MESSAGE_TYPE_PC_to_RDR_XfrBlock: return "XfrBlock";
    case CCID_MESSAGE_TYPE_PC_to_RDR_GetParameters: return "GetParameters";
    case CCID_MESSAGE_TYPE_PC_to_RDR_ResetParameters: return "ResetParameters";
    case CCID_MESSAGE_TYPE_PC_to_RDR_SetParameters: return "SetParameters";
    case CCID_MESSAGE_TYPE_PC_to_RDR_Escape: return "Escape";
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccClock: return "IccClock";
    case CCID_MESSAGE_TYPE_PC_to_RDR_T0APDU: return "T0APDU";
    case CCID_MESSAGE_TYPE_PC_to_RDR_Secure: return "Secure";
    case CCID_MESSAGE_TYPE_PC_to_RDR_Mechanical: return "Mechanical";
    case CCID_MESSAGE_TYPE_PC_to_RDR_Abort: return "Abort";
    case CCID_MESSAGE_TYPE_PC_to_RDR_SetDataRateAndClockFrequency: return "SetDataRateAndClockFrequency";
    default: return "unknown";
    }
}

// Looks at what the guest was told about the slot, not at s->card, so it stays false for a plugged
// card until ccid_card_card_inserted is called.
bool ccid_card_inserted(const USBCCIDState* s) { return s->bmSlotICCState & SLOT_0_STATE_MASK; }

// The command status sits in the top two bits and the card state in the low ones. A failed command
// with no card gives 2 | 1 << 6 = 0x42, a successful one on a powered card gives 0. It has to run
// before the error state is cleared.
uint8_t ccid_calc_status(USBCCIDState* s) {
    // 0 present and powered, 1 present and not powered, 2 no card.
    const uint8_t presence = ccid_card_inserted(s) ? (s->powered ? 0 : 1) : 2;
    const uint8_t ret = uint8_t(presence | s->bmCommandStatus << 6);
    ccid_dprintf(s, D_VERBOSE, "usb-ccid: %s: status = %d\n", __func__, ret);
    return ret;
}

void ccid_reset_error_status(USBCCIDState* s) {
    s->bError = 0;
    s->bmCommandStatus = 0;
}

void ccid_print_pending_answers(USBCCIDState* s) {
    if (s->debug < D_VERBOSE) {
        return;
    }
    FILE* out = stdout_unless_zmp();
    fprintf(out, "usb-ccid: usb-ccid: pending answers:");
    if (!s->pending_answers_num) {
        fprintf(out, "usb-ccid:  empty\n");
        return;
    }
    uint32_t count = 0;
    // i runs on without wrapping and is reduced only for the lookup, so entries that pass the end
    // of the array print in queue order. The separate count is what ends the loop.
    for (uint32_t i = s->pending_answers_start; count < s->pending_answers_num; i++, count++) {
        const Answer* answer = &s->pending_answers[i % PENDING_ANSWERS_NUM];
        if (count == s->pending_answers_num - 1) {
            fprintf(out, "usb-ccid: %d:%d\n", answer->slot, answer->seq);
        } else {
            fprintf(out, "usb-ccid: %d:%d,", answer->slot, answer->seq);
        }
    }
}

// Appends to the tail and returns false, changing nothing, when 128 commands are already waiting.
bool ccid_add_pending_answer(USBCCIDState* s, uint8_t slot, uint8_t seq) {
    if (s->pending_answers_num >= PENDING_ANSWERS_NUM) {
        return false;
    }
    Answer* answer = &s->pending_answers[(s->pending_answers_end++) % PENDING_ANSWERS_NUM];
    s->pending_answers_num++;
    answer->slot = slot;
    answer->seq = seq;
    ccid_print_pending_answers(s);
    return true;
}

// Takes the oldest entry, so answers go back in the order in which the commands came. The caller
// must have checked that one is waiting; an empty queue trips the assertion.
void ccid_remove_pending_answer(USBCCIDState* s, uint8_t* slot, uint8_t* seq) {
    assert(s->pending_answers_num > 0);
    s->pending_answers_num--;
    const Answer* answer = &s->pending_answers[(s->pending_answers_start++) % PENDING_ANSWERS_NUM];
    *slot = answer->slot;
    *seq = answer->seq;
    ccid_print_pending_answers(s);
}

// Drops the messages not yet started. With the guest reading buffer 3 the ring restarts at 4; with
// buffer 7 it restarts at (7 + 1) % 8 = 0. The order matters because the full check in
// ccid_reserve_recv_buf assumes that the buffer being read lies just before start.
void ccid_bulk_in_clear(USBCCIDState* s) {
    // A message that the guest is part way through goes on to its end, so the ring starts again after its buffer.
    const uint32_t next =
        s->current_bulk_in ? uint32_t(s->current_bulk_in - s->bulk_in_pending + 1) % BULK_IN_PENDING_NUM : 0;
    s->bulk_in_pending_start = next;
    s->bulk_in_pending_end = next;
    s->bulk_in_pending_num = 0;
}

void ccid_bulk_in_release(USBCCIDState* s) {
    assert(s->current_bulk_in != nullptr);
    s->current_bulk_in->pos = 0;
    s->current_bulk_in = nullptr;
}

// Moves the oldest queued message to current_bulk_in without copying it. It does nothing while a
// message is still being read or when none waits, so it can be called ahead of every bulk IN
// packet.
void ccid_bulk_in_get(USBCCIDState* s) {
    if (s->current_bulk_in != nullptr || s->bulk_in_pending_num == 0) {
        return;
    }
    assert(s->bulk_in_pending_num > 0);
    s->bulk_in_pending_num--;
    s->current_bulk_in = &s->bulk_in_pending[(s->bulk_in_pending_start++) % BULK_IN_PENDING_NUM];
}

// Claims the next ring entry and returns its data for the caller to fill. The entry counts as
// queued at once, so the caller must write all len bytes before returning to the USB side. Null
// means the answer is dropped, and callers then leave without clearing the error state.
uint8_t* ccid_reserve_recv_buf(USBCCIDState* s, uint32_t len) {
    ccid_dprintf(s, D_VERBOSE, "usb-ccid: %s: QUEUE: reserve %d bytes\n", __func__, int(len));
    // A message that does not fit is lost.
    if (len > BULK_IN_BUF_SIZE) {
        ccid_dprintf(s, D_WARN, "usb-ccid: usb-ccid.c: %s: len larger then max (%d>%d). discarding message.\n",
                     __func__, int(len), int(BULK_IN_BUF_SIZE));
        return nullptr;
    }
    // The buffer that the guest is reading is taken as well: the next message would otherwise overwrite it.
    if (s->bulk_in_pending_num + (s->current_bulk_in ? 1 : 0) >= BULK_IN_PENDING_NUM) {
        ccid_dprintf(s, D_WARN, "usb-ccid: usb-ccid.c: %s: No free bulk_in buffers. discarding message.\n", __func__);
        return nullptr;
    }
    BulkIn* bulk_in = &s->bulk_in_pending[(s->bulk_in_pending_end++) % BULK_IN_PENDING_NUM];
    s->bulk_in_pending_num++;
    bulk_in->len = len;
    bulk_in->pos = 0;
    return bulk_in->data;
}

// Writes bytes 0 to 6, which all answers share. length is the size of the payload after the
// 10-byte header; bytes 7 to 9 depend on the message type and are left to the caller.
void ccid_fill_header(uint8_t* b, uint8_t type, uint32_t length, uint8_t slot, uint8_t seq) {
    b[0] = type;
    store_le<uint32_t>(b + 1, length);
    b[5] = slot;
    b[6] = seq;
}

void ccid_write_slot_status(USBCCIDState* s, const uint8_t* recv) {
    uint8_t* h = ccid_reserve_recv_buf(s, 10);
    if (!h) {
        return;
    }
    // Bytes 5 and 6 of the request are its slot and sequence number, echoed unchanged.
    ccid_fill_header(h, CCID_MESSAGE_TYPE_RDR_to_PC_SlotStatus, 0, recv[5], recv[6]);
    h[7] = ccid_calc_status(s);
    h[8] = s->bError;
    h[9] = 0;  // clock running
    // Only after status and error were copied into the message may they be cleared, so that a
    // failure is reported once and does not colour the next answer.
    ccid_reset_error_status(s);
    usb_wakeup(s->bulk, 0);
}

void ccid_write_parameters(USBCCIDState* s, const uint8_t* recv) {
    const uint32_t len = s->ulProtocolDataStructureSize;
    uint8_t* h = ccid_reserve_recv_buf(s, 17 + len);
    if (!h) {
        return;
    }
    ccid_fill_header(h, CCID_MESSAGE_TYPE_RDR_to_PC_Parameters, 0, recv[5], recv[6]);
    h[7] = ccid_calc_status(s);
    h[8] = s->bError;
    h[9] = s->bProtocolNum;
    memcpy(h + 10, s->abProtocolDataStructure, sizeof(s->abProtocolDataStructure));
    ccid_reset_error_status(s);
    usb_wakeup(s->bulk, 0);
}

// Takes slot and sequence as values rather than the request, because a card's answer can come long
// after the OUT buffer was reused. data may be null when len is 0.
void ccid_write_data_block(USBCCIDState* s, uint8_t slot, uint8_t seq, const uint8_t* data, uint32_t len) {
    uint8_t* p = ccid_reserve_recv_buf(s, 10 + len);
    if (!p) {
        return;
    }
    ccid_fill_header(p, CCID_MESSAGE_TYPE_RDR_to_PC_DataBlock, len, slot, seq);
    p[7] = ccid_calc_status(s);
    p[8] = s->bError;
    p[9] = 0;
    if (p[8]) {
        ccid_dprintf(s, D_VERBOSE, "usb-ccid: error %d\n", p[8]);
    }
    // An empty answer comes with a null pointer, which must not reach memcpy.
    if (len) {
        memcpy(p + 10, data, len);
    }
    ccid_reset_error_status(s);
    usb_wakeup(s->bulk, 0);
}

// Answers the oldest waiting command. If none waits nothing is sent, and the failure stays latched
// for the next message the reader queues.
void ccid_write_data_block_answer(USBCCIDState* s, const uint8_t* data, uint32_t len) {
    uint8_t seq;
    uint8_t slot;
    if (!s->pending_answers_num) {
        ccid_dprintf(s, D_WARN, "usb-ccid: error: no pending answer to return to guest");
        s->bError = ERROR_ICC_MUTE;
        s->bmCommandStatus = COMMAND_STATUS_FAILED;
        return;
    }
    ccid_remove_pending_answer(s, &slot, &seq);
    ccid_write_data_block(s, slot, seq, data, len);
}

// Sends a data block without payload; the failure shows only in the status and error bytes, so the
// caller sets those beforehand where the slot state alone does not tell it.
void ccid_write_data_block_error(USBCCIDState* s, uint8_t slot, uint8_t seq) {
    ccid_write_data_block(s, slot, seq, nullptr, 0);
}

void ccid_write_data_block_atr(USBCCIDState* s, const uint8_t* recv) {
    const uint8_t* atr = nullptr;
    uint32_t len = 0;
    if (s->card) {
        const CCIDCardClass* cc = CCID_CARD_GET_CLASS(s->card);
        if (cc->get_atr) {
            atr = cc->get_atr(s->card, &len);
        }
    }
    // With no card, or a class without get_atr, the host still gets a data block, only an empty
    // one; every power-on needs a reply.
    ccid_write_data_block(s, recv[5], recv[6], atr, atr ? len : 0);
}

void ccid_set_parameters(USBCCIDState* s, const uint8_t* recv) {
    // The low two bits select the protocol. For 2 or 3 the stored parameters stay as they were and
    // only the failed status is set, so the answer that follows shows the old values.
    const uint8_t protocol = recv[7] & 3;
    if (protocol != 0 && protocol != 1) {
        s->bmCommandStatus = COMMAND_STATUS_FAILED;
        return;
    }
    s->bProtocolNum = protocol;
    memcpy(s->abProtocolDataStructure, recv + 10, sizeof(s->abProtocolDataStructure));
}

constexpr uint8_t abDefaultProtocolDataStructure[7] = {0x77, 0x00, 0x00, 0x00, 0x00, 0xfe, 0x00};

void ccid_reset_parameters(USBCCIDState* s) {
    s->bProtocolNum = 0;
    memcpy(s->abProtocolDataStructure, abDefaultProtocolDataStructure, sizeof(abDefaultProtocolDataStructure));
}

void ccid_report_error_failed(USBCCIDState* s, uint8_t error) {
    s->bmCommandStatus = COMMAND_STATUS_FAILED;
    s->bError = error;
}

/// Takes the protocol from the answer to reset.
void ccid_set_atr_protocol(USBCCIDState* s, const uint8_t* atr, uint32_t len) {
    int protocol = 0;
    if (len > 1 && (atr[1] & 0x80)) {
        // The high bits of the second byte tell which interface bytes follow, and the protocol is
        // in the low half of TD1, after TA1, TB1 and TC1 if present. For 0x95, bits 0x80 and 0x10
        // are set, so TD1 is at 2 + 1 = 3; a value of 0x81 there gives protocol 1. Without TD1, or
        // with an answer cut short before it, protocol 0 stands.
        const int td1_index = 2 + !!(atr[1] & 0x10) + !!(atr[1] & 0x20) + !!(atr[1] & 0x40);
        if (uint32_t(td1_index) < len) {
            protocol = atr[td1_index] & 0x0f;
        }
    }
    ccid_dprintf(s, D_VERBOSE, "usb-ccid: %s: atr contains protocol=%d\n", __func__, protocol);
    switch (protocol) {
    case 0:
        s->bProtocolNum = 0;
        // The parameter block is 5 bytes long for T=0 and 7 for T=1, so the last two bytes keep
        // their old values here.
        memset(s->abProtocolDataStructure, 0, 5);
        break;
    case 1:
        s->bProtocolNum = 1;
        memset(s->abProtocolDataStructure, 0, 7);
        break;
    default: ccid_dprintf(s, D_WARN, "usb-ccid: %s: error: unsupported ATR protocol %d\n", __func__, protocol); break;
    }
}

void ccid_on_apdu_from_guest(USBCCIDState* s, const uint8_t* recv) {
    const uint32_t len = load_le<uint32_t>(recv + 1);
    // No status needs setting: the card state in the answer already tells the host that the card
    // is absent (2) or unpowered (1).
    if (!ccid_card_inserted(s) || !s->powered) {
        ccid_dprintf(s, D_WARN, "usb-ccid: usb-ccid: not sending apdu to client, no card connected");
        ccid_write_data_block_error(s, recv[5], recv[6]);
        return;
    }
    ccid_dprintf(s, 1, "usb-ccid: %s: seq %d, len %u\n", __func__, recv[6], len);
    // With every answer slot taken the command fails at once.
    if (!ccid_add_pending_answer(s, recv[5], recv[6])) {
        ccid_report_error_failed(s, 0);
        ccid_write_data_block_error(s, recv[5], recv[6]);
        return;
    }
    if (len <= BULK_OUT_DATA_SIZE && s->card) {
        const CCIDCardClass* cc = CCID_CARD_GET_CLASS(s->card);
        if (cc->apdu_from_guest) {
            cc->apdu_from_guest(s->card, recv + 10, len);
        }
    } else {
        ccid_dprintf(s, D_WARN, "usb-ccid: warning: discarded apdu");
    }
}

// Updates the presence bit and wakes the interrupt endpoint. Inserting into an empty slot turns 0
// into 3, removing after that was reported turns 1 into 2. Repeating the present state leaves the
// changed bit alone but still sends a notification.
void ccid_on_slot_change(USBCCIDState* s, bool full) {
    const uint8_t current = s->bmSlotICCState;
    if (full) {
        s->bmSlotICCState |= SLOT_0_STATE_MASK;
    } else {
        s->bmSlotICCState &= uint8_t(~SLOT_0_STATE_MASK);
    }
    if (current != s->bmSlotICCState) {
        s->bmSlotICCState |= SLOT_0_CHANGED_MASK;
    }
    s->notify_slot_change = true;
    usb_wakeup(s->intr, 0);
}

// msg is the reassembly buffer with one complete message of at least 10 bytes. It is reused when
// this returns, so whatever is needed later has to be copied.
void ccid_handle_message(USBCCIDState* s, const uint8_t* msg) {
    const uint8_t type = msg[0];
    ccid_dprintf(s, D_MORE_INFO, "usb-ccid: %s %x %s\n", __func__, type, ccid_message_type_to_str(type));
    switch (type) {
    case CCID_MESSAGE_TYPE_PC_to_RDR_GetSlotStatus: ccid_write_slot_status(s, msg); break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOn: {
        ccid_dprintf(s, 1, "usb-ccid: %s: PowerOn: %d\n", __func__, msg[7]);
        // Power is recorded even with an empty slot; the answer then carries state 2, a failed
        // status and ERROR_ICC_MUTE.
        s->powered = true;
        if (!ccid_card_inserted(s)) {
            ccid_report_error_failed(s, ERROR_ICC_MUTE);
        }
        const uint8_t* atr = nullptr;
        uint32_t len = 0;
        if (s->card) {
            const CCIDCardClass* cc = CCID_CARD_GET_CLASS(s->card);
            if (cc->get_atr) {
                atr = cc->get_atr(s->card, &len);
            }
        }
        // The protocol is settled before the answer is queued, so a GetParameters sent after the
        // power-on sees the values taken from this card.
        ccid_set_atr_protocol(s, atr, atr ? len : 0);
        ccid_write_data_block_atr(s, msg);
        break;
    }
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOff:
        ccid_reset_error_status(s);
        // Cleared before the status is written, so the reply already shows an inserted card as
        // unpowered.
        s->powered = false;
        ccid_write_slot_status(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_XfrBlock: ccid_on_apdu_from_guest(s, msg); break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_SetParameters:
        ccid_reset_error_status(s);
        ccid_set_parameters(s, msg);
        ccid_write_parameters(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_ResetParameters:
        ccid_reset_error_status(s);
        ccid_reset_parameters(s);
        ccid_write_parameters(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_GetParameters:
        ccid_reset_error_status(s);
        ccid_write_parameters(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_Mechanical:
        ccid_report_error_failed(s, 0);
        ccid_write_slot_status(s, msg);
        break;
    default:
        ccid_dprintf(s, 1, "usb-ccid: handle_data: ERROR: unhandled message type %Xh\n", type);
        // A type the reader does not know: the slot status says it failed.
        ccid_report_error_failed(s, 0);
        ccid_write_slot_status(s, msg);
        break;
    }
}

// ---- Packets ----

void ccid_handle_bulk_out(USBCCIDState* s, USBPacket* p) {
    const size_t size = p->iov.size;
    // Checked before the copy, as this is what keeps a message of many packets inside the buffer.
    // On overflow the partial message is forgotten and the next packet starts afresh.
    if (s->bulk_out_pos + size > BULK_OUT_DATA_SIZE) {
        p->status = USB_RET_STALL;
        s->bulk_out_pos = 0;
        return;
    }
    usb_packet_copy(p, s->bulk_out_data + s->bulk_out_pos, size);
    s->bulk_out_pos += uint32_t(size);
    // Also protects the subtraction below: with fewer than 10 bytes the unsigned result would wrap
    // to a huge number.
    if (s->bulk_out_pos < 10) {
        ccid_dprintf(s, 1, "usb-ccid: %s: header incomplete\n", __func__);
        p->status = USB_RET_STALL;
        s->bulk_out_pos = 0;
        return;
    }
    const uint32_t expected = load_le<uint32_t>(s->bulk_out_data + 1);
    const uint32_t received = s->bulk_out_pos - 10;
    // A full packet with payload still due means that more follows. For 100 payload bytes the
    // message is 110 long: the first packet of 64 gives 54 of 100 and waits, the second of 46
    // completes it. A shorter packet ends the transfer, so a shortfall then counts as a mismatch.
    if (received < expected && size == CCID_MAX_PACKET_SIZE) {
        ccid_dprintf(s, D_VERBOSE, "usb-ccid: usb-ccid: bulk_in: expecting more packets (%u/%u)\n", received, expected);
        return;
    }
    if (received != expected) {
        ccid_dprintf(s, 1, "usb-ccid: usb-ccid: bulk_in: message size mismatch (got %u, expected %u)\n", received,
                     expected);
        p->status = USB_RET_STALL;
        s->bulk_out_pos = 0;
        return;
    }
    ccid_handle_message(s, s->bulk_out_data);
    // The buffer is released only after the handler returns, because it reads the message in
    // place.
    s->bulk_out_pos = 0;
}

// Gives the guest the next piece of the current answer, starting a new one if needed. With nothing
// queued the NAK makes the host ask again later.
void ccid_bulk_in_copy_to_guest(USBCCIDState* s, USBPacket* p) {
    ccid_bulk_in_get(s);
    if (!s->current_bulk_in) {
        p->status = USB_RET_NAK;
        return;
    }
    BulkIn* b = s->current_bulk_in;
    const uint32_t len = std::min<uint32_t>(b->len - b->pos, uint32_t(p->iov.size));
    usb_packet_copy(p, b->data + b->pos, len);
    b->pos += len;
    // A last chunk of exactly the packet size is followed by a zero-length packet.
    if (b->pos == b->len && len != uint32_t(s->ep_ctl.max_packet_size)) {
        ccid_bulk_in_release(s);
    }
    ccid_dprintf(s, D_MORE_INFO, "usb-ccid: %s: %zd/%d req/act to guest (BULK_IN)\n", __func__, p->iov.size, int(len));
    if (len < p->iov.size) {
        ccid_dprintf(s, 1, "usb-ccid: %s: returning short (EREMOTEIO) %d < %zd\n", __func__, int(len), p->iov.size);
    }
}

void usb_ccid_handle_data(USBCCIDState* s, USBPacket* p) {
    switch (p->pid) {
    // OUT tokens are not told apart by endpoint number, since the interface has just one OUT
    // endpoint.
    case USB_TOKEN_OUT: ccid_handle_bulk_out(s, p); break;
    case USB_TOKEN_IN:
        switch (p->ep->nr) {
        case 2: ccid_bulk_in_copy_to_guest(s, p); break;
        case 1:
            if (s->notify_slot_change && p->iov.size < 2) {
                // The notification does not fit the packet, and stays pending.
                p->status = USB_RET_BABBLE;
            } else if (s->notify_slot_change) {
                const uint8_t buf[2] = {CCID_MESSAGE_TYPE_RDR_to_PC_NotifySlotChange, s->bmSlotICCState};
                usb_packet_copy(p, const_cast<uint8_t*>(buf), 2);
                s->notify_slot_change = false;
                // The changed bit is dropped only once it was delivered; the presence bit stays
                // for later status answers.
                s->bmSlotICCState &= uint8_t(~SLOT_0_CHANGED_MASK);
                ccid_dprintf(s, D_INFO, "usb-ccid: handle_data: int_in: notify_slot_change %X, requested len %zd\n",
                             s->bmSlotICCState, p->iov.size);
            } else {
                p->status = USB_RET_NAK;
            }
            break;
        default:
            ccid_dprintf(s, 1, "usb-ccid: Bad endpoint\n");
            p->status = USB_RET_STALL;
            break;
        }
        break;
    default:
        ccid_dprintf(s, 1, "usb-ccid: Bad token\n");
        p->status = USB_RET_STALL;
        break;
    }
}

const char* ccid_control_to_str(int request) {
    switch (request) {
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE: return "(generic) clear feature";
    case DeviceOutRequest | USB_REQ_SET_FEATURE: return "(generic) set_feature";
    case DeviceOutRequest | USB_REQ_SET_ADDRESS: return "(generic) set address";
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION: return "(generic) set configuration";
    case InterfaceOutRequest | USB_REQ_SET_INTERFACE: return "(generic) set interface";
    case ClassInterfaceOutRequest | CCID_CONTROL_ABORT: return "ABORT";
    case DeviceRequest | USB_REQ_GET_STATUS: return "(generic) get status";
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR: return "(generic) get descriptor";
    case DeviceRequest | USB_REQ_GET_CONFIGURATION: return "(generic) get configuration";
    case InterfaceRequest | USB_REQ_GET_INTERFACE: return "(generic) get interface";
    case ClassInterfaceRequest | CCID_CONTROL_GET_CLOCK_FREQUENCIES: return "GET_CLOCK_FREQUENCIES";
    case ClassInterfaceRequest | CCID_CONTROL_GET_DATA_RATES: return "GET_DATA_RATES";
    default: return "unknown";
    }
}

void ccid_handle_control(USBCCIDState* s, USBPacket* p, int request, int value, int index, int length, uint8_t* data) {
    ccid_dprintf(s, 1, "usb-ccid: %s: got control %s (%x), value %x\n", __func__, ccid_control_to_str(request), request,
                 value);
    // Standard requests are answered from the descriptor tables, and a result of 0 or more means
    // this was done. Whatever gets past here, the class requests included, is logged and stalled.
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case ClassInterfaceOutRequest | CCID_CONTROL_ABORT:
        ccid_dprintf(s, 1, "usb-ccid: ccid_control abort UNIMPLEMENTED");
        break;
    case ClassInterfaceRequest | CCID_CONTROL_GET_CLOCK_FREQUENCIES:
        ccid_dprintf(s, 1, "usb-ccid: ccid_control get clock frequencies UNIMPLEMENTED");
        break;
    case ClassInterfaceRequest | CCID_CONTROL_GET_DATA_RATES:
        ccid_dprintf(s, 1, "usb-ccid: ccid_control get data rates UNIMPLEMENTED");
        break;
    default: ccid_dprintf(s, 1, "usb-ccid: got unsupported/bogus control %x, value %x\n", request, value); break;
    }
    p->status = USB_RET_STALL;
}

// ---- Device ----

USBCCIDState* ccid_of_card(CCIDCardState* card) { return USB_CCID_DEV(card->parent_bus->parent); }

// Queued answers and waiting commands belong to the session before the reset and are dropped.
// Presence of the card is left alone, as a bus reset does not move it.
void usb_ccid_handle_reset(USBCCIDState* s) {
    ccid_dprintf(s, 1, "usb-ccid: Reset\n");
    ccid_bulk_in_clear(s);
    s->pending_answers_start = 0;
    s->pending_answers_end = 0;
    s->pending_answers_num = 0;
}

void usb_ccid_realize(USBCCIDState* s, Error**) {
    usb_desc_create_serial(s);
    usb_desc_init(s);
    zbus_init(&s->bus, TYPE_CCID_BUS, s, {});
    zbus_set_hotplug_handler(&s->bus, s);
    // Needs the endpoints that usb_desc_init sets up from the descriptors, so it comes after that
    // call.
    s->intr = usb_ep_get(s, USB_TOKEN_IN, 1);
    s->bulk = usb_ep_get(s, USB_TOKEN_IN, 2);
    s->card = nullptr;
    s->powered = true;
    s->notify_slot_change = false;
    s->pending_answers_start = 0;
    s->pending_answers_end = 0;
    s->pending_answers_num = 0;
    s->last_answer_error = 0;
    s->bulk_in_pending_start = 0;
    s->bulk_in_pending_end = 0;
    s->current_bulk_in = nullptr;
    ccid_reset_error_status(s);
    s->bulk_out_pos = 0;
    // Gives GetParameters defined values even if the guest asks before powering the card.
    ccid_reset_parameters(s);
    s->debug = uint8_t(env_int_in_range("ZOVA_CCID_DEBUG", D_VERBOSE, s->debug));
    // The reader speaks full speed only.
    s->speed = USB_SPEED_FULL;
    s->speedmask = USB_SPEED_MASK_FULL;
}

void usb_ccid_unrealize(USBCCIDState* s) { ccid_bulk_in_clear(s); }

int ccid_pre_save(USBCCIDState* s) {
    s->state_vmstate = uint32_t(s->state);
    return 0;
}

int ccid_post_load(USBCCIDState* s, int) {
    // Counts and positions from the stream index the buffers.
    if (s->bulk_out_pos > BULK_OUT_DATA_SIZE || s->pending_answers_num > PENDING_ANSWERS_NUM ||
        s->bulk_in_pending_end - s->bulk_in_pending_start > BULK_IN_PENDING_NUM ||
        s->state_vmstate > uint32_t(USB_STATE_DEFAULT)) {
        return -1;
    }
    for (const BulkIn& b : s->bulk_in_pending) {
        // Later reads use len - pos as an unsigned count, so a pos beyond len would become a huge
        // copy out of the buffer.
        if (b.len > BULK_IN_BUF_SIZE || b.pos > b.len) {
            return -1;
        }
    }
    // The count is not in the stream; it follows from the two counters, whose distance was checked
    // above.
    s->bulk_in_pending_num = s->bulk_in_pending_end - s->bulk_in_pending_start;
    s->current_bulk_in = nullptr;
    s->state = int32_t(s->state_vmstate);
    return 0;
}

constexpr VMStateField bulk_in_fields[] = {VMSTATE_BUFFER(BulkIn, data), VMSTATE(BulkIn, len), VMSTATE(BulkIn, pos)};
constexpr VMStateDescription ccid_bulk_in_vmstate{
    .name = "CCID BulkIn state", .version_id = 1, .minimum_version_id = 1, .fields = bulk_in_fields};

constexpr VMStateField answer_fields[] = {VMSTATE(Answer, slot), VMSTATE(Answer, seq)};
constexpr VMStateDescription answer_vmstate{
    .name = "CCID Answer state", .version_id = 1, .minimum_version_id = 1, .fields = answer_fields};

// Neither bulk_in_pending_num nor current_bulk_in is listed; ccid_post_load sets both. The device
// state travels as state_vmstate, which ccid_pre_save fills.
constexpr VMStateField ccid_fields[] = {
    VMSTATE_PARENT(USBCCIDState, USBDevice, vmstate_usb_device),
    VMSTATE(USBCCIDState, debug),
    VMSTATE_BUFFER(USBCCIDState, bulk_out_data),
    VMSTATE(USBCCIDState, bulk_out_pos),
    VMSTATE(USBCCIDState, bmSlotICCState),
    VMSTATE(USBCCIDState, powered),
    VMSTATE(USBCCIDState, notify_slot_change),
    VMSTATE(USBCCIDState, last_answer_error),
    VMSTATE(USBCCIDState, bError),
    VMSTATE(USBCCIDState, bmCommandStatus),
    VMSTATE(USBCCIDState, bProtocolNum),
    VMSTATE_BUFFER(USBCCIDState, abProtocolDataStructure),
    VMSTATE(USBCCIDState, ulProtocolDataStructureSize),
    VMSTATE_STRUCT(USBCCIDState, bulk_in_pending, ccid_bulk_in_vmstate),
    VMSTATE(USBCCIDState, bulk_in_pending_start),
    VMSTATE(USBCCIDState, bulk_in_pending_end),
    VMSTATE_STRUCT(USBCCIDState, pending_answers, answer_vmstate),
    VMSTATE(USBCCIDState, pending_answers_num),
    VMSTATE_UNUSED(1),
    VMSTATE(USBCCIDState, state_vmstate),
};

constexpr VMStateDescription ccid_vmstate{
    .name = "usb-ccid",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ccid_post_load>,
    .pre_save = hook<ccid_pre_save>,
    .fields = ccid_fields,
};

constexpr Property ccid_properties[] = {PROPERTY(USBCCIDState, debug, "debug", uint8_t(0))};

void ccid_card_unplug(Object*, Device* dev, Error**) { zdev_unrealize(dev); }

void ccid_class_initfn(USBDeviceClass* uc) {
    uc->realize = hook<usb_ccid_realize>;
    uc->unrealize = hook<usb_ccid_unrealize>;
    uc->product_name = "ZOVA USB CCID";
    uc->descriptors = &ccid_desc;
    uc->on_reset = hook<usb_ccid_handle_reset>;
    uc->control_request = hook<ccid_handle_control>;
    uc->data_transfer = hook<usb_ccid_handle_data>;
    uc->desc = "CCID Rev 1.1 smartcard reader";
    uc->vmsd = &ccid_vmstate;
    uc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(uc, ccid_properties);
    // This lookup depends on TYPE_HOTPLUG_HANDLER among the interfaces of the type registered
    // below. The reader is the handler of its own card bus, as set in realize.
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(uc);
    hc->unplug = ccid_card_unplug;
}

const TypeRegistration<USBCCIDState> ccid_type{{
    .name = TYPE_USB_CCID_DEV,
    .parent = TYPE_USB_DEVICE,
    .class_init = hook<ccid_class_initfn>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

const TypeRegistration<CCIDBus> ccid_bus_type{{
    .name = TYPE_CCID_BUS,
    .parent = TYPE_BUS,
}};

// ---- Cards ----

void ccid_card_realize(CCIDCardState* card, Error** errp) {
    const CCIDCardClass* cc = CCID_CARD_GET_CLASS(card);
    USBCCIDState* s = ccid_of_card(card);
    if (card->slot != 0) {
        error_set_msg(errp, "usb-ccid supports one slot, can't add %d", int(card->slot));
        return;
    }
    if (s->card != nullptr) {
        error_set_msg(errp, "usb-ccid card already full, not adding");
        return;
    }
    if (cc->realize) {
        LocalError err;
        cc->realize(card, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    // Done last, so a card whose realize failed never becomes visible to the message handlers and
    // the slot stays free for another.
    s->card = card;
}

void ccid_card_unrealize(CCIDCardState* card) {
    const CCIDCardClass* cc = CCID_CARD_GET_CLASS(card);
    USBCCIDState* s = ccid_of_card(card);
    // The guest hears of the removal, and the rings are emptied, while the card still exists. The
    // pointer is cleared only after the card's own unrealize, which can therefore still reach the
    // reader through it.
    if (ccid_card_inserted(s)) {
        ccid_card_card_removed(card);
    }
    if (cc->unrealize) {
        cc->unrealize(card);
    }
    s->card = nullptr;
}

constexpr Property ccid_card_properties[] = {PROPERTY(CCIDCardState, slot, "slot", 0u)};

void ccid_card_class_init(DeviceClass* dc) {
    dc->bus_type = TYPE_CCID_BUS;
    dc->realize = hook<ccid_card_realize>;
    dc->unrealize = hook<ccid_card_unrealize>;
    device_class_set_props(dc, ccid_card_properties);
}

const TypeRegistration<CCIDCardState, CCIDCardClass> ccid_card_type{{
    .name = TYPE_CCID_CARD,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<ccid_card_class_init>,
}};

}  // namespace

// Called by a card with the reply to the oldest waiting command. An APDU that no command waits for
// is dropped, since there is no sequence number to send it under.
void ccid_card_send_apdu_to_guest(CCIDCardState* card, const uint8_t* apdu, uint32_t len) {
    USBCCIDState* s = ccid_of_card(card);
    if (s->pending_answers_num == 0) {
        ccid_dprintf(s, D_WARN, "usb-ccid: CCID ERROR: got an APDU without pending answers");
        return;
    }
    // A failure latched earlier must not mark this successful reply as failed.
    s->bmCommandStatus = 0;
    const Answer* answer = &s->pending_answers[s->pending_answers_start % PENDING_ANSWERS_NUM];
    ccid_dprintf(s, 1, "usb-ccid: APDU returned to guest %u (answer seq %d, slot %d)\n", len, answer->seq,
                 answer->slot);
    ccid_write_data_block_answer(s, apdu, len);
}

// Reports an empty slot and forgets the commands the card will no longer answer. An answer the
// guest has begun to read is still delivered to its end.
void ccid_card_card_removed(CCIDCardState* card) {
    USBCCIDState* s = ccid_of_card(card);
    ccid_on_slot_change(s, false);
    s->pending_answers_start = s->pending_answers_end = s->pending_answers_num = 0;
    ccid_bulk_in_clear(s);
}

// Leaves the slot as it is; the guest sees a card only after ccid_card_card_inserted.
int ccid_card_ccid_attach(CCIDCardState* card) {
    USBCCIDState* s = ccid_of_card(card);
    ccid_dprintf(s, 1, "usb-ccid: CCID Attach\n");
    return 0;
}

void ccid_card_ccid_detach(CCIDCardState* card) {
    USBCCIDState* s = ccid_of_card(card);
    ccid_dprintf(s, 1, "usb-ccid: CCID Detach\n");
    // Unlike ccid_card_card_removed, this notifies the guest only if the slot was shown as full,
    // so a detach after a removal causes no second notification.
    if (ccid_card_inserted(s)) {
        ccid_on_slot_change(s, false);
    }
    ccid_bulk_in_clear(s);
    s->pending_answers_start = s->pending_answers_end = s->pending_answers_num = 0;
}

// Fails the oldest waiting command with an empty data block. If none waits, the failed status
// stays set and is carried by the next answer. The error code itself is kept and logged but not
// sent to the guest.
void ccid_card_card_error(CCIDCardState* card, uint64_t error) {
    USBCCIDState* s = ccid_of_card(card);
    s->bmCommandStatus = COMMAND_STATUS_FAILED;
    s->last_answer_error = error;
    ccid_dprintf(s, 1, "usb-ccid: VSC_Error: %lX\n", static_cast<unsigned long>(s->last_answer_error));
    if (s->pending_answers_num > 0) {
        ccid_write_data_block_answer(s, nullptr, 0);
    }
}

void ccid_card_card_inserted(CCIDCardState* card) {
    USBCCIDState* s = ccid_of_card(card);
    s->bmCommandStatus = 0;
    // Commands left from before the insertion get empty answers. Each pass removes one entry even
    // when no buffer is free, so the loop ends. It runs before the slot change, so these answers
    // still carry the earlier card state.
    while (s->pending_answers_num > 0) {
        ccid_write_data_block_answer(s, nullptr, 0);
    }
    ccid_on_slot_change(s, true);
}

}  // namespace zova
