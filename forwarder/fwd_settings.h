// The forwarder's settings: the upstream proxies and the no-proxy list, read
// from a file in the form of harrowd's proxy.env (KEY="value" lines as
// systemd's EnvironmentFile= reads them; the keys http_proxy, https_proxy
// and no_proxy; every other key is ignored).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "no_proxy_match.h"

struct fwd_upstream {
    // Without brackets for IPv6.
    std::string host;
    uint16_t port = 0;
    // "Basic …" from the URL's user and password, percent-decoded; empty
    // for a URL without them.
    std::string authorization;
    // Why requests cannot go through it (a URL the service would refuse,
    // an https:// proxy); empty when they can. Such requests are answered
    // 502 rather than sent direct, which the admin did not ask for.
    std::string problem;
};

struct fwd_settings {
    std::optional<fwd_upstream> http;
    std::optional<fwd_upstream> https;
    no_proxy_rules no_proxy;
};

// The proxy URL `url` (empty: none). Never keeps or shows the password
// anywhere but in `authorization`.
std::optional<fwd_upstream> fwd_upstream_parse(std::string_view url);

// The settings that the text of such a file holds.
fwd_settings fwd_settings_parse(std::string_view text);

// Reads the settings from `path` from now on.
void fwd_settings_watch(std::string path);

// The settings as the file holds them now: it is read again when its
// identity (device, inode, size, modification time) changed since it was
// last read, which one stat(2) tells. A missing file means no proxy at
// all; one that cannot be read leaves the settings it held before.
std::shared_ptr<const fwd_settings> fwd_settings_current();
