// harrowctl: shows and changes the device's global proxy settings through
// the service com.zorvik.Proxy1 on the system bus.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>

#include "ctl_bus.h"
#include "ctl_credentials.h"
#include "ctl_noproxy.h"
#include "ctl_output.h"
#include "ctl_refusal.h"
#include "ctl_settings.h"

namespace {

// Exit statuses, as --help and harrowctl(1) list them.
enum exit_status : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_REFUSED = 3,
    EXIT_DENIED = 4,
    EXIT_UNAVAILABLE = 5,
};

constexpr const char *USAGE = R"(Usage: harrowctl [OPTIONS] [COMMAND]

Shows and changes the device's global proxy settings, which the service
com.zorvik.Proxy1 (harrowd) keeps.

Commands:
  status                     show the settings (the default)
  set-http-proxy URL         set the HTTP proxy, http://[USER[:PASSWORD]@]HOST:PORT
  set-https-proxy URL        set the HTTPS proxy, https://[USER[:PASSWORD]@]HOST:PORT
  set-no-proxy ENTRY...      set the no-proxy list: IP addresses, networks
                             (ADDRESS/PREFIX) and domain names (.example.com
                             for a domain and its sub-domains)
  add-no-proxy ENTRY...      add entries to the no-proxy list
  remove-no-proxy ENTRY...   remove entries from the no-proxy list
  clear http|https|no-proxy|all
                             clear one setting, or all three
  monitor                    print each change as the service announces it,
                             until interrupted

An ENTRY may hold several, comma-separated.

Options:
  -u, --user NAME            with set-http-proxy and set-https-proxy: put NAME
                             and a password into the URL, percent-encoded; the
                             password is asked for on the terminal, without echo
      --password-stdin       with --user: read the password from the first line
                             of standard input instead
      --json                 with status: print one JSON object
  -h, --help                 show this help
      --version              show the version

Exit status:
  0  done
  1  failed for another reason
  2  usage error
  3  the service refused the value
  4  not authorized (polkit refused the action)
  5  the service is not available (no system bus, not installed, failed to start)
)";

struct options {
    std::optional<std::string> user;
    bool password_stdin = false;
    bool json = false;
};

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "harrowctl: %s\n\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

void say(const std::string &message)
{
    std::fprintf(stderr, "harrowctl: %s\n", message.c_str());
}

// The message for a failed call and the exit status it makes. `doing` is
// what failed ("change the HTTP proxy"), `action` the polkit action the call
// needed, `explanation` what the rules say about a refused value.
int report(const ctl_bus_error &error, const std::string &doing, const char *action = nullptr,
           const std::string &explanation = "")
{
    const std::string detail = error.name.empty() || error.kind != ctl_failure::other
                                   ? error.message
                                   : error.name + ": " + error.message;
    switch (error.kind) {
    case ctl_failure::refused:
        say("the service refused the value: " + detail);
        if (!explanation.empty())
            say(explanation);
        return EXIT_REFUSED;
    case ctl_failure::denied:
        say("not authorized to " + doing + ": " + detail);
        if (action != nullptr)
            say(std::string("run it as root, or have a polkit rule grant the action ") + action +
                " (see harrowctl(1))");
        return EXIT_DENIED;
    case ctl_failure::no_bus:
        say("cannot connect to the system bus: " + detail);
        return EXIT_UNAVAILABLE;
    case ctl_failure::unavailable:
        say("the proxy settings service is not available: " + detail);
        return EXIT_UNAVAILABLE;
    case ctl_failure::none:
    case ctl_failure::other:
        break;
    }
    say("failed to " + doing + ": " + detail);
    return EXIT_FAILED;
}

// The bus and the three settings on it; nullptr when either failed, with
// the message out and the exit status in `status`.
GDBusConnection *connect_and_read(ctl_values &values, const std::string &doing, int &status)
{
    ctl_bus_error error;
    g_autoptr(GDBusConnection) bus = ctl_bus_connect(error);
    if (!bus || !ctl_bus_get_values(bus, values, error)) {
        status = report(error, doing);
        return nullptr;
    }
    return static_cast<GDBusConnection *>(g_steal_pointer(&bus));
}

int status(const options &opts)
{
    ctl_values values;
    int failed;
    g_autoptr(GDBusConnection) bus = connect_and_read(values, "read the settings", failed);
    if (!bus)
        return failed;
    const std::string text = opts.json ? ctl_format_status_json(values) : ctl_format_status(values);
    std::fputs(text.c_str(), stdout);
    return EXIT_OK;
}

// One setter call; a refusal is explained by the same rules the service
// applies.
int set(GDBusConnection *bus, ctl_setting setting, const char *value)
{
    const ctl_setting_names &names = ctl_names(setting);
    ctl_bus_error error;
    if (ctl_bus_set(bus, setting, value, error))
        return EXIT_OK;
    std::string explanation;
    if (error.kind == ctl_failure::refused)
        explanation = setting == ctl_setting::no_proxy ? ctl_explain_no_proxy(value)
                                                       : ctl_explain_proxy(value);
    return report(error, std::string("change the ") + names.what, names.action, explanation);
}

