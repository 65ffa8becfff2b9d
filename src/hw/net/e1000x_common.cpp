// The register-file operations shared by the Intel gigabit controller models.

#include "hw/net/e1000x_common.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"

namespace zova {

// These functions work on state that the caller passes in: the MAC and PHY register arrays, an
// EEPROM image and a transmit context. The receive side offers gates on link and enable bits, a
// size check, address filters and statistics, which the caller combines for each frame. Link
// changes keep the MAC status bit and the PHY status bits in step, and negotiation is split into a
// start that arms a timer and a completion step. Event counters go through one helper that stops
// at the maximum instead of wrapping.
ZOVA_TRACE_EVENT(e1000x_rx_can_recv_disabled, "link_up: %d, rx_enabled %d, pci_master %d");
ZOVA_TRACE_EVENT(e1000x_vlan_is_vlan_pkt, "Is VLAN packet: %d, ETH proto: 0x%X, target TPID: 0x%X");
ZOVA_TRACE_EVENT(e1000x_rx_flt_ucast_match, "unicast match[%d]: %02x:%02x:%02x:%02x:%02x:%02x");
ZOVA_TRACE_EVENT(e1000x_rx_flt_ucast_mismatch, "unicast mismatch: %02x:%02x:%02x:%02x:%02x:%02x");
ZOVA_TRACE_EVENT(e1000x_rx_flt_inexact_mismatch, "inexact mismatch: %02x:%02x:%02x:%02x:%02x:%02x MO %d MTA[%d] 0x%x");
ZOVA_TRACE_EVENT(e1000x_rx_link_down, "Received packet dropped because the link is down STATUS = %u");
ZOVA_TRACE_EVENT(e1000x_rx_disabled, "Received packet dropped because receive is disabled RCTL = %u");
ZOVA_TRACE_EVENT(e1000x_rx_oversized, "Received packet dropped because it was oversized (%zu bytes)");
ZOVA_TRACE_EVENT(e1000x_mac_indicate, "Setting RA[0] to MAC: %02x:%02x:%02x:%02x:%02x:%02x");
ZOVA_TRACE_EVENT(e1000x_link_negotiation_start, "Start link auto negotiation");
ZOVA_TRACE_EVENT(e1000x_link_negotiation_done, "Auto negotiation is completed");

namespace {

constexpr size_t MAX_FRAME = 16384;
constexpr size_t MAX_STANDARD_FRAME = 1522;

}  // namespace

// Unlike e1000x_hw_rx_enabled, this also requires PCI bus mastering, without which the device may
// not write to guest memory.
bool e1000x_rx_ready(PCIDevice* d, E1000MacRegs mac) {
    const bool link_up = mac[STATUS] & E1000_STATUS_LU;
    const bool rx_enabled = mac[RCTL] & E1000_RCTL_EN;
    const bool pci_master = d->config[PCI_COMMAND] & PCI_COMMAND_MASTER;
    if (!link_up || !rx_enabled || !pci_master) {
        trace_e1000x_rx_can_recv_disabled(link_up, rx_enabled, pci_master);
        return false;
    }
    return true;
}

bool e1000x_hw_rx_enabled(E1000MacRegs mac) {
    if (!(mac[STATUS] & E1000_STATUS_LU)) {
        trace_e1000x_rx_link_down(mac[STATUS]);
        return false;
    }
    if (!(mac[RCTL] & E1000_RCTL_EN)) {
        trace_e1000x_rx_disabled(mac[RCTL]);
        return false;
    }
    return true;
}

bool e1000x_is_oversized(E1000MacRegs mac, size_t size) {
    // A 1523-byte frame is too long unless LPE is set, while one above 16384 bytes is too long
    // whatever LPE says. SBP lets both through, uncounted.
    const bool too_long = size > MAX_FRAME || (size > MAX_STANDARD_FRAME && !(mac[RCTL] & E1000_RCTL_LPE));
    if (too_long && !(mac[RCTL] & E1000_RCTL_SBP)) {
        e1000x_inc_reg_if_not_full(mac, ROC);
        trace_e1000x_rx_oversized(size);
        return true;
    }
    return false;
}

bool e1000x_is_vlan_packet(const uint8_t* frame, uint16_t vet) {
    // Bytes 12 and 13 follow the two MAC addresses, so the frame must hold at least 14 bytes; no
    // length is checked here.
    const uint16_t proto = load_be<uint16_t>(frame + 12);
    const bool is_vlan = proto == vet;
    trace_e1000x_vlan_is_vlan_pkt(is_vlan, proto, vet);
    return is_vlan;
}

// Tries the exact addresses first, then the multicast hash table. Only a hash hit counts in MPRC;
// an exact match returns before that.
bool e1000x_rx_group_filter(E1000MacRegs mac, const uint8_t* frame) {
    for (unsigned i = 0; i < E1000_RA_ENTRIES; i++) {
        const uint32_t low = mac[RA + 2 * i];
        const uint32_t high = mac[RA + 2 * i + 1];
        // An entry without the valid bit is skipped, so a cleared entry can't match an all-zero
        // destination.
        if (!(high & E1000_RAH_AV)) {
            continue;
        }
        uint8_t address[6];
        store_le<uint32_t>(address, low);
        store_le<uint16_t>(address + 4, uint16_t(high));
        if (memcmp(frame, address, sizeof address) == 0) {
            trace_e1000x_rx_flt_ucast_match(int(i), frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]);
            return true;
        }
    }
    trace_e1000x_rx_flt_ucast_mismatch(frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]);

    static constexpr unsigned mta_shift[] = {4, 3, 2, 0};
    const unsigned mo = (mac[RCTL] >> E1000_RCTL_MO_SHIFT) & 3;
    // The last two address bytes form a 16-bit value, from which MO picks 12 bits. The upper 7
    // select one of 128 words and the lower 5 a bit. For an address ending 01:80 with MO 0, 0x8001
    // >> 4 is 0x800, giving word 64, bit 0.
    const unsigned hash = (unsigned(frame[4] | frame[5] << 8) >> mta_shift[mo]) & 0xfff;
    const uint32_t word = mac[MTA + (hash >> 5)];
    if (word & (1u << (hash & 0x1f))) {
        e1000x_inc_reg_if_not_full(mac, MPRC);
        return true;
    }
    trace_e1000x_rx_flt_inexact_mismatch(frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], int(mo),
                                         int(hash >> 5), word);
    return false;
}

