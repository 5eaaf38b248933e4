#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

    using writer = gboolean (*)(const gchar *, const gchar *, gssize, uid_t, gid_t, mode_t,
                                GError **);

    static gboolean write(const fs::path &path, std::string_view contents, mode_t mode,
                          GError **error,
                          writer how = durafile_set_file_contents_with_sync_full)
    {
        return how(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                   KEEP_OWNER, KEEP_GROUP, mode, error);
    }

    // The durable write and the one without syncs, which differ in nothing
    // else that a test can see.
    static constexpr std::pair<const char *, writer> WRITERS[] = {
        {"with sync", durafile_set_file_contents_with_sync_full},
        {"without sync", durafile_replace_file_contents},
    };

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
    for (const auto &[name, how] : WRITERS) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << name << std::oct << " umask " << c.umask_value
                                            << " mode " << c.mode);
            const fs::path path = dir / "file";
            umask(c.umask_value);
            g_autoptr(GError) error = nullptr;
            ASSERT_TRUE(write(path, "data\n", c.mode, &error, how)) << error->message;
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read(path), "data\n");
        }
    }
}

TEST_F(Durafile, ReplacesExistingFileWithoutLeftovers)
{
    for (const auto &[name, how] : WRITERS) {
        SCOPED_TRACE(name);
        const fs::path path = dir / "config";
        std::ofstream(path) << "old contents that are longer than the new ones\n";
        const struct stat before = [&] {
            struct stat st {};
            stat(path.c_str(), &st);
            return st;
        }();

        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(write(path, "new\n", 0640, &error, how)) << error->message;

        EXPECT_EQ(read(path), "new\n");
        // A rewrite in place would keep the inode, and a reader could see
        // it half written.
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(entries(dir), std::set<std::string>{"config"});
    }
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
    for (const auto &[name, how] : WRITERS) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << name << ": " << c.name);
            const auto before = entries(dir);
            g_autoptr(GError) error = nullptr;
            EXPECT_FALSE(write(c.target, secret, 0600, &error, how));
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, c.code))
                << g_quark_to_string(error->domain) << " " << error->code << ": "
                << error->message;
            const std::string message = error->message;
            EXPECT_NE(message.find(c.target.string()), std::string::npos) << message;
            EXPECT_NE(message.find(g_strerror(c.reason)), std::string::npos) << message;
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
            EXPECT_EQ(entries(dir), before);
        }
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

// A POSIX ACL in the kernel's xattr form: a version, then (tag, perm, id)
// entries.
std::string acl_xattr(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries)
{
    std::string value;
    auto put = [&value](auto number) {
        value.append(reinterpret_cast<const char *>(&number), sizeof number);
    };
    put(uint32_t{2});
    for (const auto &[tag, perm, id] : entries) {
        put(tag);
        put(perm);
        put(id);
    }
    return value;
}

constexpr uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_MASK = 0x10,
                   ACL_OTHER = 0x20;
constexpr uint32_t ACL_NO_ID = 0xFFFFFFFF;

