// The benchmark's one client. Every target is measured by this same code over
// the same kind of connection, so that the figures compare.
//
//   harrowd-bench-client [OPTION...] get DEST PATH INTERFACE PROPERTY
//   harrowd-bench-client [OPTION...] call DEST PATH INTERFACE METHOD TEXT...
//   harrowd-bench-client [OPTION...] getid
//   harrowd-bench-client [OPTION...] wait NAME
//   harrowd-bench-client [OPTION...] exec NAME -- PROGRAM [ARG...]
//
// get, call and getid make sequential calls (the next one leaves when the
// reply to the last has arrived); call passes one string argument, cycling
// through the TEXTs given, and expects a reply of --reply-type (default
// "()": none). wait returns once NAME has an owner. exec starts
// PROGRAM, times it from the spawn to the NameOwnerChanged that gives NAME
// an owner, then sends that owner SIGTERM and waits for the program to end;
// with NAME "-" it times the spawn to the program's end instead. Each prints
// one line of JSON; an error ends it with status 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "owned.h"

// The environment of this process; start_once hands it to posix_spawnp, so the program under test
// runs with the same variables as the client.
extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

// The bus driver's name and its interface have the same text, but they are separate arguments of a
// call. Both constants are used side by side, so changing one does not change the other.
constexpr const char *BUS_NAME = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";
constexpr const char *BUS_INTERFACE = "org.freedesktop.DBus";

// The defaults stand when an option is not given: GOption writes the three integers in place,
// while the strings are borrowed from variables in main and must not be freed through this struct.
// timeout_ms bounds each single wait or call, not the whole run, so 1100 calls may together take
// far longer than 5000 ms.
struct options {
    const char *address = nullptr;
    int count = 1000;
    int warmup = 100;
    int timeout_ms = 5000;
    const char *log = nullptr;
    const char *samples = nullptr;
    const char *reply_type = "()";
};

// Ends the process through std::exit, so the destructors of the callers' local objects do not run.
// A caller that has started a program must therefore kill it before coming here, as start_once
// does. Being noreturn, it lets callers use a result after the check without an else branch.
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "harrowd-bench-client: %s\n", message.c_str());
    std::exit(1);
}

// Opens a connection of its own instead of the shared one g_bus_get_sync would give, so no other
// user of the process shares its traffic. The caller owns the result. With a null address GLib
// supplies the system bus address, whose text is freed on return, when the connection has already
// been made.
GDBusConnection *connect_bus(const char *address)
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *system_address = nullptr;
    if (address == nullptr) {
        system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (system_address == nullptr)
            fail(std::string("no system bus address: ") + error->message);
        address = system_address;
    }
    // The two flags belong together: the first makes this side authenticate as the client, the
    // second makes GDBus send Hello, without which a message bus accepts no other call.
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
        fail(std::string("cannot connect to the bus: ") + error->message);
    return connection;
}

// Runs the default main context until `done()` holds; FALSE when
// `timeout_ms` passed first.
template <typename Done> bool iterate_until(Done done, int timeout_ms)
{
    bool timed_out = false;
    // The timer is also what wakes the blocking iteration below: without it, a loop with no events
    // would never get to test timed_out.
    g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool *>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, nullptr);
    // The condition is tested before the first iteration, so one that already holds returns at
    // once without dispatching anything. Callbacks that change the state behind `done()` run
    // inside g_main_context_iteration, on this thread.
    while (!done() && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    // The source points at timed_out on this stack frame, so it has to be gone before the return;
    // when the timer has already fired, destroying it again does nothing. Asking `done()` once
    // more lets success win if the event and the timeout came in the same iteration.
    g_source_destroy(timer);
    return done();
}

// Asks the bus which process is behind a name, which may be a well-known or a unique one. A
// failure gives nullopt without an error text: run_calls then leaves the figures out, while
// run_wait and start_once treat it as fatal.
std::optional<guint32> peer_pid(GDBusConnection *connection, const char *name, int timeout_ms)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, BUS_NAME, BUS_PATH, BUS_INTERFACE, "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
        nullptr, nullptr);
    if (reply == nullptr)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    return pid;
}

