/*
 * Keeps one parsed copy of the proxy settings and hands it out by shared pointer. Each call to
 * fwd_settings_current() stats the watched path and compares the result with the identity recorded
 * at the last successful load; only a difference leads to load(), which parses the whole file and
 * then swaps the copy. fwd_settings_watch() has to name the path first, and it does the first look
 * itself. A URL that cannot be used still gives an upstream, marked by its `problem`, so that
 * callers can tell it from no proxy.
 */
#include "fwd_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <glib.h>
#include <glib/gstdio.h>

#include "env_file.h"
#include "vetra.h"

namespace {

struct identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};

    bool operator==(const identity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::string settings_path;
// nullopt: the file was missing when last looked at.
std::optional<identity> last_identity;
// Needed beside last_identity: there nullopt means a missing file, so without this flag a first
// look at a missing file would seem unchanged and skip load().
bool looked = false;
// Never null, and replaced whole rather than edited, so a holder of an older pointer keeps a
// consistent set.
std::shared_ptr<const fwd_settings> current = std::make_shared<fwd_settings>();

// For the log: says that credentials exist but not what they are. Host "::1" with port 3128 is
// shown as "[::1]:3128".
std::string describe(const char *what, const std::optional<fwd_upstream> &upstream)
{
    if (!upstream)
        return std::string(what) + " none";
    std::string out = std::string(what) + " " +
                      (upstream->host.find(':') != std::string::npos ? "[" + upstream->host + "]"
                                                                     : upstream->host) +
                      ":" + std::to_string(upstream->port);
    if (!upstream->authorization.empty())
        out += " with credentials";
    if (!upstream->problem.empty())
        out += " (unusable: " + upstream->problem + ")";
    return out;
}

// False when the file could not be read, so that the next look tries again.
bool load(const std::optional<identity> &seen)
{
    if (!seen) {
        current = std::make_shared<fwd_settings>();
        g_message("No settings file %s: every request goes direct", settings_path.c_str());
        return true;
    }
    g_autofree gchar *text = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(settings_path.c_str(), &text, &length, &error)) {
        g_warning("Failed to read the settings file: %s; the settings stay as they were",
                  error->message);
        return false;
    }
    // Parsed completely before `current` is touched.
    auto settings = std::make_shared<fwd_settings>(fwd_settings_parse(std::string_view(text, length)));
    g_message("Settings from %s: %s, %s, %zu no-proxy entries", settings_path.c_str(),
              describe("HTTP proxy", settings->http).c_str(),
              describe("HTTPS proxy", settings->https).c_str(),
              settings->no_proxy.names.size() + settings->no_proxy.networks.size());
    current = std::move(settings);
    return true;
}

} // namespace

std::optional<fwd_upstream> fwd_upstream_parse(std::string_view url)
{
    if (url.empty())
        return std::nullopt;
    fwd_upstream out;
    const std::string text(url);
    // The copy in `text` gives the C calls a terminated string, which a string_view does not
    // promise.
    if (!vetra_proxy(text.c_str())) {
        out.problem = "not a proxy URL the service accepts";
        return out;
    }
    g_autofree gchar *user = nullptr;
    g_autofree gchar *password = nullptr;
    g_autofree gchar *host = nullptr;
    g_autofree gchar *scheme = nullptr;
    // GLib reports a URL without a port as -1, which the range check below refuses; no default
    // port is filled in.
    gint port = -1;
    // Encoded, so that an escaped ":" or "@" stays in its part.
    if (!g_uri_split_with_user(text.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED),
                               &scheme, &user, &password, nullptr, &host, &port, nullptr, nullptr,
                               nullptr, nullptr) ||
        host == nullptr || port <= 0 || port > 65535) {
        out.problem = "not a proxy URL the service accepts";
        return out;
    }
    out.host = host;
    out.port = static_cast<uint16_t>(port);
    // No return here: host, port and credentials are still filled in, so the log can name the
    // proxy.
    if (g_strcmp0(scheme, "https") == 0)
        out.problem = "a proxy that takes TLS (https://) is not supported yet";
    if (user != nullptr) {
        // Decoded only after the split: user "a%40b" with password "c%3Ad" becomes "a@b:c:d".
        // Without a password the pair ends in the colon.
        g_autofree gchar *plain_user = g_uri_unescape_string(user, nullptr);
        g_autofree gchar *plain_password =
            password != nullptr ? g_uri_unescape_string(password, nullptr) : g_strdup("");
        // GLib returns null for a malformed escape such as "%zz", and for "%00".
        if (plain_user == nullptr || plain_password == nullptr) {
            out.problem = "its user or password does not decode";
            return out;
        }
        std::string pair = std::string(plain_user) + ":" + plain_password;
        g_autofree gchar *encoded =
            g_base64_encode(reinterpret_cast<const guchar *>(pair.data()), pair.size());
        // The clear text goes before the buffer does.
        std::memset(pair.data(), 0, pair.size());
        out.authorization = std::string("Basic ") + encoded;
    }
    return out;
}

fwd_settings fwd_settings_parse(std::string_view text)
{
    fwd_settings out;
    std::string http;
    std::string https;
    std::string noproxy;
    // As systemd does, the last assignment of a name counts.
    for (const auto &[name, value] : env_file::parse(text)) {
        if (name == "http_proxy")
            http = value;
        else if (name == "https_proxy")
            https = value;
        else if (name == "no_proxy")
            noproxy = value;
    }
    // Only the final values are parsed, so a later http_proxy="" cancels an earlier proxy.
    out.http = fwd_upstream_parse(http);
    out.https = fwd_upstream_parse(https);
    out.no_proxy = no_proxy_compile(noproxy);
    return out;
}

void fwd_settings_watch(std::string path)
{
    settings_path = std::move(path);
    // Forces a load even if the new path leads to the same file as the old one.
    looked = false;
    fwd_settings_current();
}

std::shared_ptr<const fwd_settings> fwd_settings_current()
{
    GStatBuf st;
    std::optional<identity> seen;
    // The stat comes before the read: if the file is replaced in between, the older identity is
    // recorded and the next call reads again.
    if (g_stat(settings_path.c_str(), &st) == 0) {
        seen = identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    } else if (errno != ENOENT) {
        // The file may be there; what it held before stays in force.
        return current;
    }
    // The identity is recorded only after a successful load; a failed read is thus retried at the
    // next call, even if the file has not changed.
    if ((!looked || seen != last_identity) && load(seen)) {
        looked = true;
        last_identity = seen;
    }
    return current;
}
