// One directory of the file walk on real trees: hostile names listed exactly
// and in key order, entry status and link targets, symbolic-link loops refused
// by the loop guard, unreadable directories reported unreadable (never empty),
// vanished directories reported gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>

#include "plugins/im/scanners/DirectoryWalk.h"
#include "plugins/im/scanners/FileKey.h"
#include "tests/core/TestUtil.h"

using namespace OrvPluginIm;
using OrvTest::TempDir;

namespace {

void Touch(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path << " errno " << errno;
    close(fd);
}

std::vector<std::string> Names(const DirectoryListing& listing)
{
    std::vector<std::string> names;
    for (const DirectoryEntry& e : listing.entries) names.push_back(e.rawName);
    return names;
}

// The file-system identity of the calling thread as nobody (root's right to
// read anything goes with it) for the scope.
class FsIdentity
{
  public:
    FsIdentity()
    {
        setfsgid(65534);
        setfsuid(65534);
    }
    ~FsIdentity()
    {
        setfsuid(geteuid());
        setfsgid(getegid());
    }
};

TEST(DirectoryWalkTest, HostileNamesAreListedExactlyInKeyOrder)
{
    TempDir dir;
    const std::vector<std::string> names = {
        "b",
        "a\nb",
        "100%_x",
        "back\\slash",
        "quote'\"",
        "caf\xE9",
        "\xFF\xFE",
        "\xC0\xAF",
        "\xED\xA0\x80",
        "\xEF\x9C\x80",
        "Zeta",
        "alpha",
        ".hidden",
        "..dots",
        "-",
        std::string(255, 'L'),
        std::string(255, '\x80'),
        "gr\xC3\xBC\xC3\x9F",
    };
    for (const std::string& n : names) Touch(dir.path() + "/" + n);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

    DirectoryListing listing = CDirectoryWalk::Read(dir.path());
    ASSERT_EQ(listing.outcome, DirectoryOutcome::Ok) << listing.error;
    std::set<std::string> expected(names.begin(), names.end());
    expected.insert("sub");
    std::vector<std::string> got = Names(listing);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size());  // no duplicates, no "." or ".."

    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const DirectoryEntry& e = listing.entries[i];
        EXPECT_EQ(e.KeyName(), CFileKey::RawToKey(e.rawName));
        EXPECT_TRUE(e.statOk) << e.rawName;
        EXPECT_EQ(e.IsDirectory(), e.rawName == "sub") << e.rawName;
        if (i > 0) {
            EXPECT_LT(CDirectoryWalk::CompareKeysExact(listing.entries[i - 1].KeyName(), e.KeyName()), 0);
            // Key order is the byte order of the keys' UTF-8.
            EXPECT_LT(listing.entries[i - 1].KeyName().utf8_string(), e.KeyName().utf8_string());
        }
    }
    EXPECT_EQ(listing.status.ino, [&] {
        struct stat st;
        stat(dir.path().c_str(), &st);
        return st.st_ino;
    }());

    // The caller's case rule orders the same entries without letter case.
    DirectoryListing noCase = CDirectoryWalk::Read(dir.path(), &CDirectoryWalk::CompareKeysNoCase);
    ASSERT_EQ(noCase.outcome, DirectoryOutcome::Ok);
    std::vector<std::string> ordered = Names(noCase);
    auto alpha = std::find(ordered.begin(), ordered.end(), "alpha");
    auto zeta = std::find(ordered.begin(), ordered.end(), "Zeta");
    auto b = std::find(ordered.begin(), ordered.end(), "b");
    EXPECT_TRUE(alpha < b && b < zeta);
    got = Names(listing);
    EXPECT_TRUE(std::find(got.begin(), got.end(), "Zeta") < std::find(got.begin(), got.end(), "alpha"));
}

