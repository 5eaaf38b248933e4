// Validation layer: decides which proxy settings are acceptable.
#pragma once

#include <glib.h>

// Longest accepted proxy URL, in bytes.
#define VETRA_PROXY_MAX_LENGTH 2048
// Caps on a no-proxy list: entries and bytes.
#define VETRA_NOPROXY_MAX_ENTRIES 1000
#define VETRA_NOPROXY_MAX_LENGTH 5000

// TRUE for the empty text (it clears the setting) and for URLs of the form
// http[s]://[USER[:PASS]@]HOST:PORT[/], scheme in lower case only. USER and
// PASS hold only RFC 3986 userinfo characters (unreserved, sub-delims, valid
// %XX escapes); the first ":" ends USER, PASS may hold further
// ":"; neither may be empty once its separator is written. HOST is a
// dotted-quad IPv4 address (no leading zeros), a bracketed IPv6 literal
// without zone id or a DNS name (labels of 1-63 letters, digits and inner
// hyphens, 253 bytes at most, single labels allowed, no trailing dot, last
// label not numeric). PORT is 1-65535 in plain decimal and required. At
// most one "/" may follow; at most VETRA_PROXY_MAX_LENGTH bytes. FALSE for
// NULL and for anything else. The text is neither changed nor kept.
gboolean vetra_proxy(const gchar *proxy);

// TRUE for the empty text and for comma-separated entries, each an IPv4 or
// unbracketed IPv6 address, an IPv4 or IPv6 CIDR network (prefix 0-32 or
// 0-128, plain decimal) or a domain name with an optional single leading
// dot (same name rules as above, so "localhost" is fine). No empty entry,
// no blanks, at most VETRA_NOPROXY_MAX_ENTRIES entries and
// VETRA_NOPROXY_MAX_LENGTH bytes. FALSE for NULL. The text is neither
// changed nor kept.
gboolean vetra_noproxy(const gchar *noproxy);

// Why a value is refused. The two functions above answer from the same
// checks, so a value is accepted exactly when its reason is VETRA_VALID.
// For a proxy URL the first fault from left to right is named; none of
// them needs the refused text to be shown, so a password is never echoed.
typedef enum {
    VETRA_VALID = 0,
    // NULL instead of a text.
    VETRA_NO_TEXT,
    // Longer than VETRA_PROXY_MAX_LENGTH or VETRA_NOPROXY_MAX_LENGTH bytes.
    VETRA_TOO_LONG,

    // Proxy URLs.
    // Not "http://" or "https://" in lower case.
    VETRA_SCHEME,
    // "@host" or ":pass@host".
    VETRA_USER_EMPTY,
    // A character in the user that must be percent-encoded.
    VETRA_USER_CHARACTER,
    // A "%" in the user that does not start a %XX escape.
    VETRA_USER_ESCAPE,
    // "user:@host".
    VETRA_PASSWORD_EMPTY,
    VETRA_PASSWORD_CHARACTER,
    VETRA_PASSWORD_ESCAPE,
    // More than one "@": one of them belongs to the user or password and
    // must be written "%40".
    VETRA_RAW_AT,
    // Nothing between "://" (or "@") and the port.
    VETRA_HOST_MISSING,
    // Not an IPv4 address, a bracketed IPv6 literal or a DNS name.
    VETRA_HOST,
    // An IPv6 address without the brackets a URL needs around it.
    VETRA_IPV6_UNBRACKETED,
    VETRA_PORT_MISSING,
    // Not a plain decimal number (a sign, a letter, a leading zero).
    VETRA_PORT_NOT_DECIMAL,
    // 0, or above 65535.
    VETRA_PORT_RANGE,
    // A path, a query or a fragment after the port; one "/" is all that may
    // follow it.
    VETRA_PATH,

    // No-proxy lists; all but VETRA_TOO_MANY_ENTRIES are about one entry.
    // More than VETRA_NOPROXY_MAX_ENTRIES entries.
    VETRA_TOO_MANY_ENTRIES,
    // Two commas in a row, or one at an end.
    VETRA_ENTRY_EMPTY,
    // A blank or another white-space character.
    VETRA_ENTRY_BLANK,
    // A "*": all sub-domains are written with a leading dot.
    VETRA_ENTRY_WILDCARD,
    // An address with a prefix length that is not 0-32 (IPv4) or 0-128
    // (IPv6) in plain decimal.
    VETRA_ENTRY_PREFIX,
    // Neither an address, nor a network, nor a domain name.
    VETRA_ENTRY,
} vetra_reason;

// The reason vetra_proxy() gives its answer.
vetra_reason vetra_proxy_reason(const gchar *proxy);

// The reason vetra_noproxy() gives its answer. For a fault of one entry,
// its 1-based position in the list goes to `entry`, which is 0 otherwise;
// `entry` may be NULL.
vetra_reason vetra_noproxy_reason(const gchar *noproxy, guint *entry);

// TRUE for the characters that may stand as they are in a proxy URL's
// user or password (RFC 3986 unreserved and sub-delims); every other byte
// has to be percent-encoded there.
gboolean vetra_userinfo_char(gchar c);
