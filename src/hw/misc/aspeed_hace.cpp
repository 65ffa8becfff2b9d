// The hash engine of the Aspeed SoCs: a hash command reads the message from guest DRAM, as one buffer or
// through a scatter-gather list, hashes it with the crypto layer, writes the digest back and reports completion
// with a status bit and an interrupt. The accumulative mode of the vendor driver feeds one message in several
// commands, of which the last, padded, one completes it. The parts are copied out of guest memory when they
// arrive, so a later command never reads memory that the guest has since reused.

#include <sys/uio.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/crypto/cipher.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "schema/crypto_fwd.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_HACE[] = "aspeed.hace";
constexpr int ASPEED_HACE_NR_REGS = 0x64 >> 2;
constexpr size_t ASPEED_HACE_MAX_SG = 256;

constexpr int CRYPT_CMD = 0x10 / 4;
constexpr int STATUS = 0x1c / 4;
constexpr int HASH_SRC = 0x20 / 4;
constexpr int HASH_DEST = 0x24 / 4;
constexpr int HASH_KEY_BUFF = 0x28 / 4;
constexpr int HASH_SRC_LEN = 0x2c / 4;
constexpr int HASH_CMD = 0x30 / 4;

constexpr uint32_t HASH_IRQ = 1u << 9;
constexpr uint32_t HASH_IRQ_EN = 1u << 9;
constexpr uint32_t HASH_SG_EN = 1u << 18;
constexpr uint32_t HASH_HMAC_MASK = 1u << 7;
constexpr uint32_t HASH_DIGEST_ACCUM = 0x100;
constexpr uint32_t HASH_DIGEST_MASK = 0x180;
constexpr uint32_t HASH_ALGO_MASK = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 10) | (1u << 11) | (1u << 12);
constexpr uint32_t HASH_CASCADED_MODE = 1u << 1;
constexpr uint32_t SRC_LEN_MASK = 0x0fffffff;

constexpr uint32_t SG_LIST_LEN_MASK = 0x0fffffff;
constexpr uint32_t SG_LIST_LEN_LAST = 1u << 31;
constexpr uint32_t SG_LIST_ADDR_MASK = 0x7fffffff;

struct AspeedHace : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    /// The accumulated parts of a message, copied out of guest memory.
    std::vector<std::vector<uint8_t>> iov_cache;
    uint32_t regs[ASPEED_HACE_NR_REGS] = {};
    uint32_t total_req_len = 0;
    uint32_t iov_count = 0;
    MemoryRegion* dram_region = nullptr;
    AddressSpace dram_as;
};

struct AspeedHaceClass : SysBusDeviceClass {
    uint32_t src_mask = 0;
    uint32_t dest_mask = 0;
    uint32_t key_mask = 0;
    uint32_t hash_mask = 0;
};

[[maybe_unused]] constexpr ObjectCast<AspeedHace> ASPEED_HACE{TYPE_ASPEED_HACE};

constexpr ClassCast<AspeedHaceClass> ASPEED_HACE_CLASS{TYPE_ASPEED_HACE};
constexpr ClassOf<AspeedHaceClass> ASPEED_HACE_GET_CLASS{TYPE_ASPEED_HACE};

/// The algorithm of the command, or -1.
int hash_algo_lookup(uint32_t reg) {
    switch (reg & HASH_ALGO_MASK) {
    case 0x000: return int(ZCRYPTO_HASH_ALG_MD5);
    case 0x020: return int(ZCRYPTO_HASH_ALG_SHA1);
    case 0x040: return int(ZCRYPTO_HASH_ALG_SHA224);
    case 0x050: return int(ZCRYPTO_HASH_ALG_SHA256);
    case 0x060: return int(ZCRYPTO_HASH_ALG_SHA512);
    case 0x460: return int(ZCRYPTO_HASH_ALG_SHA384);
    // 0x860 selects SHA-512/256, which the hash service does not compute: another digest must not pass for it.
    default: return -1;
    }
}

