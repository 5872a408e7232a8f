// The agent's real-time monitor under load, on a temp tree: how many kernel
// events per second it reads and drops for a directory nobody watches while a
// writer thread changes files there as fast as it can (and whether the kernel
// queue overflowed), how long a change in a watched directory takes to reach
// the consumer during that burst, and the CPU the monitor uses at rest.
//   cmake --build build --target rt_monitor_bench && build/bin/rt_monitor_bench [--seconds S] [--backend
//   fanotify|inotify]
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/RtMonitor.h"

using namespace OrvAgent;

namespace {

double CpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    RtMonitorOptions::Backend backend = RtMonitorOptions::kAuto;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        if (strcmp(argv[i], "--backend") == 0)
            backend = strcmp(argv[i + 1], "inotify") == 0 ? RtMonitorOptions::kInotify
                                                          : RtMonitorOptions::kFanotify;
    }
    char pattern[] = "/tmp/rt-monitor-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern, watched = root + "/w", unwatched = root + "/u";
    mkdir(watched.c_str(), 0755);
    mkdir(unwatched.c_str(), 0755);
    const int kFiles = 1024;
    for (int i = 0; i < kFiles; ++i)
        close(open((unwatched + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));

    RtMonitorOptions options;
    options.bases = {watched};
    options.backend = backend;
    CRtMonitor monitor(options);
    std::string error;
    if (!monitor.Start(error)) {
        fprintf(stderr, "the monitor does not start: %s\n", error.c_str());
        return 1;
    }
    printf("backend %s\n", monitor.BackendName().c_str());

    // at rest
    double cpu0 = CpuSeconds(), wall0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 3.0)));
    printf("at rest: %.2f%% of a CPU (the whole process; other activity on the file system included)\n",
           100 * (CpuSeconds() - cpu0) / (Now() - wall0));

    // burst in the unwatched directory, with a watched change every 100 ms
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> changes{0};
    std::atomic<double> writerCpu{0};
    std::thread writer([&] {
        unsigned long long n = 0;
        while (!stop) {
            chmod((unwatched + "/f" + std::to_string(n % kFiles)).c_str(), (n & 1) ? 0600 : 0644);
            ++n;
            if ((n & 1023) == 0) changes = n;
        }
        changes = n;
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        writerCpu = ts.tv_sec + ts.tv_nsec / 1e9;
    });
    const RtMonitorStats before = monitor.Stats();
    cpu0 = CpuSeconds();
    wall0 = Now();
    std::vector<double> latencies;
    int probe = 0;
    while (Now() - wall0 < seconds) {
        const std::string path = watched + "/probe-" + std::to_string(probe++);
        const double made = Now();
        close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        bool seen = false;
        while (!seen && Now() - made < 10) {
            std::vector<RtNotification> batch;
            monitor.Drain(batch, 1000, 10);
            for (const RtNotification& n : batch)
                if (n.path == path) seen = true;
        }
        latencies.push_back(seen ? Now() - made : 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    writer.join();
    const double wall = Now() - wall0, cpu = CpuSeconds() - cpu0;
    // let the reader finish the queue
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const RtMonitorStats after = monitor.Stats();
    std::sort(latencies.begin(), latencies.end());
    printf("burst: %llu changes made in %.1f s (%.0f/s)\n", changes.load(), wall, changes.load() / wall);
    printf("       %llu events read, %llu dropped (%.0f/s dropped), %llu overflows\n",
           static_cast<unsigned long long>(after.events - before.events),
           static_cast<unsigned long long>(after.dropped - before.dropped),
           (after.dropped - before.dropped) / wall,
           static_cast<unsigned long long>(after.overflows - before.overflows));
    printf("       process CPU %.0f%% of a CPU, %.0f%% without the writer: %.0f events/s per CPU second\n",
           100 * cpu / wall, 100 * (cpu - writerCpu) / wall,
           (after.events - before.events) / (cpu - writerCpu));
    printf("watched change to the consumer during the burst: median %.1f ms, max %.1f ms over %zu changes\n",
           1000 * latencies[latencies.size() / 2], 1000 * latencies.back(), latencies.size());
    monitor.Stop();
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
