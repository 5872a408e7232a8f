/*
 * Computes MD5, SHA-1 and SHA-256 digests of a file's contents and reports how the attempt ended
 * as a HashOutcome. Init picks the digests by name and fetches them from OpenSSL. Hash then checks
 * the path, opens it without blocking and confirms through the descriptor that it is a regular
 * file. It streams the bytes into one context per wanted digest, finalises them, and compares
 * status stamps taken before and after the read to detect changes. FileStatusStamp holds the
 * device, inode, mode, size and times used for that comparison.
 */
#include "plugins/im/scanners/ContentHasher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace OrvPluginIm {

namespace {

// Turns a timespec into whole nanoseconds, so 2 s and 5 ns becomes 2000000005.
int64_t Ns(const struct timespec& ts)
{
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// These errors mean the path no longer leads to a file, so they are reported as Gone instead of
// Unreadable.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// Closes the descriptor when the scope ends, so every return after a successful open releases it.
struct FdCloser
{
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) close(fd);
    }
};

struct CtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Lowercases ASCII letters only, so "SHA256" matches "sha256" and other bytes stay as they are.
std::string Lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

FileStatusStamp FileStatusStamp::FromStat(const struct stat& st)
{
    FileStatusStamp stamp;
    stamp.valid = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.mode = st.st_mode;
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtimeNs = Ns(st.st_mtim);
    stamp.ctimeNs = Ns(st.st_ctim);
    return stamp;
}

// A stamp that is not valid never matches, not even itself, so a missing before or after stamp
// always counts as different.
bool FileStatusStamp::SameAs(const FileStatusStamp& other) const
{
    return valid && other.valid && dev == other.dev && ino == other.ino && mode == other.mode &&
           size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
}

const char* HashOutcomeName(HashOutcome outcome)
{
    switch (outcome) {
        case HashOutcome::Ok:
            return "ok";
        case HashOutcome::Changed:
            return "changed";
        case HashOutcome::Gone:
            return "gone";
        case HashOutcome::NotRegular:
            return "not regular";
        case HashOutcome::Unreadable:
            return "unreadable";
        case HashOutcome::DigestUnavailable:
            return "digest unavailable";
        case HashOutcome::Cancelled:
            return "cancelled";
    }
    return "?";
}

CContentHasher::~CContentHasher()
{
    for (EVP_MD*& md : m_md) {
        EVP_MD_free(md);
        md = nullptr;
    }
}

// Resets every earlier choice first. An unknown name returns false and leaves the hasher
// uninitialised, while a repeated name just sets the same flag again. A failed fetch does not fail
// Init; the slot stays null and IsAvailable reports it.
bool CContentHasher::Init(const std::vector<std::string>& names, std::string& error,
                          OSSL_LIB_CTX* libraryContext)
{
    static const char* const s_Names[kCount] = {"md5", "sha1", "sha256"};
    static const char* const s_Fetch[kCount] = {"MD5", "SHA1", "SHA256"};
    for (EVP_MD*& md : m_md) {
        EVP_MD_free(md);
        md = nullptr;
    }
    std::fill(std::begin(m_wanted), std::end(m_wanted), false);
    m_initialised = false;
    for (const std::string& name : names) {
        std::string lower = Lower(name);
        int index = -1;
        for (int i = 0; i < kCount; ++i)
            if (lower == s_Names[i]) index = i;
        if (index < 0) {
            error = "unknown digest \"" + name + "\"";
            return false;
        }
        m_wanted[index] = true;
    }
    for (int i = 0; i < kCount; ++i)
        if (m_wanted[i]) m_md[i] = EVP_MD_fetch(libraryContext, s_Fetch[i], nullptr);
    m_initialised = true;
    return true;
}

bool CContentHasher::FipsEnabled(OSSL_LIB_CTX* libraryContext)
{
    return EVP_default_properties_is_fips_enabled(libraryContext) != 0;
}

// Is true only after a successful Init in which every wanted digest was fetched.
bool CContentHasher::IsAvailable() const
{
    if (!m_initialised) return false;
    for (int i = 0; i < kCount; ++i)
        if (m_wanted[i] && !m_md[i]) return false;
    return true;
}

