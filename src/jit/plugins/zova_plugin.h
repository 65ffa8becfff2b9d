/*
 * The interface for Zova plugins: shared libraries that watch the guest run. This header is plain C.
 *
 * A plugin defines `zova_plugin_version` and `zova_plugin_install`, and is loaded with
 * `-plugin file=libexample.so,key=value`. Its callbacks run on the vCPU threads, several at a time.
 * It can observe, but it cannot change the guest's state.
 */

#ifndef ZOVA_PLUGIN_H
#define ZOVA_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define ZOVA_PLUGIN_VERSION 1

typedef uint64_t zova_plugin_id_t;

typedef struct zova_plugin_info {
    const char* target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
    struct {
        int smp_vcpus;
        int max_vcpus;
    } system;
} zova_plugin_info_t;

/* ---- What a plugin defines ---- */

/* Set it to ZOVA_PLUGIN_VERSION. */
extern int zova_plugin_version;

/* Each argument is "key=value", and lasts until the plugin is uninstalled. A result other than 0 ends start-up. */
int zova_plugin_install(zova_plugin_id_t id, const zova_plugin_info_t* info, int argc, char** argv);

/* ---- Events. Registering again replaces the callback, and a null one removes it. ---- */

struct zova_plugin_tb;
struct zova_plugin_insn;
struct zova_plugin_hwaddr;

typedef void (*zova_plugin_simple_cb_t)(zova_plugin_id_t id);
typedef void (*zova_plugin_udata_cb_t)(zova_plugin_id_t id, void* userdata);
typedef void (*zova_plugin_vcpu_simple_cb_t)(zova_plugin_id_t id, unsigned int vcpu_index);
typedef void (*zova_plugin_vcpu_tb_trans_cb_t)(zova_plugin_id_t id, struct zova_plugin_tb* tb);
typedef void (*zova_plugin_vcpu_syscall_cb_t)(zova_plugin_id_t id, unsigned int vcpu_index, int64_t number, uint64_t a1,
                                              uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                              uint64_t a7, uint64_t a8);
typedef void (*zova_plugin_vcpu_syscall_ret_cb_t)(zova_plugin_id_t id, unsigned int vcpu_index, int64_t number,
                                                  int64_t result);

void zova_plugin_register_vcpu_init_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb);
void zova_plugin_register_vcpu_exit_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb);
void zova_plugin_register_vcpu_idle_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb);
void zova_plugin_register_vcpu_resume_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb);
/* A block has been translated. This is the one time to ask for its instrumentation; its handles last for the call. */
void zova_plugin_register_vcpu_tb_trans_cb(zova_plugin_id_t id, zova_plugin_vcpu_tb_trans_cb_t cb);
/* These two never fire, since a whole machine is emulated. */
void zova_plugin_register_vcpu_syscall_cb(zova_plugin_id_t id, zova_plugin_vcpu_syscall_cb_t cb);
void zova_plugin_register_vcpu_syscall_ret_cb(zova_plugin_id_t id, zova_plugin_vcpu_syscall_ret_cb_t cb);
/* All translated code has been discarded. */
void zova_plugin_register_flush_cb(zova_plugin_id_t id, zova_plugin_simple_cb_t cb);
void zova_plugin_register_atexit_cb(zova_plugin_id_t id, zova_plugin_udata_cb_t cb, void* userdata);

/*
 * Remove all of the plugin's callbacks and then call `cb`, which may be null; uninstalling also unloads the library.
 * This happens later, and callbacks go on until then. The install function must not uninstall.
 */
void zova_plugin_reset(zova_plugin_id_t id, zova_plugin_simple_cb_t cb);
void zova_plugin_uninstall(zova_plugin_id_t id, zova_plugin_simple_cb_t cb);

/* ---- Instrumenting a block ---- */

/* What a callback does with the guest's registers. There is no way to reach them yet, so all three are alike. */
enum zova_plugin_cb_flags { ZOVA_PLUGIN_CB_NO_REGS, ZOVA_PLUGIN_CB_R_REGS, ZOVA_PLUGIN_CB_RW_REGS };

enum zova_plugin_mem_rw { ZOVA_PLUGIN_MEM_R = 1, ZOVA_PLUGIN_MEM_W = 2, ZOVA_PLUGIN_MEM_RW = 3 };

/* An inline operation is fast, but is not atomic between vCPUs. */
enum zova_plugin_op { ZOVA_PLUGIN_INLINE_ADD_U64 };

