#include "ctl_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "owned.h"
#include "vetra.h"

ctl_secret::ctl_secret(std::size_t capacity)
    : capacity_(capacity), buffer_(std::make_unique<char[]>(capacity + 1))
{
}

ctl_secret::~ctl_secret()
{
    explicit_bzero(buffer_.get(), capacity_ + 1);
}

bool ctl_secret::append(std::string_view text)
{
    if (text.size() > capacity_ - size_)
        return false;
    std::memcpy(buffer_.get() + size_, text.data(), text.size());
    size_ += text.size();
    buffer_[size_] = '\0';
    return true;
}

bool ctl_secret::push_back(char c)
{
    return append(std::string_view(&c, 1));
}

void ctl_secret::clear()
{
    explicit_bzero(buffer_.get(), capacity_ + 1);
    size_ = 0;
}

bool ctl_append_percent_encoded(ctl_secret &out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (vetra_userinfo_char(c)) {
            if (!out.push_back(c))
                return false;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        const char escape[3] = {'%', HEX[byte >> 4], HEX[byte & 0xf]};
        if (!out.append(std::string_view(escape, sizeof escape)))
            return false;
    }
    return true;
}

bool ctl_compose_proxy_url(std::string_view url, std::string_view user,
                           std::string_view password, ctl_secret &out)
{
    out.clear();
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    const size_t authority = scheme_end + 3;
    return out.append(url.substr(0, authority)) && ctl_append_percent_encoded(out, user) &&
           (password.empty() || (out.push_back(':') && ctl_append_percent_encoded(out, password))) &&
           out.push_back('@') && out.append(url.substr(authority));
}

ctl_userinfo ctl_userinfo_in(std::string_view url)
{
    // The last "@" after the scheme: a raw "@" or "/" in a password must
    // not hide it from the warning.
    const size_t scheme_end = url.find("://");
    const std::string_view rest =
        scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos)
        return ctl_userinfo::none;
    return rest.substr(0, at).find(':') == std::string_view::npos ? ctl_userinfo::user
                                                                   : ctl_userinfo::user_and_password;
}

