// harrowctl: shows and changes the device's global proxy settings through
// the service com.zorvik.Proxy1 on the system bus.
#include <getopt.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>

#include "ctl_apply.h"
#include "ctl_args.h"
#include "ctl_bus.h"
#include "ctl_check.h"
#include "ctl_credentials.h"
#include "no_proxy_list.h"
#include "ctl_output.h"
#include "ctl_polkit.h"
#include "ctl_refusal.h"
#include "ctl_remote.h"
#include "ctl_settings.h"
#include "proxy_names.h"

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

// A printf format, for the service's bus name.
constexpr const char *USAGE = R"(Usage: harrowctl [OPTIONS] [COMMAND]

Shows and changes the device's global proxy settings, which the service
%s (harrowd) keeps.

Commands:
  status                     show the settings (the default)
  set-http-proxy URL         set the HTTP proxy, http://[USER[:PASSWORD]@]HOST:PORT
  set-https-proxy URL        set the HTTPS proxy, the proxy for https URLs:
                             usually http://[USER[:PASSWORD]@]HOST:PORT (https://
                             only for a proxy that itself takes TLS)
  set-no-proxy ENTRY...      set the no-proxy list: IP addresses, networks
                             (ADDRESS/PREFIX) and domain names (.example.com
                             for a domain and its sub-domains)
  add-no-proxy ENTRY...      add entries to the no-proxy list
  remove-no-proxy ENTRY...   remove entries from the no-proxy list
  clear http|https|no-proxy|all
                             clear one setting, or all three
  monitor                    print each change as the service announces it,
                             until interrupted or the reader of its output
                             goes away
  check URL                  say whether common clients (curl, wget, Python,
                             Go, Node, apt) send URL through the proxy or go
                             direct with the current settings, and why
  apply FILE|-               set what a document in the form of status --json
                             holds, where it differs; - reads standard input

An ENTRY may hold several, comma-separated.

Options:
  -u, --user NAME            with set-http-proxy and set-https-proxy: put NAME
                             and a password into the URL, percent-encoded; the
                             password is asked for on the terminal, without echo
      --password-stdin       with --user: read the password from the first line
                             of standard input instead
      --json[=MODE]          with status, check and apply: print one JSON object,
                             on one line (short, the default) or indented
                             (pretty); off prints text
      --check                with apply: change nothing, say what would change
      --no-ask-password      do not ask for a password when polkit wants one;
                             without a terminal none is asked for
  -H, --host [USER@]HOST[:PORT]
                             the device HOST, over ssh, instead of this one
  -h, --help                 show this help
      --version              show the version

Exit status:
  0  done
  1  failed for another reason
  2  usage error
  3  the service refused the value, or apply refused the document
  4  not authorized (polkit refused the action or did not answer in time, or no
     password was given)
  5  the service is not available (no system bus, not installed, failed to start,
     ssh failed)
)";

struct options {
    std::optional<std::string> user;
    bool password_stdin = false;
    bool json = false;
    bool check = false;
};

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "harrowctl: %s\nSee harrowctl --help.\n", message.c_str());
    return EXIT_USAGE;
}

void say(const std::string &message)
{
    std::fprintf(stderr, "harrowctl: %s\n", message.c_str());
}

// Set once standard output is given up on, its failure dealt with.
bool output_lost = false;

// Standard output could not take what we wrote: the output is lost, so
// the command failed.
int output_failed()
{
    output_lost = true;
    say(std::string("cannot write the output: ") + g_strerror(errno));
    return EXIT_FAILED;
}