// The memory figures of /proc/PID/status that the report shows, in kB.
std::string memory_json(guint32 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string json;
    std::string line;
    // The output follows the order of the lines in the status file, not that of the key list. If
    // the file cannot be opened, for instance because the process has ended, the loop does not run
    // and the result is empty.
    while (std::getline(status, line)) {
        for (const char *key : {"VmRSS", "RssAnon", "RssFile", "RssShmem", "VmHWM"}) {
            // The colon is part of the prefix so that a key matches as a whole word. strtol then
            // skips the blanks and stops at the unit: "VmRSS:   5120 kB" becomes ,"VmRSS_kb":5120.
            // The leading comma fits because the text is appended after another member.
            const std::string prefix = std::string(key) + ":";
            if (line.rfind(prefix, 0) != 0)
                continue;
            const long kb = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
            json += ",\"" + std::string(key) + "_kb\":" + std::to_string(kb);
        }
    }
    return json;
}

// ---- sequential calls

struct call_target {
    // The strings and the reply type are borrowed, from argv or from constants, and have to
    // outlive the run. The reply type is checked by GDBus: a reply of another type counts as a
    // failed call.
    const char *destination;
    const char *path;
    const char *interface;
    const char *method;
    const GVariantType *reply_type;
    // Cycled through, one per call; empty for a call without arguments.
    std::vector<owned_variant> parameters;
};

// State of one run, passed as user data from send_next to on_reply and back. At most one call is
// under way at a time, so a single `sent` is enough. `issued` counts calls already sent, warm-up
// included, and `total` is warm-up plus measured calls. The struct must stay in place until `done`
// is set, since the pending call holds its address.
struct call_run {
    GDBusConnection *connection;
    const call_target *target;
    int warmup;
    int total;
    int timeout_ms;
    int issued = 0;
    steady::time_point sent;
    steady::time_point first_measured;
    steady::time_point finished;
    std::vector<std::int64_t> latencies_ns;
    owned_error error;
    bool done = false;
};

void send_next(call_run &run);

void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    // The clock is read before anything else, so that unpacking the reply and storing the sample
    // stay outside the measured latency.
    const steady::time_point now = steady::now();
    call_run &run = *static_cast<call_run *>(data);
    GError *error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // The error passes to run.error, which frees it. No further call is sent, so run_calls
        // sees `done` with the number of the failed call still in `issued`.
        run.error.reset(error);
        run.done = true;
        return;
    }
    // send_next has already counted the call being answered, hence the strict comparison. With a
    // warm-up of 100, the reply to call 100 is dropped and the one to call 101 is the first
    // sample; with a total of 1100 that makes 1000 samples.
    if (run.issued > run.warmup)
        run.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - run.sent).count());
    if (run.issued == run.total) {
        run.finished = now;
        run.done = true;
        return;
    }
    send_next(run);
}

void send_next(call_run &run)
{
    const std::vector<owned_variant> &parameters = run.target->parameters;
    // The variants were sunk when they were stored, so the call takes a reference of its own and
    // the same one can be sent again. With three TEXTs, calls 0, 1, 2 and 3 use entries 0, 1, 2
    // and 0. The choice is made before the clock starts.
    GVariant *arguments =
        parameters.empty() ? nullptr : parameters[run.issued % parameters.size()].get();
    run.sent = steady::now();
    // This must come before the increment: `issued` equals the warm-up count just once, when the
    // first measured call is about to leave. With no warm-up that is the very first call.
    if (run.issued == run.warmup)
        run.first_measured = run.sent;
    ++run.issued;
    g_dbus_connection_call(run.connection, run.target->destination, run.target->path,
                           run.target->interface, run.target->method, arguments,
                           run.target->reply_type, G_DBUS_CALL_FLAGS_NONE, run.timeout_ms, nullptr,
                           on_reply, &run);
}

// The smallest sample that at least `fraction` of them do not exceed.
double percentile_us(const std::vector<std::int64_t> &sorted, double fraction)
{
    // Nearest rank, without interpolation. Of 5 samples, 0.50 gives 2.5, rounded up to rank 3 and
    // so index 2; 0.90 gives 4.5, rank 5, index 4. The input must be sorted and hold at least one
    // sample, since the clamp needs an upper bound of 1 or more.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    const size_t index = std::clamp<size_t>(rank, 1, sorted.size()) - 1;
    return static_cast<double>(sorted[index]) / 1000.0;
}

