// One CPU limit shared by several threads: a scanner's own thread and its
// hashing threads together stay near the configured share of one processor.
// Every thread charges the CPU time it used (Charge) and, when the total of
// all of them since the window began exceeds the limit's share of the wall
// time passed, gets the wall time at which the total is back under it. All
// threads wait for that same moment, so waits do not add up (two threads
// over the budget at once wait once, not twice). The window restarts after a
// second without debt; the first charge is taken to have been used flat out
// just before it (the budget cannot know when the work began).
//
// Threads: any; Charge takes an internal mutex. Times are nanoseconds of a
// monotonic clock supplied by the caller (CLOCK_MONOTONIC for real use), so the
// accounting can be checked with chosen times.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace OrvPluginIm {

class CCpuBudget
{
  public:
    // percent: the share of one processor; -1, 0 or 100 and above for none.
    explicit CCpuBudget(int percent = -1) : m_percent(percent) {}

    void SetLimit(int percent) { m_percent.store(percent); }
    int GetLimit() const { return m_percent.load(); }
    bool IsLimited() const
    {
        int p = m_percent.load();
        return p > 0 && p < 100;
    }

    // Charges cpuNs of CPU time used at wall time nowNs; answers the wall time
    // until which the caller should pause, or 0 for no pause.
    int64_t Charge(int64_t cpuNs, int64_t nowNs);
    // Total CPU charged so far.
    int64_t ChargedNs() const { return m_total.load(); }

    // Helpers for real threads.
    static int64_t MonotonicNs();
    static int64_t ThreadCpuNs();  // CPU time of the calling thread

  private:
    static constexpr int64_t s_WindowNs = 1000000000;
    std::atomic<int> m_percent;
    std::atomic<int64_t> m_total{0};
    std::mutex m_mutex;
    bool m_started = false;
    int64_t m_windowStartNs = 0;
    int64_t m_windowCpuNs = 0;
};

}  // namespace OrvPluginIm
