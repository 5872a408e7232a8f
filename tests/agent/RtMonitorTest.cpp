// The agent's real-time monitor on real trees in temp directories, with both
// backends: each file-system operation gives exactly the expected
// notifications (operation, path, old path and, with fanotify, the pid,
// process and user of this test); paths outside the bases, in the work
// directory or under the exclusion text are dropped; a directory made and
// filled at once is reported in full; a directory moved in from an unwatched
// place has its contents reported; a full queue is counted as an overflow and
// the monitor goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/RtMonitor.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace std::chrono_literals;
using OrvAgent::CRtExclusions;
using OrvAgent::CRtMonitor;
using OrvAgent::RtMonitorOptions;
using OrvAgent::RtNotification;

// Renders a notification as "operation path", plus " from oldPath" for renames, so a whole case
// can be checked as one ordered list of strings. Example: renaming w/f to w/g gives "rename <w>/g
// from <w>/f".
std::string Describe(const RtNotification& n)
{
    std::string text = std::string(OrvAgent::RtOperationName(n.operation)) + " " + n.path;
    if (!n.oldPath.empty()) text += " from " + n.oldPath;
    return text;
}

// Creates the file, or opens an existing one without truncating it, and closes it again. An ASSERT
// inside this helper returns only from the helper, so the calling test goes on after a failure
// here.
void Touch(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Appends text to a file that must already exist (there is no O_CREAT), failing unless the whole
// text is written in one call.
void Append(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
}

// Returns the path of this test's own executable so the fanotify cases can compare it with the
// process reported for each notification. readlink does not add a terminating NUL, so only the n
// bytes it returned are copied; on failure the result is the empty string. Example: "/build/tests
// (deleted)" becomes "/build/tests".
std::string SelfExe()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    // a test binary rebuilt while it runs is shown as deleted; the monitor drops the mark
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// The effective user's name as the fanotify notifications are expected to report it, or the
// numeric uid when the password database has no entry for it.
std::string SelfUser()
{
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

// Fixture run once per backend (see the instantiation at the end), so every TEST_P below checks
// fanotify and inotify against the same expectations.
class RtMonitorBackend : public ::testing::TestWithParam<RtMonitorOptions::Backend>
{
  protected:
    void SetUp() override
    {
        // "w" is the watched base, "w/work" the work directory whose changes must be dropped,
        // "w/ex" the directory excluded in the exclusion test, and "u" an unwatched sibling used
        // as the outside place.
        for (const char* d : {"w", "w/work", "w/ex", "u"}) ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755)) << d;
    }

    // Starts a monitor on "w" with "w/work" as the work directory.
    bool Start(const std::string& exclusions = std::string(), size_t queueLimit = 200000,
               long long foldMs = 0)
    {
        RtMonitorOptions options;
        options.bases = {dir / "w"};
        options.workDir = dir / "w/work";
        options.exclusions = exclusions;
        options.backend = GetParam();
        options.queueLimit = queueLimit;
        options.foldMs = foldMs;
        // Replaces any earlier monitor; a failed Start leaves its error text in failure for
        // START_OR_SKIP to print.
        monitor.reset(new CRtMonitor(options));
        std::string error;
        if (!monitor->Start(error)) {
            failure = error;
            return false;
        }
        return true;
    }
    bool Fanotify() const { return GetParam() == RtMonitorOptions::kFanotify; }

    // Drains until a notification satisfies done (or the deadline passes); all drained are kept.
    bool DrainUntil(const std::function<bool(const RtNotification&)>& done,
                    std::chrono::milliseconds deadline = 10s)
    {
        // Drain is called repeatedly until the deadline. The whole batch is kept even when the
        // match sits in its middle, so seen may hold notifications that arrived after the one
        // searched for. On timeout it returns false and seen still holds everything drained.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<RtNotification> batch;
            monitor->Drain(batch, 1000, 50);
            bool found = false;
            for (RtNotification& n : batch) {
                if (done(n)) found = true;
                seen.push_back(std::move(n));
            }
            if (found) return true;
        }
        return false;
    }

    // Runs action, then creates a marker; returns what was reported before the marker.
    std::vector<RtNotification> Around(const std::function<void()>& action)
    {
        // Clearing seen first keeps a case from seeing what earlier cases drained.
        seen.clear();
        action();
        // The marker works as a barrier: a fresh, numbered file created after the action, so
        // whatever is reported before its create belongs to the action. Each name is used only
        // once in a test, because markers keeps counting.
        const std::string marker = dir / ("w/marker-" + std::to_string(++markers));
        Touch(marker);
        EXPECT_TRUE(DrainUntil([&](const RtNotification& n) { return n.path == marker; }))
            << "the marker was never reported";
        std::vector<RtNotification> before;
        for (const RtNotification& n : seen) {
            if (n.path == marker) break;
            // Notifications for markers other than this one are left out so they never count as
            // results of the action.
            if (n.path.find("/marker-") != std::string::npos) continue;
            before.push_back(n);
        }
        return before;
    }

    OrvTest::TempDir dir;
    std::unique_ptr<CRtMonitor> monitor;
    std::vector<RtNotification> seen;
    std::string failure;
    int markers = 0;
};