int run_calls(const options &opts, const char *mode, call_target target)
{
    // A count of at least 1 is what later allows the division by the sample count and the use of
    // front() and back().
    if (opts.count < 1 || opts.warmup < 0)
        fail("--count must be at least 1 and --warmup at least 0");
    // GLib treats malformed names passed to a call as a programming error and not as a failed
    // call, so they are refused here first.
    if (!g_dbus_is_name(target.destination) || !g_variant_is_object_path(target.path) ||
        !g_dbus_is_interface_name(target.interface) || !g_dbus_is_member_name(target.method))
        fail("invalid bus name, object path, interface or member");
    g_autoptr(GDBusConnection) connection = connect_bus(opts.address);

    call_run run{connection, &target, opts.warmup, opts.warmup + opts.count, opts.timeout_ms};
    // Space for all samples is reserved up front, so that no reallocation falls between two
    // measured calls.
    run.latencies_ns.reserve(static_cast<size_t>(opts.count));
    send_next(run);
    while (!run.done)
        g_main_context_iteration(nullptr, TRUE);
    if (run.error)
        fail(std::string(target.method) + " failed at call " + std::to_string(run.issued) + ": " +
             run.error->message);

    if (opts.samples != nullptr) {
        std::ofstream out(opts.samples);
        for (const std::int64_t ns : run.latencies_ns)
            out << ns << '\n';
        if (!out.flush())
            fail(std::string("cannot write ") + opts.samples);
    }

    std::vector<std::int64_t> sorted = run.latencies_ns;
    std::sort(sorted.begin(), sorted.end());
    // Wall time from the first measured send to the last reply, including the client's own work
    // between calls. The calls per second are derived from it and can therefore be lower than the
    // mean latency alone suggests.
    const double seconds = std::chrono::duration<double>(run.finished - run.first_measured).count();
    double mean_ns = 0;
    for (const std::int64_t ns : sorted)
        mean_ns += static_cast<double>(ns);
    mean_ns /= static_cast<double>(sorted.size());

    std::string peer;
    // Asked only after the last reply, so neither this call nor the reading of /proc enters the
    // timings, and the memory figures show the target after the load. Without an answer the JSON
    // simply lacks these members.
    if (const std::optional<guint32> pid =
            peer_pid(connection, target.destination, opts.timeout_ms))
        peer = ",\"peer_pid\":" + std::to_string(*pid) + memory_json(*pid);

    std::printf("{\"mode\":\"%s\",\"destination\":\"%s\",\"member\":\"%s\",\"calls\":%d,"
                "\"seconds\":%.6f,\"calls_per_s\":%.1f,\"mean_us\":%.2f,\"min_us\":%.2f,"
                "\"p50_us\":%.2f,\"p90_us\":%.2f,\"p99_us\":%.2f,\"max_us\":%.2f%s}\n",
                mode, target.destination, target.method, opts.count, seconds,
                static_cast<double>(opts.count) / seconds, mean_ns / 1000.0,
                static_cast<double>(sorted.front()) / 1000.0, percentile_us(sorted, 0.50),
                percentile_us(sorted, 0.90), percentile_us(sorted, 0.99),
                static_cast<double>(sorted.back()) / 1000.0, peer.c_str());
    return 0;
}

// ---- name owner watch: wait and exec

struct name_watch {
    // Set by the answer to GetNameOwner and by the signal, whereas `changed` is set by the signal
    // alone. A name that was owned from the start leaves `changed` without a useful time.
    std::string owner; // empty while the name has none
    steady::time_point changed;
};

void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer data)
{
    name_watch &watch = *static_cast<name_watch *>(data);
    // The time is taken on entry, ahead of the unpacking, since it ends the measurement of a
    // start. The strings are borrowed from the parameters and copied into the watch; an empty new
    // owner means that the name was given up.
    watch.changed = steady::now();
    const gchar *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    watch.owner = new_owner;
}

