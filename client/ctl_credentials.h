// Credentials: passwords read without echo or from standard input, kept in
// buffers that are wiped, and percent-encoded into a proxy URL's userinfo.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// A text that holds a password. Its buffer is allocated once, never moves
// (so no copy is left behind by a reallocation) and is wiped when it goes.
class ctl_secret {
public:
    explicit ctl_secret(std::size_t capacity);
    ~ctl_secret();
    ctl_secret(const ctl_secret &) = delete;
    ctl_secret &operator=(const ctl_secret &) = delete;

    // FALSE, changing nothing, when the text would not fit.
    bool append(std::string_view text);
    bool push_back(char c);
    void clear();

    std::string_view view() const { return {buffer_.get(), size_}; }
    const char *c_str() const { return buffer_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// The longest password harrowctl reads. Percent-encoded, even this one
// may not fit a proxy URL (2048 bytes).
constexpr std::size_t CTL_PASSWORD_MAX = 1024;

// Appends `text` with every byte that may not stand as it is in a user or
// password written as %XX (upper-case hex). FALSE when `out` has no room.
bool ctl_append_percent_encoded(ctl_secret &out, std::string_view text);

// `url` (SCHEME://HOST:PORT[/]) with USER[:PASSWORD]@ put after its
// "://", both percent-encoded; an empty password leaves the ":" out, as
// the service refuses an empty one. `out` is cleared first. FALSE when
// `url` has no "://".
bool ctl_compose_proxy_url(std::string_view url, std::string_view user,
                           std::string_view password, ctl_secret &out);

// What the authority of a URL given on the command line holds before its
// host.
enum class ctl_userinfo { none, user, user_and_password };
ctl_userinfo ctl_userinfo_in(std::string_view url);

// Reads the password from the controlling terminal, echo off, after the
// prompt "Password for USER: ". The terminal is restored on every way out,
// a signal included (which then ends the process as it would have), and
// for a stop (Ctrl-Z); after it the echo is off again and the prompt
// asks again, what was typed before being gone.
// FALSE with `error` set when there is no terminal or reading fails.
bool ctl_read_password_from_terminal(std::string_view user, ctl_secret &out, std::string &error);

// Reads one line from file descriptor `fd`; its newline is not kept. A
// password with no line at all (end of input at once) is an error, so is
// one longer than CTL_PASSWORD_MAX bytes.
bool ctl_read_password_line(int fd, ctl_secret &out, std::string &error);