/// Copies `len` bytes at `addr` of guest DRAM; false when they cannot all be read.
bool hace_copy(AspeedHace* s, hwaddr addr, uint32_t len, std::vector<uint8_t>* out) {
    // A buffer lies in DRAM: anything longer cannot be read, and is not allocated.
    if (uint64_t(addr) + len > memory_region_size(s->dram_region)) {
        return false;
    }
    out->resize(len);
    return address_space_read_bytes(&s->dram_as, addr, MEMTXATTRS_UNSPECIFIED, *out) == MEMTX_OK;
}

/// The bytes a message may hold in all: as much as the DRAM, however its buffers overlap.
bool hace_within_budget(AspeedHace* s, uint64_t* used, size_t more) {
    *used += more;
    if (*used > memory_region_size(s->dram_region)) {
        log_guest_error("do_hash_operation: message larger than the DRAM\n");
        return false;
    }
    return true;
}

/// Where the padding starts, if the buffer ends the message: its last 8 bytes give the message length in bits, and
/// the padding that starts with 0x80 begins where the accumulated length says.
std::optional<uint32_t> padding_offset(const AspeedHace* s, const std::vector<uint8_t>& buf) {
    const size_t n = buf.size();
    if (n < 8) {
        return std::nullopt;
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; i++) {
        bits = (bits << 8) | buf[n - 8 + i];
    }
    const uint32_t total_msg_len = uint32_t(bits / 8);
    if (total_msg_len > s->total_req_len) {
        return std::nullopt;
    }
    const uint32_t padding_size = s->total_req_len - total_msg_len;
    if (padding_size > n) {
        return std::nullopt;
    }
    const uint32_t offset = uint32_t(n - padding_size);
    if (offset >= n || buf[offset] != 0x80) {
        return std::nullopt;
    }
    return offset;
}

/// The whole message, the cached parts and this last one up to its padding, becomes the buffer list.
void reconstruct_from_cache(AspeedHace* s, std::vector<uint8_t> last, uint32_t pad_offset,
                            std::vector<std::vector<uint8_t>>* bufs) {
    if (pad_offset && s->iov_cache.size() < ASPEED_HACE_MAX_SG) {
        last.resize(pad_offset);
        s->iov_cache.push_back(std::move(last));
    }
    *bufs = std::move(s->iov_cache);
    s->iov_cache.clear();
    s->iov_count = 0;
    s->total_req_len = 0;
}

