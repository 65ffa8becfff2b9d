// The LUKS format: a LUKS-encrypted image as a plain disk that starts at the payload offset. The header
// itself belongs to the crypto layer, which reads and writes it through the callbacks here.

#include "host/block/formats/luks.h"

#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/options/opts.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/crypto/block.h"
#include "schema/block_create.h"
#include "schema/block_info.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// Presents the encrypted payload of a LUKS file as a plain disk: disk offset 0 lies at the payload
// offset of the file child, and each request is ciphered piece by piece in a bounce buffer.
// Opening turns flat options into the crypto layer's record and lets that layer read the header
// through a callback; the resulting ZCryptoBlock serves all later requests, lengths and limits.
// Creation works on a temporary root child, through which the crypto layer sizes the file and
// writes the header. Amending key slots first sets a flag that the permission callback turns into
// exclusive access to the child.
constexpr int64_t BLOCK_CRYPTO_MAX_IO_SIZE = 1024 * 1024;

struct BlockCrypto : DriverState {
    // Owned by the node's state: made by block_crypto_open(), freed and nulled by
    // block_crypto_close(). The I/O, length and limit callbacks use it without a check, so they
    // rely on a successful open.
    ZCryptoBlock* block;
    // Read by block_crypto_child_perms(), so a change takes effect only once bdrv_refresh_perms()
    // has run.
    bool updating_keys;
};

BlockCrypto* crypto_state(BlockNode* bs) { return driver_state<BlockCrypto>(bs); }

// Serves the crypto layer both at open and at amend. `offset` counts from the start of the file,
// with no payload offset added, because the header itself is what is read. Success is 0, whatever
// non-negative value the read returned.
int block_crypto_read_func(ZCryptoBlock*, size_t offset, uint8_t* buf, size_t buflen, BlockNode* bs, Error** errp) {
    const int ret = bdrv_pread(bs->file, int64_t(offset), int64_t(buflen), buf, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read encryption header");
        return ret;
    }
    return 0;
}

constexpr ZovaOptDesc block_crypto_runtime_opt_descs[] = {
    {"key-secret", ZOVA_OPT_STR, "ID of the secret that provides the keyslot passphrase"},
};
constinit ZovaOptsGroup block_crypto_runtime_opts_luks{.name = "crypto", .desc = block_crypto_runtime_opt_descs};

// The list has no count: the null entry ends it and must stay last.
constexpr const char* block_crypto_strong_runtime_opts[] = {"key-secret", nullptr};

// Apart from the size, these names go to the schema reader as they stand, so a new entry needs a
// member of the same name in the crypto layer's creation record. Preallocation is not listed,
// because both users of the group take it out of the options themselves.
constexpr ZovaOptDesc block_crypto_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"key-secret", ZOVA_OPT_STR, "ID of the secret that provides the keyslot passphrase"},
    {"cipher-alg", ZOVA_OPT_STR, "Name of encryption cipher algorithm"},
    {"cipher-mode", ZOVA_OPT_STR, "Name of encryption cipher mode"},
    {"ivgen-alg", ZOVA_OPT_STR, "Name of IV generator algorithm"},
    {"ivgen-hash-alg", ZOVA_OPT_STR, "Name of IV generator hash algorithm"},
    {"hash-alg", ZOVA_OPT_STR, "Name of encryption hash algorithm"},
    {"iter-time", ZOVA_OPT_NUMBER, "Time to spend in PBKDF in milliseconds"},
};
constinit ZovaOptsGroup block_crypto_create_opts_luks{.name = "crypto", .desc = block_crypto_create_opt_descs};

constexpr ZovaOptDesc block_crypto_amend_opt_descs[] = {
    {"state", ZOVA_OPT_STR, "Select new state of affected keyslots (active/inactive)"},
    {"keyslot", ZOVA_OPT_NUMBER, "Select a single keyslot to modify explicitly"},
    {"old-secret", ZOVA_OPT_STR, "Select all keyslots that match this password"},
    {"new-secret", ZOVA_OPT_STR, "New secret to set in the matching keyslots. Empty string to erase"},
    {"iter-time", ZOVA_OPT_NUMBER, "Time to spend in PBKDF in milliseconds"},
};
constinit ZovaOptsGroup block_crypto_amend_opts_luks{.name = "crypto", .desc = block_crypto_amend_opt_descs};

