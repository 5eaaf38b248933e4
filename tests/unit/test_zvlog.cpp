/*
 * Checks the exact bytes that GLib logging puts on standard output once zv_log_stdout() has run: a
 * priority in angle brackets, a domain where one is shown, then the message on one line. Tests
 * pass a logging lambda to capture_stdout(), which points the stdout descriptor at a memory file
 * while the lambda runs. The fixture calls zv_log_stdout() before each test, so repeated calls in
 * one process must work. The fatal case uses a death test instead, because it ends the process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zvlog.h"

namespace {

// First of the level bits GLib leaves to applications; expected to print as <3>, between critical
// <2> and warning <4>.
constexpr GLogLevelFlags LEVEL_APP_ERROR = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

// Runs `body` with standard output going to a memory file and returns what
// was written there.
std::string capture_stdout(const std::function<void()> &body)
{
    // Pushes out text buffered earlier, which could otherwise land in the capture.
    fflush(stdout);
    const int capture = memfd_create("zvlog-stdout", MFD_CLOEXEC);
    const int saved = dup(STDOUT_FILENO);
    if (capture < 0 || saved < 0 || dup2(capture, STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "cannot redirect stdout: " << g_strerror(errno);
        return {};
    }
    body();
    // Nothing flushes stdio after body(), so the capture holds only what has already reached the
    // descriptor.
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    char buffer[4096];
    ssize_t n;
    // Writing moved the file offset to the end, so pread takes explicit offsets, starting at 0 and
    // advancing with out.size().
    while ((n = pread(capture, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(capture);
    return out;
}

class Zvlog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GLib's own writer would drop INFO and DEBUG without this variable.
        g_unsetenv("G_MESSAGES_DEBUG");
        zv_log_stdout();
    }
};

TEST_F(Zvlog, PriorityPrefixPerLevel)
{
    struct {
        const char *name;
        std::function<void()> log;
        const char *line;
    } const cases[] = {
        {"info", [] { g_info("service started"); }, "<6>service started\n"},
        {"warning", [] { g_warning("disk %d%% full", 93); }, "<4>disk 93% full\n"},
        {"application error", [] { g_log(nullptr, LEVEL_APP_ERROR, "cannot write"); },
         "<3>cannot write\n"},
        {"critical", [] { g_critical("broken"); }, "<2>broken\n"},
        {"message", [] { g_message("note"); }, "<5>note\n"},
        {"debug", [] { g_debug("details"); }, "<7>details\n"},
        {"structured info", [] { g_log_structured(nullptr, G_LOG_LEVEL_INFO, "MESSAGE", "direct"); },
         "<6>direct\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_stdout(c.log), c.line);
    }
}

TEST_F(Zvlog, DomainAndText)
{
    // Each break character becomes its own space: "\r\n" gives two, and the final "\n" leaves one
    // before the line end.
    struct {
        const char *name;
        std::function<void()> log;
        const char *line;
    } const cases[] = {
        {"other domain", [] { g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "bus gone"); },
         "<4>GLib-GIO: bus gone\n"},
        {"line breaks become spaces", [] { g_info("one\ntwo\r\nthree\n"); },
         "<6>one two  three \n"},
        {"percent in an argument", [] { g_info("%s", "100% %s %n %%"); },
         "<6>100% %s %n %%\n"},
        {"empty message", [] { g_info("%s", ""); }, "<6>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_stdout(c.log), c.line);
    }
}

TEST_F(Zvlog, OneLinePerMessageInOrder)
{
    const std::string out = capture_stdout([] {
        g_info("first");
        g_log(nullptr, LEVEL_APP_ERROR, "second");
        g_debug("third");
    });
    EXPECT_EQ(out, "<6>first\n<3>second\n<7>third\n");
}

TEST_F(Zvlog, CallingTwiceKeepsOneWriter)
{
    // SetUp() made the first call; a second active writer would double the line.
    zv_log_stdout();
    EXPECT_EQ(capture_stdout([] { g_info("once"); }), "<6>once\n");
}

TEST_F(Zvlog, ErrorIsWrittenBeforeAbort)
{
    // In the child, standard output goes where the death test looks.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            g_error("fatal thing");
        },
        "<3>fatal thing");
}

} // namespace
