// Content digests of one file: MD5, SHA-1 and SHA-256 (any of them, chosen by
// name) computed in one pass over the file's bytes, together with the status
// record of the open file that was read, so that a caller can tell later
// whether the file is still the one that was hashed (same device, inode, size,
// modification and change times).
//
// How the bytes are read, and why:
// - Regular files of non-zero size are read with pread in 512 KiB windows.
//   Mapping the windows would save a copy, but a file that shrinks while a
//   mapped window is read (a log truncated, a rewrite with O_TRUNC) raises
//   SIGBUS, which ends the whole process; making that fault recoverable needs
//   a process-wide signal handler and sigsetjmp around every window, which the
//   host does not own. pread turns the same race into a short read, reported
//   as Changed. (This also removes the need for a fallback from mapping to
//   reading on file systems that cannot map.)
// - Regular files that report size 0 (empty files and most of /proc) are read
//   until end of data in read mode: each read is preceded by poll for readable
//   data with a time limit (10 s by default), and the bytes read are capped, so
//   nothing endless or silent holds a scan.
// - Anything that is not a regular file (FIFO, socket, device node, directory)
//   is never opened for reading: the path's status is queried first, and the
//   open file's status is checked again after opening with O_NONBLOCK (a
//   FIFO swapped in between does not block the open and is not read).
// - Files are opened O_RDONLY|O_NONBLOCK|O_CLOEXEC, with O_NOFOLLOW unless the
//   caller follows symbolic links, and with O_NOATIME when the kernel permits
//   it (it refuses it for files the process does not own, then the open is
//   retried without it).
//
// Outcomes: Ok; Changed (the file's size or times moved while it was read, or
// it ended early: the digests are those of the bytes read and must not be
// trusted as the file's); Gone (ENOENT or ENOTDIR: the path no longer names
// anything); NotRegular (no digests by design); Unreadable (any other error,
// errno kept: EACCES, ELOOP, EIO, a read time-out as ETIME, a size-0 file
// over the cap as EFBIG); DigestUnavailable (a requested algorithm cannot be
// fetched from the cryptographic library, for example MD5 in FIPS mode:
// nothing is read); Cancelled (the caller's cancel flag was raised).
//
// Ownership and threads: a CContentHasher owns the fetched digest algorithms
// (immutable, freed with it). Hash is const and keeps its state on the stack,
// so one hasher may be used by several threads at once.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace OrvPluginIm {

// The status record of the file that was read (from fstat of the open file).
struct FileStatusStamp
{
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;

    static FileStatusStamp FromStat(const struct stat& st);
    // Same file, same contents as far as status can tell.
    bool SameAs(const FileStatusStamp& other) const;
};

enum class HashOutcome
{
    Ok,
    Changed,
    Gone,
    NotRegular,
    Unreadable,
    DigestUnavailable,
    Cancelled,
};

const char* HashOutcomeName(HashOutcome outcome);

struct HashResult
{
    HashOutcome outcome = HashOutcome::Unreadable;
    int error = 0;  // errno for Gone and Unreadable
    FileStatusStamp status;
    uint64_t bytesRead = 0;
    // Raw digests; empty when not requested or not computed.
    std::vector<unsigned char> md5, sha1, sha256;
};

class CContentHasher
{
  public:
    static constexpr size_t s_WindowSize = 512 * 1024;

    struct Options
    {
        bool followLinks = false;
        int pollTimeoutMs = 10000;                   // read mode: silence before giving up
        uint64_t readModeCap = 64ull * 1024 * 1024;  // read mode: most bytes read
    };

    CContentHasher() = default;
    ~CContentHasher();
    CContentHasher(const CContentHasher&) = delete;
    CContentHasher& operator=(const CContentHasher&) = delete;

    // Chooses the digests by name ("md5", "sha1", "sha256", in any letter
    // case). An unknown name fails with a message in error and leaves the
    // hasher unusable. An algorithm the library cannot give (FIPS: MD5) does
    // not fail here; Hash then answers DigestUnavailable. libraryContext is
    // the library context to fetch from (null: the default one).
    bool Init(const std::vector<std::string>& names, std::string& error,
              OSSL_LIB_CTX* libraryContext = nullptr);
    bool IsAvailable() const;  // every chosen digest could be fetched
    // Whether the library context (null: the default one) runs in FIPS mode,
    // where MD5 must not be asked for.
    static bool FipsEnabled(OSSL_LIB_CTX* libraryContext = nullptr);
    void SetOptions(const Options& options) { m_options = options; }

    // Hashes the file at rawPath (bytes, not necessarily UTF-8). cancel, when
    // given, is checked before each window.
    HashResult Hash(const std::string& rawPath, const std::atomic<bool>* cancel = nullptr) const;

  private:
    enum
    {
        kMd5,
        kSha1,
        kSha256,
        kCount
    };
    bool m_initialised = false;
    bool m_wanted[kCount] = {false, false, false};
    EVP_MD* m_md[kCount] = {nullptr, nullptr, nullptr};
    Options m_options;
};

}  // namespace OrvPluginIm