/// Reads the options of `group` out of `opts` (removing them; all of them without a group) as the crypto
/// layer's options of the LUKS format, with `parse` one of the block_crypto_parse_*_options.
template <class T>
std::optional<T> block_crypto_options(ZovaOpts* opts, const ZovaOptsGroup* group,
                                      std::optional<T> (*parse)(const ZDict*, Error**), Error** errp) {
    // Options outside `group` stay in `opts`; creation relies on this when it hands the remainder
    // to bdrv_create_file().
    Ref<ZDict> dict = zova_opts_to_dict_filtered(opts, nullptr, group, true);
    // The schema record is a union selected by "format". None of the option groups has that name,
    // so it has to be added before the parser runs.
    zdict_put_string(dict.get(), "format", "luks");
    return parse(dict.get(), errp);
}

// The file child is opened first because the crypto layer reads the header through bs->file. A
// file or option failure gives -EINVAL, and a header that the crypto layer does not open gives
// -EIO; `errp` holds the detail in both cases.
int block_crypto_open(BlockCrypto* crypto, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = crypto->bs;
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    BlockNode* child = bs->file->bs;
    // Forced unit access is offered only if the child has it, because block_crypto_co_pwritev()
    // does not emulate it but passes the flag down.
    bs->supported_write_flags = child->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS;
    UniqueOpts opts(zova_opts_create(&block_crypto_runtime_opts_luks, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    const std::optional<ZCryptoBlockOpenOptions> open_opts = block_crypto_options<ZCryptoBlockOpenOptions>(
        opts.get(), &block_crypto_runtime_opts_luks, block_crypto_parse_open_options, errp);
    if (!open_opts) {
        return -EINVAL;
    }
    // An open without I/O is announced to the crypto layer, which then knows that no payload will
    // be ciphered through this block.
    const unsigned cflags = (flags & BDRV_O_NO_IO) ? ZCRYPTO_BLOCK_OPEN_NO_IO : 0;
    // `bs` comes back as the last argument but one of block_crypto_read_func(), which is why
    // bs->file must be in place by now.
    crypto->block = zcrypto_block_open(*open_opts, nullptr, hook<block_crypto_read_func>, bs, cflags, 1, errp);
    if (!crypto->block) {
        return -EIO;
    }
    bs->encrypted = true;
    return 0;
}

void block_crypto_close(BlockCrypto* crypto) {
    zcrypto_block_free(crypto->block);
    crypto->block = nullptr;
}

void block_crypto_refresh_limits(BlockCrypto* crypto, Error**) {
    BlockNode* bs = crypto->bs;
    // Data can be ciphered only in whole sectors, so smaller requests have to be widened before
    // they arrive here. The assertion in block_crypto_cipher_buffer() depends on this limit.
    bs->bl.request_alignment = uint32_t(zcrypto_block_get_sector_size(crypto->block));
}

// Starts from the default permissions and then settles the write and resize bits itself. A parent
// that takes write but not resize leads to write without resize on the child, even if the defaults
// had added resize.
void block_crypto_child_perms(BlockCrypto* crypto, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                              uint64_t perm, uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = crypto->bs;
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    // Write and resize are taken on the child only when a parent takes them here.
    *nshared |= shared & (BLK_PERM_WRITE | BLK_PERM_RESIZE);
    *nperm = (*nperm & ~(BLK_PERM_WRITE | BLK_PERM_RESIZE)) | (perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE));
    // This comes last so that it wins over the sharing granted above: during a key update others
    // are denied write on the child even when every parent would share it.
    if (crypto->updating_keys) {
        *nperm |= BLK_PERM_WRITE;
        *nshared &= ~(BLK_PERM_WRITE | BLK_PERM_CONSISTENT_READ);
    }
}

/// The buffer in which a request of [offset, offset + bytes) over `ziov` is ciphered, a piece at a time: null when
/// memory runs out. `*payload_offset` is where the ciphered data begin in the file.
AlignedBuffer block_crypto_cipher_buffer(BlockCrypto* crypto, int64_t offset, int64_t bytes, const ZovaIovec* ziov,
                                         uint64_t* payload_offset) {
    BlockNode* bs = crypto->bs;
    *payload_offset = zcrypto_block_get_payload_offset(crypto->block);
    const uint64_t sector_size = zcrypto_block_get_sector_size(crypto->block);
    // Callers cast the payload offset to a signed type and add to it, so it has to fit there.
    assert(*payload_offset < INT64_MAX);
    // The request alignment set in block_crypto_refresh_limits() guarantees this, so a violation
    // is a programming error and not something to report to the guest.
    assert(uint64_t(offset) % sector_size == 0 && uint64_t(bytes) % sector_size == 0);
    // The vector's size bounds the buffer, so `ziov` must cover all of `bytes`. A 3 MiB request
    // gets a 1 MiB buffer and is done in three rounds; a 4096-byte request gets just 4096 bytes.
    const size_t buf_size = size_t(std::min<int64_t>(BLOCK_CRYPTO_MAX_IO_SIZE, int64_t(ziov->size)));
    // The child does its I/O directly on this buffer, hence the child's preferred alignment, and
    // at least a host page.
    const size_t align = std::max<size_t>(bs->file->bs->bl.opt_buffer_alignment, zova_real_host_page_size());
    // Asking for at least one byte keeps an empty request from looking like a failed allocation:
    // null then means out of memory, and the callers' loops simply do not run.
    return AlignedBuffer(static_cast<uint8_t*>(zova_try_memalign(align, std::max<size_t>(buf_size, 1))));
}

// Each piece is read into the bounce buffer, deciphered in place and only then copied out, so the
// caller's vector receives plain text and no ciphertext. On a failure part of the way through,
// earlier pieces have already been copied.
int block_crypto_co_preadv(BlockCrypto* crypto, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = crypto->bs;
    uint64_t payload_offset = 0;
    AlignedBuffer cipher_data = block_crypto_cipher_buffer(crypto, offset, bytes, ziov, &payload_offset);
    if (!cipher_data) {
        return -ENOMEM;
    }
    int64_t done = 0;
    while (bytes) {
        const int64_t n = std::min<int64_t>(bytes, BLOCK_CRYPTO_MAX_IO_SIZE);
        ZovaIovec hd(cipher_data.get(), size_t(n));
        // The file position includes the payload offset, whereas the cipher position below does
        // not. With a payload offset of 2 MiB, a read at disk offset 1 MiB takes file offset 3 MiB
        // but is deciphered as offset 1 MiB.
        int ret = bdrv_co_preadv(bs->file, int64_t(payload_offset) + offset + done, n, &hd, 0);
        if (ret < 0) {
            return ret;
        }
        // Must be the same disk-relative offset that block_crypto_co_pwritev() enciphers with, or
        // the data come out as noise.
        if (zcrypto_block_decrypt(crypto->block, uint64_t(offset + done), cipher_data.get(), size_t(n), nullptr) < 0) {
            return -EIO;
        }
        zova_iovec_copy_from_buf(ziov, size_t(done), cipher_data.get(), size_t(n));
        bytes -= n;
        done += n;
    }
    return 0;
}

// The data are enciphered in a private copy because the caller's vector must keep its plain text.
// Pieces are written in order, and an error leaves the earlier ones in the file.
int block_crypto_co_pwritev(BlockCrypto* crypto, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = crypto->bs;
    uint64_t payload_offset = 0;
    AlignedBuffer cipher_data = block_crypto_cipher_buffer(crypto, offset, bytes, ziov, &payload_offset);
    // This flag describes the caller's buffers, but the child is given the bounce buffer, so the
    // flag must not travel down.
    flags &= ~BDRV_REQ_REGISTERED_BUF;
    if (!cipher_data) {
        return -ENOMEM;
    }
    int64_t done = 0;
    while (bytes) {
        const int64_t n = std::min<int64_t>(bytes, BLOCK_CRYPTO_MAX_IO_SIZE);
        zova_iovec_copy_to_buf(ziov, size_t(done), cipher_data.get(), size_t(n));
        if (zcrypto_block_encrypt(crypto->block, uint64_t(offset + done), cipher_data.get(), size_t(n), nullptr) < 0) {
            return -EIO;
        }
        ZovaIovec hd(cipher_data.get(), size_t(n));
        // The remaining flags go with each piece, so a forced-unit-access request split in three
        // is forced three times and is durable as a whole.
        const int ret = bdrv_co_pwritev(bs->file, int64_t(payload_offset) + offset + done, n, &hd, flags);
        if (ret < 0) {
            return ret;
        }
        bytes -= n;
        done += n;
    }
    return 0;
}

// The disk is what follows the payload offset: a 10 MiB file with a 2 MiB offset is an 8 MiB disk.
// A file that ends exactly at the offset is an empty disk, and a shorter one gives -EIO, not a
// negative length.
int64_t block_crypto_getlength(BlockCrypto* crypto) {
    BlockNode* bs = crypto->bs;
    const int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    const uint64_t offset = zcrypto_block_get_payload_offset(crypto->block);
    assert(offset < INT64_MAX);
    if (int64_t(offset) > len) {
        return -EIO;
    }
    return len - int64_t(offset);
}

int block_crypto_co_truncate(BlockCrypto* crypto, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags,
                             Error** errp) {
    BlockNode* bs = crypto->bs;
    const uint64_t payload_offset = zcrypto_block_get_payload_offset(crypto->block);
    // Comparing against the remaining room, instead of adding first, avoids signed overflow in the
    // sum passed to the child below.
    if (payload_offset > uint64_t(INT64_MAX - offset)) {
        error_set_msg(errp, "The requested file size is too large");
        return -EFBIG;
    }
    return bdrv_co_truncate(bs->file, offset + int64_t(payload_offset), exact, prealloc, 0, errp);
}

// Passed to both creation callbacks. It lives on the stack of block_crypto_co_create_generic() and
// only borrows the child, so it is valid just for the zcrypto_block_create() call.
struct BlockCryptoCreateData {
    BdrvChild* child;
    // Bytes of disk, without the header.
    uint64_t size;
    PreallocMode prealloc;
};

// Returns nothing, so a failure reaches the crypto layer only through `errp`; each failing path
// therefore has to set it.
void block_crypto_create_init_func(ZCryptoBlock*, size_t headerlen, BlockCryptoCreateData* data, Error** errp) {
    // The size is tested first so that the subtraction cannot wrap: at a size of INT64_MAX, even a
    // header of one byte is refused.
    if (data->size > INT64_MAX || headerlen > INT64_MAX - data->size) {
        error_set_msg(errp, "The requested file size is too large");
        return;
    }
    // The header goes in front of the payload: the disk keeps the size asked for.
    LocalError local_err;
    int ret = 0;
    // The truncation is a coroutine function and this callback is plain code, so it is run through
    // a poll. The results are captured by reference and read only after the poll returns.
    bdrv_poll_co(data->child->bs, [&] {
        ret = bdrv_co_truncate(data->child, int64_t(data->size + headerlen), false, data->prealloc, 0, local_err.out());
    });
    // The file's own "too big" error is replaced with the message used above, so the user sees one
    // wording for both limits.
    if (ret == -EFBIG) {
        error_set_msg(errp, "The requested file size is too large");
    } else if (ret < 0) {
        local_err.forward(errp);
    }
}

// Writes through the temporary child of a creation; block_crypto_write_func() is the counterpart
// for an image that is already open.
int block_crypto_create_write_func(ZCryptoBlock*, size_t offset, const uint8_t* buf, size_t buflen,
                                   BlockCryptoCreateData* data, Error** errp) {
    const int ret = bdrv_pwrite(data->child, int64_t(offset), int64_t(buflen), buf, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not write encryption header");
        return ret;
    }
    return 0;
}

std::string create_parent_desc(BdrvChild*) { return "LUKS image creation"; }
// Image creation runs in the main loop's context.
const BdrvChildClass luks_create_parent{.get_parent_desc = create_parent_desc,
                                        .get_parent_aio_context = [](BdrvChild*) { return zova_get_aio_context(); }};

/// Writes a header for `size` bytes of disk to `bs`, which grows to hold both.
int block_crypto_co_create_generic(BlockNode* bs, uint64_t size, const ZCryptoBlockCreateOptions& create_opts,
                                   PreallocMode prealloc, Error** errp) {
    bdrv_ref(bs);  // The caller keeps its own reference.
    BdrvChild* child = bdrv_root_attach_child(bs, "image", &luks_create_parent, BDRV_CHILD_DATA,
                                              BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
                                              nullptr, errp);
    if (!child) {
        return -EPERM;
    }
    // Metadata preallocation has no meaning without metadata of our own.
    if (prealloc == PreallocMode::PREALLOC_MODE_METADATA) {
        prealloc = PreallocMode::PREALLOC_MODE_OFF;
    }
    // The child has to stay attached until zcrypto_block_create() returns, because both callbacks
    // reach the file through it.
    BlockCryptoCreateData data{child, size, prealloc};
    ZCryptoBlock* crypto = zcrypto_block_create(create_opts, nullptr, hook<block_crypto_create_init_func>,
                                                hook<block_crypto_create_write_func>, &data, errp);
    const int ret = crypto ? 0 : -EIO;
    // The block was needed only to produce the header. On failure `crypto` is null here, and the
    // call is made all the same.
    zcrypto_block_free(crypto);
    bdrv_root_unref_child(child);
    return ret;
}

int block_crypto_co_create(const BlockdevCreateOptions& opts, Error** errp);

}  // namespace