void do_hash_operation(AspeedHace* s, int algo, bool sg_mode, bool acc_mode) {
    std::vector<std::vector<uint8_t>> bufs;
    uint64_t used = 0;
    for (const std::vector<uint8_t>& part : s->iov_cache) {
        used += part.size();
    }

    if (sg_mode) {
        for (size_t i = 0; i < ASPEED_HACE_MAX_SG; i++) {
            const hwaddr entry = hwaddr(s->regs[HASH_SRC]) + i * 8;
            MemTxResult r1 = MEMTX_OK, r2 = MEMTX_OK;
            const uint32_t len = address_space_load_u32_le(&s->dram_as, entry, MEMTXATTRS_UNSPECIFIED, &r1);
            const uint32_t addr =
                address_space_load_u32_le(&s->dram_as, entry + 4, MEMTXATTRS_UNSPECIFIED, &r2) & SG_LIST_ADDR_MASK;
            if (r1 != MEMTX_OK || r2 != MEMTX_OK) {
                log_guest_error("do_hash_operation: failed to read the scatter-gather entry at 0x%lx\n",
                                uint64_t(entry));
                return;
            }
            std::vector<uint8_t> buf;
            if (!hace_within_budget(s, &used, len & SG_LIST_LEN_MASK)) {
                return;
            }
            if (!hace_copy(s, addr, len & SG_LIST_LEN_MASK, &buf)) {
                log_guest_error("do_hash_operation: failed to read the buffer at 0x%x\n", addr);
                return;
            }
            if (acc_mode) {
                s->total_req_len += uint32_t(buf.size());
                if (const std::optional<uint32_t> pad_offset = padding_offset(s, buf)) {
                    if (s->iov_count) {
                        reconstruct_from_cache(s, std::move(buf), *pad_offset, &bufs);
                    } else {
                        buf.resize(*pad_offset);
                        s->total_req_len = 0;
                        bufs.push_back(std::move(buf));
                    }
                } else {
                    // Kept for the command that completes the message; a full cache takes no more.
                    if (s->iov_cache.size() < ASPEED_HACE_MAX_SG) {
                        s->iov_cache.push_back(buf);
                        s->iov_count++;
                    }
                    bufs.push_back(std::move(buf));
                }
            } else {
                bufs.push_back(std::move(buf));
            }
            if (len & SG_LIST_LEN_LAST) {
                break;
            }
            if (i == ASPEED_HACE_MAX_SG - 1) {
                log_guest_error("aspeed_hace: guest failed to set end of sg list marker\n");
            }
        }
    } else {
        std::vector<uint8_t> buf;
        if (!hace_copy(s, s->regs[HASH_SRC], s->regs[HASH_SRC_LEN], &buf)) {
            log_guest_error("do_hash_operation: failed to read the buffer at 0x%x\n", s->regs[HASH_SRC]);
            return;
        }
        if (s->iov_count) {
            s->total_req_len += uint32_t(buf.size());
            if (const std::optional<uint32_t> pad_offset = padding_offset(s, buf)) {
                reconstruct_from_cache(s, std::move(buf), *pad_offset, &bufs);
            } else {
                bufs.push_back(std::move(buf));
            }
        } else {
            bufs.push_back(std::move(buf));
        }
    }

    std::vector<iovec> iov;
    for (std::vector<uint8_t>& b : bufs) {
        iov.push_back({b.data(), b.size()});
    }
    std::vector<uint8_t> digest;
    if (zcrypto_hash_bytesv(ZCryptoHashAlgorithm(algo), iov.data(), iov.size(), &digest, nullptr) < 0) {
        log_guest_error("do_hash_operation: zcrypto failed\n");
        return;
    }
    if (address_space_write(&s->dram_as, s->regs[HASH_DEST], MEMTXATTRS_UNSPECIFIED, digest) != MEMTX_OK) {
        log_guest_error("aspeed_hace: address space write failed\n");
    }
    s->regs[STATUS] |= HASH_IRQ;
}

uint64_t aspeed_hace_read(AspeedHace* s, hwaddr addr, unsigned) {
    addr >>= 2;
    if (addr >= ASPEED_HACE_NR_REGS) {
        log_guest_error("aspeed_hace_read: Out-of-bounds read at offset 0x%lx\n", uint64_t(addr << 2));
        return 0;
    }
    return s->regs[addr];
}

void aspeed_hace_write(AspeedHace* s, hwaddr addr, uint64_t data, unsigned) {
    const AspeedHaceClass* ahc = ASPEED_HACE_GET_CLASS(s);
    const hwaddr reg = addr >> 2;
    if (reg >= ASPEED_HACE_NR_REGS) {
        log_guest_error("aspeed_hace_write: Out-of-bounds write at offset 0x%lx\n", uint64_t(addr));
        return;
    }
    uint32_t value = uint32_t(data);
    switch (reg) {
    case CRYPT_CMD: log_unimp("aspeed_hace_write: Crypt commands not implemented\n"); break;
    case STATUS:
        // The interrupt bit is cleared by writing 1; a 0 leaves it as it is.
        if (value & HASH_IRQ) {
            value &= ~HASH_IRQ;
            if (s->regs[STATUS] & HASH_IRQ) {
                zova_irq_lower(s->irq);
            }
        } else {
            value |= s->regs[STATUS] & HASH_IRQ;
        }
        break;
    case HASH_SRC: value &= ahc->src_mask; break;
    case HASH_DEST: value &= ahc->dest_mask; break;
    case HASH_KEY_BUFF: value &= ahc->key_mask; break;
    case HASH_SRC_LEN: value &= SRC_LEN_MASK; break;
    case HASH_CMD: {
        value &= ahc->hash_mask;
        if (value & HASH_HMAC_MASK) {
            log_unimp("aspeed_hace_write: HMAC mode not implemented\n");
        }
        if (value & HASH_CASCADED_MODE) {
            log_unimp("aspeed_hace_write: Cascaded mode not implemented\n");
        }
        const int algo = hash_algo_lookup(value);
        if (algo < 0) {
            log_guest_error("aspeed_hace_write: Invalid hash algorithm selection 0x%lx\n",
                            uint64_t(value & HASH_ALGO_MASK));
            break;
        }
        do_hash_operation(s, algo, value & HASH_SG_EN, (value & HASH_DIGEST_MASK) == HASH_DIGEST_ACCUM);
        if (value & HASH_IRQ_EN) {
            zova_irq_raise(s->irq);
        }
        break;
    }
    default: break;
    }
    s->regs[reg] = value;
}

