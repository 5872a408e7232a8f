// Content digests of single files on real files: equal to one-shot digests of
// the same bytes over sizes around the read window, a file truncated while it
// is hashed (never a crash), special files never read (a FIFO without writer
// returns at once), unreadable and vanished files, unknown and unavailable
// digest names, files of /proc that report size 0, cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "plugins/im/scanners/ContentHasher.h"
#include "tests/core/TestUtil.h"

using namespace OrvPluginIm;
using OrvTest::TempDir;

namespace {

// Reference digest of the whole byte string in one EVP_Digest call. It is compared against what
// the hasher builds window by window. The algorithm is looked up by its OpenSSL name ("MD5",
// "SHA1", "SHA256").
std::vector<unsigned char> OneShot(const char* algorithm, const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_get_digestbyname(algorithm), nullptr);
    return std::vector<unsigned char>(digest, digest + length);
}

// Pseudo-random content fixed by its seed: the same seed always gives the same bytes, so a failing
// case reproduces. Each byte is the low 8 bits of one mt19937 draw.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Creates or truncates the file with mode 0644 and expects one write to take every byte; a short
// write fails the test.
void WriteAll(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class ContentHasherTest : public ::testing::Test
{
  protected:
    // Every test starts with a hasher for all three digests. Init must succeed and the hasher must
    // report itself available before any test body runs.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_all.Init({"md5", "sha1", "sha256"}, error)) << error;
        ASSERT_TRUE(m_all.IsAvailable());
    }
    TempDir m_dir;
    CContentHasher m_all;
};

TEST_F(ContentHasherTest, DigestsEqualOneShotDigestsOverSizes)
{
    // These sizes probe the window boundaries: one byte short of a window, exactly one window, one
    // byte spilling into a second window, exactly two windows, and a large size of 5,000,007
    // bytes.
    const size_t W = CContentHasher::s_WindowSize;
    struct Case
    {
        const char* name;
        size_t size;
    } cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"window-1", W - 1},
        {"window", W},
        {"window+1", W + 1},
        {"two windows", 2 * W},
        {"5 MB odd", 5 * 1000 * 1000 + 7},
    };
    // Each case gets its own seed, so no two files share content.
    unsigned seed = 1;
    for (const Case& c : cases) {
        std::string bytes = RandomBytes(c.size, seed++);
        std::string path = m_dir / c.name;
        WriteAll(path, bytes);
        HashResult r = m_all.Hash(path);
        ASSERT_EQ(r.outcome, HashOutcome::Ok)
            << c.name << ": " << HashOutcomeName(r.outcome) << " " << r.error;
        EXPECT_EQ(r.bytesRead, c.size) << c.name;
        EXPECT_EQ(r.md5, OneShot("MD5", bytes)) << c.name;
        EXPECT_EQ(r.sha1, OneShot("SHA1", bytes)) << c.name;
        EXPECT_EQ(r.sha256, OneShot("SHA256", bytes)) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The returned stamp must match an lstat of the same path. The default hasher does not
        // follow links, as the link case in SpecialFilesAreNeverRead shows.
        EXPECT_TRUE(r.status.SameAs(FileStatusStamp::FromStat(st))) << c.name;
        EXPECT_EQ(r.status.size, static_cast<int64_t>(c.size)) << c.name;
    }
}

// Each case builds its own hasher. Names match regardless of case ("MD5", "Sha1"). An empty list
// is a valid Init that still hashes to Ok with no digest at all.
TEST_F(ContentHasherTest, OnlyRequestedDigestsAreComputed)
{
    struct Case
    {
        std::vector<std::string> names;
        bool md5, sha1, sha256;
    } cases[] = {
        {{"sha256"}, false, false, true},
        {{"MD5"}, true, false, false},
        {{"Sha1", "sha256"}, false, true, true},
        {{}, false, false, false},
    };
    std::string path = m_dir / "f";
    WriteAll(path, "hello");
    for (const Case& c : cases) {
        CContentHasher hasher;
        std::string error;
        ASSERT_TRUE(hasher.Init(c.names, error)) << error;
        HashResult r = hasher.Hash(path);
        ASSERT_EQ(r.outcome, HashOutcome::Ok) << c.names.size();
        EXPECT_EQ(!r.md5.empty(), c.md5) << c.names.size();
        EXPECT_EQ(!r.sha1.empty(), c.sha1) << c.names.size();
        EXPECT_EQ(!r.sha256.empty(), c.sha256) << c.names.size();
        if (c.sha256) {
            EXPECT_EQ(r.sha256, OneShot("SHA256", "hello"));
        }
    }
}

