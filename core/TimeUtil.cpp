// Clocks of the agent core.
#include "core/TimeUtil.h"

#include <time.h>

namespace OrvCore {

// Milliseconds since a fixed start point that never jumps with the wall clock. Keeping only the
// low 32 bits makes the value wrap after 2^32 ms, about 49.7 days.
uint32_t SystemTickCount()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const unsigned long long ms = static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
                                  static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
    return static_cast<uint32_t>(ms);
}

// Wall-clock milliseconds since the Unix epoch; unlike SystemTickCount this can jump when the
// system time is set.
long long TimeNowMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000LL + static_cast<long long>(ts.tv_nsec) / 1000000LL;
}

}  // namespace OrvCore