uint32_t e1000x_rxbufsize(uint32_t rctl) {
    // BSEX selects the row and the two BSIZE bits the column: BSIZE 1 means 1024 bytes without
    // BSEX and 16384 with it. Column 0 gives 2048 in both rows.
    static constexpr uint32_t sizes[2][4] = {{2048, 1024, 512, 256}, {2048, 16384, 8192, 4096}};
    return sizes[(rctl & E1000_RCTL_BSEX) ? 1 : 0][(rctl >> E1000_RCTL_BSIZE_SHIFT) & 3];
}

void e1000x_update_regs_on_link_down(E1000MacRegs mac, E1000PhyRegs phy) {
    mac[STATUS] &= ~E1000_STATUS_LU;
    // Clearing AN_COMP along with the link bit makes the guest see negotiation as unfinished until
    // e1000x_update_regs_on_autoneg_done sets it again.
    phy[MII_BMSR] &= uint16_t(~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP));
    phy[MII_ANLPAR] &= uint16_t(~MII_ANLPAR_ACK);
}

void e1000x_update_regs_on_link_up(E1000MacRegs mac, E1000PhyRegs phy) {
    mac[STATUS] |= E1000_STATUS_LU;
    phy[MII_BMSR] |= MII_BMSR_LINK_ST;
}

void e1000x_restart_autoneg(E1000MacRegs mac, E1000PhyRegs phy, Timer* timer) {
    e1000x_update_regs_on_link_down(mac, phy);
    trace_e1000x_link_negotiation_start();
    // The timer takes an absolute deadline, hence the current time plus the delay. The link stays
    // down until the completion step runs.
    timer_arm(timer, zova_clock_now_ms(ZovaClockType::Virtual) + E1000_AUTONEG_MS);
}

void e1000x_update_regs_on_autoneg_done(E1000MacRegs mac, E1000PhyRegs phy) {
    e1000x_update_regs_on_link_up(mac, phy);
    phy[MII_ANLPAR] |= MII_ANLPAR_ACK;
    phy[MII_BMSR] |= MII_BMSR_AN_COMP;
    trace_e1000x_link_negotiation_done();
}

