// URI parsing, writing and resolution.
//
// Where this parser leaves RFC 3986: an empty port after ":" and a port above 65535 are errors, the contents of
// an IP literal are not checked, and with URI_ACCEPT_UNWISE the unwise characters pass in query and fragment.

#include "base/util/uri.h"

#include <algorithm>

#include "base/util/format.h"

namespace zova {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
constexpr bool is_unwise(char c) { return std::string_view("[\\]^`{|}").find(c) != std::string_view::npos; }

constexpr int hex_value(char c) { return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10; }

/// Writes every byte of `part` that is neither a letter, a digit, "~" nor one of `allowed` as "%XX".
void append_escaped(std::string* out, std::string_view part, std::string_view allowed) {
    for (const char c : part) {
        if (is_alpha(c) || is_digit(c) || c == '~' || allowed.find(c) != std::string_view::npos) {
            *out += c;
        } else {
            *out += string_printf("%%%02X", unsigned(static_cast<unsigned char>(c)));
        }
    }
}

constexpr std::string_view OPAQUE_ALLOWED = "!$&'()*+,-./:;=?@[]_";
constexpr std::string_view USER_ALLOWED = "!$&'()*+,-.:;=_";
constexpr std::string_view AUTHORITY_ALLOWED = "!$&'()*+,-.:;=@_";
constexpr std::string_view PATH_ALLOWED = "!$&'()*+,-./;=@_";

/// A recursive-descent reader of one text into a record. Each rule returns false when the text does not fit.
class Parser {
public:
    Parser(UriRecord* uri, std::string_view text) : uri_(uri), text_(text) {}

    bool absolute() { return scheme() && take(':') && hierarchical_part() && query_and_fragment() && at_end(); }

    bool relative() {
        if (starts_with("//")) {
            if (!network_path()) {
                return false;
            }
        } else if (peek() == '/') {
            absolute_path();
        } else if (pchar_length() != 0) {
            if (!noscheme_path()) {
                return false;
            }
        }
        return query_and_fragment() && at_end();
    }

private:
    char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }
    bool at_end() const { return pos_ == text_.size(); }
    bool take(char c) {
        if (peek() != c) {
            return false;
        }
        pos_++;
        return true;
    }
    bool keep_escapes() const { return uri_->flags & URI_KEEP_ESCAPES; }
    bool accept_unwise() const { return uri_->flags & URI_ACCEPT_UNWISE; }
    std::string stored(std::string_view part) const {
        return keep_escapes() ? std::string(part) : uri_unescape_text(part);
    }