// A fanotify monitor that fails to start skips the test, while an inotify one must start;
// GTEST_SKIP and FAIL both return from the test body. The do/while(0) lets the macro be used as
// one statement.
#define START_OR_SKIP(...)                                                            \
    do {                                                                              \
        if (!Start(__VA_ARGS__)) {                                                    \
            if (Fanotify()) GTEST_SKIP() << "fanotify is not available: " << failure; \
            FAIL() << failure;                                                        \
        }                                                                             \
    } while (0)

TEST_P(RtMonitorBackend, EachOperationGivesExactlyItsNotifications)
{
    START_OR_SKIP();
    const std::string w = dir / "w", u = dir / "u";
    struct Case
    {
        const char* name;
        std::function<void()> action;
        std::vector<std::string> expected;  // Describe() of each notification, in order
    };
    // The cases run in order on one shared tree and depend on each other: f is created, then
    // renamed to g, which is deleted; d is renamed to e before e is used and removed. Directory
    // paths are expected with a trailing slash.
    const Case cases[] = {
        {"create a file", [&] { Touch(w + "/f"); }, {"create " + w + "/f"}},
        {"modify it", [&] { Append(w + "/f", "more\n"); }, {"update " + w + "/f"}},
        {"chmod it", [&] { ASSERT_EQ(0, chmod((w + "/f").c_str(), 0600)); }, {"update " + w + "/f"}},
        {"rename it",
         [&] { ASSERT_EQ(0, rename((w + "/f").c_str(), (w + "/g").c_str())); },
         {"rename " + w + "/g from " + w + "/f"}},
        {"delete it", [&] { ASSERT_EQ(0, unlink((w + "/g").c_str())); }, {"delete " + w + "/g"}},
        {"make a directory", [&] { ASSERT_EQ(0, mkdir((w + "/d").c_str(), 0755)); }, {"create " + w + "/d/"}},
        {"rename the directory",
         [&] { ASSERT_EQ(0, rename((w + "/d").c_str(), (w + "/e").c_str())); },
         {"rename " + w + "/e/ from " + w + "/d/"}},
        {"a file in the renamed directory", [&] { Touch(w + "/e/x"); }, {"create " + w + "/e/x"}},
        {"delete in the renamed directory",
         [&] { ASSERT_EQ(0, unlink((w + "/e/x").c_str())); },
         {"delete " + w + "/e/x"}},
        {"remove the directory", [&] { ASSERT_EQ(0, rmdir((w + "/e").c_str())); }, {"delete " + w + "/e/"}},
        {"rename to an unwatched place",
         [&] {
             // Renaming a file out of the base is expected to be reported only as a delete of its
             // old path, with no rename.
             Touch(w + "/out");
             ASSERT_EQ(0, rename((w + "/out").c_str(), (u + "/out").c_str()));
         },
         {"create " + w + "/out", "delete " + w + "/out"}},
        {"rename from an unwatched place",
         [&] {
             // Renaming a file in from an unwatched place is expected to be reported as a plain
             // create at its new path.
             Touch(u + "/in");
             ASSERT_EQ(0, rename((u + "/in").c_str(), (w + "/in").c_str()));
         },
         {"create " + w + "/in"}},
        {"a directory to move out",
         [&] { ASSERT_EQ(0, mkdir((w + "/od").c_str(), 0755)); },
         {"create " + w + "/od/"}},
        {"move it out, then change inside it",
         [&] {
             // After the directory leaves the base, a file made inside it must not be reported:
             // the expected list holds only the delete.
             ASSERT_EQ(0, rename((w + "/od").c_str(), (u + "/od").c_str()));
             Touch(u + "/od/f");
         },
         {"delete " + w + "/od/"}},
        {"changes in an unwatched place", [&] { Touch(u + "/other"); }, {}},
        {"changes in the work directory", [&] { Touch(w + "/work/state"); }, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const RtNotification& n : Around(c.action)) {
            got.push_back(Describe(n));
            // Only fanotify is expected to know who made the change; with inotify pid must be 0,
            // while both must give a positive time.
            if (Fanotify()) {
                EXPECT_EQ(getpid(), n.pid) << c.name << ": " << Describe(n);
                EXPECT_EQ(SelfExe(), n.process) << c.name << ": " << Describe(n);
                EXPECT_EQ(SelfUser(), n.user) << c.name << ": " << Describe(n);
            } else {
                EXPECT_EQ(0, n.pid) << c.name;
            }
            EXPECT_GT(n.timeMs, 0) << c.name;
        }
        // The complete ordered list must match, so an extra or duplicate notification fails the
        // case as surely as a missing one.
        EXPECT_EQ(c.expected, got) << c.name;
    }
}