// Numbers and booleans are first turned into strings, so typed values and key=value text share one
// reader: an iter-time of 2000 and "2000" give the same record. The two parsers below work alike.
std::optional<ZCryptoBlockOpenOptions> block_crypto_parse_open_options(const ZDict* opts, Error** errp) {
    return zapi_read<ZCryptoBlockOpenOptions>(zdict_stringify_scalars(opts, errp), errp);
}

std::optional<ZCryptoBlockCreateOptions> block_crypto_parse_create_options(const ZDict* opts, Error** errp) {
    return zapi_read<ZCryptoBlockCreateOptions>(zdict_stringify_scalars(opts, errp), errp);
}

std::optional<ZCryptoBlockAmendOptions> block_crypto_parse_amend_options(const ZDict* opts, Error** errp) {
    return zapi_read<ZCryptoBlockAmendOptions>(zdict_stringify_scalars(opts, errp), errp);
}

int block_crypto_co_create_luks(const BlockdevCreateOptionsLUKS& opts, Error** errp) {
    BlockNode* bs = bdrv_open_blockdev_ref(opts.file, errp);
    if (!bs) {
        return -EIO;
    }
    ZCryptoBlockCreateOptions create_opts;
    create_opts.format = ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS;
    // The copy takes only the base part of `opts`, which holds the crypto members; the file, size
    // and preallocation are handled apart from it.
    create_opts.u.emplace<ZCryptoBlockCreateOptionsLUKS>() = static_cast<const ZCryptoBlockCreateOptionsLUKS&>(opts);
    const int ret = block_crypto_co_create_generic(bs, opts.size, create_opts,
                                                   opts.preallocation.value_or(PreallocMode::PREALLOC_MODE_OFF), errp);
    // Needed on success and failure alike: block_crypto_co_create_generic() took a reference of
    // its own and leaves this one alone.
    bdrv_unref(bs);
    return ret;
}