int connect_and_set(ctl_setting setting, const char *value)
{
    ctl_bus_error error;
    g_autoptr(GDBusConnection) bus = ctl_bus_connect(error);
    if (!bus)
        return report(error, std::string("change the ") + ctl_names(setting).what);
    return set(bus, setting, value);
}

int set_proxy(ctl_setting setting, const std::string &url, const options &opts)
{
    if (!opts.user) {
        if (opts.password_stdin)
            return usage_error("--password-stdin goes with --user");
        if (ctl_userinfo_in(url) == ctl_userinfo::user_and_password)
            say("warning: the password is on the command line, where other local users can read "
                "it; give the user with --user and the password at the prompt or with "
                "--password-stdin");
        return connect_and_set(setting, url.c_str());
    }
    if (url.find("://") == std::string::npos)
        return usage_error("with --user the URL is http://HOST:PORT or https://HOST:PORT");
    if (ctl_userinfo_in(url) != ctl_userinfo::none)
        return usage_error("the URL already holds a user: give it with --user or in the URL, "
                           "not both");

    ctl_secret password(CTL_PASSWORD_MAX);
    std::string read_error;
    const bool read = opts.password_stdin
                          ? ctl_read_password_line(STDIN_FILENO, password, read_error)
                          : ctl_read_password_from_terminal(*opts.user, password, read_error);
    if (!read) {
        say(read_error);
        return EXIT_FAILED;
    }
    // Room for every byte of user and password as %XX.
    ctl_secret composed(url.size() + 3 * (opts.user->size() + password.size()) + 2);
    const bool fits = ctl_compose_proxy_url(url, *opts.user, password.view(), composed);
    password.clear();
    if (!fits) {
        say("the URL with the user and the password does not fit");
        return EXIT_FAILED;
    }
    return connect_and_set(setting, composed.c_str());
}

// add-no-proxy and remove-no-proxy: read the list, edit it here, set it.
int edit_no_proxy(bool add, const std::vector<std::string> &arguments)
{
    ctl_values values;
    int failed;
    g_autoptr(GDBusConnection) bus = connect_and_read(values, "read the no-proxy list", failed);
    if (!bus)
        return failed;
    const std::string &before = values[static_cast<size_t>(ctl_setting::no_proxy)];
    std::vector<std::string> absent;
    const std::string after = add ? ctl_add_no_proxy(before, arguments)
                                  : ctl_remove_no_proxy(before, arguments, absent);
    for (const std::string &entry : absent)
        say("\"" + ctl_printable(entry) + "\" is not in the no-proxy list");
    // Nothing to change needs no authorization.
    if (after == before)
        return EXIT_OK;
    return set(bus, ctl_setting::no_proxy, after.c_str());
}

int clear(const std::string &target)
{
    for (const auto &[name, setting] : {std::pair{"http", ctl_setting::http},
                                        std::pair{"https", ctl_setting::https},
                                        std::pair{"no-proxy", ctl_setting::no_proxy}}) {
        if (target == name)
            return connect_and_set(setting, "");
    }
    if (target != "all")
        return usage_error("clear takes http, https, no-proxy or all, not \"" +
                           ctl_printable(target) + "\"");
    ctl_bus_error error;
    g_autoptr(GDBusConnection) bus = ctl_bus_connect(error);
    if (bus && ctl_bus_clear_all(bus, error))
        return EXIT_OK;
    return report(error, "clear the settings", CTL_HANDLE_REQUEST_ACTION);
}

struct monitor_state {
    GMainLoop *loop;
    int status = EXIT_OK;
};

void print_change(const char *property, const char *value, void *) noexcept
{
    const std::string line = ctl_format_change(property, value);
    std::fputs(line.c_str(), stdout);
    // A pipe sees each change at once.
    std::fflush(stdout);
}

gboolean on_stop_signal(gpointer data) noexcept
{
    g_main_loop_quit(static_cast<monitor_state *>(data)->loop);
    return G_SOURCE_CONTINUE;
}

void on_bus_closed(GDBusConnection *, gboolean, GError *, gpointer data) noexcept
{
    auto *state = static_cast<monitor_state *>(data);
    say("the system bus closed the connection");
    state->status = EXIT_UNAVAILABLE;
    g_main_loop_quit(state->loop);
}

