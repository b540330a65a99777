// Who may reach the web panel: the address it listens on, the names a
// request may give it (Host and Origin), and the token that every read and
// write must carry, so that the panel is as private as the host's 0600 IPC
// objects.
#pragma once

#include <string>

namespace panel {

// Where the panel listens: an IP literal (IPv6 without brackets) and a port
// (0: any free one).
struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// Parses "PORT", "ADDR:PORT" or "[V6ADDR]:PORT"; "localhost" stands for
// 127.0.0.1. Host names are refused: the Host header check needs a literal.
bool parse_http_address(const std::string &text, HttpAddress *address, std::string *error);
// True for 127.0.0.0/8 and ::1.
bool is_loopback_address(const std::string &host);

// Whether a Host header ("127.0.0.1:8080", "localhost:8080", "[::1]:8080")
// names the panel bound at `bound`: its own address, or localhost on a
// loopback or wildcard address, or any IP literal on a wildcard address,
// always with the bound port. Other names are refused, so that a foreign
// domain resolved to this address (DNS rebinding) cannot reach it.
bool host_allowed(const HttpAddress &bound, const std::string &host_header);
// Whether an Origin header is the panel's own page: http:// and a name that
// host_allowed() takes, so that each loopback alias is accepted alike.
bool origin_allowed(const HttpAddress &bound, const std::string &origin);

// 256 random bits from the kernel, as 64 hex digits; "" with *error set when
// there is no randomness to be had.
std::string make_token(std::string *error);
// Whether given is the token, in a time that depends on the lengths alone.
bool token_matches(const std::string &given, const std::string &token);
// The token a request presents: "Authorization: Bearer TOKEN" when that
// header is there, else the value of the named cookie; "" for none.
std::string presented_token(const std::string &authorization, const std::string &cookie_header,
                            const std::string &cookie_name);

}  // namespace panel
