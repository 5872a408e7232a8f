#include "plugins/im/scanners/HashAhead.h"

#include <chrono>

namespace OrvPluginIm {

CHashAhead::CHashAhead(const CContentHasher& hasher, unsigned threads, size_t lookahead, CCpuBudget* budget)
    : m_hasher(hasher),
      m_lookahead(lookahead == 0 ? 1 : lookahead),
      m_refill(m_lookahead / 4 == 0 ? 1 : m_lookahead / 4),
      m_budget(budget)
{
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
}

CHashAhead::~CHashAhead()
{
    Cancel();
    for (std::thread& t : m_threads) t.join();
}

void CHashAhead::Add(const std::string& rawPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot slot;
    slot.path = rawPath;
    m_slots.push_back(std::move(slot));
    // A path beyond the window waits for Next to move the window (which
    // wakes the threads): waking a thread for it only costs a context switch.
    if (m_slots.size() <= m_lookahead) m_work.notify_one();
}

void CHashAhead::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_work.notify_all();
    m_done.notify_all();
}

void CHashAhead::Cancel()
{
    m_cancel.store(true);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_work.notify_all();
    m_done.notify_all();
}

size_t CHashAhead::Claimed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextClaim;
}

bool CHashAhead::Next(std::string& rawPath, HashResult& result)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] {
        return m_cancel.load() || (!m_slots.empty() && m_slots.front().done) || (m_closed && m_slots.empty());
    });
    if (m_cancel.load() || m_slots.empty()) return false;
    rawPath = std::move(m_slots.front().path);
    result = std::move(m_slots.front().result);
    m_slots.pop_front();
    ++m_base;
    // The window moved. Waking a sleeping thread for every freed place cost
    // a wake-up and a context switch per file; they are woken once a quarter of the
    // window is free (every place of a small window) and then fill it. A thread that is not asleep claims
    // freed places without being told, and the result the consumer waits
    // for next is either claimed (its thread signals m_done) or the window
    // is wholly free, past the threshold.
    if (m_base + m_lookahead - m_nextClaim >= m_refill) m_work.notify_all();
    return true;
}

bool CHashAhead::Usable(const HashResult& result, const struct stat& now)
{
    return (result.outcome == HashOutcome::Ok) && result.status.SameAs(FileStatusStamp::FromStat(now));
}

void CHashAhead::Work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] {
            return m_cancel.load() ||
                   (m_nextClaim < m_base + m_slots.size() && m_nextClaim < m_base + m_lookahead) ||
                   (m_closed && m_nextClaim >= m_base + m_slots.size());
        });
        if (m_cancel.load()) return;
        if (m_nextClaim >= m_base + m_slots.size()) return;  // closed and nothing left to claim
        size_t index = m_nextClaim++;
        std::string path = m_slots[index - m_base].path;
        lock.unlock();
        // The CPU clock is read (two system calls) only under a limit.
        const bool charging = m_budget && m_budget->IsLimited();
        const int64_t cpuBefore = charging ? CCpuBudget::ThreadCpuNs() : 0;
        HashResult result = m_hasher.Hash(path, &m_cancel);
        int64_t resumeAt = 0;
        if (charging)
            resumeAt = m_budget->Charge(CCpuBudget::ThreadCpuNs() - cpuBefore, CCpuBudget::MonotonicNs());
        lock.lock();
        if (m_cancel.load()) return;
        Slot& slot = m_slots[index - m_base];  // not taken yet: Next waits for it to be done
        slot.result = std::move(result);
        slot.done = true;
        if (index == m_base) m_done.notify_one();
        if (resumeAt > 0) {
            // Over the shared CPU limit: pause (cancellably) before the next file.
            // steady_clock is CLOCK_MONOTONIC here, the budget's clock.
            ++m_pauses;
            auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(resumeAt));
            m_work.wait_until(lock, until, [this] { return m_cancel.load(); });
        }
    }
}

}  // namespace OrvPluginIm