namespace {
int block_crypto_co_create(const BlockdevCreateOptions& opts, Error** errp) {
    return block_crypto_co_create_luks(*opts.u.get_if<BlockdevCreateOptionsLUKS>(), errp);
}

// All options are read and checked before bdrv_create_file() runs, so a bad cipher name or
// preallocation mode leaves an existing file untouched. The file is created without the size,
// which was taken out, and grows when the header is made.
int block_crypto_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // Taken out before the crypto options are read: the group lists the size, but the crypto
    // layer's record has no member for it.
    const uint64_t size = zova_opt_take_size(opts, BLOCK_OPT_SIZE, 0);
    PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF;
    if (const std::optional<std::string> mode = zova_opt_take_value(opts, BLOCK_OPT_PREALLOC)) {
        const auto parsed = zapi_enum_parse<PreallocMode>(mode->c_str(), errp);
        if (!parsed) {
            return -EINVAL;
        }
        prealloc = *parsed;
    }
    const std::optional<ZCryptoBlockCreateOptions> create_opts = block_crypto_options<ZCryptoBlockCreateOptions>(
        opts, &block_crypto_create_opts_luks, block_crypto_parse_create_options, errp);
    if (!create_opts) {
        return -EINVAL;
    }
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    // Opened as a plain protocol node, since there is no LUKS header yet that the format driver
    // could open.
    Ref<BlockNode> bs = Ref<BlockNode>::adopt(
        bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp));
    if (!bs) {
        return -EINVAL;
    }
    ret = block_crypto_co_create_generic(bs.get(), size, *create_opts, prealloc, errp);
    if (ret < 0) {
        // The file is cut to the header even if it existed before: it holds nothing worth keeping.
        bdrv_co_delete_file_noerr(bs.get());
    }
    return ret;
}

