#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "durafile.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t KEEP_OWNER = static_cast<uid_t>(-1);
constexpr gid_t KEEP_GROUP = static_cast<gid_t>(-1);

class Durafile : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *made = g_dir_make_tmp("test-durafile-XXXXXX", &error);
        ASSERT_NE(made, nullptr) << error->message;
        dir = made;
        saved_umask = umask(022);
    }

    void TearDown() override
    {
        umask(saved_umask);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::set<std::string> entries(const fs::path &where) const
    {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(where))
            names.insert(entry.path().filename().string());
        return names;
    }

    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static gboolean write(const fs::path &path, std::string_view contents, mode_t mode,
                          GError **error)
    {
        return durafile_set_file_contents_with_sync_full(
            path.c_str(), contents.data(), static_cast<gssize>(contents.size()), KEEP_OWNER,
            KEEP_GROUP, mode, error);
    }

    fs::path dir;
    mode_t saved_umask = 0;
};

TEST_F(Durafile, ModeIsExactWhateverTheUmask)
{
    struct {
        mode_t umask_value;
        mode_t mode;
    } const cases[] = {
        {0777, 0640}, {0000, 0600}, {0022, 0666}, {0077, 0644}, {0000, 0400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask_value << " mode "
                                        << c.mode);
        const fs::path path = dir / "file";
        umask(c.umask_value);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(write(path, "data\n", c.mode, &error)) << error->message;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read(path), "data\n");
    }
}

TEST_F(Durafile, ReplacesExistingFileWithoutLeftovers)
{
    const fs::path path = dir / "config";
    std::ofstream(path) << "old contents that are longer than the new ones\n";
    const struct stat before = [&] {
        struct stat st {};
        stat(path.c_str(), &st);
        return st;
    }();

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(write(path, "new\n", 0640, &error)) << error->message;

    EXPECT_EQ(read(path), "new\n");
    // A rewrite in place would keep the inode and could be torn by a crash.
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(entries(dir), std::set<std::string>{"config"});
}

TEST_F(Durafile, LengthAndEmbeddedNul)
{
    const fs::path path = dir / "file";
    g_autoptr(GError) error = nullptr;

    ASSERT_TRUE(durafile_set_file_contents_with_sync_full(path.c_str(), "abc\0def", -1,
                                                          KEEP_OWNER, KEEP_GROUP, 0600, &error))
        << error->message;
    EXPECT_EQ(read(path), "abc");

    const std::string binary("a\0b\0\0c", 6);
    ASSERT_TRUE(write(path, binary, 0600, &error)) << error->message;
    EXPECT_EQ(read(path), binary);

    ASSERT_TRUE(write(path, "", 0600, &error)) << error->message;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// Each case fails for root as well as for a normal user.
TEST_F(Durafile, FailuresReportPathAndReasonAndLeaveNothingBehind)
{
    std::ofstream(dir / "plain") << "x";
    fs::create_directories(dir / "busy" / "inside");

    struct {
        const char *name;
        fs::path target;
        GFileError code;
        int reason;
    } const cases[] = {
        {"directory missing", dir / "missing" / "file", G_FILE_ERROR_NOENT, ENOENT},
        {"directory is a regular file", dir / "plain" / "file", G_FILE_ERROR_NOTDIR, ENOTDIR},
        // The temporary file is made and written; only the rename fails.
        {"target is a non-empty directory", dir / "busy", G_FILE_ERROR_ISDIR, EISDIR},
    };
    const std::string secret = "http://user:hunter2@proxy:3128";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = entries(dir);
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(write(c.target, secret, 0600, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, c.code))
            << g_quark_to_string(error->domain) << " " << error->code << ": " << error->message;
        const std::string message = error->message;
        EXPECT_NE(message.find(c.target.string()), std::string::npos) << message;
        EXPECT_NE(message.find(g_strerror(c.reason)), std::string::npos) << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_EQ(entries(dir), before);
    }
    EXPECT_EQ(entries(dir / "busy"), std::set<std::string>{"inside"});
}

TEST_F(Durafile, KeepsOwnerWhenBothAreMinusOne)
{
    const fs::path path = dir / "file";
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(write(path, "x", 0600, &error)) << error->message;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(Durafile, SetsOwnerAndGroupAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the owner needs root";

    constexpr uid_t OWNER = 4321;
    constexpr gid_t GROUP = 8765;
    struct {
        uid_t owner;
        gid_t group;
        uid_t want_owner;
        gid_t want_group;
    } const cases[] = {
        {OWNER, GROUP, OWNER, GROUP},
        {OWNER, KEEP_GROUP, OWNER, getegid()},
        {KEEP_OWNER, GROUP, geteuid(), GROUP},
    };
    // A change of owner clears set-ID bits: the mode must still come out exact.
    constexpr mode_t MODE = 06750;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.owner << ":" << c.group);
        const fs::path path = dir / "owned";
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(durafile_set_file_contents_with_sync_full(path.c_str(), "x", -1, c.owner,
                                                              c.group, MODE, &error))
            << error->message;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_owner);
        EXPECT_EQ(st.st_gid, c.want_group);
        EXPECT_EQ(st.st_mode & 07777, MODE);
    }
}

} // namespace
