// The pool of hashing threads working ahead of a consumer, with real files and
// real threads: results in the order added and equal to one thread's results,
// the lookahead bound, results of changed files refused by Usable, and
// cancellation part-way that returns promptly and joins every thread; the CPU
// limit shared by the consumer and the hashing threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "plugins/im/scanners/HashAhead.h"
#include "tests/core/TestUtil.h"

using namespace OrvPluginIm;
using OrvTest::TempDir;
using OrvTest::WaitFor;

namespace {

void WriteBytes(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class HashAheadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_hasher.Init({"sha1", "sha256"}, error)) << error;
    }
    TempDir m_dir;
    CContentHasher m_hasher;
};

TEST_F(HashAheadTest, ResultsComeInOrderAndEqualOneThreadsResults)
{
    std::vector<std::string> paths;
    const size_t sizes[] = {0, 1, 4096, CContentHasher::s_WindowSize + 3, 3 * 1000 * 1000, 17};
    for (int i = 0; i < 120; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "f%03d", i);
        paths.push_back(m_dir / name);
        WriteBytes(paths.back(), sizes[i % 6] / (i % 5 + 1), i);
    }
    paths.push_back(m_dir / "missing");  // gone between listing and hashing
    ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0644), 0);
    paths.push_back(m_dir / "fifo");

    for (unsigned threads : {1u, 2u, 4u}) {
        CHashAhead pool(m_hasher, threads, 8);
        for (const std::string& p : paths) pool.Add(p);
        pool.Close();
        size_t i = 0;
        std::string path;
        HashResult result;
        while (pool.Next(path, result)) {
            ASSERT_LT(i, paths.size());
            ASSERT_EQ(path, paths[i]) << threads << " threads";
            HashResult single = m_hasher.Hash(paths[i]);
            EXPECT_EQ(result.outcome, single.outcome) << path;
            EXPECT_EQ(result.sha1, single.sha1) << path;
            EXPECT_EQ(result.sha256, single.sha256) << path;
            EXPECT_EQ(result.bytesRead, single.bytesRead) << path;
            ++i;
        }
        EXPECT_EQ(i, paths.size()) << threads << " threads";
    }
}

TEST_F(HashAheadTest, WorkAheadIsBoundedByTheLookahead)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(m_dir / ("f" + std::to_string(i)));
        WriteBytes(paths.back(), 100, i);
    }
    CHashAhead pool(m_hasher, 3, 5);
    for (const std::string& p : paths) pool.Add(p);
    ASSERT_TRUE(WaitFor([&] { return pool.Claimed() == 5; }, std::chrono::seconds(10)));
    std::string path;
    HashResult result;
    ASSERT_TRUE(pool.Next(path, result));
    EXPECT_EQ(path, paths[0]);
    ASSERT_TRUE(WaitFor([&] { return pool.Claimed() == 6; }, std::chrono::seconds(10)));
    // Taking results moves the window; never more than 5 beyond the consumer.
    for (size_t taken = 1; taken < 20; ++taken) {
        ASSERT_TRUE(pool.Next(path, result));
        EXPECT_EQ(path, paths[taken]);
        EXPECT_LE(pool.Claimed(), taken + 1 + 5);
    }
    pool.Close();
}

TEST_F(HashAheadTest, ResultOfAFileChangedSinceHashingIsNotUsable)
{
    std::string path = m_dir / "f";
    WriteBytes(path, 1000, 1);
    CHashAhead pool(m_hasher, 2, 4);
    pool.Add(path);
    pool.Close();
    std::string got;
    HashResult result;
    ASSERT_TRUE(pool.Next(got, result));
    struct stat now;
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_TRUE(CHashAhead::Usable(result, now));
    // Rewritten after hashing (same size): the change time moves.
    WriteBytes(path, 1000, 2);
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_FALSE(CHashAhead::Usable(result, now));
    // Replaced by another file under the same name.
    std::string other = m_dir / "g";
    WriteBytes(other, 1000, 1);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_FALSE(CHashAhead::Usable(result, now));
}

