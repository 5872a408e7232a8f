// Benchmark of the file walk's hashing building blocks against the reference
// pass, over one directory tree (default /usr), in the same process:
//   reference: one thread, opendir/readdir + lstat walk, SHA-256 of every
//              regular file with 256 KiB reads;
//   pool:      the raw-byte directory reader in key order, SHA-256 by the
//              hash-ahead pool (one thread per processor, bounded lookahead),
//              the consumer lstat-ing each file and checking the result is
//              usable, as the gathering step will.
// Prints files, bytes, wall and CPU time of both and the ratio, per round (the
// passes alternate, so later rounds compare like cache states).
//
// Usage: hash_bench [DIR] [--threads N] [--lookahead N] [--rounds N]
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugins/im/scanners/DirectoryWalk.h"
#include "plugins/im/scanners/HashAhead.h"

using namespace OrvPluginIm;

namespace {

struct Totals
{
    uint64_t files = 0, bytes = 0, usable = 0, failed = 0;
};

double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void ReferenceWalk(const std::string& dir, dev_t dev, bool hash, std::vector<unsigned char>& buffer,
                   Totals& totals)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev == dev) subdirs.push_back(path);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        ++totals.files;
        if (!hash) continue;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ++totals.failed;
            continue;
        }
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
            totals.bytes += static_cast<uint64_t>(n);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        close(fd);
    }
    closedir(d);
    for (const std::string& sub : subdirs) ReferenceWalk(sub, dev, hash, buffer, totals);
}

struct PoolPass
{
    CHashAhead& pool;
    Totals& totals;
    size_t pending = 0;
    size_t window;

    void Take()
    {
        std::string path;
        HashResult result;
        if (!pool.Next(path, result)) return;
        --pending;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && CHashAhead::Usable(result, st)) {
            ++totals.usable;
            totals.bytes += result.bytesRead;
        } else {
            ++totals.failed;
        }
    }

    void Walk(const std::string& dir, dev_t dev)
    {
        DirectoryListing listing = CDirectoryWalk::Read(dir);
        if (listing.outcome != DirectoryOutcome::Ok) return;
        for (const DirectoryEntry& e : listing.entries) {
            if (!e.statOk || !S_ISREG(e.st.st_mode)) continue;
            ++totals.files;
            pool.Add(dir + "/" + e.rawName);
            if (++pending > window) Take();
        }
        for (const DirectoryEntry& e : listing.entries)
            if (e.IsDirectory() && e.st.st_dev == dev) Walk(dir + "/" + e.rawName, dev);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::string root = "/usr";
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    size_t lookahead = 64;
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = static_cast<unsigned>(atoi(argv[++i]));
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--lookahead") && i + 1 < argc)
            lookahead = static_cast<size_t>(atol(argv[++i]));
        else
            root = argv[i];
    }
    struct stat rootStat;
    if (stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) {
        fprintf(stderr, "hash_bench: %s is not a directory\n", root.c_str());
        return 2;
    }
    std::vector<unsigned char> buffer(256 * 1024);

    Totals warm;
    ReferenceWalk(root, rootStat.st_dev, false, buffer, warm);

    CContentHasher hasher;
    std::string error;
    if (!hasher.Init({"sha256"}, error)) {
        fprintf(stderr, "hash_bench: %s\n", error.c_str());
        return 2;
    }
    printf("tree %s (one file system)\n", root.c_str());
    // Rounds alternate the two passes; the first round's reference pass also
    // fills the page cache for the pool, so compare the later rounds.
    for (int round = 1; round <= rounds; ++round) {
        Totals ref;
        double cpu0 = CpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        ReferenceWalk(root, rootStat.st_dev, true, buffer, ref);
        double refWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double refCpu = CpuSeconds() - cpu0;

        Totals pooled;
        cpu0 = CpuSeconds();
        t0 = std::chrono::steady_clock::now();
        {
            CHashAhead pool(hasher, threads, lookahead);
            PoolPass pass{pool, pooled, 0, lookahead * 2};
            pass.Walk(root, rootStat.st_dev);
            pool.Close();
            while (pass.pending > 0) pass.Take();
        }
        double poolWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double poolCpu = CpuSeconds() - cpu0;

        printf("round %d reference: %llu files, %.1f MB, wall %.2f s, cpu %.2f s, %.0f files/s\n", round,
               static_cast<unsigned long long>(ref.files), ref.bytes / 1e6, refWall, refCpu,
               ref.files / refWall);
        printf(
            "round %d pool (%u threads, lookahead %zu): %llu files (%llu usable, %llu not), %.1f MB, wall "
            "%.2f s, "
            "cpu %.2f s, %.0f files/s\n",
            round, threads, lookahead, static_cast<unsigned long long>(pooled.files),
            static_cast<unsigned long long>(pooled.usable), static_cast<unsigned long long>(pooled.failed),
            pooled.bytes / 1e6, poolWall, poolCpu, pooled.files / poolWall);
        printf("round %d ratio pool/reference: wall %.2f, cpu %.2f\n", round, poolWall / refWall,
               poolCpu / refCpu);
        fflush(stdout);
    }
    return 0;
}