void e1000x_reset_mac_addr(NICState* nic, E1000MacRegs mac, const uint8_t* addr) {
    // The address is packed little-endian, the layout that e1000x_rx_group_filter unpacks:
    // 52:54:00:12:34:56 gives 0x12005452 here and 0x80005634 in the next word, valid bit included.
    mac[RA] = load_le<uint32_t>(addr);
    mac[RA + 1] = E1000_RAH_AV | load_le<uint16_t>(addr + 4);
    zova_format_nic_info_str(zova_get_queue(nic), addr);
    trace_e1000x_mac_indicate(addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

void e1000x_core_prepare_eeprom(uint16_t* eeprom, const uint16_t* templ, size_t templ_size, uint16_t dev_id,
                                const uint8_t* macaddr) {
    // The limit is in bytes, 128 for 64 words. A shorter template leaves the remaining words as
    // the caller had them, and they still enter the checksum.
    assert(templ_size <= E1000_EEPROM_WORDS * sizeof(uint16_t));
    memcpy(eeprom, templ, templ_size);
    for (unsigned i = 0; i < 3; i++) {
        eeprom[i] = uint16_t(macaddr[2 * i] | macaddr[2 * i + 1] << 8);
    }
    eeprom[11] = eeprom[13] = dev_id;
    uint16_t sum = 0;
    // The sum must come after the address and device ID are patched in, and it leaves out the last
    // word, which receives the checksum. All 64 words then add up to 0xBABA modulo 65536, even
    // when the subtraction wraps.
    for (unsigned i = 0; i < E1000_EEPROM_WORDS - 1; i++) {
        sum = uint16_t(sum + eeprom[i]);
    }
    eeprom[E1000_EEPROM_WORDS - 1] = uint16_t(E1000_EEPROM_SUM - sum);
}

void e1000x_inc_reg_if_not_full(E1000MacRegs mac, unsigned index) {
    if (mac[index] != 0xffffffff) {
        mac[index]++;
    }
}

void e1000x_grow_8reg_if_not_full(E1000MacRegs mac, unsigned index, uint64_t size) {
    const uint64_t value = mac[index] | uint64_t(mac[index + 1]) << 32;
    // Unsigned wraparound shows as a sum below the old value, and the counter then sticks at all
    // ones. Otherwise the carry reaches the high word: 0xffffffff plus 68 leaves 0x43 low and 1
    // high.
    const uint64_t grown = value + size < value ? ~uint64_t{0} : value + size;
    mac[index] = uint32_t(grown);
    mac[index + 1] = uint32_t(grown >> 32);
}

void e1000x_increase_size_stats(E1000MacRegs mac, const unsigned* size_regs, size_t size) {
    // Tests run from the largest class down, so each size lands in one counter at most: 127 goes
    // to index 1, 128 to index 2. Sizes below 64 are not counted.
    if (size > 1023) {
        e1000x_inc_reg_if_not_full(mac, size_regs[5]);
    } else if (size > 511) {
        e1000x_inc_reg_if_not_full(mac, size_regs[4]);
    } else if (size > 255) {
        e1000x_inc_reg_if_not_full(mac, size_regs[3]);
    } else if (size > 127) {
        e1000x_inc_reg_if_not_full(mac, size_regs[2]);
    } else if (size > 64) {
        e1000x_inc_reg_if_not_full(mac, size_regs[1]);
    } else if (size == 64) {
        e1000x_inc_reg_if_not_full(mac, size_regs[0]);
    }
}

void e1000x_update_rx_total_stats(E1000MacRegs mac, size_t data_size, size_t data_fcs_size) {
    static constexpr unsigned prc_regs[] = {PRC64, PRC127, PRC255, PRC511, PRC1023, PRC1522};
    e1000x_increase_size_stats(mac, prc_regs, data_fcs_size);
    e1000x_inc_reg_if_not_full(mac, TPR);
    // The good-packet and good-octet counters are copies of the totals, so whatever they held
    // before is overwritten on each call.
    mac[GPRC] = mac[TPR];
    // The CRC always counts in the octet totals.
    e1000x_grow_8reg_if_not_full(mac, TORL, data_size + 4);
    mac[GORCL] = mac[TORL];
    mac[GORCH] = mac[TORH];
}

void e1000x_read_tx_ctx_descr(const e1000_context_desc* d, e1000x_txd_props* props) {
    const uint32_t op = d->cmd_and_length;
    props->ipcss = d->ipcss;
    props->ipcso = d->ipcso;
    props->ipcse = d->ipcse;
    props->tucss = d->tucss;
    props->tucso = d->tucso;
    props->tucse = d->tucse;
    props->paylen = op & 0xfffff;
    props->hdr_len = d->hdr_len;
    props->mss = d->mss;
    props->ip = (op & E1000_TXD_CMD_IP) ? 1 : 0;
    // Bit 24 means TCP only in a context descriptor; the same bit is EOP in other transmit
    // descriptors, so the caller must have identified the type first.
    props->tcp = (op & E1000_TXD_CMD_TCP) ? 1 : 0;
    props->tse = (op & E1000_TXD_CMD_TSE) != 0;
}

}  // namespace zova
