#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "no_proxy_match.h"

namespace {

struct Case {
    const char *list;
    const char *host;
    bool direct;
};

void expect_all(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        const no_proxy_rules rules = no_proxy_compile(c.list);
        EXPECT_EQ(no_proxy_matches(rules, c.host), c.direct)
            << "list \"" << c.list << "\", host \"" << c.host << "\"";
    }
}

TEST(NoProxyMatch, NamesWithAndWithoutTheDotCoverTheNameAndItsSubdomains)
{
    expect_all({
        {"example.com", "example.com", true},
        {"example.com", "a.example.com", true},
        {"example.com", "a.b.example.com", true},
        {".example.com", "example.com", true},
        {".example.com", "a.example.com", true},
        // A suffix that is not at a dot is another name.
        {"example.com", "notexample.com", false},
        {".example.com", "notexample.com", false},
        {"example.com", "example.com.evil.test", false},
        {"a.example.com", "example.com", false},
        // Case and the host's trailing dot do not count.
        {"Example.COM", "a.EXAMPLE.com", true},
        {"example.com", "a.example.com.", true},
        {"example.com.", "example.com", true},
        {"localhost", "localhost", true},
        {"localhost", "localhost.localdomain", false},
        {"", "example.com", false},
        {"a.test,example.com", "x.example.com", true},
        {" example.com ,b.test", "example.com", true},
    });
}

TEST(NoProxyMatch, AddressesCompareByValue)
{
    expect_all({
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        // A name entry never matches an address, nor the other way round.
        {"127.0.0.1", "localhost", false},
        {"27.0.0.1", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"::1", "::1", true},
        {"::1", "[0:0:0:0:0:0:0:1]", true},
        {"fd00::1", "[fd00::2]", false},
        {"0:0::1", "[::1]", true},
        // The forms the resolver reads as this address.
        {"127.0.0.2", "127.2", true},
        {"127.0.0.1", "0x7f000001", true},
        {"127.0.0.1", "2130706433", true},
        {"127.0.0.1", "127.0.0.1.", true},
        {"10.1.2.3", "[::ffff:10.1.2.3]", true},
        // IPv4 and IPv6 addresses are different values.
        {"::1", "127.0.0.1", false},
    });
}

TEST(NoProxyMatch, NetworksCoverTheirAddresses)
{
    expect_all({
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        // Bits beyond the prefix do not narrow the network.
        {"10.1.2.3/8", "10.9.9.9", true},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "[::1]", false},
        {"fd00::/8", "[fd12:3456::1]", true},
        {"fd00::/8", "[fe80::1]", false},
        {"2001:db8::/33", "[2001:db8:7fff::1]", true},
        {"2001:db8::/33", "[2001:db8:8000::1]", false},
        {"::/0", "[2001:db8::1]", true},
        {"127.0.0.0/8", "127.9", true},
        {"10.0.0.0/8", "[::ffff:10.0.0.1]", true},
        // A network never matches a name.
        {"10.0.0.0/8", "ten.example", false},
    });
}

TEST(NoProxyMatch, EntriesTheServiceRefusesMatchNothing)
{
    expect_all({
        {"*", "example.com", false},
        {"*", "127.0.0.1", false},
        {"*.example.com", "a.example.com", false},
        {"example.com:443", "example.com", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {",,", "example.com", false},
        {".", "example.com", false},
        // A refused entry leaves the others in force.
        {"*,example.com", "example.com", true},
    });
}

} // namespace
