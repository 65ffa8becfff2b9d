// npcm7xx-fuse-array, npcm7xx-key-storage: the one-time-programmable arrays of the NPCM7xx BMC. Firmware reads a
// byte by writing its address and a read command, and programs one bit at a time with a two-step command.

#include "hw/nvram/npcm7xx_otp.h"

#include <cassert>
#include <cinttypes>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

enum NPCM7xxOTPReg : int {
    NPCM7XX_OTP_FST,
    NPCM7XX_OTP_FADDR,
    NPCM7XX_OTP_FDATA,
    NPCM7XX_OTP_FCFG,
    NPCM7XX_OTP_FKEYIND,  // only in the key storage
    NPCM7XX_OTP_FCTL,
};

constexpr uint32_t FST_RDY = 1u << 0;
constexpr uint32_t FST_RDST = 1u << 1;
constexpr uint32_t FADDR_BYTEADDR = 0x3ff;
constexpr int FADDR_BITPOS_SHIFT = 10;
constexpr uint32_t FDATA_CLEAR = 0x00000001;
constexpr uint32_t FCFG_FDIS = 1u << 31;
constexpr uint32_t FCFG_FCFGLK = 0x00ff0000;
constexpr uint32_t FCFG_RESET = 0x20000000;

// The command words of the OTP hardware.
constexpr uint32_t FCTL_READ_CMD = 0x00000002;
constexpr uint32_t FCTL_PROG_CMD1 = 0x00000001;
constexpr uint32_t FCTL_PROG_CMD2 = 0xbf79e5d0;

struct NPCM7xxOTPClass : SysBusDeviceClass {
    const MemoryRegionOps* mmio_ops = nullptr;
};
constexpr ClassOf<NPCM7xxOTPClass> NPCM7XX_OTP_GET_CLASS{TYPE_NPCM7XX_OTP};

// A nibble with the four check bits of the hardware above it.
uint8_t npcm7xx_otp_encode_nibble(uint8_t n) {
    auto bit = [n](int i) { return (n >> i) & 1; };
    return uint8_t(n | ((bit(0) ^ bit(1)) << 4) | ((bit(2) ^ bit(3)) << 5) | ((bit(0) ^ bit(2)) << 6) |
                   ((bit(1) ^ bit(3)) << 7));
}

void npcm7xx_otp_read_array(NPCM7xxOTPState* s) {
    s->regs[NPCM7XX_OTP_FDATA] = s->array[s->regs[NPCM7XX_OTP_FADDR] & FADDR_BYTEADDR];
    s->regs[NPCM7XX_OTP_FST] |= FST_RDST | FST_RDY;
}

void npcm7xx_otp_program_array(NPCM7xxOTPState* s) {
    const uint32_t faddr = s->regs[NPCM7XX_OTP_FADDR];
    // Programming can only set bits.
    s->array[faddr & FADDR_BYTEADDR] |= uint8_t(1u << ((faddr >> FADDR_BITPOS_SHIFT) & 7));
    s->regs[NPCM7XX_OTP_FST] |= FST_RDST | FST_RDY;
}

uint32_t npcm7xx_fuse_array_keyind(NPCM7xxOTPState* s) {
    // The key index is stored three times; the hardware reads the bitwise majority.
    const uint32_t w[3] = {load_le<uint32_t>(s->array), load_le<uint32_t>(s->array + 4),
                           load_le<uint32_t>(s->array + 8)};
    return (w[0] & (w[1] | w[2])) | (w[1] & w[2]);
}

uint64_t npcm7xx_otp_read(NPCM7xxOTPState* s, hwaddr addr, bool fuse_array) {
    switch (addr / 4) {
    case NPCM7XX_OTP_FST:
    case NPCM7XX_OTP_FADDR:
    case NPCM7XX_OTP_FDATA:
    case NPCM7XX_OTP_FCFG: return s->regs[addr / 4];
    case NPCM7XX_OTP_FKEYIND:
        if (fuse_array) {
            return npcm7xx_fuse_array_keyind(s);
        }
        log_unimp("npcm7xx_key_storage_read: FKEYIND is not implemented\n");
        return s->regs[NPCM7XX_OTP_FKEYIND];
    case NPCM7XX_OTP_FCTL:
        log_guest_error("%s: read from write-only FCTL register\n", object_get_canonical_path(s).c_str());
        return 0;
    default:
        log_guest_error("%s: read from invalid offset 0x%zx\n", object_get_canonical_path(s).c_str(), size_t(addr));
        return 0;
    }
}