// The message for a failed call and the exit status it makes. `doing` is
// what failed ("change the HTTP proxy"), `action` the polkit action the call
// needed, `explanation` what the rules say about a refused value.
int report(const ctl_bus_error &error, const std::string &doing, const char *action = nullptr,
           const std::string &explanation = "")
{
    // The bus and the service word it; it is shown all the same.
    const std::string detail = ctl_printable(error.name.empty() || error.kind != ctl_failure::other
                                                 ? error.message
                                                 : error.name + ": " + error.message);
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
    case ctl_failure::undecided:
        // Not a "no": no rule would have helped, and the same call may
        // well go through in a moment.
        say("polkit did not answer in time whether you may " + doing +
            ", so nothing was changed: " + detail);
        say("try again; if polkit keeps not answering, see its log (journalctl -u polkit)");
        return EXIT_DENIED;
    case ctl_failure::no_bus:
        say("cannot connect to the system bus: " + detail);
        return EXIT_UNAVAILABLE;
    case ctl_failure::no_remote:
        say("cannot connect to " + detail);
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

// The settings as the service shows them, over the run's connection;
// nullptr when either failed, with the message out and the exit status in
// `status`.
GDBusConnection *connect_and_read(ctl_bus_link &link, ctl_values &values,
                                  const std::string &doing, int &status)
{
    ctl_bus_error error;
    GDBusConnection *bus = ctl_bus_connect(link, error);
    if (bus == nullptr || !ctl_bus_get_values(bus, values, error)) {
        status = report(error, doing);
        return nullptr;
    }
    return bus;
}

// Each verb runs with the parsed options, its arguments (their number
// checked) and the run's connection, which it opens once its own checks
// have passed: a usage error never reaches the bus.
using verb_function = int (*)(const options &opts, const std::vector<std::string> &args,
                              ctl_bus_link &link);

int status(const options &opts, const std::vector<std::string> &, ctl_bus_link &link)
{
    ctl_values values;
    int failed;
    if (connect_and_read(link, values, "read the settings", failed) == nullptr)
        return failed;
    const std::string text = opts.json ? ctl_format_status_json(values) : ctl_format_status(values);
    if (!ctl_write_out(stdout, text))
        return output_failed();
    return EXIT_OK;
}

// One setter call; a refusal is explained by the same rules the service
// applies.
int set(GDBusConnection *bus, proxy_setting setting, const char *value)
{
    const proxy_setting_names &names = proxy_names(setting);
    ctl_bus_error error;
    if (ctl_bus_set(bus, setting, value, error) ||
        (ctl_polkit_obtain(bus, names.action, error) && ctl_bus_set(bus, setting, value, error)))
        return EXIT_OK;
    std::string explanation;
    if (error.kind == ctl_failure::refused)
        explanation = setting == proxy_setting::no_proxy ? ctl_explain_no_proxy(value)
                                                         : ctl_explain_proxy(value);
    return report(error, std::string("change the ") + ctl_texts(setting).what, names.action,
                  explanation);
}

int connect_and_set(ctl_bus_link &link, proxy_setting setting, const char *value)
{
    ctl_bus_error error;
    GDBusConnection *bus = ctl_bus_connect(link, error);
    if (bus == nullptr)
        return report(error, std::string("change the ") + ctl_texts(setting).what);
    return set(bus, setting, value);
}

// Once the proxy is set: what some clients will make of it.
int set_and_warn(ctl_bus_link &link, proxy_setting setting, const char *url)
{
    const int status = connect_and_set(link, setting, url);
    if (status == EXIT_OK) {
        for (const std::string &warning : ctl_proxy_warnings(setting, url))
            say("warning: " + warning);
    }
    return status;
}

int set_proxy(proxy_setting setting, const std::string &url, const options &opts,
              ctl_bus_link &link)
{
    if (!opts.user) {
        if (opts.password_stdin)
            return usage_error("--password-stdin goes with --user");
        if (ctl_userinfo_in(url) == ctl_userinfo::user_and_password)
            say("warning: the password is on the command line, where other local users can read "
                "it and the journal may keep it (sudo logs command lines); give the user with "
                "--user and the password at the prompt or with --password-stdin");
        return set_and_warn(link, setting, url.c_str());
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
                          : ctl_read_password_from_terminal(ctl_printable(*opts.user), password,
                                                            read_error);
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
    return set_and_warn(link, setting, composed.c_str());
}

int set_http_proxy(const options &opts, const std::vector<std::string> &args, ctl_bus_link &link)
{
    return set_proxy(proxy_setting::http, args[0], opts, link);
}

int set_https_proxy(const options &opts, const std::vector<std::string> &args, ctl_bus_link &link)
{
    return set_proxy(proxy_setting::https, args[0], opts, link);
}

// Once the list is set: the entries given that some clients ignore.
void warn_ignored(const std::vector<std::string> &arguments, const std::string &list)
{
    std::vector<std::string> given;
    for (const std::string &argument : arguments) {
        for (std::string &entry : no_proxy_split(argument))
            given.push_back(std::move(entry));
    }
    for (const std::string &warning : ctl_no_proxy_warnings(given, no_proxy_split(list)))
        say("warning: " + warning);
}

int set_no_proxy(const options &, const std::vector<std::string> &args, ctl_bus_link &link)
{
    // An empty variable in a script must not wipe the list unnoticed.
    if (std::all_of(args.begin(), args.end(), [](const std::string &a) { return a.empty(); }))
        return usage_error("set-no-proxy needs an entry; to empty the list, use "
                           "harrowctl clear no-proxy");
    const std::string list = no_proxy_join(args);
    const int status = connect_and_set(link, proxy_setting::no_proxy, list.c_str());
    if (status == EXIT_OK)
        warn_ignored(args, list);
    return status;
}

// add-no-proxy and remove-no-proxy: the list is read first, so that an
// edit that changes nothing needs no authorization; the edit itself is one
// call, made by the service on the list it holds then, so that a change
// made by anyone in between is kept.
int edit_no_proxy(bool add, const std::vector<std::string> &arguments, ctl_bus_link &link)
{
    ctl_values values;
    int failed;
    GDBusConnection *bus = connect_and_read(link, values, "read the no-proxy list", failed);
    if (bus == nullptr)
        return failed;
    const std::string &before = values[static_cast<size_t>(proxy_setting::no_proxy)];
    std::vector<std::string> absent;
    const std::string after =
        add ? no_proxy_add(before, arguments) : no_proxy_remove(before, arguments, absent);
    if (after != before) {
        const std::vector<std::string> none;
        const std::vector<std::string> &to_add = add ? arguments : none;
        const std::vector<std::string> &to_remove = add ? none : arguments;
        const char *action = proxy_names(proxy_setting::no_proxy).action;
        ctl_bus_error error;
        if (!ctl_bus_edit_no_proxy(bus, to_add, to_remove, absent, error) &&
            !(ctl_polkit_obtain(bus, action, error) &&
              ctl_bus_edit_no_proxy(bus, to_add, to_remove, absent, error)))
            return report(error, std::string("change the ") + ctl_texts(proxy_setting::no_proxy).what,
                          action,
                          error.kind == ctl_failure::refused ? ctl_explain_no_proxy(after.c_str()) : "");
    }
    for (const std::string &entry : absent)
        say("\"" + ctl_printable(entry) + "\" is not in the no-proxy list");
    if (add && after != before)
        warn_ignored(arguments, after);
    return EXIT_OK;
}

int add_no_proxy(const options &, const std::vector<std::string> &args, ctl_bus_link &link)
{
    return edit_no_proxy(true, args, link);
}

int remove_no_proxy(const options &, const std::vector<std::string> &args, ctl_bus_link &link)
{
    return edit_no_proxy(false, args, link);
}

int check(const options &opts, const std::vector<std::string> &args, ctl_bus_link &link)
{
    const std::string &text = args[0];
    ctl_url url;
    std::string error;
    if (!ctl_parse_url(text, url, error))
        return usage_error(error);
    ctl_values values;
    int failed;
    if (connect_and_read(link, values, "read the settings", failed) == nullptr)
        return failed;
    const std::string out = opts.json ? ctl_format_check_json(text, url, values)
                                      : ctl_format_check(text, url, values);
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

int clear(const options &, const std::vector<std::string> &args, ctl_bus_link &link)
{
    const std::string &target = args[0];
    for (const auto &[name, setting] : {std::pair{"http", proxy_setting::http},
                                        std::pair{"https", proxy_setting::https},
                                        std::pair{"no-proxy", proxy_setting::no_proxy}}) {
        if (target == name)
            return connect_and_set(link, setting, "");
    }
    if (target != "all")
        return usage_error("clear takes http, https, no-proxy or all, not \"" +
                           ctl_printable(target) + "\"");
    ctl_bus_error error;
    GDBusConnection *bus = ctl_bus_connect(link, error);
    if (bus != nullptr && (ctl_bus_clear_all(bus, error) ||
                           (ctl_polkit_obtain(bus, PROXY_HANDLE_REQUEST_ACTION, error) &&
                            ctl_bus_clear_all(bus, error))))
        return EXIT_OK;
    return report(error, "clear the settings", PROXY_HANDLE_REQUEST_ACTION);
}

// apply: the whole document checked, first on its own and then against the
// values as shown, and only then one JSON API call with what differs.
int apply(const options &opts, const std::vector<std::string> &args, ctl_bus_link &link)
{
    std::string text;
    std::string read_error;
    if (!ctl_read_document(args[0], text, read_error)) {
        say(read_error);
        return EXIT_FAILED;
    }
    ctl_apply_plan plan;
    std::vector<std::string> problems;
    const bool parsed = ctl_parse_apply(text, plan, problems);
    explicit_bzero(text.data(), text.size());
    ctl_values values;
    GDBusConnection *bus = nullptr;
    if (parsed) {
        int failed;
        bus = connect_and_read(link, values, "read the settings", failed);
        if (bus == nullptr)
            return failed;
    }
    if (!parsed || !ctl_compare_apply(values, plan, problems)) {
        say("the document is refused, nothing was changed:");
        for (const std::string &problem : problems)
            say(problem);
        return EXIT_REFUSED;
    }
    if (!opts.check && plan.sends()) {
        ctl_bus_error error;
        // Each call takes its request over, so the retry builds it again.
        if (!ctl_bus_json_set(bus, ctl_apply_request_data(plan), error) &&
            !(ctl_polkit_obtain(bus, PROXY_HANDLE_REQUEST_ACTION, error) &&
              ctl_bus_json_set(bus, ctl_apply_request_data(plan), error)))
            return report(error, "apply the settings", PROXY_HANDLE_REQUEST_ACTION);
    }
    const std::string out = opts.json ? ctl_format_apply_json(plan, values)
                                      : ctl_format_apply(plan, values, opts.check);
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

struct monitor_state {
    GMainLoop *loop;
    int status = EXIT_OK;
};

void print_change(const char *property, const char *value, void *data) noexcept
{
    auto *state = static_cast<monitor_state *>(data);
    // Flushed, so that a pipe sees each change at once.
    if (ctl_write_out(stdout, ctl_format_change(property, value)))
        return;
    // The reader went away (GIO ignores SIGPIPE, so this is EPIPE): the
    // end it asked for, as a closed pipe ends "yes | head".
    if (errno != EPIPE)
        state->status = output_failed();
    output_lost = true;
    g_main_loop_quit(state->loop);
}

// Standard output in error or hung up: a pipe whose reader closed it, seen
// at once rather than at the next change. Not open at all, it is a failure.
gboolean on_output_gone(int, GIOCondition condition, gpointer data) noexcept
{
    auto *state = static_cast<monitor_state *>(data);
    if (condition & G_IO_NVAL) {
        errno = EBADF;
        state->status = output_failed();
    }
    output_lost = true;
    g_main_loop_quit(state->loop);
    return G_SOURCE_CONTINUE;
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

int monitor(const options &, const std::vector<std::string> &, ctl_bus_link &link)
{
    ctl_bus_error error;
    GDBusConnection *bus = ctl_bus_connect(link, error);
    if (bus == nullptr)
        return report(error, "monitor the settings");
    // The shared connection would end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    monitor_state state{loop};
    const guint subscription = ctl_bus_watch_changes(bus, print_change, &state);
    const gulong closed_handler =
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &state);
    const guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &state);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &state);
    // Only errors and hang-ups: a file or a terminal is always writable.
    const guint output_gone = g_unix_fd_add(
        STDOUT_FILENO, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP | G_IO_NVAL), on_output_gone,
        &state);

    if (ctl_bus_sync(bus, error)) {
        say("watching the proxy settings; Ctrl-C stops");
        g_main_loop_run(loop);
    } else {
        state.status = report(error, "monitor the settings");
    }

    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_source_remove(output_gone);
    g_signal_handler_disconnect(bus, closed_handler);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return state.status;
}

// The options a verb accepts beyond those every verb does.
enum verb_takes : unsigned {
    // --user and --password-stdin; the verb's argument is a proxy URL.
    TAKES_USER = 1,
    TAKES_JSON = 2,
    TAKES_CHECK = 4,
};

struct verb {
    const char *name;
    // Arguments after the verb's name; max -1 for any number.
    int min_args;
    int max_args;
    // As the usage line shows them.
    const char *arguments;
    unsigned takes;
    verb_function run;
};

constexpr verb VERBS[] = {
    {"status", 0, 0, "", TAKES_JSON, status},
    {"set-http-proxy", 1, 1, " URL", TAKES_USER, set_http_proxy},
    {"set-https-proxy", 1, 1, " URL", TAKES_USER, set_https_proxy},
    {"set-no-proxy", 1, -1, " ENTRY...", 0, set_no_proxy},
    {"add-no-proxy", 1, -1, " ENTRY...", 0, add_no_proxy},
    {"remove-no-proxy", 1, -1, " ENTRY...", 0, remove_no_proxy},
    {"clear", 1, 1, " http|https|no-proxy|all", 0, clear},
    {"monitor", 0, 0, "", 0, monitor},
    {"check", 1, 1, " URL", TAKES_JSON, check},
    {"apply", 1, 1, " FILE|-", TAKES_JSON | TAKES_CHECK, apply},
};

// An option given to a verb that does not take it: the usage error's
// message, or the empty text when all are in place.
std::string misplaced_option(const verb &verb, const options &opts)
{
    if ((opts.user || opts.password_stdin) && !(verb.takes & TAKES_USER))
        return std::string(opts.user ? "--user" : "--password-stdin") +
               " goes with set-http-proxy and set-https-proxy";
    if (opts.json && !(verb.takes & TAKES_JSON))
        return "--json goes with status, check and apply";
    if (opts.check && !(verb.takes & TAKES_CHECK))
        return "--check goes with apply";
    return "";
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

int dispatch(int argc, char **argv)
{
    enum { OPT_PASSWORD_STDIN = 0x100, OPT_JSON, OPT_NO_ASK_PASSWORD, OPT_CHECK, OPT_VERSION };
    static const struct option LONG_OPTIONS[] = {
        {"user", required_argument, nullptr, 'u'},
        {"password-stdin", no_argument, nullptr, OPT_PASSWORD_STDIN},
        {"json", optional_argument, nullptr, OPT_JSON},
        {"no-ask-password", no_argument, nullptr, OPT_NO_ASK_PASSWORD},
        {"check", no_argument, nullptr, OPT_CHECK},
        {"host", required_argument, nullptr, 'H'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };

    // Before anything else: the bus carries only UTF-8, and the argument
    // is not shown, as it may be a password.
    if (const int bad = ctl_first_non_utf8_argument(argc, argv); bad != 0)
        return usage_error("argument " + std::to_string(bad) + " is not valid UTF-8 text");

    options opts;
    std::optional<ctl_remote> remote;
    int option;
    // Our own messages, with our name rather than the path we were run as.
    opterr = 0;
    while ((option = getopt_long(argc, argv, ":u:hH:", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'u':
            opts.user = optarg;
            break;
        case 'H': {
            std::string problem;
            remote.emplace();
            if (!ctl_parse_remote(optarg, *remote, problem))
                return usage_error(problem);
            break;
        }
        case OPT_CHECK:
            opts.check = true;
            break;
        case OPT_PASSWORD_STDIN:
            opts.password_stdin = true;
            break;
        case OPT_JSON:
            if (optarg == nullptr || std::strcmp(optarg, "short") == 0) {
                opts.json = true;
                ctl_set_json_style(ctl_json_style::short_form);
            } else if (std::strcmp(optarg, "pretty") == 0) {
                opts.json = true;
                ctl_set_json_style(ctl_json_style::pretty);
            } else if (std::strcmp(optarg, "off") == 0) {
                opts.json = false;
            } else {
                return usage_error("--json takes pretty, short or off, not \"" +
                                   ctl_printable(optarg) + "\"");
            }
            break;
        case OPT_NO_ASK_PASSWORD:
            ctl_polkit_allow_prompt(false);
            break;
        case 'h':
            std::printf(USAGE, PROXY_BUS_NAME);
            return EXIT_OK;
        case OPT_VERSION:
            std::printf("harrowctl %s\n", HARROWCTL_VERSION);
            return EXIT_OK;
        default:
            return usage_error(option_error(option, optind > 0 ? argv[optind - 1] : ""));
        }
    }
    if (opts.user) {
        if (const std::string problem = ctl_user_name_problem(*opts.user); !problem.empty())
            return usage_error(problem);
    }

    const std::string name = optind < argc ? argv[optind++] : "status";
    const std::vector<std::string> args(argv + optind, argv + argc);
    for (const verb &entry : VERBS) {
        if (name != entry.name)
            continue;
        const int count = static_cast<int>(args.size());
        if (count < entry.min_args || (entry.max_args >= 0 && count > entry.max_args))
            return usage_error(std::string("usage: harrowctl ") + entry.name + entry.arguments);
        // The URL is copied into `args`: what others can read of the
        // command line, and what the bus logs of it, is masked from here on.
        if (entry.takes & TAKES_USER)
            ctl_hide_password_in_argument(argv[optind]);
        ctl_bus_link link;
        if (remote) {
            link.remote = &*remote;
            // The remote polkit cannot hear an agent that runs here.
            ctl_polkit_allow_prompt(false);
        }
        if (const std::string problem = misplaced_option(entry, opts); !problem.empty())
            return usage_error(problem);
        return entry.run(opts, args, link);
    }
    return usage_error("unknown command \"" + ctl_printable(name) + "\"");
}

} // namespace

int main(int argc, char **argv)
{
    // The terminal's character set, for what may be shown on it.
    std::setlocale(LC_CTYPE, "");
    const int status = dispatch(argc, argv);
    // What is still buffered (--help, --version) may fail to go out too.
    errno = 0;
    if (!output_lost && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        if (errno == 0)
            errno = EIO;
        const int failed = output_failed();
        return status == EXIT_OK ? failed : status;
    }
    return status;
}
