// Tests of the file status helpers (core/FileUtil.h) and of CDom's ownership
// lookups, against stat(2)/lstat(2) of real files in a temporary directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/Dom.h"
#include "core/FileUtil.h"
#include "core/Text.h"

using namespace OrvCore;

namespace {

// Converts to UTF-8 bytes so gtest compares and prints plain std::strings.
std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir
{
  public:
    // mkdtemp fills in the XXXXXX in place and creates the directory with a unique name. On
    // failure m_path stays empty, which each fixture's SetUp turns into a test failure.
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR is treated the same as an unset one.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-fileutil-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            // The error_code overload keeps remove_all from throwing inside the destructor.
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    const std::string& path() const { return m_path; }
    // Plain string concatenation, with no normalising of slashes.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Removing any old file first lets O_EXCL succeed when a path is rewritten, as the mode loop below
// does. The file is opened 0600 and the mode is set afterwards with chmod, because open's mode is
// reduced by the umask and chmod's is not. That is how 0755 or the setuid and setgid bits actually
// land.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = close(fd) == 0 && ok;
    // The file is reported good only if the write was complete, close succeeded and chmod
    // succeeded.
    return ok && chmod(path.c_str(), mode) == 0;
}

// Truncates to whole milliseconds: {1600000000, 123456789} gives 1600000000123, and 999999 ns adds
// nothing.
long long Millis(const struct timespec& ts)
{
    return static_cast<long long>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000L;
}

// Compared field by field, not with memcmp, because struct stat has padding and reserved bytes
// that the 0xA5 fill leaves in a state not covered here.
void ExpectSameStatus(const struct stat& expected, const struct stat& actual)
{
    EXPECT_EQ(actual.st_dev, expected.st_dev);
    EXPECT_EQ(actual.st_ino, expected.st_ino);
    EXPECT_EQ(actual.st_mode, expected.st_mode);
    EXPECT_EQ(actual.st_nlink, expected.st_nlink);
    EXPECT_EQ(actual.st_uid, expected.st_uid);
    EXPECT_EQ(actual.st_gid, expected.st_gid);
    EXPECT_EQ(actual.st_rdev, expected.st_rdev);
    EXPECT_EQ(actual.st_size, expected.st_size);
    EXPECT_EQ(actual.st_blksize, expected.st_blksize);
    EXPECT_EQ(actual.st_blocks, expected.st_blocks);
    EXPECT_EQ(actual.st_atim.tv_sec, expected.st_atim.tv_sec);
    EXPECT_EQ(actual.st_atim.tv_nsec, expected.st_atim.tv_nsec);
    EXPECT_EQ(actual.st_mtim.tv_sec, expected.st_mtim.tv_sec);
    EXPECT_EQ(actual.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
    EXPECT_EQ(actual.st_ctim.tv_sec, expected.st_ctim.tv_sec);
    EXPECT_EQ(actual.st_ctim.tv_nsec, expected.st_ctim.tv_nsec);
}

// Birth time as the file system reports it, or 0.
long long BirthMillis(const std::string& path, bool followLinks)
{
    // Returns -1 when statx itself fails. Returns 0 when it succeeds but the file system leaves
    // STATX_BTIME out of stx_mask. Otherwise it returns milliseconds, truncated the same way as
    // Millis.
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0)
        return -1;
    if (!(sx.stx_mask & STATX_BTIME)) return 0;
    return static_cast<long long>(sx.stx_btime.tv_sec) * 1000LL + sx.stx_btime.tv_nsec / 1000000U;
}

class FileUtilTest : public ::testing::Test
{
  protected:
    // Stops the test before it runs when the temporary directory could not be created, so later
    // paths are not built from an empty root.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()) << "mkdtemp failed: " << std::strerror(errno); }
    TempDir dir;
};

}  // namespace

