#include "ctl_polkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *POLKIT_NAME = "org.freedesktop.PolicyKit1";
constexpr const char *POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 ALLOW_USER_INTERACTION = 1;

// polkit's text agent (Debian package polkitd).
constexpr const char *AGENT = "/usr/bin/pkttyagent";
// The agent closes this descriptor once polkit has registered it.
constexpr int AGENT_NOTIFY_FD = 3;
constexpr int AGENT_NOT_REGISTERED = 127;
// How long the agent may take to register; the prompt itself has no bound.
constexpr int AGENT_READY_TIMEOUT_MS = 25000;

bool prompt_allowed = true;

// The agent asks on the controlling terminal; `su -c` and the like run
// without one even when standard input is a terminal.
bool on_a_terminal()
{
    if (!isatty(STDIN_FILENO))
        return false;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    close(tty);
    return true;
}

struct answer {
    bool replied = false;
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;
    // Why there was no answer.
    std::string failure;
};

unsigned long long own_start_time()
{
    g_autofree gchar *stat = nullptr;
    if (!g_file_get_contents("/proc/self/stat", &stat, nullptr, nullptr))
        return 0;
    return ctl_process_start_time(stat);
}

// polkit's unix-process subject for this very process.
GVariant *own_subject(unsigned long long start_time)
{
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(getpid()));
    g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(start_time));
    g_variant_builder_add(&details, "{sv}", "uid",
                          g_variant_new_int32(static_cast<gint32>(getuid())));
    return g_variant_new("(sa{sv})", "unix-process", &details);
}

answer check(GDBusConnection *bus, const char *action, unsigned long long start_time,
             guint32 flags)
{
    GVariantBuilder no_details;
    g_variant_builder_init(&no_details, G_VARIANT_TYPE("a{ss}"));
    g_autoptr(GError) gerror = nullptr;
    // A person typing a password takes what time they take.
    const int timeout = (flags & ALLOW_USER_INTERACTION) != 0 ? G_MAXINT : -1;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization",
        g_variant_new("(@(sa{sv})sa{ss}us)", own_subject(start_time), action, &no_details, flags,
                      ""),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &gerror);
    answer result;
    if (reply == nullptr) {
        g_dbus_error_strip_remote_error(gerror);
        result.failure = std::string("polkit did not answer: ") + gerror->message;
        return result;
    }
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    g_autoptr(GVariant) details = nullptr;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &details);
    const gchar *dismissed = nullptr;
    result.replied = true;
    result.authorized = authorized;
    result.challenge = challenge;
    result.dismissed = g_variant_lookup(details, "polkit.dismissed", "&s", &dismissed) &&
                       g_strcmp0(dismissed, "true") == 0;
    return result;
}

void agent_child_setup(gpointer) noexcept
{
    // The agent goes with us, however we end.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// polkit's text agent for this process, from start to stop.
class agent {
public:
    // Runs the agent and waits until it is registered or gone; on failure
    // `failure` says why.
    bool start(unsigned long long start_time, std::string &failure)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            failure = std::string("cannot start the password prompt: ") + g_strerror(errno);
            return false;
        }
        const std::string process = std::to_string(getpid()) + "," + std::to_string(start_time);
        const std::string notify_fd = std::to_string(AGENT_NOTIFY_FD);
        const gchar *argv[] = {AGENT, "--process", process.c_str(), "--notify-fd",
                               notify_fd.c_str(), "--fallback", nullptr};
        const gint source_fds[] = {ready[1]};
        const gint target_fds[] = {AGENT_NOTIFY_FD};
        g_autoptr(GError) gerror = nullptr;
        const bool spawned = g_spawn_async_with_pipes_and_fds(
            nullptr, argv, nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN),
            agent_child_setup, nullptr, -1, -1, -1, source_fds, target_fds, 1, &pid_, nullptr,
            nullptr, nullptr, &gerror);
        close(ready[1]);
        if (!spawned) {
            close(ready[0]);
            pid_ = 0;
            failure = std::string("cannot start the password prompt: ") + gerror->message;
            return false;
        }
        // End of file: registered (the agent closed it) or gone.
        pollfd wait_for{ready[0], POLLIN, 0};
        int polled;
        while ((polled = poll(&wait_for, 1, AGENT_READY_TIMEOUT_MS)) < 0 && errno == EINTR)
            continue;
        close(ready[0]);
        if (polled == 0) {
            failure = std::string("the password prompt (") + AGENT + ") did not start";
            return false;
        }
        return true;
    }

    enum class state { stopped, not_registered, ended };

    // Stops the agent and says how it ended: stopped by us, or by itself
    // because it could not be registered or gave up on the terminal (end
    // of input). Its status tells which, even when it was ending already.
    state stop()
    {
        if (pid_ == 0)
            return state::stopped;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            continue;
        pid_ = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == AGENT_NOT_REGISTERED)
            return state::not_registered;
        if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
            (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            return state::stopped;
        return state::ended;
    }

    ~agent() { stop(); }

private:
    GPid pid_ = 0;
};

} // namespace

unsigned long long ctl_process_start_time(std::string_view stat)
{
    // The command name may hold blanks and parentheses: count from the last ')'.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos)
        return 0;
    std::string_view rest = stat.substr(name_end + 1);
    // Field 22 is the 20th after the name (the 2nd field).
    for (int field = 3; field <= 22; ++field) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return 0;
        rest.remove_prefix(begin);
        const size_t end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (field == 22) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
                return 0;
            return std::strtoull(std::string(value).c_str(), nullptr, 10);
        }
        if (end == std::string_view::npos)
            return 0;
        rest.remove_prefix(end);
    }
    return 0;
}

void ctl_polkit_allow_prompt(bool allowed)
{
    prompt_allowed = allowed;
}

bool ctl_polkit_obtain(GDBusConnection *bus, const char *action, ctl_bus_error &error)
{
    if (error.kind != ctl_failure::denied || !prompt_allowed || geteuid() == 0 ||
        !on_a_terminal())
        return false;
    const unsigned long long start_time = own_start_time();
    if (start_time == 0)
        return false;

    // Only what polkit would grant after authentication is worth a prompt.
    const answer first = check(bus, action, start_time, 0);
    if (first.replied && first.authorized)
        return true;
    if (!first.replied || !first.challenge)
        return false;

    agent prompt;
    std::string failure;
    answer asked;
    if (prompt.start(start_time, failure))
        asked = check(bus, action, start_time, ALLOW_USER_INTERACTION);
    const agent::state agent_state = prompt.stop();
    if (agent_state == agent::state::not_registered)
        failure = std::string("the password prompt (") + AGENT + ") could not be registered";
    if (failure.empty() && asked.authorized)
        return true;

    if (!failure.empty())
        error.message = failure;
    else if (!asked.replied)
        error.message = asked.failure;
    else if (asked.dismissed)
        error.message = "the authentication was dismissed";
    else if (agent_state == agent::state::ended)
        error.message = "the password prompt ended before a password was given";
    else
        error.message = "the authentication failed";
    return false;
}