int monitor()
{
    ctl_bus_error error;
    g_autoptr(GDBusConnection) bus = ctl_bus_connect(error);
    if (!bus)
        return report(error, "monitor the settings");
    // The shared connection would end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    monitor_state state{loop};
    const guint subscription = ctl_bus_watch_changes(bus, print_change, nullptr);
    const gulong closed_handler =
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &state);
    const guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &state);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &state);

    if (ctl_bus_sync(bus, error)) {
        say("watching the proxy settings; Ctrl-C stops");
        g_main_loop_run(loop);
    } else {
        state.status = report(error, "monitor the settings");
    }

    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_signal_handler_disconnect(bus, closed_handler);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return state.status;
}

enum class command {
    status,
    set_http_proxy,
    set_https_proxy,
    set_no_proxy,
    add_no_proxy,
    remove_no_proxy,
    clear,
    monitor
};

struct command_row {
    const char *name;
    command which;
    // Arguments after the command's name; max -1 for any number.
    int min_args;
    int max_args;
    const char *arguments;
};

constexpr command_row COMMANDS[] = {
    {"status", command::status, 0, 0, ""},
    {"set-http-proxy", command::set_http_proxy, 1, 1, " URL"},
    {"set-https-proxy", command::set_https_proxy, 1, 1, " URL"},
    {"set-no-proxy", command::set_no_proxy, 1, -1, " ENTRY..."},
    {"add-no-proxy", command::add_no_proxy, 1, -1, " ENTRY..."},
    {"remove-no-proxy", command::remove_no_proxy, 1, -1, " ENTRY..."},
    {"clear", command::clear, 1, 1, " http|https|no-proxy|all"},
    {"monitor", command::monitor, 0, 0, ""},
};

int run(const command_row &row, const std::vector<std::string> &args, const options &opts)
{
    const bool sets_proxy = row.which == command::set_http_proxy ||
                            row.which == command::set_https_proxy;
    if ((opts.user || opts.password_stdin) && !sets_proxy)
        return usage_error(std::string(opts.user ? "--user" : "--password-stdin") +
                           " goes with set-http-proxy and set-https-proxy");
    if (opts.json && row.which != command::status)
        return usage_error("--json goes with status");

    switch (row.which) {
    case command::status:
        return status(opts);
    case command::set_http_proxy:
        return set_proxy(ctl_setting::http, args[0], opts);
    case command::set_https_proxy:
        return set_proxy(ctl_setting::https, args[0], opts);
    case command::set_no_proxy:
        return connect_and_set(ctl_setting::no_proxy, ctl_join_no_proxy(args).c_str());
    case command::add_no_proxy:
        return edit_no_proxy(true, args);
    case command::remove_no_proxy:
        return edit_no_proxy(false, args);
    case command::clear:
        return clear(args[0]);
    case command::monitor:
        return monitor();
    }
    return EXIT_FAILED;
}

// What getopt_long found wrong, in our words: `option` is its answer,
// `word` the argument it stopped at.
std::string option_error(int option, std::string_view word)
{
    const bool long_option = word.starts_with("--");
    const std::string given = long_option ? std::string(word.substr(0, word.find('=')))
                                          : std::string("-") + static_cast<char>(optopt);
    if (option == ':')
        return "option " + given + " needs a value";
    // A known long option given a value it does not take.
    if (long_option && optopt != 0)
        return "option " + given + " takes no value";
    return "unknown option " + ctl_printable(given);
}

} // namespace

int main(int argc, char **argv)
{
    enum { OPT_PASSWORD_STDIN = 0x100, OPT_JSON, OPT_VERSION };
    static const struct option LONG_OPTIONS[] = {
        {"user", required_argument, nullptr, 'u'},
        {"password-stdin", no_argument, nullptr, OPT_PASSWORD_STDIN},
        {"json", no_argument, nullptr, OPT_JSON},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };

    options opts;
    int option;
    // Our own messages, with our name rather than the path we were run as.
    opterr = 0;
    while ((option = getopt_long(argc, argv, ":u:h", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'u':
            opts.user = optarg;
            break;
        case OPT_PASSWORD_STDIN:
            opts.password_stdin = true;
            break;
        case OPT_JSON:
            opts.json = true;
            break;
        case 'h':
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        case OPT_VERSION:
            std::printf("harrowctl %s\n", HARROWCTL_VERSION);
            return EXIT_OK;
        default:
            return usage_error(option_error(option, optind > 0 ? argv[optind - 1] : ""));
        }
    }
    if (opts.user && opts.user->empty())
        return usage_error("--user needs a name");

    const std::string name = optind < argc ? argv[optind++] : "status";
    const std::vector<std::string> args(argv + optind, argv + argc);
    for (const command_row &row : COMMANDS) {
        if (name != row.name)
            continue;
        const int count = static_cast<int>(args.size());
        if (count < row.min_args || (row.max_args >= 0 && count > row.max_args))
            return usage_error(std::string("usage: harrowctl ") + row.name + row.arguments);
        return run(row, args, opts);
    }
    return usage_error("unknown command \"" + ctl_printable(name) + "\"");
}
