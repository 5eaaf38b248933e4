/*
 * Explains a refused value by putting it through the vetra check again on the client and wording
 * the reason code that comes back. Both public functions share describe() for the wording, but
 * answer an over-long value themselves because each has its own limit. The no-proxy path also gets
 * a position from the check, which decides whether the text speaks of one entry or of the whole
 * list.
 */
#include "ctl_refusal.h"

#include <string_view>
#include <vector>

#include "no_proxy_list.h"
#include "ctl_output.h"
#include "vetra.h"

namespace {

// The VETRA_ENTRY phrases, from VETRA_ENTRY_EMPTY on, have no subject, because
// ctl_explain_no_proxy() puts "entry N" in front of them; the others stand alone. A reason that
// matches no case gives the empty text, as VETRA_VALID does.
std::string describe(vetra_reason reason)
{
    switch (reason) {
    case VETRA_VALID:
        return "";
    case VETRA_NO_TEXT:
        return "there is no value";
    // Both callers catch this reason first to name their limit in bytes, so this is only a
    // fallback.
    case VETRA_TOO_LONG:
        return "it is too long";
    case VETRA_SCHEME:
        return "the URL must start with http:// or https://, in lower case";
    case VETRA_USER_EMPTY:
        return "the user name before the password or \"@\" is empty";
    case VETRA_USER_CHARACTER:
        return "the user name holds a character that must be percent-encoded "
               "(give it with --user, which encodes it)";
    case VETRA_USER_ESCAPE:
        return "a \"%\" in the user name does not start a %XX escape (write \"%\" itself as %25)";
    case VETRA_PASSWORD_EMPTY:
        return "the password is empty (leave out the \":\" after the user name)";
    case VETRA_PASSWORD_CHARACTER:
        return "the password holds a character that must be percent-encoded "
               "(give it with --user, which encodes it)";
    case VETRA_PASSWORD_ESCAPE:
        return "a \"%\" in the password does not start a %XX escape (write \"%\" itself as %25)";
    case VETRA_RAW_AT:
        return "the URL holds more than one \"@\": one in the user name or password must be "
               "written %40 (give them with --user, which encodes them)";
    case VETRA_HOST_MISSING:
        return "the host is missing";
    case VETRA_HOST:
        return "the host is not an IPv4 address, an IPv6 address in brackets or a DNS name";
    case VETRA_IPV6_UNBRACKETED:
        return "an IPv6 address needs brackets around it: http://[ADDRESS]:PORT";
    case VETRA_PORT_MISSING:
        return "the port is missing: write HOST:PORT";
    case VETRA_PORT_NOT_DECIMAL:
        return "the port is not a plain decimal number";
    case VETRA_PORT_RANGE:
        return "the port is not in the range 1-65535";
    case VETRA_PATH:
        return "nothing but one \"/\" may follow the port (no path, query or fragment)";
    case VETRA_TOO_MANY_ENTRIES:
        return "the list has more than " + std::to_string(VETRA_NOPROXY_MAX_ENTRIES) + " entries";
    case VETRA_ENTRY_EMPTY:
        return "is empty (two commas in a row, or one at an end)";
    case VETRA_ENTRY_BLANK:
        return "holds a blank: entries are separated by commas alone";
    case VETRA_ENTRY_WILDCARD:
        return "holds a \"*\": write .example.com for a domain and all its sub-domains";
    case VETRA_ENTRY_PREFIX:
        return "has a network prefix outside 0-32 (IPv4) or 0-128 (IPv6)";
    case VETRA_ENTRY:
        return "is not an IP address, a network (ADDRESS/PREFIX) or a domain name";
    }
    return "";
}

} // namespace

std::string ctl_explain_proxy(const char *url)
{
    const vetra_reason reason = vetra_proxy_reason(url);
    if (reason == VETRA_TOO_LONG)
        return "the URL is longer than " + std::to_string(VETRA_PROXY_MAX_LENGTH) + " bytes";
    return describe(reason);
}

// After add-no-proxy or remove-no-proxy, harrowctl passes the list it worked out itself, so the
// position counts entries of that result, not the arguments typed.
std::string ctl_explain_no_proxy(const char *list)
{
    guint position = 0;
    const vetra_reason reason = vetra_noproxy_reason(list, &position);
    // Tested before the position, so an over-long list is reported as a whole whatever the
    // position holds.
    if (reason == VETRA_TOO_LONG)
        return "the list is longer than " + std::to_string(VETRA_NOPROXY_MAX_LENGTH) + " bytes";
    // Positions count from 1; 0 means that no single entry is to blame. Returning here also keeps
    // the unsigned position - 1 below from wrapping around.
    if (position == 0)
        return describe(reason);
    const std::vector<std::string> entries = no_proxy_split(list);
    std::string entry = "entry " + std::to_string(position);
    // The bound matters because the split here and the check's count are separate. With position
    // 2, entries[1] is quoted; if it is empty, the quote is left out and VETRA_ENTRY_EMPTY reads
    // "entry 2 is empty (...)".
    if (position <= entries.size() && !entries[position - 1].empty())
        entry += " (\"" + ctl_printable(entries[position - 1]) + "\")";
    return entry + " " + describe(reason);
}