namespace {

constexpr int RESTORING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal whose echo is off, how to put it back and how to turn the
// echo off again, for the signal handlers; set only while a password is
// read.
volatile sig_atomic_t echo_off_fd = -1;
struct termios saved_termios;
struct termios quiet_termios;
// Set when the process went on after a stop: the terminal had the shell's
// settings meanwhile, and what was typed before is gone.
volatile sig_atomic_t resumed = 0;
struct sigaction suspend_action;

// Echo off again, with anything typed meanwhile discarded, so that the
// line the prompt asks for again starts clean.
void quiet_again() noexcept
{
    const int fd = echo_off_fd;
    if (fd < 0)
        return;
    tcsetattr(fd, TCSAFLUSH, &quiet_termios);
    resumed = 1;
}

void on_continue(int) noexcept
{
    const int saved_errno = errno;
    quiet_again();
    errno = saved_errno;
}

// Ctrl-Z: the shell gets the terminal as it was, without the half-typed
// password (TCSAFLUSH drops it), and the process stops as it would have;
// once it goes on, the echo is off again.
void suspend_with_terminal_restored(int signal_number) noexcept
{
    const int saved_errno = errno;
    const int fd = echo_off_fd;
    if (fd >= 0)
        tcsetattr(fd, TCSAFLUSH, &saved_termios);
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(signal_number, &stop, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    // Blocked while this handler runs: pending until unblocked, which
    // stops the process here.
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    sigaction(signal_number, &suspend_action, nullptr);
    // SIGCONT does this too, but not when the stop never came (the
    // process group has no shell to continue it).
    quiet_again();
    errno = saved_errno;
}

void restore_terminal_and_die(int signal_number) noexcept
{
    const int fd = echo_off_fd;
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &saved_termios);
    // SA_RESETHAND put the default action back: the signal ends the
    // process once this handler returns, as it would have without it.
    raise(signal_number);
}

// Echo off from construction to destruction, and for as long also on the
// way out through a signal.
class echo_off {
public:
    explicit echo_off(int fd) : fd_(fd)
    {
        if (tcgetattr(fd, &saved_termios) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = restore_terminal_and_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (const int signal_number : RESTORING_SIGNALS)
            sigaddset(&action.sa_mask, signal_number);
        for (size_t i = 0; i < G_N_ELEMENTS(RESTORING_SIGNALS); ++i)
            sigaction(RESTORING_SIGNALS[i], &action, &previous_[i]);

        quiet_termios = saved_termios;
        // The typed line feed still shows, so the next output starts on a
        // line of its own.
        quiet_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        quiet_termios.c_lflag |= ECHONL;

        // No SA_RESTART: a wait for input ends, so that the prompt is
        // shown again.
        suspend_action = {};
        suspend_action.sa_handler = suspend_with_terminal_restored;
        sigemptyset(&suspend_action.sa_mask);
        for (const int signal_number : RESTORING_SIGNALS)
            sigaddset(&suspend_action.sa_mask, signal_number);
        sigaddset(&suspend_action.sa_mask, SIGCONT);
        sigaction(SIGTSTP, &suspend_action, &previous_tstp_);
        struct sigaction continue_action = suspend_action;
        continue_action.sa_handler = on_continue;
        sigaction(SIGCONT, &continue_action, &previous_cont_);

        resumed = 0;
        echo_off_fd = fd;
        active_ = tcsetattr(fd, TCSAFLUSH, &quiet_termios) == 0;
    }

    ~echo_off()
    {
        if (echo_off_fd < 0)
            return;
        tcsetattr(fd_, TCSAFLUSH, &saved_termios);
        echo_off_fd = -1;
        for (size_t i = 0; i < G_N_ELEMENTS(RESTORING_SIGNALS); ++i)
            sigaction(RESTORING_SIGNALS[i], &previous_[i], nullptr);
        sigaction(SIGTSTP, &previous_tstp_, nullptr);
        sigaction(SIGCONT, &previous_cont_, nullptr);
    }

    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;

    bool active() const { return active_; }

private:
    int fd_;
    bool active_ = false;
    struct sigaction previous_[G_N_ELEMENTS(RESTORING_SIGNALS)] = {};
    struct sigaction previous_tstp_ = {};
    struct sigaction previous_cont_ = {};
};

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

enum class read_step { more, done, failed };

// One byte of the line into `out`: done at the line feed or at the end of
// input after something came, failed with `error` set, otherwise more (an
// interrupted read included).
read_step read_one_byte(int fd, ctl_secret &out, bool &got_any, std::string &error)
{
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
        return read_step::more;
    if (n < 0) {
        error = std::string("reading the password failed: ") + g_strerror(errno);
        return read_step::failed;
    }
    if (n == 0) {
        if (got_any)
            return read_step::done;
        error = "no password given: the input ended at once";
        return read_step::failed;
    }
    got_any = true;
    if (c == '\n')
        return read_step::done;
    if (!out.push_back(c)) {
        out.clear();
        error = "the password is longer than " + std::to_string(out.capacity()) + " bytes";
        return read_step::failed;
    }
    return read_step::more;
}

// Byte by byte, so that nothing after the line is consumed and no stdio
// buffer keeps a copy.
bool read_line(int fd, ctl_secret &out, std::string &error)
{
    out.clear();
    bool got_any = false;
    for (;;) {
        if (const read_step step = read_one_byte(fd, out, got_any, error); step != read_step::more)
            return step == read_step::done;
    }
}

// Blocks SIGTSTP and SIGCONT for its lifetime; `unblocked` is the mask
// to wait with, under which their handlers run.
class stop_signals_held {
public:
    stop_signals_held()
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTSTP);
        sigaddset(&held, SIGCONT);
        sigprocmask(SIG_BLOCK, &held, &unblocked);
    }
    ~stop_signals_held() { sigprocmask(SIG_SETMASK, &unblocked, nullptr); }
    stop_signals_held(const stop_signals_held &) = delete;
    stop_signals_held &operator=(const stop_signals_held &) = delete;

    sigset_t unblocked;
};

// As read_line, with the prompt written first and again, on a line of its
// own, whenever the process went on after a stop: what was typed before
// is gone (the terminal dropped it), so the line starts again. The stop
// signals are handled only while waiting, so a line that has begun to
// arrive is never cut in two.
bool read_line_at_prompt(int fd, std::string_view prompt, ctl_secret &out, std::string &error)
{
    const stop_signals_held held;
    if (!write_all(fd, prompt)) {
        error = std::string("writing the prompt failed: ") + g_strerror(errno);
        return false;
    }
    out.clear();
    bool got_any = false;
    for (;;) {
        if (resumed) {
            resumed = 0;
            out.clear();
            got_any = false;
            if (!write_all(fd, "\n") || !write_all(fd, prompt)) {
                error = std::string("writing the prompt failed: ") + g_strerror(errno);
                return false;
            }
        }
        struct pollfd input = {fd, POLLIN, 0};
        if (ppoll(&input, 1, nullptr, &held.unblocked) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("reading the password failed: ") + g_strerror(errno);
            return false;
        }
        if (const read_step step = read_one_byte(fd, out, got_any, error); step != read_step::more)
            return step == read_step::done;
    }
}

} // namespace

bool ctl_read_password_line(int fd, ctl_secret &out, std::string &error)
{
    return read_line(fd, out, error);
}

bool ctl_read_password_from_terminal(std::string_view user, ctl_secret &out, std::string &error)
{
    const owned_fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.fd < 0) {
        error = std::string("no terminal to ask for the password on (") + g_strerror(errno) +
                "); give it with --password-stdin";
        return false;
    }
    const echo_off quiet(tty.fd);
    if (!quiet.active()) {
        error = "cannot turn the terminal's echo off; give the password with --password-stdin";
        return false;
    }
    const std::string prompt = "Password for " + std::string(user) + ": ";
    return read_line_at_prompt(tty.fd, prompt, out, error);
}