// Subscribes `watch` to the owner changes of `name` and fills in the current
// owner. The answer to GetNameOwner also means the bus has the match rule.
guint watch_name(GDBusConnection *connection, const char *name, name_watch &watch, int timeout_ms)
{
    // Unique names are refused because they are assigned by the bus to a connection and cannot be
    // waited for as a service's name.
    if (!g_dbus_is_name(name) || g_dbus_is_unique_name(name))
        fail(std::string("not a well-known bus name: ") + name);
    // Subscribing comes before the question: the other way round, an owner appearing between the
    // two would go unnoticed. The name serves as the filter on the signal's first argument. The
    // watch is used by address, so it must outlive the subscription that the returned id ends.
    const guint id = g_dbus_connection_signal_subscribe(
        connection, BUS_NAME, BUS_INTERFACE, "NameOwnerChanged", BUS_PATH, name,
        G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &watch, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, BUS_NAME, BUS_PATH, BUS_INTERFACE, "GetNameOwner", g_variant_new("(s)", name),
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (reply != nullptr) {
        const gchar *owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        // With no owner the bus answers with an error, which is an expected case here and leaves
        // the owner empty; other errors end the program.
        watch.owner = owner;
    } else if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        fail(std::string("GetNameOwner failed: ") + error->message);
    }
    return id;
}

int run_wait(const options &opts, const char *name)
{
    g_autoptr(GDBusConnection) connection = connect_bus(opts.address);
    name_watch watch;
    const guint id = watch_name(connection, name, watch, opts.timeout_ms);
    // If GetNameOwner already found an owner, this returns without waiting. The timeout counts
    // from here, not from the start of the process.
    const bool owned = iterate_until([&] { return !watch.owner.empty(); }, opts.timeout_ms);
    g_dbus_connection_signal_unsubscribe(connection, id);
    if (!owned)
        fail(std::string(name) + " got no owner within " + std::to_string(opts.timeout_ms) + " ms");
    const std::optional<guint32> pid = peer_pid(connection, watch.owner.c_str(), opts.timeout_ms);
    if (!pid)
        fail("cannot get the process of " + watch.owner);
    std::printf("{\"name\":\"%s\",\"owner\":\"%s\",\"pid\":%u}\n", name, watch.owner.c_str(), *pid);
    return 0;
}

// The status is the raw wait status and means something only once `exited` is true; exit_code
// decodes it.
struct child_state {
    bool exited = false;
    int status = 0;
};

void on_child_exit(GPid, gint status, gpointer data)
{
    child_state &child = *static_cast<child_state *>(data);
    child.exited = true;
    child.status = status;
}

// Ties init and destroy of the file actions to a scope. Copying is disabled because two objects
// would destroy the same actions.
struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() { posix_spawn_file_actions_init(&actions); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
};

template <typename T> std::string join(const std::vector<T> &items)
{
    std::string out;
    for (const T &item : items) {
        if (!out.empty())
            out += ',';
        out += std::to_string(item);
    }
    return out;
}

// The program's exit code, or minus the signal that ended it.
int exit_code(int status)
{
    // A program that returns 3 gives 3; one ended by SIGTERM, signal 15, gives -15. The sign keeps
    // the two apart in the JSON.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct start_result {
    double elapsed_us;
    int exit_code;
};

