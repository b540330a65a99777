/*
 * Decides who gets an answer from the web panel, through plain functions that share no state. At
 * start-up the panel draws its token with make_token(), and an empty result stops the start. Each
 * request then passes host_allowed() first; requests for anything but the page's own files must
 * also present the token, which presented_token() extracts and token_matches() compares. Writes
 * that carry an Origin header go through origin_allowed() too, which strips the scheme and leaves
 * the rest to host_allowed().
 */
#include "web_access.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "number_grammar.h"

namespace panel {
namespace {

constexpr size_t kTokenBytes = 32;

bool is_ipv4(const std::string &text) {
    struct in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}
bool is_ipv6(const std::string &text) {
    struct in6_addr a;
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool is_wildcard(const std::string &host) { return host == "0.0.0.0" || host == "::"; }

bool parse_port(const std::string &text, int *port) {
    // At most five digits keep std::stoi() within int, so it cannot throw: "99999" converts and
    // then fails the range check, while "123456" never gets there.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int p = std::stoi(text);
    if (p > 65535)
        return false;
    *port = p;
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port", as a Host header carries them;
// the host comes back without brackets, lower case, and port -1 when absent.
bool split_host_header(const std::string &value, std::string *host, int *port) {
    std::string rest;
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close == std::string::npos)
            return false;
        *host = value.substr(1, close - 1);
        if (!is_ipv6(*host))
            return false;
        // For "[::1]:8080" the host is "::1" and rest is ":8080"; rest keeps its colon so that the
        // last line can tell a port from stray text such as "[::1]x".
        rest = value.substr(close + 1);
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
        // host and ":1" as its port, which is not all digits.
        size_t colon = value.find(':');
        *host = value.substr(0, colon);
        rest = colon == std::string::npos ? "" : value.substr(colon);
    }
    std::transform(host->begin(), host->end(), host->begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    *port = -1;
    if (rest.empty())
        return !host->empty();
    return rest[0] == ':' && parse_port(rest.substr(1), port);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool random_bytes(unsigned char *data, size_t size) {
    size_t got = 0;
    while (got < size) {
        // getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what it has.
        ssize_t n = getrandom(data + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == size)
        return true;
    // A kernel older than getrandom(2) still has its urandom device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The fallback fills the whole buffer again, overwriting any part getrandom() had written.
    got = 0;
    while (got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file counts as failure here; going on after a read of 0 would loop forever.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == size;
}

}  // namespace

bool is_loopback_address(const std::string &host) {
    struct in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    struct in6_addr a6;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool parse_http_address(const std::string &text, HttpAddress *address, std::string *error) {
    // Filled in locally, so *address stays untouched on failure; a bare port keeps the default
    // host.
    HttpAddress a;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        // In "[::1]:8080" the match is at 4, so the host is the three characters from 1 and the
        // port starts at 6.
        size_t close = text.find("]:");
        if (close == std::string::npos || !is_ipv6(text.substr(1, close - 1))) {
            *error = "bad --http '" + text + "' ([IPV6]:PORT needs an IPv6 address and a port)";
            return false;
        }
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        // The last colon splits, so "::1:80" gives the host "::1", which the IPv4 check refuses:
        // IPv6 needs its brackets.
        size_t colon = text.rfind(':');
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host == "localhost")
            a.host = "127.0.0.1";
        if (!is_ipv4(a.host)) {
            *error = "bad --http '" + text + "' (ADDR must be an IP address or localhost)";
            return false;
        }
    }
    long number;
    if (!tools::parse_number(port, 0, 65535, &number)) {
        *error = "bad --http '" + text + "' (PORT, ADDR:PORT or [IPV6]:PORT; PORT 0..65535)";
        return false;
    }
    a.port = static_cast<int>(number);
    *address = a;
    return true;
}

bool host_allowed(const HttpAddress &bound, const std::string &host_header) {
    std::string host;
    int port;
    if (!split_host_header(host_header, &host, &port))
        return false;
    // Browsers leave out the port when it is 80, so a missing one passes only on a panel bound
    // there; "localhost" is refused on 8080. The bound port must be the real one, not 0.
    if (port != (port == -1 && bound.port == 80 ? -1 : bound.port))
        return false;
    struct in6_addr named, own;
    // Comparing the binary form lets different spellings of one IPv6 address match, such as
    // "0:0:0:0:0:0:0:1" and "::1".
    if (host == bound.host || (inet_pton(AF_INET6, host.c_str(), &named) == 1 &&
                               inet_pton(AF_INET6, bound.host.c_str(), &own) == 1 &&
                               memcmp(&named, &own, sizeof named) == 0))
        return true;
    if (host == "localhost")
        return is_loopback_address(bound.host) || is_wildcard(bound.host);
    return is_wildcard(bound.host) && (is_ipv4(host) || is_ipv6(host));
}

bool origin_allowed(const HttpAddress &bound, const std::string &origin) {
    static const char kScheme[] = "http://";
    if (lower(origin.substr(0, sizeof kScheme - 1)) != kScheme)
        return false;
    const std::string name = origin.substr(sizeof kScheme - 1);
    return name.find('/') == std::string::npos && host_allowed(bound, name);
}

std::string make_token(std::string *error) {
    unsigned char bytes[kTokenBytes];
    if (!random_bytes(bytes, sizeof bytes)) {
        *error = std::string("web panel: no random bytes for its token: ") + strerror(errno);
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: 0xA7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool token_matches(const std::string &given, const std::string &token) {
    // An empty token matches nothing, not even an empty guess.
    if (token.empty() || given.size() != token.size())
        return false;
    // Every byte is looked at, so the time says nothing about where a guess
    // goes wrong.
    volatile unsigned char difference = 0;
    for (size_t k = 0; k < token.size(); ++k)
        difference = difference | static_cast<unsigned char>(given[k] ^ token[k]);
    return difference == 0;
}

std::string presented_token(const std::string &authorization, const std::string &cookie_header,
                            const std::string &cookie_name) {
    // An Authorization header decides alone: with another scheme or no token in it, the cookie is
    // not tried.
    if (!authorization.empty()) {
        static const char kBearer[] = "bearer ";
        const std::string value = trimmed(authorization);
        if (lower(value.substr(0, sizeof kBearer - 1)) != kBearer)
            return "";
        return trimmed(value.substr(sizeof kBearer - 1));
    }
    for (size_t at = 0; at < cookie_header.size();) {
        // Without a further ';' the pair runs to the end of the header, and the step past it ends
        // the loop.
        size_t end = std::min(cookie_header.find(';', at), cookie_header.size());
        const std::string pair = trimmed(cookie_header.substr(at, end - at));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, cookie_name) == 0 &&
            equals == cookie_name.size())
            return pair.substr(equals + 1);
        at = end + 1;
    }
    return "";
}

}  // namespace panel