// The cancel flag may be null. When it is set, the flag is checked before each window or read, so
// a run stops at the next piece.
HashResult CContentHasher::Hash(const std::string& rawPath, const std::atomic<bool>* cancel) const
{
    HashResult result;
    if (!IsAvailable()) {
        result.outcome = HashOutcome::DigestUnavailable;
        return result;
    }
    // Stores errno and sorts it into Gone or Unreadable, returning whatever fields were already
    // filled in.
    auto fail = [&result](int error) {
        result.error = error;
        result.outcome = IsGoneError(error) ? HashOutcome::Gone : HashOutcome::Unreadable;
        return result;
    };

    // Query the path first: a FIFO, socket or device is never opened.
    struct stat pathStat;
    // With followLinks off, lstat sees a link itself, and a link is then reported as NotRegular.
    int rc = m_options.followLinks ? stat(rawPath.c_str(), &pathStat) : lstat(rawPath.c_str(), &pathStat);
    if (rc != 0) return fail(errno);
    if (!S_ISREG(pathStat.st_mode)) {
        result.status = FileStatusStamp::FromStat(pathStat);
        result.outcome = HashOutcome::NotRegular;
        return result;
    }

    // O_NONBLOCK keeps open from hanging if the path was swapped for a FIFO after the check above.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (m_options.followLinks ? 0 : O_NOFOLLOW);
    int fd = open(rawPath.c_str(), flags | O_NOATIME);
    // O_NOATIME is refused with EPERM when the caller does not own the file, so the open is
    // retried without it.
    if (fd < 0 && errno == EPERM) fd = open(rawPath.c_str(), flags);
    if (fd < 0) {
        // O_NOFOLLOW on a path that became a link in between: not a regular file.
        if (errno == ELOOP && !m_options.followLinks) {
            result.outcome = HashOutcome::NotRegular;
            return result;
        }
        return fail(errno);
    }
    FdCloser closer{fd};
    struct stat st;
    // Checks the object that was actually opened, because the path may have been replaced since
    // the first stat.
    if (fstat(fd, &st) != 0) return fail(errno);
    result.status = FileStatusStamp::FromStat(st);
    if (!S_ISREG(st.st_mode)) {
        result.outcome = HashOutcome::NotRegular;
        return result;
    }

    // Only wanted digests get a context, and feed skips the empty slots.
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx[kCount];
    for (int i = 0; i < kCount; ++i) {
        if (!m_wanted[i]) continue;
        ctx[i].reset(EVP_MD_CTX_new());
        if (!ctx[i] || EVP_DigestInit_ex2(ctx[i].get(), m_md[i], nullptr) != 1) {
            result.outcome = HashOutcome::DigestUnavailable;
            return result;
        }
    }
    auto feed = [&ctx](const unsigned char* data, size_t length) {
        for (auto& c : ctx)
            if (c) EVP_DigestUpdate(c.get(), data, length);
    };

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[s_WindowSize]);
    bool shortRead = false;
    // A file of positive size is read up to its opening size. A size of zero, as some special
    // files report, switches to reading until end of data.
    if (st.st_size > 0) {
        // Windowed mode: up to the size the file had when opened.
        uint64_t size = static_cast<uint64_t>(st.st_size);
        uint64_t offset = 0;
        while (offset < size) {
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                result.outcome = HashOutcome::Cancelled;
                return result;
            }
            // With a window of W bytes and a size of 2.5 W, this yields three windows, the last
            // one W/2 long.
            size_t want = static_cast<size_t>(std::min<uint64_t>(s_WindowSize, size - offset));
            size_t got = 0;
            while (got < want) {
                ssize_t n = pread(fd, buffer.get() + got, want - got, static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    // Bytes already gathered are fed before failing, and bytesRead records how far
                    // the read got.
                    feed(buffer.get(), got);
                    result.bytesRead = offset + got;
                    return fail(errno);
                }
                // End of data before the expected size means the file shrank, so the read ends
                // short and the result becomes Changed.
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            feed(buffer.get(), got);
            offset += got;
            if (got < want) {
                shortRead = true;
                break;
            }
        }
        result.bytesRead = offset;
    } else {
        // Read mode: until end of data, waiting at most the time limit for each piece.
        uint64_t total = 0;
        for (;;) {
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                result.outcome = HashOutcome::Cancelled;
                return result;
            }
            struct pollfd pfd = {fd, POLLIN, 0};
            int ready = poll(&pfd, 1, m_options.pollTimeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(errno);
            // No data within pollTimeoutMs ends the read with ETIME.
            if (ready == 0) {
                result.bytesRead = total;
                return fail(ETIME);
            }
            ssize_t n = read(fd, buffer.get(), s_WindowSize);
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN goes back to poll, which waits for data again.
            if (n < 0 && errno == EAGAIN) continue;
            if (n < 0) {
                result.bytesRead = total;
                return fail(errno);
            }
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            // The total is checked before feeding, so the reported bytesRead can exceed
            // readModeCap by up to one read.
            if (total > m_options.readModeCap) {
                result.bytesRead = total;
                return fail(EFBIG);
            }
            feed(buffer.get(), static_cast<size_t>(n));
        }
        result.bytesRead = total;
    }

    // The order matches the index order md5, sha1, sha256 used by Init.
    std::vector<unsigned char>* out[kCount] = {&result.md5, &result.sha1, &result.sha256};
    for (int i = 0; i < kCount; ++i) {
        if (!ctx[i]) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx[i].get(), digest, &length) != 1) {
            result.outcome = HashOutcome::DigestUnavailable;
            return result;
        }
        out[i]->assign(digest, digest + length);
    }

    // A file that changed while it was read gives digests of no state of it.
    struct stat after;
    bool changed = shortRead;
    // If the second fstat fails, changed stays false and the outcome is Ok.
    if (!changed && fstat(fd, &after) == 0) changed = !FileStatusStamp::FromStat(after).SameAs(result.status);
    result.outcome = changed ? HashOutcome::Changed : HashOutcome::Ok;
    return result;
}

}  // namespace OrvPluginIm