TEST_F(ContentHasherTest, UnknownDigestNameIsAnError)
{
    CContentHasher hasher;
    std::string error;
    // One unknown name makes Init fail for the whole list, even though sha256 is valid. The error
    // names the bad entry, and the hasher then answers every Hash with DigestUnavailable.
    EXPECT_FALSE(hasher.Init({"sha256", "crc32"}, error));
    EXPECT_NE(error.find("crc32"), std::string::npos) << error;
    EXPECT_FALSE(hasher.IsAvailable());
    std::string path = m_dir / "f";
    WriteAll(path, "x");
    EXPECT_EQ(hasher.Hash(path).outcome, HashOutcome::DigestUnavailable);
}

// A library context with only the base provider offers no digests, as a FIPS
// context offers no MD5: the hasher says so and reads nothing.
TEST_F(ContentHasherTest, DigestThatCannotBeFetchedIsUnavailable)
{
    // The context and provider must outlive the hasher. The inner scope destroys the hasher before
    // the provider is unloaded and the context freed.
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(libctx, "base");
    ASSERT_NE(base, nullptr);
    {
        CContentHasher hasher;
        std::string error;
        // Init accepts md5 because the name is known. Only fetching it in this context fails, and
        // that shows as IsAvailable false rather than as an Init error.
        ASSERT_TRUE(hasher.Init({"md5"}, error, libctx)) << error;
        EXPECT_FALSE(hasher.IsAvailable());
        std::string path = m_dir / "f";
        WriteAll(path, "x");
        HashResult r = hasher.Hash(path);
        EXPECT_EQ(r.outcome, HashOutcome::DigestUnavailable);
        EXPECT_EQ(r.bytesRead, 0u);
    }
    OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(libctx);
}

// A file that shrinks while it is read would raise SIGBUS in a mapped window
// and end the process; here each hash either completes or reports the change.
TEST_F(ContentHasherTest, FileTruncatedDuringHashingNeverKillsTheProcess)
{
    std::string path = m_dir / "log";
    // The file is 64 copies of one 1 MiB chunk, so each hash runs long enough for truncations to
    // overlap it.
    const off_t big = 64 * 1024 * 1024;
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string chunk = RandomBytes(1024 * 1024, 7);
        for (off_t o = 0; o < big; o += static_cast<off_t>(chunk.size()))
            ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), o), static_cast<ssize_t>(chunk.size()));
        close(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> truncations{0};
    std::thread truncator([&] {
        int fd = open(path.c_str(), O_WRONLY);
        while (!stop.load()) {
            // Each round shrinks the file to 0 bytes and then grows it back to full size. A hash
            // running meanwhile may hit an early end or read zeros. The counter counts only
            // shrinks that succeeded.
            if (ftruncate(fd, 0) == 0) ++truncations;
            std::this_thread::yield();
            if (ftruncate(fd, big) != 0) break;  // sparse: zeros past the old end
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(fd);
    });
    // Hash until some hash overlapped a truncation (and at least a few
    // times), with a deadline: a loaded machine may starve the truncator.
    int changed = 0, ok = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops once at least one hash ended Changed and five hashes have run, or at the 30-second
    // deadline, whichever comes first.
    for (int i = 0; !(changed > 0 && i >= 5) && std::chrono::steady_clock::now() < deadline; ++i) {
        HashResult r = m_all.Hash(path);
        // Only Ok or Changed is acceptable. Any other outcome, or a crash, fails the test.
        ASSERT_TRUE(r.outcome == HashOutcome::Ok || r.outcome == HashOutcome::Changed)
            << HashOutcomeName(r.outcome) << " " << r.error;
        (r.outcome == HashOutcome::Changed ? changed : ok)++;
    }
    // The flag must be set before join; otherwise the truncator keeps looping and join never
    // returns.
    stop = true;
    truncator.join();
    EXPECT_GT(truncations.load(), 0);
    EXPECT_GT(changed, 0) << "no hash overlapped a truncation";
}

TEST_F(ContentHasherTest, SpecialFilesAreNeverRead)
{
    std::string fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string sock = m_dir / "sock";
    // A bound, listening unix socket leaves a socket node at the path.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating null, hence the strict less-than and the
    // copy of size()+1 bytes.
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(s, 1), 0);
    std::string link = m_dir / "link-to-fifo";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);

    // A hasher that follows links: the link then resolves to the FIFO, which must still be refused
    // as NotRegular.
    CContentHasher following;
    std::string error;
    ASSERT_TRUE(following.Init({"sha256"}, error));
    CContentHasher::Options options;
    options.followLinks = true;
    following.SetOptions(options);

    struct Case
    {
        const char* name;
        std::string path;
        const CContentHasher* hasher;
    } cases[] = {
        {"fifo without writer", fifo, &m_all}, {"socket", sock, &m_all},
        {"/dev/null", "/dev/null", &m_all},    {"directory", m_dir.path(), &m_all},
        {"link (not followed)", link, &m_all}, {"link to fifo (followed)", link, &following},
    };
    // Every special path must be refused before any read: no bytes read and no digest.
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        HashResult r = c.hasher->Hash(c.path);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.outcome, HashOutcome::NotRegular) << c.name << ": " << HashOutcomeName(r.outcome);
        EXPECT_EQ(r.bytesRead, 0u) << c.name;
        EXPECT_TRUE(r.sha256.empty()) << c.name;
        // Not a speed check: a read of the FIFO would block forever.
        EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    }
    close(s);
}