// An existing source node takes precedence over the size option. For a 1 GiB disk with a payload
// offset of 2 MiB, both results are 1026 MiB.
std::unique_ptr<BlockMeasureInfo> block_crypto_measure(ZovaOpts* opts, BlockNode* in_bs, Error** errp) {
    // Preallocation does not change the result, but it has to be removed so that it is not left
    // over in `opts`.
    zova_opt_drop_all(opts, BLOCK_OPT_PREALLOC);
    uint64_t size = zova_opt_take_size(opts, BLOCK_OPT_SIZE, 0);
    if (in_bs) {
        const int64_t length = bdrv_getlength(in_bs);
        if (length < 0) {
            error_set_errno_msg(errp, int(-length), "Unable to get image virtual_size");
            return nullptr;
        }
        size = uint64_t(length);
    }
    const std::optional<ZCryptoBlockCreateOptions> create_opts = block_crypto_options<ZCryptoBlockCreateOptions>(
        opts, &block_crypto_create_opts_luks, block_crypto_parse_create_options, errp);
    size_t payload_offset = 0;
    if (!create_opts || !zcrypto_block_calculate_payload_offset(*create_opts, nullptr, &payload_offset, errp)) {
        return nullptr;
    }
    // Unallocated blocks are encrypted too, so allocation makes no difference.
    auto info = std::make_unique<BlockMeasureInfo>();
    info->required = int64_t(payload_offset + size);
    info->fully_allocated = info->required;
    return info;
}