// For a file, a directory, a link itself and a followed link, GetFileTimestamps must fill status
// exactly like lstat or stat. The times must be that status's times in milliseconds, and the birth
// time must match what statx reports. Both path overloads are checked.
TEST_F(FileUtilTest, DescribesFilesDirectoriesAndLinks)
{
    const std::string file = dir / "data.bin";
    const std::string subdir = dir / "sub";
    const std::string link = dir / "link";
    ASSERT_TRUE(WriteFile(file, std::string(12345, 'x')));
    ASSERT_EQ(mkdir(subdir.c_str(), 0750), 0);
    ASSERT_EQ(symlink("data.bin", link.c_str()), 0);

    // Distinct access and modification times with sub-millisecond parts.
    const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    // The access time is later than the modification time, so a swap of the two would be caught.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The 999999 ns modification part is under one millisecond and must truncate to 1300000000000.
    const struct timespec subdirTimes[2] = {{1400000000, 5000000}, {1300000000, 999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, subdir.c_str(), subdirTimes, 0), 0);

    struct Case
    {
        const char* name;
        std::string path;
        bool followLinks;
        bool useLstat;
    };
    const Case cases[] = {
        {"regular file", file, false, true},
        {"regular file, following", file, true, false},
        {"directory", subdir, false, true},
        {"symbolic link itself", link, false, true},
        {"symbolic link followed", link, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat expected;
        ASSERT_EQ(c.useLstat ? lstat(c.path.c_str(), &expected) : stat(c.path.c_str(), &expected), 0);

        // Each case is run through both the const char* and the wxString overloads.
        for (bool wide : {false, true}) {
            SCOPED_TRACE(wide ? "wxString path" : "const char* path");
            long long accessed = -1, modified = -1, created = -1;
            unsigned long long size = 0;
            struct stat status;
            // The 0xA5 fill makes any field the function leaves unset show up as a mismatch.
            std::memset(&status, 0xA5, sizeof(status));
            const bool ok = wide ? GetFileTimestamps(wxString::FromUTF8(c.path), &accessed, &modified,
                                                     &created, &size, &status, c.followLinks)
                                 : GetFileTimestamps(c.path.c_str(), &accessed, &modified, &created, &size,
                                                     &status, c.followLinks);
            ASSERT_TRUE(ok);
            ExpectSameStatus(expected, status);
            EXPECT_EQ(accessed, Millis(expected.st_atim));
            EXPECT_EQ(modified, Millis(expected.st_mtim));
            EXPECT_EQ(size, static_cast<unsigned long long>(expected.st_size));
            // When the file system gives no birth time, BirthMillis returns 0 and created must be
            // 0 as well.
            EXPECT_EQ(created, BirthMillis(c.path, c.followLinks));
        }
    }

    // The values set above, truncated to milliseconds.
    long long accessed = 0, modified = 0;
    unsigned long long size = 0;
    // Null pointers skip outputs. Without the last argument, the call behaves like the lstat cases
    // above; the later dangling link check shows links are not followed.
    ASSERT_TRUE(GetFileTimestamps(file.c_str(), &accessed, &modified, nullptr, &size, nullptr));
    EXPECT_EQ(accessed, 1600000000123LL);
    EXPECT_EQ(modified, 1500000000987LL);
    EXPECT_EQ(size, 12345u);
    // Followed, the link reports the target's modification time and size.
    ASSERT_TRUE(GetFileTimestamps(link.c_str(), &accessed, &modified, nullptr, &size, nullptr, true));
    EXPECT_EQ(modified, 1500000000987LL);
    EXPECT_EQ(size, 12345u);
    // Not followed: the link's own size is the length of its target text.
    ASSERT_TRUE(GetFileTimestamps(link.c_str(), nullptr, nullptr, nullptr, &size, nullptr, false));
    EXPECT_EQ(size, std::strlen("data.bin"));
    // 5000000 ns of access time gives 1400000000005. The modification time, 999999 ns, truncates
    // to the whole second.
    ASSERT_TRUE(GetFileTimestamps(subdir.c_str(), &accessed, &modified, nullptr, nullptr, nullptr));
    EXPECT_EQ(accessed, 1400000000005LL);
    EXPECT_EQ(modified, 1300000000000LL);
}

// When a birth time is reported, it must fall within a second either side of the moment the file
// was made.
TEST_F(FileUtilTest, BirthTimeIsRecentWhenReported)
{
    const std::string file = dir / "new";
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_TRUE(WriteFile(file, "x"));
    long long created = -1;
    ASSERT_TRUE(GetFileTimestamps(file.c_str(), nullptr, nullptr, &created, nullptr, nullptr));
    // A zero from BirthMillis means the file system gives no birth time, and the function must
    // then report 0 too.
    if (BirthMillis(file, false) == 0) {
        EXPECT_EQ(created, 0);
    } else {
        // File system clocks are coarse: allow for their granularity.
        EXPECT_GE(created, Millis(before) - 1000);
        struct timespec after;
        clock_gettime(CLOCK_REALTIME, &after);
        EXPECT_LE(created, Millis(after) + 1000);
    }
}

// Each failure returns false, sets errno to the stat error, and leaves every output pointer's
// target exactly as it was.
TEST_F(FileUtilTest, FailuresSetErrnoAndLeaveOutputsAlone)
{
    const std::string file = dir / "plain";
    ASSERT_TRUE(WriteFile(file, "abc"));
    struct Case
    {
        const char* name;
        std::string path;
        bool followLinks;
        int expectedErrno;
    };
    const std::string dangling = dir / "dangling";
    // The link points to a name that does not exist, so only following it fails.
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
    const Case cases[] = {
        {"missing", dir / "missing", false, ENOENT},
        {"missing parent", dir / "missing/child", false, ENOENT},
        {"empty path", "", false, ENOENT},
        {"file used as directory", file + "/x", false, ENOTDIR},
        {"dangling link followed", dangling, true, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sentinel values show whether a failing call wrote to any output.
        long long accessed = 11, modified = 22, created = 33;
        unsigned long long size = 44;
        struct stat status;
        std::memset(&status, 0x5A, sizeof(status));
        // Clearing errno first shows the function itself set the expected value.
        errno = 0;
        EXPECT_FALSE(
            GetFileTimestamps(c.path.c_str(), &accessed, &modified, &created, &size, &status, c.followLinks));
        EXPECT_EQ(errno, c.expectedErrno);
        EXPECT_EQ(accessed, 11);
        EXPECT_EQ(modified, 22);
        EXPECT_EQ(created, 33);
        EXPECT_EQ(size, 44u);
        struct stat untouched;
        std::memset(&untouched, 0x5A, sizeof(untouched));
        // The status buffer must still hold exactly the 0x5A fill byte for byte.
        EXPECT_EQ(std::memcmp(&status, &untouched, sizeof(status)), 0);
        errno = 0;
        // The wxString overload must set the same errno, here with every output null.
        EXPECT_FALSE(GetFileTimestamps(wxString::FromUTF8(c.path), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, c.followLinks));
        EXPECT_EQ(errno, c.expectedErrno);
    }
    // The dangling link itself exists.
    EXPECT_TRUE(GetFileTimestamps(dangling.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The const char* overload works on raw bytes, so even a name that is not valid UTF-8 can be
// looked up. The wxString overload is tried only when the path is valid UTF-8, since FromUTF8
// cannot carry other bytes through.
TEST_F(FileUtilTest, FileNamesBeyondAscii)
{
    struct Case
    {
        const char* name;
        std::string fileName;
        std::string content;
    };
    const Case cases[] = {
        {"UTF-8 name", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", "hello"},
        {"invalid UTF-8 name", "bad\xff\xfe\x80name", "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.fileName;
        ASSERT_TRUE(WriteFile(path, c.content));
        struct stat expected;
        ASSERT_EQ(lstat(path.c_str(), &expected), 0);
        unsigned long long size = 0;
        struct stat status;
        ASSERT_TRUE(GetFileTimestamps(path.c_str(), nullptr, nullptr, nullptr, &size, &status));
        EXPECT_EQ(size, c.content.size());
        EXPECT_EQ(status.st_ino, expected.st_ino);
        if (isLegalUTF8String(path)) {
            size = 0;
            ASSERT_TRUE(
                GetFileTimestamps(wxString::FromUTF8(path), nullptr, nullptr, nullptr, &size, nullptr));
            EXPECT_EQ(size, c.content.size());
        }
    }
}

// FileTimestampToJTimeWindows takes 100 ns ticks and returns Unix milliseconds, computed as (ticks
// − 116444736000000000) / 10000. For example, 132223104000000000 − 116444736000000000 =
// 15778368000000000, and that / 10000 = 1577836800000. FileTimestampToJTime returns its input
// unchanged.
TEST(FileUtilTimestamps, Conversions)
{
    struct Case
    {
        const char* name;
        long long fileTime;
        long long expected;
    };
    const Case cases[] = {
        {"unix epoch", 116444736000000000LL, 0},
        {"2020-01-01", 132223104000000000LL, 1577836800000LL},
        {"sub-millisecond ticks dropped", 132223104000009999LL, 1577836800000LL},
        {"one millisecond", 132223104000010000LL, 1577836800001LL},
        {"windows epoch", 0, -11644473600000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileTimestampToJTimeWindows(c.fileTime), c.expected);
    }
    // The values include zero and a negative, so FileTimestampToJTime must pass them through too.
    for (long long value : {0LL, 1LL, -1LL, 1577836800123LL}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(FileTimestampToJTime(value), value);
    }
}

// A regular file counts as executable when any of the three x bits is set; the setuid, setgid and
// sticky bits alone do not count. Links are followed, directories and missing paths give false.
// When a descriptor is given, it is used instead of the path.
TEST_F(FileUtilTest, FileIsExecutableTable)
{
    const std::string target = dir / "tool";
    ASSERT_TRUE(WriteFile(target, "#!/bin/sh\n", 0755));
    const std::string plain = dir / "notes";
    ASSERT_TRUE(WriteFile(plain, "text", 0644));
    ASSERT_EQ(symlink("tool", (dir / "tool-link").c_str()), 0);
    ASSERT_EQ(symlink("notes", (dir / "notes-link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0755), 0);

    struct Case
    {
        const char* name;
        mode_t mode;
        bool expected;
    };
    const Case modes[] = {
        {"0644", 0644, false},
        {"0755", 0755, true},
        {"0700", 0700, true},
        {"0100 owner only", 0100, true},
        {"0010 group only", 0010, true},
        {"0001 others only", 0001, true},
        {"0666", 0666, false},
        {"0000", 0000, false},
        {"04644 setuid, no x", 04644, false},
        {"06000", 06000, false},
        {"01001 sticky and x", 01001, true},
    };
    // Every mode reuses the same path; WriteFile removes the old file first, so each mode is
    // applied to a fresh one.
    for (const Case& c : modes) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "mode-file";
        ASSERT_TRUE(WriteFile(path, "data", c.mode));
        EXPECT_EQ(FileIsExecutable(wxString::FromUTF8(path)), c.expected);
        // An O_PATH descriptor is enough for the check, and the path passed with it names a file
        // that does not exist.
        int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // With a descriptor, the path is not looked at.
        EXPECT_EQ(FileIsExecutable(wxString::FromUTF8(dir / "missing"), fd), c.expected);
        close(fd);
    }

    struct PathCase
    {
        const char* name;
        std::string path;
        bool expected;
    };
    // The link cases show links are followed. The directory case shows a directory with x bits
    // still gives false.
    const PathCase paths[] = {
        {"link to executable", dir / "tool-link", true},
        {"link to non-executable", dir / "notes-link", false},
        {"directory", dir / "subdir", false},
        {"missing", dir / "missing", false},
        {"empty path", "", false},
    };
    for (const PathCase& c : paths) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileIsExecutable(wxString::FromUTF8(c.path)), c.expected);
    }

    // The descriptor wins over the path.
    int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(FileIsExecutable(wxString::FromUTF8(target), fd));
    close(fd);
    fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(FileIsExecutable(wxString::FromUTF8(plain), fd));
    close(fd);
}

// Nine characters in ls order. A set setuid or setgid bit shows as s over an x bit and S where x
// is clear; the sticky bit shows as t or T in the last place. File type bits above the permission
// bits are ignored.
TEST(FileUtilPermissions, TextLikeLs)
{
    struct Case
    {
        unsigned int mode;
        const char* expected;
    };
    const Case cases[] = {
        {0000, "---------"},
        {0644, "rw-r--r--"},
        {0755, "rwxr-xr-x"},
        {0777, "rwxrwxrwx"},
        {0400, "r--------"},
        {0020, "----w----"},
        {0001, "--------x"},
        {04755, "rwsr-xr-x"},
        {04644, "rwSr--r--"},
        {02755, "rwxr-sr-x"},
        {02644, "rw-r-Sr--"},
        {01777, "rwxrwxrwt"},
        {01666, "rw-rw-rwT"},
        {07777, "rwsrwsrwt"},
        {07000, "--S--S--T"},
        {S_IFREG | 0640, "rw-r-----"},
        {S_IFDIR | 01777, "rwxrwxrwt"},
        {S_IFLNK | 0777, "rwxrwxrwx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(U8(PermissionsToText(c.mode)), c.expected);
    }
}

// ---- CDom's lookups of owners and permissions

namespace {

// An empty string when the account database has no entry; used as the expected value in the
// lookups below.
std::string UserNameOf(uid_t uid)
{
    struct passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "";
}

std::string GroupNameOf(gid_t gid)
{
    struct group* gr = getgrgid(gid);
    return gr ? gr->gr_name : "";
}

// The same temporary directory fixture as FileUtilTest, for the ownership tests.
class DomFilesTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()) << "mkdtemp failed: " << std::strerror(errno); }
    TempDir dir;
};

}  // namespace

// Ids given as decimal text are resolved to names through the account database; the expected names
// come from getpwuid and getgrgid.
TEST(DomFilesLookup, KnownIds)
{
    struct Case
    {
        const char* name;
        bool user;
        std::string id;
        std::string expected;
    };
    const Case cases[] = {
        {"uid 0", true, "0", "root"},
        {"gid 0", false, "0", "root"},
        {"current uid", true, std::to_string(getuid()), UserNameOf(getuid())},
        {"current gid", false, std::to_string(getgid()), GroupNameOf(getgid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The current user's or group's name must exist in the account database, or the comparison
        // would be against an empty name.
        ASSERT_FALSE(c.expected.empty()) << "no account database entry for id " << c.id;
        wxString name;
        const wxString id = wxString::FromUTF8(c.id);
        ASSERT_TRUE(c.user ? CDom::LookupUserId(id, name) : CDom::LookupGroupId(id, name));
        EXPECT_EQ(U8(name), c.expected);
    }
}

// Anything that is not plain decimal digits is rejected: signs, spaces, hex, decimals,
// out-of-range numbers and non-ASCII characters. On failure the name argument is left as it was.
TEST(DomFilesLookup, RejectsJunkAndUnknownIds)
{
    const char* junk[] = {"",
                          "abc",
                          "-1",
                          "+0",
                          " 0",
                          "0 ",
                          "1x",
                          "0x10",
                          "1.0",
                          "4294967296",
                          "99999999999999999999999",
                          "18446744073709551616",
                          "\xd9\xa0"};
    for (const char* text : junk) {
        SCOPED_TRACE(text);
        wxString name = wxT("unchanged");
        EXPECT_FALSE(CDom::LookupUserId(wxString::FromUTF8(text), name));
        EXPECT_FALSE(CDom::LookupGroupId(wxString::FromUTF8(text), name));
        EXPECT_EQ(U8(name), "unchanged");
    }
    // Ids nobody has: numeric, but without a name.
    ASSERT_EQ(getpwuid(3999999001U), nullptr);
    ASSERT_EQ(getgrgid(3999999002U), nullptr);
    wxString name;
    // A well-formed id with no account is still a failure. The two asserts above make sure the
    // test really uses ids with no entry.
    EXPECT_FALSE(CDom::LookupUserId(wxT("3999999001"), name));
    EXPECT_FALSE(CDom::LookupGroupId(wxT("3999999002"), name));
}

// FileGetSecurityInfo describes the path itself, like lstat. It gives owner and group as decimal
// ids with their names, the permissions as four octal digits that include the special bits, and
// the ls-style text.
TEST_F(DomFilesTest, SecurityInfoMatchesLstat)
{
    const std::string file = dir / "file";
    const std::string link = dir / "link";
    const std::string sub = dir / "sub";
    ASSERT_TRUE(WriteFile(file, "x", 0640));
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod sets the full 01777 with the sticky bit.
    ASSERT_EQ(chmod(sub.c_str(), 01777), 0);
    const std::string setuid = dir / "setuid";
    ASSERT_TRUE(WriteFile(setuid, "x", 04755));
    const std::string weird = dir / "\xc3\xa9t\xc3\xa9";
    // Mode 02604 has setgid with no group x bit, so the text shows S in the group column.
    ASSERT_TRUE(WriteFile(weird, "x", 02604));

    struct Case
    {
        const char* name;
        std::string path;
        const char* permissions;
        const char* friendly;
    };
    // A link's own mode is 0777 here, since the case reads the link without following it.
    const Case cases[] = {
        {"file", file, "0640", "rw-r-----"},
        {"symbolic link itself", link, "0777", "rwxrwxrwx"},
        {"sticky directory", sub, "1777", "rwxrwxrwt"},
        {"setuid file", setuid, "4755", "rwsr-xr-x"},
        {"non-ASCII name, setgid", weird, "2604", "rw---Sr--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        wxString owner, ownerName, group, groupName, permissions, permissionsText;
        ASSERT_TRUE(CDom::FileGetSecurityInfo(wxString::FromUTF8(c.path), owner, ownerName, group, groupName,
                                              permissions, permissionsText));
        EXPECT_EQ(U8(owner), std::to_string(st.st_uid));
        EXPECT_EQ(U8(ownerName), UserNameOf(st.st_uid));
        EXPECT_EQ(U8(group), std::to_string(st.st_gid));
        EXPECT_EQ(U8(groupName), GroupNameOf(st.st_gid));
        EXPECT_EQ(U8(permissions), c.permissions);
        EXPECT_EQ(U8(permissionsText), c.friendly);
    }
}

TEST_F(DomFilesTest, UnknownOwnerLeavesNamesEmpty)
{
    // Only root may give a file to another owner, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    uid_t uid = 3999999001U;
    gid_t gid = 3999999002U;
    ASSERT_EQ(getpwuid(uid), nullptr);
    ASSERT_EQ(getgrgid(gid), nullptr);
    const std::string file = dir / "orphan";
    ASSERT_TRUE(WriteFile(file, "x", 0600));
    // The file is given ids that have no account entry, checked by the two asserts above.
    ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
    wxString owner = wxT("?"), ownerName = wxT("?"), group = wxT("?"), groupName = wxT("?");
    wxString permissions, permissionsText;
    ASSERT_TRUE(CDom::FileGetSecurityInfo(wxString::FromUTF8(file), owner, ownerName, group, groupName,
                                          permissions, permissionsText));
    // The lookup still succeeds. Ids with no account appear as numbers, and their names are set to
    // empty rather than left at "?".
    EXPECT_EQ(U8(owner), "3999999001");
    EXPECT_TRUE(ownerName.empty());
    EXPECT_EQ(U8(group), "3999999002");
    EXPECT_TRUE(groupName.empty());
    EXPECT_EQ(U8(permissions), "0600");
    EXPECT_EQ(U8(permissionsText), "rw-------");
}

// A path that does not exist makes the call fail before any output is written.
TEST_F(DomFilesTest, MissingPathFails)
{
    wxString owner = wxT("o"), ownerName, group, groupName, permissions, permissionsText;
    EXPECT_FALSE(CDom::FileGetSecurityInfo(wxString::FromUTF8(dir / "missing"), owner, ownerName, group,
                                           groupName, permissions, permissionsText));
    // The output keeps its old value, which shows nothing was written on failure.
    EXPECT_EQ(U8(owner), "o");
}
