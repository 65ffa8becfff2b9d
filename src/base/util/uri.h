// URIs after the grammar of RFC 3986: parsing into parts, writing back with each part's escaping, resolving a
// reference against a base, making a relative reference, and splitting a query into parameters. The network
// block drivers read their file names with it ("nbd://host:10809/export?socket=/tmp/s").

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zova {

/// Accept the unwise characters [ \ ] ^ ` { | } in the query and the fragment.
inline constexpr unsigned URI_ACCEPT_UNWISE = 1;
/// Keep every part as written instead of percent-decoding it.
inline constexpr unsigned URI_KEEP_ESCAPES = 2;

/// A parsed URI. Absent parts are empty optionals; the server, user, path and fragment are percent-decoded
/// unless URI_KEEP_ESCAPES is set, while the scheme and the query stay as written.
struct UriRecord {
    std::optional<std::string> scheme;
    /// Written in place of the hierarchical part; parsing never fills it.
    std::optional<std::string> opaque;
    /// A registry-based authority, written when there is no server; parsing never fills it.
    std::optional<std::string> authority;
    /// The host; an IP literal keeps its brackets. Absent when the host is empty.
    std::optional<std::string> server;
    std::optional<std::string> user;
    /// 0 when there is none.
    int32_t port = 0;
    std::optional<std::string> path;
    std::optional<std::string> fragment;
    unsigned flags = 0;
    std::optional<std::string> query;
};

struct UriQueryParam {
    std::string name;
    /// Absent when the parameter had no "=".
    std::optional<std::string> value;
    int ignore = 0;
};

using UriQueryList = std::vector<UriQueryParam>;

/// Null when the text does not parse.
std::unique_ptr<UriRecord> uri_parse_text(std::string_view text);
std::unique_ptr<UriRecord> uri_parse_keep_escapes(std::string_view text, bool raw);
/// Clears the record and parses into it, keeping its flags: 0, or non-zero with the record left clear.
int uri_parse_into_record(UriRecord* uri, std::string_view text);
/// Empties every part; the flags stay.
void uri_clear_record(UriRecord* uri);

std::string uri_to_text(const UriRecord& uri);

std::string uri_unescape_text(std::string_view text);
/// Escapes every byte but the unreserved characters, "!*'()@" and those of `keep`, as "%XX".
std::string uri_escape_text(std::string_view text, std::string_view keep);

/// `reference` resolved against `base`; absent when either does not parse.
std::optional<std::string> uri_resolve_reference(std::string_view reference, std::string_view base);
/// A reference to `uri` relative to `base`; absent when either does not parse or `uri` is empty.
std::optional<std::string> uri_relative_reference(std::string_view uri, std::string_view base);

/// The parameters of a query, percent-decoded, in their order.
UriQueryList uri_query_split(std::string_view query);

}  // namespace zova
