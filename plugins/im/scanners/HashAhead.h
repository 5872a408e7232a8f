// A small pool of hashing threads working ahead of one consumer. The consumer
// adds paths in key order (Add), as far ahead as it likes, and takes the
// results back in the same order (Next); the threads hash at most `lookahead`
// paths beyond the consumer's position, so memory stays bounded whatever the
// number of paths added. Each result carries the status of the file it read
// (ContentHasher.h): the consumer uses its digests only when its own status
// query of the path still matches (Usable), and hashes again otherwise, so a
// file that changes between hashing and gathering is never given old digests.
//
// Cancel (or destruction) raises the hashers' cancel flag, so a file being read
// stops at its next window, and wakes everyone; Next then answers false. The
// destructor joins every thread.
//
// CPU limit: given a budget (CpuBudget.h) shared with the consumer, each
// hashing thread charges the CPU time of every file it hashes and pauses
// (cancellably) until the shared total is back under the limit, so the limit
// holds for the consumer and the pool together.
//
// Threads: Add, Close, Next and Cancel belong to the one consumer thread (Cancel
// may also be called from any other thread). The hasher is shared read-only by
// the pool and must outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/im/scanners/ContentHasher.h"
#include "plugins/im/scanners/CpuBudget.h"

namespace OrvPluginIm {

class CHashAhead
{
  public:
    // budget: the shared CPU limit, or null for none; it must outlive the pool.
    CHashAhead(const CContentHasher& hasher, unsigned threads, size_t lookahead,
               CCpuBudget* budget = nullptr);
    ~CHashAhead();
    CHashAhead(const CHashAhead&) = delete;
    CHashAhead& operator=(const CHashAhead&) = delete;

    // Queues a path; results come back in the order of Add.
    void Add(const std::string& rawPath);
    // No more paths: Next answers false once every added path has been taken.
    void Close();
    // The next result in order (waits for it). False when closed and drained,
    // or cancelled.
    bool Next(std::string& rawPath, HashResult& result);
    void Cancel();

    // Whether a result's digests describe the file whose status the consumer
    // has just queried (lstat, or stat when links are followed).
    static bool Usable(const HashResult& result, const struct stat& now);

    // Paths handed to a hashing thread so far (for tests of the lookahead bound).
    size_t Claimed() const;
    // Pauses the hashing threads made for the CPU limit.
    size_t Pauses() const { return m_pauses.load(); }

  private:
    struct Slot
    {
        std::string path;
        bool done = false;
        HashResult result;
    };
    void Work();

    const CContentHasher& m_hasher;
    const size_t m_lookahead;
    const size_t m_refill;  // free places in the window that wake the threads
    CCpuBudget* const m_budget;
    std::atomic<size_t> m_pauses{0};
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_work, m_done;
    std::deque<Slot> m_slots;  // m_slots[0] is the path of absolute index m_base
    size_t m_base = 0;
    size_t m_nextClaim = 0;
    bool m_closed = false;
    std::vector<std::thread> m_threads;
};

}  // namespace OrvPluginIm
