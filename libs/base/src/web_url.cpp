#include "praxle/base/web_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"

namespace praxle {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return hex_value(c) >= 0;
}

// The WHATWG IPv4 number: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        if (radix == 10 && is_digit(c))
            digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        if (digit < 0)
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull)
            value = 0x100000000ull;  // large enough to fail every check
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(host.substr(start));
            return parts;
        }
        parts.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
}

// A host whose last label is a number is an IPv4 address (or nothing).
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    }
    return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    std::uint16_t pieces[8];
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The first longest run of at least two zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[5];
        int n = 0;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (pieces[i] >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                buf[n++] = hex_digit(static_cast<unsigned>(d));
                started = true;
            }
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (i != 7)
            out.push_back(':');
    }
    return out;
}

bool is_forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F)
        return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

Expected<void, std::string> parse_host(std::string_view text, WebUrl& url) {
    if (text.empty())
        return unexpected(std::string("empty host"));
    if (text.front() == '[') {
        if (text.back() != ']')
            return unexpected(std::string("invalid IPv6 address"));
        std::string inner(text.substr(1, text.size() - 2));
        in6_addr addr{};
        if (inner.find('%') != std::string::npos ||
            inet_pton(AF_INET6, inner.c_str(), &addr) != 1) {
            return unexpected(std::string("invalid IPv6 address"));
        }
        url.host_kind = WebUrl::HostKind::Ipv6;
        std::copy(addr.s6_addr, addr.s6_addr + 16, url.address.begin());
        url.host = serialize_ipv6(url.address);
        return {};
    }
    // Percent escapes in a host name are decoded before it is checked.
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            decoded.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    for (char& c : decoded) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80)
            return unexpected(std::string("host names beyond ASCII are not supported"));
        if (b >= 'A' && b <= 'Z')
            c = static_cast<char>(b - 'A' + 'a');
    }
    if (decoded.empty())
        return unexpected(std::string("empty host"));
    for (char c : decoded) {
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
            return unexpected(std::string("invalid domain character"));
        }
    }
    if (ends_in_number(decoded)) {
        auto v4 = parse_ipv4(decoded);
        if (!v4)
            return unexpected(std::string("invalid IPv4 address"));
        url.host_kind = WebUrl::HostKind::Ipv4;
        url.address = {};
        for (std::size_t i = 0; i < 4; ++i)
            url.address[i] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
        url.host = std::to_string(url.address[0]) + "." + std::to_string(url.address[1]) + "." +
                   std::to_string(url.address[2]) + "." + std::to_string(url.address[3]);
        return {};
    }
    url.host_kind = WebUrl::HostKind::Domain;
    url.host = std::move(decoded);
    return {};
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6)
        return false;
    std::string lower = ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void percent_encode_path_segment(std::string_view segment, std::string& out) {
    for (const char byte : segment) {
        const auto c = static_cast<unsigned char>(byte);
        bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' ||
                      c == '?' || c == '`' || c == '{' || c == '}';
        if (encode) {
            out.push_back('%');
            append_hex_byte(out, c, HexCase::Upper);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

std::string normalize_path(std::string_view text) {
    if (text.empty())
        return "/";
    text.remove_prefix(1);  // the slash that starts the path
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string_view segment =
            text.substr(start, last ? std::string_view::npos : slash - start);
        if (is_double_dot(segment)) {
            if (!segments.empty())
                segments.pop_back();
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            std::string encoded;
            percent_encode_path_segment(segment, encoded);
            segments.push_back(std::move(encoded));
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string path;
    for (const std::string& s : segments)
        path += "/" + s;
    return path.empty() ? "/" : path;
}

// The WHATWG percent-encode sets of a special URL's query and of a fragment.
void percent_encode(std::string_view text, bool fragment, std::string& out) {
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
        encode = encode || (fragment ? c == '`' : (c == '#' || c == '\''));
        if (encode) {
            out.push_back('%');
            append_hex_byte(out, c, HexCase::Upper);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// The input without the tabs and line breaks a URL parser drops wherever they stand.
std::string without_tabs_and_breaks(std::string_view input) {
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            text.push_back(c);
    }
    return text;
}

// Where the scheme ends: a letter, then letters, digits, "+", "-" and ".", then ":"; npos
// without one.
std::size_t scheme_colon(std::string_view text) {
    if (text.empty() || !is_alpha(text[0]))
        return std::string::npos;
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    return i < text.size() && text[i] == ':' ? i : std::string::npos;
}

// Takes the fragment and the query off the end of `rest`, percent-encoded, into the URL.
void take_fragment_and_query(std::string& rest, WebUrl& url) {
    if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
        std::string encoded;
        percent_encode(std::string_view(rest).substr(hash + 1), true, encoded);
        url.fragment = std::move(encoded);
        rest.resize(hash);
    }
    if (std::size_t question = rest.find('?'); question != std::string::npos) {
        std::string encoded;
        percent_encode(std::string_view(rest).substr(question + 1), false, encoded);
        url.query = std::move(encoded);
        rest.resize(question);
    }
}

// The authority's credentials (only whether there are any), host and port, into the URL; the
// port is kept only when it is not the scheme's own. The failure is the parser's text.
Expected<void, std::string> read_authority(std::string_view authority, WebUrl& url) {
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        // A user name or a password that is not empty; a bare "@" (or ":@") is no credential.
        url.has_credentials = !userinfo.empty() && userinfo != ":";
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool bracketed = !authority.empty() && authority.front() == '[';
    std::size_t port_colon = std::string_view::npos;
    if (bracketed) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return unexpected(std::string("invalid IPv6 address"));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return unexpected(std::string("invalid IPv6 address"));
            port_colon = close + 1;
        }
    } else {
        port_colon = authority.find(':');
    }
    if (port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    TRY(parse_host(host, url));
    if (!port.empty()) {
        const std::optional<std::uint16_t> value =
            read_decimal<std::uint16_t>(port, {.plus_sign = false});
        if (!value)
            return unexpected(std::string("invalid port number"));
        std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
        if (*value != default_port)
            url.port = *value;
    }
    return {};
}

}  // namespace

std::string WebUrl::text() const {
    std::string out = scheme;
    out += "://";
    if (host_kind == HostKind::Ipv6) {
        out.push_back('[');
        out += host;
        out.push_back(']');
    } else {
        out += host;
    }
    if (port) {
        out.push_back(':');
        out += std::to_string(*port);
    }
    out += path;
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

Expected<WebUrl, WebUrlError> parse_web_url(std::string_view input) {
    auto fail = [](std::string text) { return unexpected(WebUrlError{false, std::move(text)}); };
    const std::string text = without_tabs_and_breaks(input);
    const std::size_t colon = scheme_colon(text);
    if (colon == std::string::npos)
        return fail("relative URL without a base");

    WebUrl url;
    url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https")
        return unexpected(WebUrlError{true, url.scheme});

    std::string rest = text.substr(colon + 1);
    take_fragment_and_query(rest, url);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::size_t skip = rest.find_first_not_of('/');
    rest.erase(0, skip == std::string::npos ? rest.size() : skip);

    std::size_t path_at = rest.find('/');
    std::string_view authority = std::string_view(rest).substr(0, path_at);
    std::string_view path =
        path_at == std::string::npos ? std::string_view() : std::string_view(rest).substr(path_at);
    if (auto read = read_authority(authority, url); !read)
        return fail(std::move(read.error()));
    url.path = normalize_path(path);
    return url;
}

}  // namespace praxle
