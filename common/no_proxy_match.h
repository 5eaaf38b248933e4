// Which hosts a no-proxy list sends direct: one reading of the list for
// every part of the system that decides by it itself (the forwarder now,
// harrowctl check later).
//
// The entries, comma-separated, as the service accepts them:
//
// - A domain name, with or without one leading dot: "example.com" and
//   ".example.com" both match example.com itself and every name below it
//   (a.example.com, a.b.example.com), never notexample.com. That is how
//   curl, git, Python's urllib and Node's undici read both; wget, Go and
//   apt let ".example.com" cover the sub-domains only, which is why
//   harrowd's documentation advises writing both forms, and a list written
//   that way means the same here.
// - An IPv4 or IPv6 address, compared by value with a host that is an
//   address: "::1" matches "[::1]" and "0:0::1".
// - A CIDR network, "10.0.0.0/8" or "fd00::/8": every address in it; bits
//   beyond the prefix are ignored, and /0 covers its whole family.
//
// Names compare ASCII case-insensitively, and a trailing dot of the host
// (or of a name entry) is ignored. A host whose last label is numeric can
// only be an IPv4 address and is read in every inet_aton(3) form
// ("127.1", "0x7f000001", "2130706433"), as the resolver that the
// connection uses reads it; an IPv4-mapped IPv6 host ("::ffff:10.1.2.3")
// compares as its IPv4 address, which is where it connects. Blanks around
// an entry are ignored.
//
// The service refuses "*", "*.example.com" and "host:port"; such an entry,
// like any other that is none of the above, matches nothing here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A list, read once for many matches.
struct no_proxy_rules {
    // Lower case, without the leading and trailing dot.
    std::vector<std::string> names;
    struct network {
        // AF_INET's 4 or AF_INET6's 16 bytes, in network order.
        std::array<uint8_t, 16> address{};
        unsigned length = 0;
        unsigned prefix = 0;
    };
    // An address entry is a network of its whole length.
    std::vector<network> networks;
};

no_proxy_rules no_proxy_compile(std::string_view list);

// `host` as a URL or a CONNECT request names it: a name, an IPv4 address,
// or an IPv6 address with or without its brackets; no port.
bool no_proxy_matches(const no_proxy_rules &rules, std::string_view host);