std::unique_ptr<ImageInfoSpecific> block_crypto_get_specific_info(BlockCrypto* s, Error** errp) {
    std::optional<ZCryptoBlockInfo> info = zcrypto_block_get_info(s->block, errp);
    if (!info) {
        return nullptr;
    }
    assert(info->format == ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS);
    auto spec = std::make_unique<ImageInfoSpecific>();
    spec->type = ImageInfoSpecificKind::IMAGE_INFO_SPECIFIC_KIND_LUKS;
    spec->u.emplace<ZCryptoBlockInfoLUKS>() = std::move(*info->u.get_if<ZCryptoBlockInfoLUKS>());
    return spec;
}

// Rewriting key slots needs the header to itself: write on the child, and nobody else reading or writing it.
int block_crypto_amend_prepare(BlockCrypto* crypto, Error** errp) {
    BlockNode* bs = crypto->bs;
    // The flag must be set before the refresh, which calls back into block_crypto_child_perms().
    // If the refresh fails it is reset, or later refreshes would go on asking for exclusive
    // access.
    crypto->updating_keys = true;
    const int ret = bdrv_refresh_perms(bs, errp);
    if (ret < 0) {
        crypto->updating_keys = false;
    }
    return ret;
}

// Has no way to return an error, so a failed refresh is only reported. It also runs after a failed
// prepare, when the flag is already clear and the permissions are merely computed again.
void block_crypto_amend_cleanup(BlockCrypto* s) {
    BlockNode* bs = s->bs;
    s->updating_keys = false;
    LocalError err;
    if (bdrv_refresh_perms(bs, err.out()) < 0) {
        err.report();
    }
}

int block_crypto_write_func(ZCryptoBlock*, size_t offset, const uint8_t* buf, size_t buflen, BlockNode* bs,
                            Error** errp) {
    const int ret = bdrv_pwrite(bs->file, int64_t(offset), int64_t(buflen), buf, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not write encryption header");
        return ret;
    }
    return 0;
}

// Takes no permissions itself: the caller must have run block_crypto_amend_prepare().
// block_crypto_amend_options() does that directly, while for block_crypto_co_amend() the driver
// table offers prepare and cleanup as hooks of their own.
int block_crypto_amend_generic(BlockNode* bs, const ZCryptoBlockAmendOptions& amend, bool force, Error** errp) {
    BlockCrypto* crypto = crypto_state(bs);
    assert(crypto && crypto->block);
    return zcrypto_block_amend_options(crypto->block, hook<block_crypto_read_func>, hook<block_crypto_write_func>, bs,
                                       amend, force, errp);
}