TEST_P(RtMonitorBackend, WritesRightAfterTheCreateAreFoldedIntoIt)
{
    // A fold window of 60000 ms, far longer than the cases take. Writes soon after a create are
    // then expected to vanish into that create, and a rename ends the folding, so the write after
    // it is reported as an update.
    START_OR_SKIP(std::string(), 200000, 60000);
    const std::string w = dir / "w";
    struct Case
    {
        const char* name;
        std::function<void()> action;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"create and write",
         [&] {
             Touch(w + "/new");
             Append(w + "/new", "text\n");
         },
         {"create " + w + "/new"}},
        {"write again, same process", [&] { Append(w + "/new", "more\n"); }, {}},
        {"chmod, same process", [&] { ASSERT_EQ(0, chmod((w + "/new").c_str(), 0600)); }, {}},
        {"rename, then write",
         [&] {
             ASSERT_EQ(0, rename((w + "/new").c_str(), (w + "/renamed").c_str()));
             Append(w + "/renamed", "after\n");
         },
         {"rename " + w + "/renamed from " + w + "/new", "update " + w + "/renamed"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const RtNotification& n : Around(c.action)) got.push_back(Describe(n));
        EXPECT_EQ(c.expected, got) << c.name;
    }
}

// With foldMs left at its default of 0, the same create-and-write gives two notifications instead
// of one.
TEST_P(RtMonitorBackend, WithoutFoldingEveryWriteIsReported)
{
    START_OR_SKIP();
    const std::string w = dir / "w";
    std::vector<std::string> got;
    for (const RtNotification& n : Around([&] {
             Touch(w + "/new");
             Append(w + "/new", "text\n");
         }))
        got.push_back(Describe(n));
    EXPECT_EQ(std::vector<std::string>({"create " + w + "/new", "update " + w + "/new"}), got);
}

TEST_P(RtMonitorBackend, ExcludedPathsAreDropped)
{
    const std::string w = dir / "w";
    START_OR_SKIP(w + "/ex/;" + w + "/*.tmp,skip.me");
    struct Case
    {
        const char* name;
        std::string path;
        bool reported;
    };
    // Made after the start and inside the excluded tree. Each case below looks only for its own
    // path, so this create never affects a result.
    ASSERT_EQ(0, mkdir((w + "/ex/deep").c_str(), 0755));
    const Case cases[] = {
        {"below a whole excluded directory", w + "/ex/a.txt", false},
        {"deeper below it", w + "/ex/deep/b.txt", false},
        {"an excluded extension", w + "/a.tmp", false},
        {"an excluded name", w + "/skip.me", false},
        {"another name", w + "/keep.txt", true},
    };
    for (const Case& c : cases) {
        std::vector<RtNotification> got = Around([&] { Touch(c.path); });
        bool reported = false;
        // Only the case's own path counts, whatever else turned up before the marker.
        for (const RtNotification& n : got) reported |= n.path == c.path;
        EXPECT_EQ(c.reported, reported) << c.name;
    }
    // New exclusions apply at once.
    monitor->SetExclusions(w + "/*.txt");
    std::vector<RtNotification> got = Around([&] { Touch(w + "/later.txt"); });
    // The streamed Describe(got.front()) runs only when the expectation fails, that is when got is
    // not empty.
    EXPECT_TRUE(got.empty()) << Describe(got.front());
}