/* Describes one memory access. */
typedef uint32_t zova_plugin_meminfo_t;

typedef void (*zova_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*zova_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, zova_plugin_meminfo_t info, uint64_t vaddr,
                                          void* userdata);

/* Before each execution of the block or of the instruction. */
void zova_plugin_register_vcpu_tb_exec_cb(struct zova_plugin_tb* tb, zova_plugin_vcpu_udata_cb_t cb,
                                          enum zova_plugin_cb_flags flags, void* userdata);
void zova_plugin_register_vcpu_tb_exec_inline(struct zova_plugin_tb* tb, enum zova_plugin_op op, void* ptr,
                                              uint64_t imm);
void zova_plugin_register_vcpu_insn_exec_cb(struct zova_plugin_insn* insn, zova_plugin_vcpu_udata_cb_t cb,
                                            enum zova_plugin_cb_flags flags, void* userdata);
void zova_plugin_register_vcpu_insn_exec_inline(struct zova_plugin_insn* insn, enum zova_plugin_op op, void* ptr,
                                                uint64_t imm);

/* After each of the instruction's memory accesses that succeeds. */
void zova_plugin_register_vcpu_mem_cb(struct zova_plugin_insn* insn, zova_plugin_vcpu_mem_cb_t cb,
                                      enum zova_plugin_cb_flags flags, enum zova_plugin_mem_rw rw, void* userdata);
void zova_plugin_register_vcpu_mem_inline(struct zova_plugin_insn* insn, enum zova_plugin_mem_rw rw,
                                          enum zova_plugin_op op, void* ptr, uint64_t imm);

/* ---- Blocks and instructions ---- */

size_t zova_plugin_tb_n_insns(const struct zova_plugin_tb* tb);
uint64_t zova_plugin_tb_vaddr(const struct zova_plugin_tb* tb);
/* Null when `index` is too large. */
struct zova_plugin_insn* zova_plugin_tb_get_insn(const struct zova_plugin_tb* tb, size_t index);

const void* zova_plugin_insn_data(const struct zova_plugin_insn* insn);
size_t zova_plugin_insn_size(const struct zova_plugin_insn* insn);
uint64_t zova_plugin_insn_vaddr(const struct zova_plugin_insn* insn);
/* Null for code that is not in RAM. */
void* zova_plugin_insn_haddr(const struct zova_plugin_insn* insn);
/* Release it with free(). It is empty when Zova has no disassembler. */
char* zova_plugin_insn_disas(const struct zova_plugin_insn* insn);
/* Null when no loaded image has a symbol there. */
const char* zova_plugin_insn_symbol(const struct zova_plugin_insn* insn);

/* ---- Memory accesses ---- */

/* The base-2 logarithm of the size in bytes. */
unsigned int zova_plugin_mem_size_shift(zova_plugin_meminfo_t info);
bool zova_plugin_mem_is_sign_extended(zova_plugin_meminfo_t info);
bool zova_plugin_mem_is_big_endian(zova_plugin_meminfo_t info);
bool zova_plugin_mem_is_store(zova_plugin_meminfo_t info);

/* Only within a memory callback, for its own access. The handle lasts until the callback returns. */
struct zova_plugin_hwaddr* zova_plugin_get_hwaddr(zova_plugin_meminfo_t info, uint64_t vaddr);
bool zova_plugin_hwaddr_is_io(const struct zova_plugin_hwaddr* hwaddr);
uint64_t zova_plugin_hwaddr_phys_addr(const struct zova_plugin_hwaddr* hwaddr);
/* "RAM", or the name of the device's region. Equal names are the same pointer, and last for ever. */
const char* zova_plugin_hwaddr_device_name(const struct zova_plugin_hwaddr* hwaddr);

/* ---- The rest ---- */

void zova_plugin_vcpu_for_each(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb);
int zova_plugin_n_vcpus(void);
int zova_plugin_n_max_vcpus(void);

/* Writes to the log, when it was started with `-d plugin`. */
void zova_plugin_outs(const char* text);

/* Parses "on", "off" and their like into `*result`. Returns false for anything else. */
bool zova_plugin_bool_parse(const char* name, const char* value, bool* result);

/* A machine runs no one program, so these are null and 0. */
const char* zova_plugin_path_to_binary(void);
uint64_t zova_plugin_start_code(void);
uint64_t zova_plugin_end_code(void);
uint64_t zova_plugin_entry_code(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