int block_crypto_co_amend(BlockCrypto* s, const BlockdevAmendOptions& opts, bool force, Error** errp) {
    BlockNode* bs = s->bs;
    ZCryptoBlockAmendOptions amend;
    amend.format = ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS;
    amend.u.emplace<ZCryptoBlockAmendOptionsLUKS>() =
        static_cast<const ZCryptoBlockAmendOptionsLUKS&>(*opts.u.get_if<BlockdevAmendOptionsLUKS>());
    return block_crypto_amend_generic(bs, amend, force, errp);
}

// Without a group all options go to the parser, so a misspelt name is an error and is not left
// behind unnoticed. Options are parsed before permissions are taken, and the status callback is
// not used.
int block_crypto_amend_options(BlockCrypto* s, ZovaOpts* opts, BlockDriverAmendStatusCB, bool force, Error** errp) {
    BlockNode* bs = s->bs;
    const std::optional<ZCryptoBlockAmendOptions> amend =
        block_crypto_options<ZCryptoBlockAmendOptions>(opts, nullptr, block_crypto_parse_amend_options, errp);
    if (!amend) {
        return -EINVAL;
    }
    int ret = block_crypto_amend_prepare(s, errp);
    if (ret == 0) {
        ret = block_crypto_amend_generic(bs, *amend, force, errp);
    }
    block_crypto_amend_cleanup(s);
    return ret;
}

int block_crypto_probe(const uint8_t* buf, int buf_size, const char*) {
    return zcrypto_block_has_format(ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS, buf, size_t(buf_size)) ? 100 : 0;
}

int block_crypto_reopen_prepare(BlockReopenState*, BlockReopenQueue*, Error**) { return 0; }

// Only the cluster size is passed on from the file; the other members of `bdi` stay as the caller
// set them.
int block_crypto_get_info(BlockCrypto* s, BlockDriverInfo* bdi) {
    BlockNode* bs = s->bs;
    BlockDriverInfo subbdi;
    const int ret = bdrv_get_info(bs->file->bs, &subbdi);
    if (ret != 0) {
        return ret;
    }
    bdi->cluster_size = subbdi.cluster_size;
    return 0;
}
}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// table visible to other files.
extern const BlockDriver bdrv_luks;
const BlockDriver bdrv_luks{
    .format_name = "luks",
    .state_new = driver_state_new<BlockCrypto>,
    .state_delete = driver_state_delete<BlockCrypto>,
    .is_format = true,
    .create_opts = &block_crypto_create_opts_luks,
    .amend_opts = &block_crypto_amend_opts_luks,
    .strong_runtime_opts = block_crypto_strong_runtime_opts,
    .bdrv_amend_pre_run = hook<block_crypto_amend_prepare>,
    .bdrv_amend_clean = hook<block_crypto_amend_cleanup>,
    .bdrv_reopen_prepare = block_crypto_reopen_prepare,
    .bdrv_open = hook<block_crypto_open>,
    .bdrv_close = hook<block_crypto_close>,
    .bdrv_co_create = block_crypto_co_create,
    .bdrv_co_create_opts = block_crypto_co_create_opts,
    .bdrv_amend_options = hook<block_crypto_amend_options>,
    .bdrv_refresh_limits = hook<block_crypto_refresh_limits>,
    .bdrv_child_perm = hook<block_crypto_child_perms>,
    .bdrv_probe = block_crypto_probe,
    .bdrv_co_amend = hook<block_crypto_co_amend>,
    .bdrv_co_preadv = hook<block_crypto_co_preadv>,
    .bdrv_co_pwritev = hook<block_crypto_co_pwritev>,
    .bdrv_co_truncate = hook<block_crypto_co_truncate>,
    .bdrv_getlength = hook<block_crypto_getlength>,
    .bdrv_measure = block_crypto_measure,
    .bdrv_get_info = hook<block_crypto_get_info>,
    .bdrv_get_specific_info = hook<block_crypto_get_specific_info>,
};

}  // namespace zova