TEST_F(ContentHasherTest, VanishedFileIsGone)
{
    // Three ways to be gone: a missing name (ENOENT), a path component that is a regular file
    // (ENOTDIR), and a missing directory (ENOENT). All three map to Gone.
    std::string file = m_dir / "f";
    WriteAll(file, "x");
    struct Case
    {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing name", m_dir / "missing"},
        {"below a file (ENOTDIR)", file + "/child"},
        {"missing directory", m_dir / "nodir/child"},
    };
    for (const Case& c : cases) {
        HashResult r = m_all.Hash(c.path);
        EXPECT_EQ(r.outcome, HashOutcome::Gone) << c.name;
        EXPECT_TRUE(r.error == ENOENT || r.error == ENOTDIR) << c.name << " " << r.error;
    }
}

// Drops the file-system identity of the calling thread to nobody, which also
// drops root's right to read anything, for the scope.
class FsIdentity
{
  public:
    // Only the file-system ids of this thread change. The real and effective ids stay, and the
    // destructor restores the fs ids from them.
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

TEST_F(ContentHasherTest, UnreadableFileIsUnreadableWithItsError)
{
    std::string file = m_dir / "secret";
    WriteAll(file, "secret");
    // Mode 0 removes every permission bit from the file. The directory is made 0755 so that it
    // stays searchable for nobody, and the EACCES comes from the file itself.
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
    HashResult r;
    {
        FsIdentity nobody;
        // Hash runs inside the scope, under nobody's identity. Its result is kept in r, declared
        // outside, after the identity is restored.
        r = m_all.Hash(file);
    }
    EXPECT_EQ(r.outcome, HashOutcome::Unreadable) << HashOutcomeName(r.outcome);
    EXPECT_EQ(r.error, EACCES);

    // A symbolic-link loop followed is unreadable too (ELOOP), not gone.
    std::string a = m_dir / "a", b = m_dir / "b";
    // a points to b and b points to a, so following either never reaches a file and open fails
    // with ELOOP.
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    CContentHasher following;
    std::string error;
    ASSERT_TRUE(following.Init({"sha1"}, error));
    CContentHasher::Options options;
    options.followLinks = true;
    following.SetOptions(options);
    r = following.Hash(a);
    EXPECT_EQ(r.outcome, HashOutcome::Unreadable);
    EXPECT_EQ(r.error, ELOOP);
}

TEST_F(ContentHasherTest, ProcFilesOfSizeZeroAreReadToTheEnd)
{
    // /proc files report st_size 0 yet have content. The ASSERT confirms this holds on the machine
    // running the test.
    std::string path = "/proc/self/status";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0);
    HashResult r = m_all.Hash(path);
    // Changed is allowed because this process's own status can change between the stat and the
    // read.
    ASSERT_TRUE(r.outcome == HashOutcome::Ok || r.outcome == HashOutcome::Changed)
        << HashOutcomeName(r.outcome);
    // More than 100 bytes shows the read went past the reported size of 0. 32 bytes is the length
    // of a SHA-256 digest.
    EXPECT_GT(r.bytesRead, 100u);
    EXPECT_EQ(r.sha256.size(), 32u);