// One start of `argv`: timed to the moment `watch` sees an owner, which then
// gets SIGTERM; without a watch, timed to the program's end.
start_result start_once(const options &opts, GDBusConnection *connection, const char *name,
                        name_watch *watch, const spawn_actions &spawn, char **argv)
{
    child_state child;
    // The clock starts before posix_spawnp, so the cost of creating the process and loading the
    // program is part of the figure.
    const steady::time_point spawned = steady::now();
    GPid pid = 0;
    if (const int err = posix_spawnp(&pid, argv[0], &spawn.actions, nullptr, argv, environ))
        fail(std::string("cannot start ") + argv[0] + ": " + g_strerror(err));
    // GLib reaps the program and calls on_child_exit from the main loop, so nothing else here may
    // wait for this pid. A program that ended before this line is still noticed. The callback
    // writes to the local `child`; both returns below come after it has run, and the other ways
    // out end the process.
    g_child_watch_add(pid, on_child_exit, &child);

    if (watch == nullptr) {
        if (!iterate_until([&] { return child.exited; }, opts.timeout_ms)) {
            kill(pid, SIGKILL);
            fail(std::string(argv[0]) + " did not end in time");
        }
        const steady::time_point ended = steady::now();
        return {std::chrono::duration<double, std::micro>(ended - spawned).count(),
                exit_code(child.status)};
    }

    // The wait stops for an owner, for the program's end or for the timeout. The second test
    // catches the program that ended without the name ever getting an owner, where the wait itself
    // succeeded.
    if (!iterate_until([&] { return !watch->owner.empty() || child.exited; }, opts.timeout_ms) ||
        watch->owner.empty()) {
        if (!child.exited)
            kill(pid, SIGKILL);
        iterate_until([&] { return child.exited; }, opts.timeout_ms);
        fail(std::string(argv[0]) +
             (child.exited ? " ended with status " + std::to_string(exit_code(child.status))
                           : std::string(" did not get the name in time")) +
             " before " + name + " had an owner");
    }
    // Uses the time stored by the signal callback, so whatever runs after the callback adds
    // nothing to the result.
    const double elapsed_us =
        std::chrono::duration<double, std::micro>(watch->changed - spawned).count();

    // The signal goes to the process that owns the name, which need not be the one spawned here,
    // for example when argv is a wrapper that starts the service.
    const std::optional<guint32> owner_pid =
        peer_pid(connection, watch->owner.c_str(), opts.timeout_ms);
    if (!owner_pid || kill(static_cast<pid_t>(*owner_pid), SIGTERM) != 0) {
        kill(pid, SIGKILL);
        fail("cannot send SIGTERM to the owner of " + std::string(name));
    }
    // Both conditions are needed. If the old owner were still recorded when the next start begins,
    // that start would look finished at once and be timed with the earlier change.
    if (!iterate_until([&] { return child.exited && watch->owner.empty(); }, opts.timeout_ms)) {
        kill(pid, SIGKILL);
        fail(std::string(argv[0]) + " did not end on SIGTERM in time");
    }
    return {elapsed_us, exit_code(child.status)};
}

