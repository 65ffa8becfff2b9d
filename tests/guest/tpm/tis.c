// A guest driver for the TPM interface on the virt board's platform bus: it takes locality 0, sends
// TPM2_GetRandom through the FIFO with word and byte accesses, waits for the response and prints its bytes.

#include "guest.h"

#define TIS 0x0C000000u
#define ACCESS (TIS + 0x00)
#define STS (TIS + 0x18)
#define FIFO (TIS + 0x24)
#define XFIFO (TIS + 0x80)
#define DID_VID (TIS + 0xF00)

#define ACCESS_REQUEST_USE 0x02
#define ACCESS_ACTIVE 0x20
#define STS_EXPECT 0x08
#define STS_DATA_AVAIL 0x10
#define STS_GO 0x20
#define STS_READY 0x40
#define STS_VALID 0x80

#define MMIO8(address) (*(volatile uint8_t*)(uintptr_t)(address))

static uint32_t burst_count(void) { return (MMIO32(STS) >> 8) & 0xFFFF; }

int main(void) {
    CHECK_EQ(MMIO32(DID_VID), 0x00011014);
    MMIO8(ACCESS) = ACCESS_REQUEST_USE;
    CHECK(MMIO8(ACCESS) & ACCESS_ACTIVE);
    MMIO32(STS) = STS_READY;
    CHECK(MMIO32(STS) & STS_READY);

    // TPM2_GetRandom of 16 bytes: the header in words, the parameter in bytes.
    static const uint8_t command[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x7B, 0x00, 0x10};
    for (int i = 0; i < 8; i += 4) {
        MMIO32(XFIFO) = command[i] | command[i + 1] << 8 | command[i + 2] << 16 | (uint32_t)command[i + 3] << 24;
    }
    CHECK(MMIO32(STS) & STS_EXPECT);
    for (int i = 8; i < 12; i++) {
        MMIO8(FIFO) = command[i];
    }
    CHECK_EQ(MMIO32(STS) & (STS_EXPECT | STS_VALID), STS_VALID);
    MMIO32(STS) = STS_GO;

    for (long spins = 0; (MMIO32(STS) & (STS_DATA_AVAIL | STS_VALID)) != (STS_DATA_AVAIL | STS_VALID); spins++) {
        CHECK(spins < 100000000);
    }
    const uint32_t length = burst_count();
    CHECK_EQ(length, 10 + 2 + 16);
    uint8_t response[28];
    for (uint32_t i = 0; i < length; i++) {
        response[i] = MMIO8(FIFO);
    }
    CHECK_EQ(MMIO32(STS) & STS_DATA_AVAIL, 0);
    CHECK_EQ(response[0] << 8 | response[1], 0x8001);
    CHECK_EQ(response[6] | response[7] | response[8] | response[9], 0);
    print("random:");
    for (uint32_t i = 12; i < length; i++) {
        print(" %02x", response[i]);
    }
    print("\n");
    MMIO8(ACCESS) = ACCESS_ACTIVE;
    CHECK_EQ(MMIO8(ACCESS) & ACCESS_ACTIVE, 0);
    return 0;
}
