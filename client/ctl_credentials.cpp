#include "ctl_credentials.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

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

// The terminal whose echo is off and how to put it back, for the signal
// handler; set only while a password is read.
volatile sig_atomic_t echo_off_fd = -1;
struct termios saved_termios;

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
        echo_off_fd = fd;

        struct termios quiet = saved_termios;
        // The typed line feed still shows, so the next output starts on a
        // line of its own.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        quiet.c_lflag |= ECHONL;
        active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }

    ~echo_off()
    {
        if (echo_off_fd < 0)
            return;
        tcsetattr(fd_, TCSAFLUSH, &saved_termios);
        echo_off_fd = -1;
        for (size_t i = 0; i < G_N_ELEMENTS(RESTORING_SIGNALS); ++i)
            sigaction(RESTORING_SIGNALS[i], &previous_[i], nullptr);
    }

    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;

    bool active() const { return active_; }

private:
    int fd_;
    bool active_ = false;
    struct sigaction previous_[G_N_ELEMENTS(RESTORING_SIGNALS)] = {};
};

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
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

// Byte by byte, so that nothing after the line is consumed and no stdio
// buffer keeps a copy.
bool read_line(int fd, ctl_secret &out, std::string &error)
{
    out.clear();
    bool got_any = false;
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("reading the password failed: ") + g_strerror(errno);
            return false;
        }
        if (n == 0) {
            if (!got_any) {
                error = "no password given: the input ended at once";
                return false;
            }
            return true;
        }
        got_any = true;
        if (c == '\n')
            return true;
        if (!out.push_back(c)) {
            out.clear();
            error = "the password is longer than " + std::to_string(out.capacity()) + " bytes";
            return false;
        }
    }
}

} // namespace

bool ctl_read_password_line(int fd, ctl_secret &out, std::string &error)
{
    return read_line(fd, out, error);
}

bool ctl_read_password_from_terminal(std::string_view user, ctl_secret &out, std::string &error)
{
    const fd_closer tty{open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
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
    if (!write_all(tty.fd, prompt)) {
        error = std::string("writing the prompt failed: ") + g_strerror(errno);
        return false;
    }
    return read_line(tty.fd, out, error);
}