constexpr MemoryRegionOps aspeed_hace_ops{
    .read = hook<aspeed_hace_read>,
    .write = hook<aspeed_hace_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void aspeed_hace_reset(AspeedHace* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    s->iov_cache.clear();
    s->iov_count = 0;
    s->total_req_len = 0;
}

void aspeed_hace_realize(AspeedHace* s, Error** errp) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &aspeed_hace_ops, s, TYPE_ASPEED_HACE, 0x1000);
    if (!s->dram_region) {
        error_set_msg(errp, "aspeed.hace: 'dram' link not set");
        return;
    }
    address_space_setup(&s->dram_as, s->dram_region, "dram");
    sysbus_init_mmio(s, &s->iomem);
}

void aspeed_hace_unrealize(AspeedHace* s) { address_space_teardown(&s->dram_as); }

/// After a restore the cached parts are gone: the count must say so.
int aspeed_hace_post_load(AspeedHace* s, int) {
    s->iov_count = 0;
    s->iov_cache.clear();
    return 0;
}

constexpr VMStateField aspeed_hace_fields[] = {
    VMSTATE(AspeedHace, regs),
    VMSTATE(AspeedHace, total_req_len),
    VMSTATE(AspeedHace, iov_count),
};
constexpr VMStateDescription aspeed_hace_vmstate{
    .name = TYPE_ASPEED_HACE,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<aspeed_hace_post_load>,
    .fields = aspeed_hace_fields,
};

constexpr Property aspeed_hace_properties[] = {
    PROPERTY_LINK(AspeedHace, dram_region, "dram", TYPE_MEMORY_REGION),
};

void aspeed_hace_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_hace_realize>;
    dc->unrealize = hook<aspeed_hace_unrealize>;
    dc->reset = hook<aspeed_hace_reset>;
    dc->vmsd = &aspeed_hace_vmstate;
    device_class_set_props(dc, aspeed_hace_properties);
}

const TypeRegistration<AspeedHace, AspeedHaceClass> aspeed_hace_type{{
    .name = TYPE_ASPEED_HACE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_hace_class_init>,
}};

struct HaceModel {
    const char* name;
    const char* desc;
    uint32_t src_mask, dest_mask, key_mask, hash_mask;
};

constexpr HaceModel hace_models[] = {
    {"aspeed.hace-ast2400", "AST2400 Hash and Crypto Engine", 0x0fffffff, 0x0ffffff8, 0x0fffffc0, 0x000003ff},
    {"aspeed.hace-ast2500", "AST2500 Hash and Crypto Engine", 0x3fffffff, 0x3ffffff8, 0x3fffffc0, 0x000003ff},
    {"aspeed.hace-ast2600", "AST2600 Hash and Crypto Engine", 0x7fffffff, 0x7ffffff8, 0x7ffffff8, 0x00147fff},
    {"aspeed.hace-ast1030", "AST1030 Hash and Crypto Engine", 0x7fffffff, 0x7ffffff8, 0x7ffffff8, 0x00147fff},
};

void aspeed_hace_model_class_init(ObjectClass* oc, const HaceModel* m) {
    AspeedHaceClass* ahc = ASPEED_HACE_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    ahc->src_mask = m->src_mask;
    ahc->dest_mask = m->dest_mask;
    ahc->key_mask = m->key_mask;
    ahc->hash_mask = m->hash_mask;
}

const TypeFamilyRegistration aspeed_hace_models{[] {
    for (const HaceModel& m : hace_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_HACE,
                       .class_init = hook<aspeed_hace_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