bool has_access_acl(const fs::path &path)
{
    return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// A default ACL that hands every new file an entry for user 65534.
TEST_F(Durafile, NewFileHasNoAclWhateverTheDirectoryWouldGiveIt)
{
    const std::string inherited =
        acl_xattr({{ACL_USER_OBJ, 7, ACL_NO_ID}, {ACL_USER, 4, 65534}, {ACL_GROUP_OBJ, 5, ACL_NO_ID},
                   {ACL_MASK, 5, ACL_NO_ID}, {ACL_OTHER, 0, ACL_NO_ID}});
    if (setxattr(dir.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) <
        0)
        GTEST_SKIP() << "no POSIX ACLs here: " << g_strerror(errno);
    // What any other file made here gets.
    const int control = open((dir / "control").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(control, 0);
    close(control);
    ASSERT_TRUE(has_access_acl(dir / "control"));

    const fs::path path = dir / "config";
    for (const mode_t mode : {0640, 0600}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(write(path, "secret\n", mode, &error)) << error->message;
        EXPECT_FALSE(has_access_acl(path));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST_F(Durafile, GivenGroupReplacesThatOfASetGroupIdDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a directory of another group needs root";
    constexpr gid_t OTHER_GROUP = 8765;
    ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(-1), OTHER_GROUP), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02755), 0);

    struct {
        gid_t group;
        gid_t want_group;
    } const cases[] = {
        // A new file takes the directory's group...
        {KEEP_GROUP, OTHER_GROUP},
        // ...unless given one.
        {getegid(), getegid()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        const fs::path path = dir / "config";
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(durafile_set_file_contents_with_sync_full(path.c_str(), "x", -1, KEEP_OWNER,
                                                              c.group, 0640, &error))
            << error->message;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.want_group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

std::vector<std::string> remove_leftovers(const fs::path &path, GError **error)
{
    std::vector<std::string> removed;
    durafile_remove_leftovers(
        path.c_str(),
        [](const gchar *leftover, gpointer list) noexcept {
            static_cast<std::vector<std::string> *>(list)->emplace_back(leftover);
        },
        &removed, error);
    return removed;
}

TEST_F(Durafile, RemovesItsOwnLeftoversAndNothingElse)
{
    const fs::path path = dir / "config";
    const std::set<std::string> ours = {".config.durafile-AbC123", ".config.durafile-zzzzzz",
                                        ".config.durafile-000000"};
    // An administrator's backups among them: names that only look like
    // a temporary file of a write.
    const std::set<std::string> others = {
        "config", "config.AbC123", "config.backup", "config.241224", "config.abc12",
        "config~", ".config.durafile-abc12", ".config.durafile-abc1234",
        ".config.durafile-ab-123", "config.durafile-AbC123", ".other.durafile-ABCDEF",
        ".xconfig.durafile-ABCDEF", ".config.durafile-ABCDEF.bak", ".config.ABCDEF", "target",
    };
    for (const std::set<std::string> *names : {&ours, &others}) {
        for (const std::string &name : *names)
            std::ofstream(dir / name) << "http://user:hunter2@proxy:3128\n";
    }
    // Of our pattern, but no regular file: a directory, and a link to a
    // file that must survive.
    fs::create_directory(dir / ".config.durafile-Dir123");
    fs::create_symlink("target", dir / ".config.durafile-LiNk12");
    std::set<std::string> left = others;
    left.insert({".config.durafile-Dir123", ".config.durafile-LiNk12"});
    // Of our pattern, but another user's: only root can make one here.
    if (geteuid() == 0) {
        const fs::path foreign = dir / ".config.durafile-Other1";
        std::ofstream(foreign) << "kept\n";
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0) << g_strerror(errno);
        left.insert(foreign.filename());
    }

    g_autoptr(GError) error = nullptr;
    std::vector<std::string> removed = remove_leftovers(path, &error);
    EXPECT_EQ(error, nullptr) << error->message;

    std::set<std::string> expected_paths;
    for (const std::string &name : ours)
        expected_paths.insert((dir / name).string());
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), expected_paths);
    EXPECT_EQ(removed.size(), ours.size());
    EXPECT_EQ(entries(dir), left);
    EXPECT_EQ(read(dir / "target"), "http://user:hunter2@proxy:3128\n");

    // Nothing left to do the second time.
    EXPECT_TRUE(remove_leftovers(path, &error).empty());
}

TEST_F(Durafile, ATwoStepWriteTakesEffectOnlyAtItsCommit)
{
    const fs::path path = dir / "config";
    std::ofstream(path) << "old\n";
    g_autoptr(GError) error = nullptr;

    // Discarded: the old contents and nothing beside them.
    durafile_pending *pending = durafile_prepare_file_contents(path.c_str(), "new\n", -1,
                                                               KEEP_OWNER, KEEP_GROUP, 0640, &error);
    ASSERT_NE(pending, nullptr) << error->message;
    EXPECT_EQ(read(path), "old\n");
    // Unnamed until the commit where the file system allows it, so that a
    // kill in between leaves nothing; otherwise of the temporary pattern.
    for (const std::string &name : entries(dir)) {
        if (name != "config") {
            EXPECT_EQ(name.rfind(".config.durafile-", 0), 0u) << name;
        }
    }
    durafile_discard(pending);
    EXPECT_EQ(entries(dir), std::set<std::string>{"config"});
    EXPECT_EQ(read(path), "old\n");

    // Committed: the new contents, with the mode asked for.
    pending = durafile_prepare_file_contents(path.c_str(), "new\n", -1, KEEP_OWNER, KEEP_GROUP,
                                             0640, &error);
    ASSERT_NE(pending, nullptr) << error->message;
    gboolean replaced = FALSE;
    ASSERT_TRUE(durafile_commit(pending, &replaced, &error)) << error->message;
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read(path), "new\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{"config"});
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A preparation that fails leaves nothing to commit or remove.
    const fs::path missing = dir / "missing" / "config";
    EXPECT_EQ(durafile_prepare_file_contents(missing.c_str(), "x", -1, KEEP_OWNER, KEEP_GROUP,
                                             0640, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find(missing.string()), std::string::npos);
}

TEST_F(Durafile, LeftoversOfAMissingDirectoryAreAnError)
{
    g_autoptr(GError) error = nullptr;
    const fs::path path = dir / "missing" / "config";
    EXPECT_FALSE(durafile_remove_leftovers(path.c_str(), nullptr, nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) << error->message;
    EXPECT_NE(std::string(error->message).find(path.string()), std::string::npos) << error->message;
}

} // namespace
