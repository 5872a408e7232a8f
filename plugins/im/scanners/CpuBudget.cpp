#include "plugins/im/scanners/CpuBudget.h"

#include <time.h>

namespace OrvPluginIm {

int64_t CCpuBudget::Charge(int64_t cpuNs, int64_t nowNs)
{
    if (cpuNs < 0) cpuNs = 0;
    m_total += cpuNs;
    int percent = m_percent.load();
    if (percent <= 0 || percent >= 100) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) {
        m_started = true;
        // The CPU just charged was used before this first call: start the window then.
        m_windowStartNs = nowNs - cpuNs;
        m_windowCpuNs = 0;
    }
    m_windowCpuNs += cpuNs;
    // The wall time this much CPU may take at the limit.
    int64_t resumeAt = m_windowStartNs + m_windowCpuNs * 100 / percent;
    if (resumeAt > nowNs) return resumeAt;
    if (nowNs - m_windowStartNs >= s_WindowNs) {
        // No debt and a full window behind: forget it, so idle time is not saved up.
        m_windowStartNs = nowNs;
        m_windowCpuNs = 0;
    }
    return 0;
}

int64_t CCpuBudget::MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t CCpuBudget::ThreadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace OrvPluginIm