// Sorting moves whole entries: after the sort every name still carries its
// own status (checked against lstat and stat of the name) over a directory
// large enough for long permutation cycles, made in an order unlike key order,
// with files, directories, FIFOs and links among them.
TEST(DirectoryWalkTest, EverySortedEntryKeepsItsOwnStatus)
{
    // Names that are all valid UTF-8 sort by their bytes; one that is not
    // makes the walk sort by the keys.
    for (const char* suffix : {"\xC3\xA9", "\xE9"}) {
        SCOPED_TRACE(suffix);
        TempDir dir;
        const int count = 3000;
        std::set<std::string> made;
        for (int i = 0; i < count; ++i) {
            // Creation order is a stride through the names, far from their key order.
            const int n = (i * 1237) % count;
            const std::string name = "n" + std::to_string(n * 7919 % 10007) + (n % 3 == 0 ? suffix : "");
            const std::string path = dir / name;
            switch (n % 5) {
                case 0:
                    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << name;
                    break;
                case 1:
                    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << name;
                    break;
                case 2:
                    ASSERT_EQ(symlink(n % 2 ? "." : "missing", path.c_str()), 0) << name;
                    break;
                default:
                    Touch(path);
                    break;
            }
            made.insert(name);
        }
        DirectoryListing listing = CDirectoryWalk::Read(dir.path());
        ASSERT_EQ(listing.outcome, DirectoryOutcome::Ok);
        ASSERT_EQ(listing.entries.size(), made.size());
        for (size_t i = 0; i < listing.entries.size(); ++i) {
            const DirectoryEntry& e = listing.entries[i];
            EXPECT_EQ(made.count(e.rawName), 1u) << e.rawName;
            EXPECT_EQ(e.KeyName(), CFileKey::RawToKey(e.rawName));
            if (i > 0) {
                EXPECT_LT(CDirectoryWalk::CompareKeysExact(listing.entries[i - 1].KeyName(), e.KeyName()), 0);
            }
            struct stat l, t;
            ASSERT_EQ(lstat((dir / e.rawName).c_str(), &l), 0) << e.rawName;
            ASSERT_TRUE(e.statOk) << e.rawName;
            EXPECT_EQ(e.st.st_ino, l.st_ino) << e.rawName;
            EXPECT_EQ(e.st.st_dev, l.st_dev) << e.rawName;
            EXPECT_EQ(e.st.st_mode, l.st_mode) << e.rawName;
            const bool targetOk = stat((dir / e.rawName).c_str(), &t) == 0;
            EXPECT_EQ(e.targetOk, S_ISLNK(l.st_mode) && targetOk) << e.rawName;
            if (e.targetOk) {
                EXPECT_EQ(e.target.st_ino, t.st_ino) << e.rawName;
            }
            EXPECT_EQ(e.LeadsToDirectory(), targetOk && S_ISDIR(t.st_mode)) << e.rawName;
        }
    }
}

TEST(DirectoryWalkTest, SymbolicLinksCarryTheirTargetsStatus)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    Touch(dir / "f");
    ASSERT_EQ(symlink("d", (dir / "to-dir").c_str()), 0);
    ASSERT_EQ(symlink("f", (dir / "to-file").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    DirectoryListing listing = CDirectoryWalk::Read(dir.path());
    ASSERT_EQ(listing.outcome, DirectoryOutcome::Ok);
    struct Case
    {
        const char* name;
        bool link, leadsToDirectory, targetOk;
    } cases[] = {
        {"d", false, true, false},      {"f", false, false, false},       {"to-dir", true, true, true},
        {"to-file", true, false, true}, {"dangling", true, false, false},
    };
    ASSERT_EQ(listing.entries.size(), 5u);
    for (const Case& c : cases) {
        auto it = std::find_if(listing.entries.begin(), listing.entries.end(),
                               [&](const DirectoryEntry& e) { return e.rawName == c.name; });
        ASSERT_NE(it, listing.entries.end()) << c.name;
        EXPECT_EQ(it->IsSymlink(), c.link) << c.name;
        EXPECT_EQ(it->LeadsToDirectory(), c.leadsToDirectory) << c.name;
        EXPECT_EQ(it->targetOk, c.targetOk) << c.name;
    }
}

// A walk that follows every symbolic link to a directory, as a set with
// followLinks does; counts the directories it lists and stops at a cap.
struct FollowingWalk
{
    explicit FollowingWalk(bool guarded) : useGuard(guarded) {}
    bool useGuard;
    CDirectoryLoopGuard guard;
    int listed = 0, refused = 0;
    static constexpr int s_Cap = 2000;

    void Walk(const std::string& path)
    {
        if (listed >= s_Cap) return;
        DirectoryListing listing = CDirectoryWalk::Read(path);
        if (listing.outcome != DirectoryOutcome::Ok) return;  // ELOOP or ENAMETOOLONG far down
        if (useGuard && !guard.Enter(listing.status)) {
            ++refused;
            return;
        }
        ++listed;
        for (const DirectoryEntry& e : listing.entries)
            if (e.LeadsToDirectory()) Walk(path + "/" + e.rawName);
        if (useGuard) guard.Leave(listing.status);
    }
};

TEST(DirectoryWalkTest, SymbolicLinkLoopsAreRefusedByTheLoopGuard)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink(".", (dir / "x").c_str()), 0);
    ASSERT_EQ(symlink(".", (dir / "y").c_str()), 0);
    ASSERT_EQ(symlink("../..", (dir / "a/b/up").c_str()), 0);
    ASSERT_EQ(symlink("../../a", (dir / "a/b/side").c_str()), 0);

    // Without the guard, two links to "." alone make the walk blow up.
    FollowingWalk unguarded(false);
    unguarded.Walk(dir.path());
    EXPECT_GE(unguarded.listed, int(FollowingWalk::s_Cap));

    FollowingWalk walk(true);
    walk.Walk(dir.path());
    // root, a, a/b: each listed once.
    EXPECT_EQ(walk.listed, 3);
    // x and y at the root, up and side below a/b.
    EXPECT_EQ(walk.refused, 4);
    EXPECT_EQ(walk.guard.Depth(), 0u);
}