void npcm7xx_otp_write(NPCM7xxOTPState* s, hwaddr addr, uint32_t value, bool fuse_array) {
    switch (addr / 4) {
    case NPCM7XX_OTP_FST: {
        uint32_t fst = s->regs[NPCM7XX_OTP_FST];
        if (value & FST_RDST) {
            fst &= ~FST_RDST;
        }
        s->regs[NPCM7XX_OTP_FST] = (value & ~(FST_RDY | FST_RDST)) | (fst & (FST_RDY | FST_RDST));
        break;
    }
    case NPCM7XX_OTP_FADDR: s->regs[NPCM7XX_OTP_FADDR] = value; break;
    case NPCM7XX_OTP_FDATA:
        if (value == FDATA_CLEAR) {
            s->regs[NPCM7XX_OTP_FDATA] = 0;
        }
        break;
    case NPCM7XX_OTP_FCFG: {
        const uint32_t old = s->regs[NPCM7XX_OTP_FCFG];
        // Bits 16..23 lock the low two bytes; they and the disable bit can only be set.
        const uint32_t lock = (old & FCFG_FCFGLK) >> 16;
        const uint32_t mask = lock | (lock << 8);
        s->regs[NPCM7XX_OTP_FCFG] = (value & ~mask) | (old & (mask | FCFG_FDIS | FCFG_FCFGLK));
        break;
    }
    case NPCM7XX_OTP_FKEYIND:
        if (!fuse_array) {
            log_unimp("npcm7xx_key_storage_write: FKEYIND is not implemented\n");
            s->regs[NPCM7XX_OTP_FKEYIND] = value;
        }
        break;
    case NPCM7XX_OTP_FCTL:
        switch (value) {
        case FCTL_READ_CMD: npcm7xx_otp_read_array(s); break;
        case FCTL_PROG_CMD1:
            // The first half of a programming command waits for the second.
            s->regs[NPCM7XX_OTP_FCTL] = value;
            return;
        case FCTL_PROG_CMD2:
            if (s->regs[NPCM7XX_OTP_FCTL] == FCTL_PROG_CMD1) {
                npcm7xx_otp_program_array(s);
            }
            break;
        default:
            log_guest_error("%s: unrecognized FCNTL value 0x%x\n", object_get_canonical_path(s).c_str(), value);
            break;
        }
        s->regs[NPCM7XX_OTP_FCTL] = 0;
        break;
    default:
        log_guest_error("%s: write to invalid offset 0x%zx\n", object_get_canonical_path(s).c_str(), size_t(addr));
        break;
    }
}

uint64_t npcm7xx_fuse_array_read(NPCM7xxOTPState* s, hwaddr addr, unsigned) { return npcm7xx_otp_read(s, addr, true); }

void npcm7xx_fuse_array_write(NPCM7xxOTPState* s, hwaddr addr, uint64_t v, unsigned) {
    npcm7xx_otp_write(s, addr, uint32_t(v), true);
}

uint64_t npcm7xx_key_storage_read(NPCM7xxOTPState* s, hwaddr addr, unsigned) {
    return npcm7xx_otp_read(s, addr, false);
}

void npcm7xx_key_storage_write(NPCM7xxOTPState* s, hwaddr addr, uint64_t v, unsigned) {
    npcm7xx_otp_write(s, addr, uint32_t(v), false);
}

constexpr MemoryRegionOps npcm7xx_fuse_array_ops{
    .read = hook<npcm7xx_fuse_array_read>,
    .write = hook<npcm7xx_fuse_array_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps npcm7xx_key_storage_ops{
    .read = hook<npcm7xx_key_storage_read>,
    .write = hook<npcm7xx_key_storage_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void npcm7xx_otp_enter_reset(NPCM7xxOTPState* s, ResetType) {
    memset(s->regs, 0, sizeof(s->regs));
    s->regs[NPCM7XX_OTP_FST] = FST_RDY;
    s->regs[NPCM7XX_OTP_FCFG] = FCFG_RESET;
}

void npcm7xx_otp_realize(NPCM7xxOTPState* s, Error**) {
    memset(s->regs, 0, sizeof(s->regs));
    memset(s->array, 0, sizeof(s->array));
    memory_region_init_with_ops(&s->mmio, s, NPCM7XX_OTP_GET_CLASS(s)->mmio_ops, s, "regs", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
}

constexpr VMStateField npcm7xx_otp_fields[] = {
    VMSTATE(NPCM7xxOTPState, regs),
    VMSTATE(NPCM7xxOTPState, array),
};
constexpr VMStateDescription vmstate_npcm7xx_otp{
    .name = "npcm7xx-otp",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_otp_fields,
};

void npcm7xx_otp_class_init(NPCM7xxOTPClass* k) {
    ResettableClass* rc = RESETTABLE_CLASS(k);
    k->realize = hook<npcm7xx_otp_realize>;
    k->vmsd = &vmstate_npcm7xx_otp;
    rc->phases.enter = hook<npcm7xx_otp_enter_reset>;
}

void npcm7xx_fuse_array_class_init(NPCM7xxOTPClass* k) { k->mmio_ops = &npcm7xx_fuse_array_ops; }

void npcm7xx_key_storage_class_init(NPCM7xxOTPClass* k) { k->mmio_ops = &npcm7xx_key_storage_ops; }

const TypeRegistration<NPCM7xxOTPState, NPCM7xxOTPClass> npcm7xx_otp_type{{
    .name = TYPE_NPCM7XX_OTP,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<npcm7xx_otp_class_init>,
}};

const TypeRegistration<NPCM7xxOTPState, NPCM7xxOTPClass> npcm7xx_fuse_array_type{{
    .name = TYPE_NPCM7XX_FUSE_ARRAY,
    .parent = TYPE_NPCM7XX_OTP,
    .class_init = hook<npcm7xx_fuse_array_class_init>,
}};

const TypeRegistration<NPCM7xxOTPState, NPCM7xxOTPClass> npcm7xx_key_storage_type{{
    .name = TYPE_NPCM7XX_KEY_STORAGE,
    .parent = TYPE_NPCM7XX_OTP,
    .class_init = hook<npcm7xx_key_storage_class_init>,
}};

}  // namespace

void npcm7xx_otp_write_nibbles(NPCM7xxOTPState* s, std::span<const uint8_t> data, size_t offset) {
    assert(offset + 2 * data.size() <= NPCM7XX_OTP_ARRAY_BYTES);
    for (size_t i = 0; i < data.size(); i++) {
        s->array[offset + 2 * i] = npcm7xx_otp_encode_nibble(data[i] & 0xf);
        s->array[offset + 2 * i + 1] = npcm7xx_otp_encode_nibble(data[i] >> 4);
    }
}

}  // namespace zova