TEST_P(RtMonitorBackend, DirectoryMadeAndFilledAtOnceIsReportedInFull)
{
    START_OR_SKIP();
    const std::string w = dir / "w";
    std::vector<RtNotification> got = Around([&] {
        ASSERT_EQ(0, mkdir((w + "/n").c_str(), 0755));
        ASSERT_EQ(0, mkdir((w + "/n/m").c_str(), 0755));
        for (const char* f : {"/n/1", "/n/2", "/n/m/3"}) Touch(w + f);
    });
    // Only creates are compared, and after sorting, so neither the order in which the five arrive
    // nor any updates among them matter.
    std::vector<std::string> creates;
    for (const RtNotification& n : got)
        if (n.operation == RtNotification::kCreate) creates.push_back(n.path);
    std::sort(creates.begin(), creates.end());
    const std::vector<std::string> expected = {w + "/n/", w + "/n/1", w + "/n/2", w + "/n/m/", w + "/n/m/3"};
    EXPECT_EQ(expected, creates);
}

TEST_P(RtMonitorBackend, DirectoryMovedInHasItsContentsReported)
{
    START_OR_SKIP();
    const std::string w = dir / "w", u = dir / "u";
    ASSERT_EQ(0, mkdir((u + "/t").c_str(), 0755));
    ASSERT_EQ(0, mkdir((u + "/t/s").c_str(), 0755));
    Touch(u + "/t/a");
    Touch(u + "/t/s/b");
    // The kernel events of the setup are read first: fanotify resolves a
    // directory when its event is read, and a directory moved meanwhile
    // would show them at its new place.
    EXPECT_TRUE(Around([] {}).empty());
    // Moving the whole tree in must be reported only as creates: the directory, its file, its
    // subdirectory and that subdirectory's file, four in all.
    std::vector<RtNotification> got =
        Around([&] { ASSERT_EQ(0, rename((u + "/t").c_str(), (w + "/t").c_str())); });
    std::vector<std::string> creates;
    for (const RtNotification& n : got) {
        EXPECT_EQ(RtNotification::kCreate, n.operation) << Describe(n);
        creates.push_back(n.path);
    }
    std::sort(creates.begin(), creates.end());
    const std::vector<std::string> expected = {w + "/t/", w + "/t/a", w + "/t/s/", w + "/t/s/b"};
    EXPECT_EQ(expected, creates);
    // and what happens inside it afterwards is seen
    got = Around([&] { Touch(w + "/t/s/c"); });
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("create " + w + "/t/s/c", Describe(got[0]));
}