    // A fixed /proc file gives the digest of what cat would read.
    std::string cmdline = OrvTest::ReadFile("/proc/self/cmdline");
    // The command line of this process stays fixed while it runs, so here only Ok is accepted, and
    // the digest must equal that of a plain read.
    r = m_all.Hash("/proc/self/cmdline");
    ASSERT_EQ(r.outcome, HashOutcome::Ok);
    EXPECT_EQ(r.sha256, OneShot("SHA256", cmdline));

    // The cap stops endless size-0 files.
    CContentHasher capped;
    std::string error;
    ASSERT_TRUE(capped.Init({"sha256"}, error));
    CContentHasher::Options options;
    // A 10-byte cap is smaller than the status file, which was over 100 bytes above. The read hits
    // the cap and reports Unreadable with EFBIG instead of a partial digest.
    options.readModeCap = 10;
    capped.SetOptions(options);
    r = capped.Hash(path);
    EXPECT_EQ(r.outcome, HashOutcome::Unreadable);
    EXPECT_EQ(r.error, EFBIG);
}

TEST_F(ContentHasherTest, CancelFlagStopsBeforeTheNextWindow)
{
    std::string path = m_dir / "f";
    WriteAll(path, RandomBytes(3 * CContentHasher::s_WindowSize, 3));
    // The flag is already set when Hash starts, so a file of three windows ends Cancelled with no
    // digest.
    std::atomic<bool> cancel{true};
    HashResult r = m_all.Hash(path, &cancel);
    EXPECT_EQ(r.outcome, HashOutcome::Cancelled);
    EXPECT_TRUE(r.sha256.empty());
}

TEST_F(ContentHasherTest, FipsModeIsReportedPerLibraryContext)
{
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    // A fresh context starts with FIPS properties off. Enabling them on libctx changes what
    // FipsEnabled reports for that context only.
    EXPECT_FALSE(CContentHasher::FipsEnabled(libctx));
    ASSERT_EQ(EVP_default_properties_enable_fips(libctx, 1), 1);
    EXPECT_TRUE(CContentHasher::FipsEnabled(libctx));
    // Without a FIPS provider nothing is fetchable there: the hasher says so.
    CContentHasher hasher;
    std::string error;
    ASSERT_TRUE(hasher.Init({"md5"}, error, libctx));
    EXPECT_FALSE(hasher.IsAvailable());
    OSSL_LIB_CTX_free(libctx);
}

TEST_F(ContentHasherTest, PathsNearAndBeyondTheLimit)
{
    // A deep tree whose file path is just under 4096 bytes.
    std::string path = m_dir.path();
    // Directories of 200-byte names are added while one more would keep the path under 4000 bytes,
    // so the loop ends with a path of at least 3799 bytes. The file name then fills the full path
    // to 4091 bytes.
    const std::string component(200, 'd');
    while (path.size() + component.size() + 1 < 4000) {
        path += "/" + component;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
    }
    std::string file = path + "/" + std::string(4090 - path.size(), 'f');
    ASSERT_LT(file.size(), 4096u);
    WriteAll(file, "deep");
    HashResult r = m_all.Hash(file);
    EXPECT_EQ(r.outcome, HashOutcome::Ok) << HashOutcomeName(r.outcome) << " " << r.error;
    EXPECT_EQ(r.sha256, OneShot("SHA256", "deep"));
    // A path beyond the limit cannot be read, and is not gone.
    r = m_all.Hash(path + "/" + std::string(200, 'x') + "/" + std::string(200, 'y'));
    // Adding two more components of 200 bytes each (402 bytes with slashes) to a path of at least
    // 3799 bytes gives over 4200 bytes. Open then fails with ENAMETOOLONG, which is reported as
    // Unreadable, not Gone.
    EXPECT_EQ(r.outcome, HashOutcome::Unreadable);
    EXPECT_EQ(r.error, ENAMETOOLONG);
}

}  // namespace