TEST_F(HashAheadTest, CancelPartWayReturnsPromptlyAndJoinsTheThreads)
{
    std::string big = m_dir / "big";
    {
        int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 512ll * 1024 * 1024), 0);  // sparse; reading it still takes a while
        close(fd);
    }
    std::string small = m_dir / "small";
    WriteBytes(small, 10, 1);
    auto start = std::chrono::steady_clock::now();
    {
        CHashAhead pool(m_hasher, 2, 4);
        pool.Add(small);
        for (int i = 0; i < 50; ++i) pool.Add(big);
        pool.Close();
        std::string path;
        HashResult result;
        ASSERT_TRUE(pool.Next(path, result));
        EXPECT_EQ(path, small);
        ASSERT_TRUE(WaitFor([&] { return pool.Claimed() >= 3; }, std::chrono::seconds(10)));
        pool.Cancel();
        EXPECT_FALSE(pool.Next(path, result));
    }  // joins
    // Not a speed check: 50 reads of 512 MiB would take minutes; a hang never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Destruction with work queued and nothing taken must join, not hang.
TEST_F(HashAheadTest, DestroyedWithoutCloseOrNextJoins)
{
    std::string path = m_dir / "f";
    WriteBytes(path, 10, 1);
    for (int round = 0; round < 20; ++round) {
        CHashAhead pool(m_hasher, 3, 2);
        for (int i = 0; i < round; ++i) pool.Add(path);
        EXPECT_LE(pool.Claimed(), 2u);
    }
}

// The shared budget's accounting, with chosen times (ms below for reading).
TEST(CpuBudgetTest, ChargesOfAllThreadsShareOneLimit)
{
    const int64_t ms = 1000000;
    struct Step
    {
        int64_t cpuMs, nowMs, resumeAtMs;
    };
    struct Case
    {
        const char* name;
        int percent;
        std::vector<Step> steps;
    } cases[] = {
        {"no limit", -1, {{500, 500, 0}, {500, 600, 0}}},
        {"100 is no limit", 100, {{500, 500, 0}}},
        // 100 ms of CPU at 50 % may take 200 ms of wall time from when it began.
        {"one thread over", 50, {{100, 100, 200}}},
        // Two threads charging 100 ms each by 100 ms: both wait until 400, not 300 + 400.
        {"two threads wait for one moment", 50, {{100, 100, 200}, {100, 100, 400}}},
        // The first charge is taken to have run flat out just before it.
        {"under the limit", 50, {{10, 10, 20}, {5, 100, 0}}},
        {"10 percent", 10, {{20, 20, 200}, {20, 200, 400}}},
        // Idle time is not saved up: after a second without debt the window restarts.
        {"idle not saved", 50, {{10, 10, 20}, {0, 5000, 0}, {100, 5100, 5200}}},
    };
    for (const Case& c : cases) {
        CCpuBudget budget(c.percent);
        int64_t total = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            total += step.cpuMs * ms;
            EXPECT_EQ(budget.Charge(step.cpuMs * ms, step.nowMs * ms), step.resumeAtMs * ms)
                << c.name << " step " << i;
        }
        EXPECT_EQ(budget.ChargedNs(), total) << c.name;
    }
}

TEST_F(HashAheadTest, HashingThreadsPauseForTheSharedCpuLimitAndStillCancelPromptly)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        paths.push_back(m_dir / ("f" + std::to_string(i)));
        WriteBytes(paths.back(), 4 * 1000 * 1000, i);
    }
    CCpuBudget budget(1);
    auto start = std::chrono::steady_clock::now();
    {
        CHashAhead pool(m_hasher, 2, 4, &budget);
        for (const std::string& p : paths) pool.Add(p);
        pool.Close();
        std::string path;
        HashResult result;
        ASSERT_TRUE(pool.Next(path, result));
        EXPECT_EQ(path, paths[0]);
        EXPECT_EQ(result.sha256, m_hasher.Hash(paths[0]).sha256);
        // Hashing 4 MB takes far more than 1 % of the time it took.
        ASSERT_TRUE(WaitFor([&] { return pool.Pauses() > 0; }, std::chrono::seconds(30)));
        EXPECT_GT(budget.ChargedNs(), 0);
        pool.Cancel();
        EXPECT_FALSE(pool.Next(path, result));
    }  // joins threads that were pausing
    // Not a speed check: at 1 % the remaining files would need minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