// NAME "-": no bus, each start timed from the spawn to the program's end.
int run_exec(const options &opts, const char *name, char **argv)
{
    if (opts.count < 1 || opts.warmup < 0)
        fail("--count must be at least 1 and --warmup at least 0");
    const bool to_exit = std::string_view(name) == "-";
    g_autoptr(GDBusConnection) connection = to_exit ? nullptr : connect_bus(opts.address);
    name_watch watch;
    guint id = 0;
    if (!to_exit) {
        id = watch_name(connection, name, watch, opts.timeout_ms);
        // An existing owner would keep the program from taking the name, and the first start would
        // seem complete before it had begun.
        if (!watch.owner.empty())
            fail(std::string(name) + " is already owned by " + watch.owner);
    }

    // The program's output goes to --log, or where ours goes to stderr.
    spawn_actions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in this order. First stdout becomes the log or a copy of our
    // stderr, then stderr becomes a copy of stdout, so both share one destination. Our own stdout
    // is reserved for the line of JSON.
    if (opts.log != nullptr)
        posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, opts.log,
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    else
        posix_spawn_file_actions_adddup2(&spawn.actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);

    std::vector<double> samples_us;
    std::vector<int> exit_codes;
    // Warm-up starts run in full but are not recorded: with a warm-up of 2 and a count of 5 there
    // are 7 starts and 5 samples. Both vectors grow together, so entry k of each belongs to the
    // same start.
    for (int start = 0; start < opts.warmup + opts.count; ++start) {
        const start_result result =
            start_once(opts, connection, name, to_exit ? nullptr : &watch, spawn, argv);
        if (start < opts.warmup)
            continue;
        samples_us.push_back(result.elapsed_us);
        exit_codes.push_back(result.exit_code);
    }
    if (id != 0)
        g_dbus_connection_signal_unsubscribe(connection, id);

    std::vector<double> sorted = samples_us;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // An odd count takes the middle sample, an even one the mean of the two middle ones: 5 samples
    // use index 2, 4 samples use indexes 1 and 2. The check on count above guarantees at least
    // one.
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("{\"mode\":\"exec\",\"name\":\"%s\",\"starts\":%zu,\"median_us\":%.1f,"
                "\"min_us\":%.1f,\"max_us\":%.1f,\"samples_us\":[%s],\"exit_codes\":[%s]}\n",
                name, n, median, sorted.front(), sorted.back(), join(samples_us).c_str(),
                join(exit_codes).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // These own the strings GOption allocates; `opts` only borrows them, so they are declared here
    // to last for the whole run.
    g_autofree gchar *address = nullptr;
    g_autofree gchar *log = nullptr;
    g_autofree gchar *samples = nullptr;
    g_autofree gchar *reply_type = nullptr;
    options opts;
    const GOptionEntry entries[] = {
        {"address", 'a', 0, G_OPTION_ARG_STRING, &address,
         "Bus address (default: the system bus)", "ADDRESS"},
        {"count", 'n', 0, G_OPTION_ARG_INT, &opts.count, "Measured calls, or starts for exec",
         "N"},
        {"warmup", 'w', 0, G_OPTION_ARG_INT, &opts.warmup,
         "Calls, or starts for exec, made before measuring", "N"},
        {"timeout", 't', 0, G_OPTION_ARG_INT, &opts.timeout_ms,
         "Longest wait for one reply or event, in ms", "MS"},
        {"log", 'l', 0, G_OPTION_ARG_FILENAME, &log,
         "exec: append the program's output to FILE (default: to our stderr)", "FILE"},
        {"samples", 's', 0, G_OPTION_ARG_FILENAME, &samples,
         "get, call, getid: write each measured latency to FILE, in ns, one a line", "FILE"},
        {"reply-type", 'r', 0, G_OPTION_ARG_STRING, &reply_type,
         "call: the type of the reply's body (default: \"()\")", "TYPE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context =
        g_option_context_new("get|call|getid|wait|exec ARGUMENTS... [-- PROGRAM ARG...]");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        fail(error->message);
    opts.address = address;
    opts.log = log;
    opts.samples = samples;
    // Copied only when given, since a null pointer would replace the default "()".
    if (reply_type != nullptr)
        opts.reply_type = reply_type;

    // GOption has removed the options it knows from argv by now, so the argument counts below
    // cover just the mode and its operands.
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "get" && argc == 6) {
        if (!g_dbus_is_interface_name(argv[4]) || !g_utf8_validate(argv[5], -1, nullptr))
            fail("invalid interface or property name");
        call_target target{argv[2], argv[3], "org.freedesktop.DBus.Properties", "Get",
                           G_VARIANT_TYPE("(v)"), {}};
        // g_variant_new returns a floating reference, which the first call would consume. Sinking
        // it gives the vector a lasting one for the many calls to come. The UTF-8 checks come
        // first because GVariant strings must be valid UTF-8.
        target.parameters.emplace_back(g_variant_ref_sink(g_variant_new("(ss)", argv[4], argv[5])));
        return run_calls(opts, "get", std::move(target));
    }
    if (mode == "call" && argc >= 7) {
        // Has to precede the G_VARIANT_TYPE below, which expects a valid type string and does not
        // report a bad one as an error.
        if (!g_variant_type_string_is_valid(opts.reply_type))
            fail("--reply-type is not a D-Bus type");
        call_target target{argv[2], argv[3], argv[4], argv[5], G_VARIANT_TYPE(opts.reply_type),
                           {}};
        for (int i = 6; i < argc; ++i) {
            if (!g_utf8_validate(argv[i], -1, nullptr))
                fail("a TEXT is not UTF-8");
            target.parameters.emplace_back(g_variant_ref_sink(g_variant_new("(s)", argv[i])));
        }
        return run_calls(opts, "call", std::move(target));
    }
    if (mode == "getid" && argc == 2) {
        return run_calls(opts, "getid",
                         {BUS_NAME, BUS_PATH, BUS_INTERFACE, "GetId", G_VARIANT_TYPE("(s)"), {}});
    }
    if (mode == "wait" && argc == 3)
        return run_wait(opts, argv[2]);
    // GOption keeps the "--" that ends the options only when an option-like
    // argument follows it.
    if (mode == "exec" && argc >= 4) {
        // Accepts the program with or without a "--" before it. If nothing follows the "--", the
        // pointer is null and control drops to the help text.
        char **program = std::string_view(argv[3]) == "--" ? argv + 4 : argv + 3;
        if (*program != nullptr)
            return run_exec(opts, argv[2], program);
    }

    // Reached by an unknown mode or a wrong number of operands. Status 2 tells such a usage error
    // from the 1 that fail() gives.
    g_autofree gchar *help = g_option_context_get_help(context, TRUE, nullptr);
    std::fprintf(stderr, "%s", help);
    return 2;
}
