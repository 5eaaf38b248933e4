#include "zvlog.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <glib.h>
#include <unistd.h>

namespace {

constexpr GLogLevelFlags LEVEL_APP_ERROR = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

// The "<N>" prefix that the journal turns into the entry's priority.
const char *priority_prefix(guint level)
{
    if (level & (G_LOG_LEVEL_ERROR | LEVEL_APP_ERROR))
        return "<3>";
    if (level & G_LOG_LEVEL_CRITICAL)
        return "<2>";
    if (level & G_LOG_LEVEL_WARNING)
        return "<4>";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "<5>";
    if (level & G_LOG_LEVEL_INFO)
        return "<6>";
    if (level & G_LOG_LEVEL_DEBUG)
        return "<7>";
    // Other application-defined levels: notice, as GLib itself maps them.
    return "<5>";
}

std::string_view field_text(const GLogField &field)
{
    if (field.value == nullptr)
        return {};
    const auto *text = static_cast<const char *>(field.value);
    return field.length < 0 ? std::string_view(text)
                            : std::string_view(text, static_cast<size_t>(field.length));
}

// A line break would start a new journal entry without the priority.
void append_one_line(std::string &line, std::string_view text)
{
    for (const char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
}

GLogWriterOutput write_to_stdout(GLogLevelFlags log_level, const GLogField *fields,
                                 gsize n_fields, gpointer) noexcept
{
    std::string_view message;
    std::string_view domain;
    for (gsize i = 0; i < n_fields; i++) {
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = field_text(fields[i]);
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = field_text(fields[i]);
    }

    // Application levels such as 256 lie outside the range of the enum type
    // in C++, so the value is read as plain bits, never as an enum.
    guint level = 0;
    static_assert(sizeof level == sizeof log_level);
    memcpy(&level, &log_level, sizeof level);
    std::string line = priority_prefix(level);
    if (!domain.empty()) {
        append_one_line(line, domain);
        line += ": ";
    }
    append_one_line(line, message);
    line += '\n';

    // One write(2) per line: nothing waits in a stdio buffer, and lines
    // written at the same time do not mix (on a pipe, up to PIPE_BUF bytes).
    const char *data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        // Nowhere else to report a broken stdout; the message is lost.
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void zv_log_stdout(void)
{
    // GLib refuses a second writer; installing once makes repeated calls harmless.
    static bool installed = false;
    if (std::exchange(installed, true))
        return;
    g_log_set_writer_func(write_to_stdout, nullptr, nullptr);
}