TEST(DirectoryWalkTest, UnreadableDirectoryIsUnreadableNotEmpty)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    Touch(locked + "/inside");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    DirectoryListing listing;
    {
        FsIdentity nobody;  // root would read it anyway
        listing = CDirectoryWalk::Read(locked);
    }
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(listing.outcome, DirectoryOutcome::Unreadable);
    EXPECT_EQ(listing.error, EACCES);
    EXPECT_TRUE(listing.entries.empty());
}

TEST(DirectoryWalkTest, OutOfDescriptorsIsUnreadableNotEmpty)
{
    TempDir dir;
    Touch(dir / "f");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fds;
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    DirectoryListing listing = CDirectoryWalk::Read(dir.path());
    for (int fd : fds) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(listing.outcome, DirectoryOutcome::Unreadable);
    EXPECT_EQ(listing.error, EMFILE);
    EXPECT_TRUE(listing.entries.empty());
}

TEST(DirectoryWalkTest, VanishedDirectoryIsGone)
{
    TempDir dir;
    Touch(dir / "file");
    std::string removed = dir / "removed";
    ASSERT_EQ(mkdir(removed.c_str(), 0755), 0);
    ASSERT_EQ(rmdir(removed.c_str()), 0);
    struct Case
    {
        const char* name;
        std::string path;
        int error;
    } cases[] = {
        {"removed", removed, ENOENT},
        {"below a removed one", removed + "/x", ENOENT},
        {"now a file", dir / "file", ENOTDIR},
        {"below a file", dir / "file/x", ENOTDIR},
    };
    for (const Case& c : cases) {
        DirectoryListing listing = CDirectoryWalk::Read(c.path);
        EXPECT_EQ(listing.outcome, DirectoryOutcome::Gone) << c.name;
        EXPECT_EQ(listing.error, c.error) << c.name;
    }
    // A symbolic-link loop as a path is unreadable (ELOOP), not gone.
    ASSERT_EQ(symlink("l2", (dir / "l1").c_str()), 0);
    ASSERT_EQ(symlink("l1", (dir / "l2").c_str()), 0);
    DirectoryListing loop = CDirectoryWalk::Read(dir / "l1");
    EXPECT_EQ(loop.outcome, DirectoryOutcome::Unreadable);
    EXPECT_EQ(loop.error, ELOOP);
}

TEST(DirectoryWalkTest, ExcludedFileSystems)
{
    TempDir dir;
    struct Case
    {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/proc", true},
        {"/proc/self", true},
        {"/sys", true},
        {"/dev/pts", true},
        {dir.path().c_str(), false},
        {"/", false},
        {"/no/such/directory", false},
    };
    for (const Case& c : cases) {
        struct stat st;
        if (c.excluded && stat(c.path, &st) != 0) continue;  // not mounted in this container
        EXPECT_EQ(CDirectoryWalk::IsExcludedFileSystem(c.path), c.excluded) << c.path;
    }
}

TEST(DirectoryWalkTest, PathsBeyondTheLimitAreUnreadableNotGone)
{
    TempDir dir;
    std::string path = dir.path();
    const std::string component(250, 'd');
    // Descend by descriptors, so that the whole path may exceed the limit.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (path.size() < 4096 + 300) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        int sub = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(sub, 0);
        fd = sub;
        path += "/" + component;
    }
    close(fd);
    DirectoryListing listing = CDirectoryWalk::Read(path);
    EXPECT_EQ(listing.outcome, DirectoryOutcome::Unreadable);
    EXPECT_EQ(listing.error, ENAMETOOLONG);
}

TEST(DirectoryWalkTest, SymbolicLinkTargetsAreReadAsRawBytes)
{
    TempDir dir;
    Touch(dir / "file");
    struct Case
    {
        const char* name;
        std::string target;  // empty: not created as a link
        bool ok;
        int error;
    } cases[] = {
        {"plain", "file", true, 0},
        {"dangling", "../no/such/thing", true, 0},
        {"non-utf8", "caf\xE9\n\xFF", true, 0},
        {"longest", std::string(4095, 'x'), true, 0},
        {"file", "", false, EINVAL},
        {"missing", "", false, ENOENT},
    };
    for (const Case& c : cases) {
        if (!c.target.empty()) {
            ASSERT_EQ(symlink(c.target.c_str(), (dir / c.name).c_str()), 0) << c.name;
        }
        std::string target = "stale";
        int error = -1;
        EXPECT_EQ(CDirectoryWalk::ReadLinkTarget(dir / c.name, target, error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(target, c.ok ? c.target : std::string()) << c.name;
    }
}

}  // namespace