// A base that does not exist when the monitor starts is watched once it is
// made, however many directories above it are made with it; so is a base
// that is removed and made again. Nothing beside it is reported.
TEST_P(RtMonitorBackend, BaseMadeAfterTheStartIsWatchedOnceItAppears)
{
    // The second base lies two levels below u/later, which does not exist yet; Start must still
    // succeed. The monitor is built here rather than through Start() because this test needs two
    // bases.
    const std::string u = dir / "u", later = u + "/later", base = later + "/deep/base";
    RtMonitorOptions options;
    options.bases = {dir / "w", base};
    options.workDir = dir / "w/work";
    options.backend = GetParam();
    monitor.reset(new CRtMonitor(options));
    std::string error;
    if (!monitor->Start(error)) {
        if (Fanotify()) GTEST_SKIP() << "fanotify is not available: " << error;
        FAIL() << error;
    }
    // Checks that every notification is a create and returns the paths sorted, so the order of
    // arrival does not matter.
    auto creates = [](const std::vector<RtNotification>& got) {
        std::vector<std::string> paths;
        for (const RtNotification& n : got) {
            EXPECT_EQ(RtNotification::kCreate, n.operation) << Describe(n);
            paths.push_back(n.path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"made with the directories above it",
         [&] {
             ASSERT_EQ(0, mkdir(later.c_str(), 0755));
             // The expected list holds only entries under base, so this file beside it must not be
             // reported.
             Touch(later + "/beside");
             ASSERT_EQ(0, mkdir((later + "/deep").c_str(), 0755));
             ASSERT_EQ(0, mkdir(base.c_str(), 0755));
             Touch(base + "/a");
         },
         {base + "/", base + "/a"}},
        {"a file made in it afterwards", [&] { Touch(base + "/b"); }, {base + "/b"}},
        {"removed and made again",
         [&] {
             std::error_code error;
             // remove_all returns how many entries it removed, which must be more than zero.
             ASSERT_GT(std::filesystem::remove_all(base, error), 0u) << error.message();
             // the removal's notifications are read before the base is made again
             Around([] {});
             // The outer Around has already cleared seen, but the nested Around refilled it with
             // the removal's notifications; clearing again keeps those deletes out of this case's
             // result.
             seen.clear();
             ASSERT_EQ(0, mkdir(base.c_str(), 0755));
             ASSERT_EQ(0, mkdir((base + "/s").c_str(), 0755));
             Touch(base + "/s/c");
         },
         {base + "/", base + "/s/", base + "/s/c"}},
        {"a file made in it after that", [&] { Touch(base + "/s/d"); }, {base + "/s/d"}},
    };
    for (const Case& c : cases) {
        std::vector<RtNotification> got = Around(c.make);
        // a marker in the new base too: its watch exists once its own notification arrives
        const std::string marker = base + "/marker-" + std::to_string(++markers);
        // The notifications gathered while waiting for this second marker are added to those from
        // Around. A create of the base that arrives after the marker in w is therefore still
        // counted.
        seen.clear();
        Touch(marker);
        EXPECT_TRUE(DrainUntil([&](const RtNotification& n) { return n.path == marker; })) << c.name;
        for (const RtNotification& n : seen)
            if (n.path != marker) got.push_back(n);
        EXPECT_EQ(c.expected, creates(got)) << c.name;
    }
}

TEST_P(RtMonitorBackend, FullQueueIsCountedAsOverflowAndTheMonitorGoesOn)
{
    START_OR_SKIP(std::string(), 10);
    const std::string w = dir / "w";
    // The queue holds only 10 entries, so of 100 creates 10 can be queued and 100 − 10 = 90 must
    // be lost.
    for (int i = 0; i < 100; ++i) Touch(w + "/many-" + std::to_string(i));
    // every create of the burst read (queued or lost), so nothing more arrives
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] {
            const OrvAgent::RtMonitorStats stats = monitor->Stats();
            return stats.queued + stats.lost >= 100;
        },
        10s));
    EXPECT_EQ(90u, monitor->Stats().lost);
    ASSERT_GT(monitor->Stats().overflows, 0u);
    const uint64_t overflows = monitor->Stats().overflows;
    std::vector<RtNotification> batch;
    monitor->Drain(batch, 1000, 0);
    // The drain returns exactly the 10 queued notifications, which empties the queue for the next
    // step.
    EXPECT_EQ(10u, batch.size());
    // one overflow per episode, and changes are reported again once drained
    std::vector<RtNotification> got = Around([&] { Touch(w + "/after"); });
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("create " + w + "/after", Describe(got[0]));
    // The lost creates of the burst raised the overflow count only once, and the later create
    // added no new overflow.
    EXPECT_EQ(overflows, monitor->Stats().overflows);
}