    /// 3 for a percent-encoded byte, 1 for another character of the class, 0 for anything else: a "%" that
    /// lacks its two digits belongs to no class and so ends the part.
    size_t escape_or(bool plain) const {
        if (peek() == '%') {
            return is_hex(peek(1)) && is_hex(peek(2)) ? 3 : 0;
        }
        return plain ? 1 : 0;
    }
    size_t pchar_length() const {
        const char c = peek();
        return escape_or(c != '\0' && (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'));
    }

    bool scheme() {
        const size_t start = pos_;
        if (!is_alpha(peek())) {
            return false;
        }
        while (is_alpha(peek()) || is_digit(peek()) || peek() == '+' || peek() == '-' || peek() == '.') {
            pos_++;
        }
        uri_->scheme = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    /// "//", the authority and the path that follows it.
    bool network_path() {
        pos_ += 2;
        if (!authority()) {
            return false;
        }
        rest_of_path(pos_);
        return true;
    }

    bool hierarchical_part() {
        if (starts_with("//")) {
            if (!network_path()) {
                return false;
            }
        } else if (peek() == '/') {
            absolute_path();
        } else if (pchar_length() != 0) {
            const size_t start = pos_;
            segment();
            rest_of_path(start);
        }
        return true;
    }

    void segment() {
        while (const size_t length = pchar_length()) {
            pos_ += length;
        }
    }

    /// Reads "/" segments on from the current position and stores the path from `start`.
    void rest_of_path(size_t start) {
        while (take('/')) {
            segment();
        }
        store_path(start);
    }

    void absolute_path() {
        const size_t start = pos_;
        pos_++;  // the "/"
        if (pchar_length() != 0) {
            segment();
            rest_of_path(start);
            return;
        }
        store_path(start);
    }

    /// A first segment that is not empty and has no ":", then "/" segments.
    bool noscheme_path() {
        const size_t start = pos_;
        while (const size_t length = peek() == ':' ? 0 : pchar_length()) {
            pos_ += length;
        }
        if (pos_ == start) {
            return false;
        }
        rest_of_path(start);
        return true;
    }

    void store_path(size_t start) {
        if (pos_ > start) {
            uri_->path = stored(text_.substr(start, pos_ - start));
        } else {
            uri_->path.reset();
        }
    }

    bool authority() {
        const size_t start = pos_;
        while (const size_t length = escape_or(is_unreserved(peek()) || is_sub_delim(peek()) || peek() == ':')) {
            pos_ += length;
        }
        if (peek() == '@') {
            uri_->user = stored(text_.substr(start, pos_ - start));
            pos_++;
        } else {
            pos_ = start;
        }
        uri_->authority.reset();
        uri_->server.reset();
        const size_t host = pos_;
        if (peek() == '[') {
            const size_t close = text_.find(']', pos_ + 1);
            if (close == std::string_view::npos) {
                return false;
            }
            pos_ = close + 1;
        } else {
            while (const size_t length = escape_or(is_unreserved(peek()) || is_sub_delim(peek()))) {
                pos_ += length;
            }
        }
        if (pos_ > host) {
            uri_->server = stored(text_.substr(host, pos_ - host));
        }
        if (take(':')) {
            if (!is_digit(peek())) {
                return false;
            }
            int32_t port = 0;
            while (is_digit(peek())) {
                port = port * 10 + (text_[pos_++] - '0');
                if (port > 65535) {
                    return false;
                }
            }
            uri_->port = port;
        }
        return true;
    }

    bool query_and_fragment() {
        if (take('?')) {
            const size_t start = pos_;
            for (;;) {
                const char c = peek();
                size_t length = pchar_length();
                if (length == 0 && c != '\0' && (c == '/' || c == '?' || (accept_unwise() && is_unwise(c)))) {
                    length = 1;
                }
                if (length == 0) {
                    break;
                }
                pos_ += length;
            }
            uri_->query = std::string(text_.substr(start, pos_ - start));
        }
        if (take('#')) {
            const size_t start = pos_;
            for (;;) {
                const char c = peek();
                size_t length = pchar_length();
                if (length == 0 && c != '\0' &&
                    (c == '/' || c == '?' || c == '[' || c == ']' || (accept_unwise() && is_unwise(c)))) {
                    length = 1;
                }
                if (length == 0) {
                    break;
                }
                pos_ += length;
            }
            uri_->fragment = stored(text_.substr(start, pos_ - start));
        }
        return true;
    }

    UriRecord* uri_;
    std::string_view text_;
    size_t pos_ = 0;
};

int uri_parse_reference(UriRecord* uri, std::string_view text) {
    uri_clear_record(uri);
    if (Parser(uri, text).absolute()) {
        return 0;
    }
    uri_clear_record(uri);
    if (Parser(uri, text).relative()) {
        return 0;
    }
    uri_clear_record(uri);
    return 1;
}

/// Removes "." and "seg/.." segments, after the leading "/" characters that it keeps.
std::string normalise_path(std::string_view path) {
    const size_t leading = std::min(path.find_first_not_of('/'), path.size());
    std::vector<std::string_view> segments;
    bool trailing_slash = false;
    size_t pos = leading;
    while (pos < path.size()) {
        const size_t end = std::min(path.find('/', pos), path.size());
        const std::string_view segment = path.substr(pos, end - pos);
        trailing_slash = end < path.size();
        if (segment == ".") {
            trailing_slash = true;
        } else if (segment == ".." && !segments.empty() && segments.back() != "..") {
            segments.pop_back();
            trailing_slash = true;
        } else if (!segment.empty()) {
            segments.push_back(segment);
        }
        // A run of "/" after a segment counts as one.
        pos = std::min(path.find_first_not_of('/', end), path.size());
    }
    if (leading > 0) {
        // An absolute path cannot climb above its root.
        const auto first_real = std::ranges::find_if(segments, [](std::string_view s) { return s != ".."; });
        segments.erase(segments.begin(), first_real);
    }
    std::string result(path.substr(0, leading));
    for (size_t i = 0; i < segments.size(); i++) {
        result += segments[i];
        if (i + 1 < segments.size() || trailing_slash) {
            result += '/';
        }
    }
    return result;
}

void take_host_of(UriRecord* to, const UriRecord& from) {
    if (from.authority) {
        to->authority = from.authority;
    } else {
        to->server = from.server;
        to->user = from.user;
        to->port = from.port;
    }
}

}  // namespace

std::unique_ptr<UriRecord> uri_parse_text(std::string_view text) { return uri_parse_keep_escapes(text, false); }

std::unique_ptr<UriRecord> uri_parse_keep_escapes(std::string_view text, bool raw) {
    auto uri = std::make_unique<UriRecord>();
    if (raw) {
        uri->flags |= URI_KEEP_ESCAPES;
    }
    if (uri_parse_reference(uri.get(), text) != 0) {
        return nullptr;
    }
    return uri;
}

int uri_parse_into_record(UriRecord* uri, std::string_view text) { return uri_parse_reference(uri, text); }

void uri_clear_record(UriRecord* uri) {
    const unsigned flags = uri->flags;
    *uri = UriRecord{};
    uri->flags = flags;
}

std::string uri_to_text(const UriRecord& uri) {
    std::string out;
    out.reserve(80);
    if (uri.scheme) {
        out += *uri.scheme;
        out += ':';
    }
    if (uri.opaque) {
        append_escaped(&out, *uri.opaque, OPAQUE_ALLOWED);
    } else {
        if (uri.server) {
            out += "//";
            if (uri.user) {
                append_escaped(&out, *uri.user, USER_ALLOWED);
                out += '@';
            }
            out += *uri.server;
            if (uri.port > 0) {
                out += string_printf(":%d", uri.port);
            }
        } else if (uri.authority) {
            out += "//";
            append_escaped(&out, *uri.authority, AUTHORITY_ALLOWED);
        } else if (uri.scheme) {
            out += "//";
        }
        if (uri.path) {
            std::string_view path = *uri.path;
            // A drive letter in a file URI stays as it is: file:///c:/...
            if (uri.scheme && *uri.scheme == "file" && path.size() >= 3 && path[0] == '/' && is_alpha(path[1]) &&
                path[2] == ':') {
                out += path.substr(0, 3);
                path.remove_prefix(3);
            }
            append_escaped(&out, path, PATH_ALLOWED);
        }
        if (uri.query) {
            out += '?';
            out += *uri.query;
        }
    }
    if (uri.fragment) {
        out += '#';
        append_escaped(&out, *uri.fragment, OPAQUE_ALLOWED);
    }
    return out;
}

std::string uri_unescape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += char(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string uri_escape_text(std::string_view text, std::string_view keep) {
    std::string out;
    for (const char c : text) {
        if (is_unreserved(c) || std::string_view("!*'()@").find(c) != std::string_view::npos ||
            keep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += string_printf("%%%02X", unsigned(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

std::optional<std::string> uri_resolve_reference(std::string_view reference, std::string_view base) {
    std::unique_ptr<UriRecord> ref;
    if (!reference.empty()) {
        ref = uri_parse_text(reference);
        if (!ref) {
            return std::nullopt;
        }
        if (ref->scheme) {
            return std::string(reference);
        }
    }
    std::unique_ptr<UriRecord> bas = base.empty() ? nullptr : uri_parse_text(base);
    if (!bas) {
        return ref ? std::optional(uri_to_text(*ref)) : std::nullopt;
    }
    if (!ref) {
        bas->fragment.reset();
        return uri_to_text(*bas);
    }
    UriRecord result;
    result.scheme = bas->scheme;
    if (!ref->path && !ref->server && !ref->authority) {
        take_host_of(&result, *bas);
        result.path = bas->path;
        result.query = ref->query ? ref->query : bas->query;
        result.fragment = ref->fragment;
        return uri_to_text(result);
    }
    result.query = ref->query;
    result.fragment = ref->fragment;
    if (ref->authority || ref->server) {
        take_host_of(&result, *ref);
        result.path = ref->path;
        return uri_to_text(result);
    }
    take_host_of(&result, *bas);
    if (ref->path && ref->path->starts_with('/')) {
        result.path = ref->path;
        return uri_to_text(result);
    }
    // Merge: the base path up to its last "/", then the reference's.
    std::string merged;
    if (bas->path) {
        const size_t slash = bas->path->rfind('/');
        if (slash != std::string::npos) {
            merged = bas->path->substr(0, slash + 1);
        }
    }
    if (merged.empty() && bas->server) {
        merged = "/";
    }
    merged += ref->path.value_or("");
    result.path = normalise_path(merged);
    return uri_to_text(result);
}

std::optional<std::string> uri_relative_reference(std::string_view uri, std::string_view base) {
    if (uri.empty()) {
        return std::nullopt;
    }
    // A text that starts with "." is a bare path, which would not parse as intended.
    const auto read = [](std::string_view text) -> std::unique_ptr<UriRecord> {
        if (text.starts_with('.')) {
            auto bare = std::make_unique<UriRecord>();
            bare->path = std::string(text);
            return bare;
        }
        return uri_parse_text(text);
    };
    const std::unique_ptr<UriRecord> ref = read(uri);
    if (!ref) {
        return std::nullopt;
    }
    if (base.empty()) {
        return std::string(uri);
    }
    const std::unique_ptr<UriRecord> bas = read(base);
    if (!bas) {
        return std::nullopt;
    }
    if ((ref->scheme && ref->scheme != bas->scheme) || ref->server != bas->server) {
        return std::string(uri);
    }
    if (ref->path == bas->path && ref->path) {
        return std::string();
    }
    if (!bas->path) {
        return ref->path.value_or("");
    }
    std::string_view upath = ref->path ? std::string_view(*ref->path) : std::string_view("/");
    std::string_view bpath = *bas->path;
    if (bpath.starts_with("./")) {
        bpath.remove_prefix(2);
    }
    if (upath.starts_with("./")) {
        upath.remove_prefix(2);
    }
    if (bpath.starts_with('/') && !upath.starts_with('/')) {
        bpath.remove_prefix(1);
    }
    size_t common = 0;
    while (common < bpath.size() && common < upath.size() && bpath[common] == upath[common]) {
        common++;
    }
    if (common == bpath.size() && common == upath.size()) {
        return std::string();
    }
    // Back up to just after the "/" before the first difference.
    size_t from = common;
    while (from > 0 && upath[from - 1] != '/') {
        from--;
    }
    const size_t parents = size_t(std::count(bpath.begin() + int64_t(from), bpath.end(), '/'));
    std::string relative;
    for (size_t i = 0; i < parents; i++) {
        relative += "../";
    }
    std::string_view rest = upath.substr(from);
    if (!relative.empty() && rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    relative += rest;
    return uri_escape_text(relative, "/;&=+$,");
}

UriQueryList uri_query_split(std::string_view query) {
    UriQueryList params;
    while (!query.empty()) {
        // A ";" separates only where no "&" is left.
        size_t end = query.find('&');
        if (end == std::string_view::npos) {
            end = std::min(query.find(';'), query.size());
        }
        const std::string_view section = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        // Empty sections, and those that begin with "=" (a lone "=" included), name nothing.
        if (section.empty() || section.starts_with('=')) {
            continue;
        }
        const size_t eq = section.find('=');
        UriQueryParam param{.name = uri_unescape_text(section.substr(0, eq))};
        if (eq != std::string_view::npos) {
            param.value = uri_unescape_text(section.substr(eq + 1));
        }
        params.push_back(std::move(param));
    }
    return params;
}

}  // namespace zova
