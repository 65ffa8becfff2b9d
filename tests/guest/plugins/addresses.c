/* A plugin that checks the physical address of every memory access against its virtual one, for a program that
   runs with the MMU off, and reports how many accesses it saw of RAM and of devices. A callback for loads only
   comes first on each instruction, and must not keep the stores from the next one. */

#include <inttypes.h>
#include <stdio.h>
#include <zova_plugin.h>

int zova_plugin_version = ZOVA_PLUGIN_VERSION;

static uint64_t loads, ram_accesses, io_accesses, mismatches;
static uint64_t first_vaddr, first_paddr;
static const char* device;

static void accessed(unsigned int vcpu_index, zova_plugin_meminfo_t info, uint64_t vaddr, void* userdata) {
    (void)vcpu_index, (void)userdata;
    struct zova_plugin_hwaddr* hwaddr = zova_plugin_get_hwaddr(info, vaddr);
    if (!hwaddr) {
        return;
    }
    const uint64_t paddr = zova_plugin_hwaddr_phys_addr(hwaddr);
    if (paddr != vaddr && mismatches++ == 0) {
        first_vaddr = vaddr;
        first_paddr = paddr;
    }
    if (zova_plugin_hwaddr_is_io(hwaddr)) {
        io_accesses++;
        device = zova_plugin_hwaddr_device_name(hwaddr);
    } else {
        ram_accesses++;
    }
}

static void loaded(unsigned int vcpu_index, zova_plugin_meminfo_t info, uint64_t vaddr, void* userdata) {
    (void)vcpu_index, (void)info, (void)vaddr, (void)userdata;
    loads++;
}

static void translated(zova_plugin_id_t id, struct zova_plugin_tb* tb) {
    (void)id;
    for (size_t i = 0; i < zova_plugin_tb_n_insns(tb); i++) {
        struct zova_plugin_insn* insn = zova_plugin_tb_get_insn(tb, i);
        zova_plugin_register_vcpu_mem_cb(insn, loaded, ZOVA_PLUGIN_CB_NO_REGS, ZOVA_PLUGIN_MEM_R, NULL);
        zova_plugin_register_vcpu_mem_cb(insn, accessed, ZOVA_PLUGIN_CB_NO_REGS, ZOVA_PLUGIN_MEM_RW, NULL);
    }
}

static void report(zova_plugin_id_t id, void* userdata) {
    (void)id, (void)userdata;
    char line[256];
    snprintf(line, sizeof line, "loads %" PRIu64 " ram %" PRIu64 " io %" PRIu64 " device %s mismatches %" PRIu64 "\n",
             loads, ram_accesses, io_accesses, device ? device : "-", mismatches);
    zova_plugin_outs(line);
    if (mismatches) {
        snprintf(line, sizeof line, "first mismatch: vaddr 0x%" PRIx64 " paddr 0x%" PRIx64 "\n", first_vaddr,
                 first_paddr);
        zova_plugin_outs(line);
    }
}

int zova_plugin_install(zova_plugin_id_t id, const zova_plugin_info_t* info, int argc, char** argv) {
    (void)info, (void)argc, (void)argv;
    zova_plugin_register_vcpu_tb_trans_cb(id, translated);
    zova_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
