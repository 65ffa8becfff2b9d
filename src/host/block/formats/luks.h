// The LUKS image format: creation, for callers that make new images, and the reading of the crypto layer's
// options from the flat option dictionaries of the formats that keep an encryption header.

#pragma once

#include <optional>

#include "base/util/error.h"
#include "schema/crypto.h"

namespace zova {

struct BlockdevCreateOptionsLUKS;
struct ZDict;

/// Writes a new LUKS header to the node that `opts.file` names and sizes it for `opts.size` bytes of disk.
int block_crypto_co_create_luks(const BlockdevCreateOptionsLUKS& opts, Error** errp);

/// The options of one of the crypto layer's formats, from a flat dictionary that holds "format" and the
/// format's members as key=value text gives them (numbers and booleans may also be of their own kind). Nothing,
/// with the error set, when "format" or a member is missing, unknown or of the wrong kind.
std::optional<ZCryptoBlockOpenOptions> block_crypto_parse_open_options(const ZDict* opts, Error** errp);
std::optional<ZCryptoBlockCreateOptions> block_crypto_parse_create_options(const ZDict* opts, Error** errp);
std::optional<ZCryptoBlockAmendOptions> block_crypto_parse_amend_options(const ZDict* opts, Error** errp);

}  // namespace zova