TEST(RtMonitorInotify, RefusedWatchesAreCountedAsOverflowAndTheRestIsWatched)
{
    OrvTest::TempDir dir;
    // Five directories against a limit of three watches: 5 − 3 = 2 refused, and together they
    // count as one overflow.
    for (const char* d : {"w", "w/a", "w/b", "w/c", "w/d"}) ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755)) << d;
    RtMonitorOptions options;
    options.bases = {dir / "w"};
    options.backend = RtMonitorOptions::kInotify;
    options.watchLimit = 3;
    CRtMonitor monitor(options);
    std::string error;
    ASSERT_TRUE(monitor.Start(error)) << error;
    const OrvAgent::RtMonitorStats stats = monitor.Stats();
    EXPECT_EQ(3u, stats.watches);
    EXPECT_EQ(2u, stats.watchLimitHits);
    EXPECT_EQ(1u, stats.overflows);  // one episode, however many directories
    // a directory made later is refused too, and says so again
    ASSERT_EQ(0, mkdir((dir / "w/e").c_str(), 0755));
    // The new directory is one more refusal (3 in all) and starts a new overflow episode, so
    // overflows reaches 2.
    ASSERT_TRUE(OrvTest::WaitFor([&] { return monitor.Stats().overflows == 2; }, 10s));
    EXPECT_EQ(3u, monitor.Stats().watchLimitHits);
    // the watched directories still report
    Touch(dir / "w/x");
    std::vector<RtNotification> batch;
    // The file lies in the base itself, so the base has to be one of the three watched directories
    // for this wait to succeed.
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] {
            monitor.Drain(batch, 100, 20);
            for (const RtNotification& n : batch)
                if (n.path == dir / "w/x") return true;
            return false;
        },
        10s));
}

TEST_P(RtMonitorBackend, BurstInAnUnwatchedDirectoryDoesNotHideAWatchedChange)
{
    START_OR_SKIP();
    const std::string u = dir / "u", w = dir / "w";
    // 20000 touches spread over 500 names (i % 500), 40 per name, all in the unwatched directory.
    // The watched change comes after them and must still arrive within 30 s, with no burst path
    // among the notifications.
    for (int i = 0; i < 20000; ++i) Touch(u + "/burst-" + std::to_string(i % 500));
    Touch(w + "/watched");
    EXPECT_TRUE(DrainUntil([&](const RtNotification& n) { return n.path == w + "/watched"; }, 30s));
    for (const RtNotification& n : seen) EXPECT_EQ(std::string::npos, n.path.find("/burst-")) << Describe(n);
    // Only fanotify counts the burst as dropped, and the check asks for at least 500, as many as
    // there are distinct names; inotify has no watch on u at all.
    if (Fanotify()) {
        EXPECT_GE(monitor->Stats().dropped, 500u);
    }
}

// The name generator adds "Fanotify" or "Inotify" as the suffix of each test name, so a failure
// shows which backend it came from.
INSTANTIATE_TEST_SUITE_P(Backends, RtMonitorBackend,
                         ::testing::Values(RtMonitorOptions::kFanotify, RtMonitorOptions::kInotify),
                         [](const ::testing::TestParamInfo<RtMonitorOptions::Backend>& info) {
                             return std::string(info.param == RtMonitorOptions::kFanotify ? "Fanotify"
                                                                                          : "Inotify");
                         });

TEST(RtExclusions, TextOfTheMissCache)
{
    CRtExclusions exclusions;
    // Three entries: a whole tree below /opt/data/, the names *.tmp and x.log directly in
    // /var/log/app, and every name directly in /srv, hidden ones included.
    exclusions.Parse("/opt/data/;/var/log/app/*.tmp,x.log;/srv/*");
    struct Case
    {
        const char* path;
        bool excluded;
    };
    // The directory itself and a sibling that shares its prefix ("/opt/database") are not
    // excluded, and name patterns do not reach into subdirectories.
    const Case cases[] = {
        {"/opt/data/f", true},         {"/opt/data/sub/deep/f", true},
        {"/opt/data", false},          {"/opt/database/f", false},
        {"/var/log/app/a.tmp", true},  {"/var/log/app/x.log", true},
        {"/var/log/app/y.log", false}, {"/var/log/app/sub/a.tmp", false},
        {"/srv/README", true},         {"/srv/.hidden", true},
        {"/srv/a.txt", false},         {"/other", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.excluded, exclusions.Excludes(c.path)) << c.path;
    // Parsing an empty text leaves nothing excluded, so the earlier exclusions are gone.
    exclusions.Parse("");
    EXPECT_FALSE(exclusions.Excludes("/opt/data/f"));
}

}  // namespace
