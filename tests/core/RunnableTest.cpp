// CRunnable: lifecycle, stop requests, exceptions, wake-ups, CPU limit and Lua states.
#include "core/Runnable.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "tests/core/TestUtil.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

using namespace OrvCore;
using namespace std::chrono;
using OrvTest::WaitFor;

namespace {

// Records the order of its callbacks; optionally throws from OnRun.
class LifecycleThread : public CRunnable
{
  public:
    // OnRun's behaviour: return 7 at once, poll TestDestroy every 50 ms until a stop request, or
    // throw. ThrowStd throws a std::exception whose message must reach the log. ThrowOther throws
    // a plain int, which the log reports as an unknown exception.
    enum Mode
    {
        ReturnAtOnce,
        LoopUntilStopped,
        ThrowStd,
        ThrowOther
    };
    explicit LifecycleThread(Mode mode) : m_mode(mode) {}
    // Stops and joins before the members are destroyed, so a LoopUntilStopped thread never
    // outlives the counters and mode it reads. join returns false when nothing is left to join,
    // which makes this harmless after a test already joined.
    ~LifecycleThread() override
    {
        requestExit();
        join();
    }
    // Deliberately long name; the exception test checks that the logged error carries it in full.
    wxString GetThreadName() const override { return "lifecycle-test-thread-long-name"; }

    // Atomics because OnRun and OnExit write them on the worker thread while the test reads them
    // on its own thread.
    std::atomic<int> runs{0}, exits{0}, loops{0};
    std::atomic<bool> exitAfterRun{false};
    // Filled with what This() returns on the worker, so the test can check that the current
    // runnable and dom are set per thread before OnRun starts.
    std::atomic<CRunnable*> seenThis{nullptr};
    std::atomic<CDom*> seenDom{nullptr};

  protected:
    // Every mode counts the run and records This() before it branches, so even the throwing modes
    // leave runs at 1 for OnExit to see.
    int OnRun() override
    {
        ++runs;
        seenThis = CRunnable::This();
        seenDom = CDom::This();
        switch (m_mode) {
            case ReturnAtOnce:
                // A distinctive result, so RunInCallingThread's test can see OnRun's return value
                // handed back to the caller.
                return 7;
            // TestDestroy(50) waits up to 50 ms and returns true once exit is requested. loops
            // counts the waits that ended without a request, so loops > 0 tells the test the loop
            // is running.
            case LoopUntilStopped:
                while (!TestDestroy(50)) ++loops;
                return 0;
            case ThrowStd:
                throw std::runtime_error("boom from OnRun");
            case ThrowOther:
                // Not derived from std::exception, so it takes the path the log reports as
                // "unknown exception".
                throw 42;
        }
        return 0;
    }
    int OnExit() override
    {
        // True only when OnExit runs after exactly one OnRun, which shows the order run-then-exit
        // and that OnRun was not repeated.
        exitAfterRun = runs.load() == 1;
        ++exits;
        return 0;
    }

  private:
    Mode m_mode;
};

}  // namespace

TEST(Runnable, RunsOnRunThenOnExitOnItsOwnThread)
{
    CDom dom = CDom::CreateIsolated();
    LifecycleThread thread(LifecycleThread::ReturnAtOnce);
    thread.SetDom(dom);
    EXPECT_FALSE(thread.isRunning());
    // Before start, both isRunning and join report false rather than blocking or failing hard.
    EXPECT_FALSE(thread.join());  // never started
    ASSERT_TRUE(thread.start(50, true));
    EXPECT_FALSE(thread.start());  // only once
    // The first join after the thread ended returns true; the second returns false because the
    // thread was already joined.
    ASSERT_TRUE(thread.join());
    EXPECT_FALSE(thread.join());
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.runs.load(), 1);
    EXPECT_EQ(thread.exits.load(), 1);
    EXPECT_TRUE(thread.exitAfterRun.load());
    // On the worker, CRunnable::This() is the object itself, while CDom::This() is only compared
    // by agent with the dom given to SetDom, not by address.
    EXPECT_EQ(thread.seenThis.load(), &thread);
    ASSERT_NE(thread.seenDom.load(), nullptr);
    EXPECT_TRUE(thread.seenDom.load()->SameAgent(dom));
}

TEST(Runnable, ExceptionsEscapingOnRunAreLoggedAndOnExitStillRuns)
{
    struct Case
    {
        LifecycleThread::Mode mode;
        const char* expected;
    } cases[] = {{LifecycleThread::ThrowStd, "boom from OnRun"},
                 {LifecycleThread::ThrowOther, "unknown exception"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<wxString> errors;
        std::mutex mutex;
        // Keeps only Error lines. The mutex is needed because the observer can be called from the
        // worker thread while this thread reads the vector afterwards.
        SetLogObserver([&](LogLevel level, const wxString&, const wxString& message) {
            std::lock_guard<std::mutex> lock(mutex);
            if (level == LogLevel::Error) errors.push_back(message);
        });
        LifecycleThread thread(c.mode);
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(thread.join());
        // Removed before the loop body ends, so no later log line reaches the lambda after the
        // vector and mutex it captured are gone.
        SetLogObserver(nullptr);
        EXPECT_EQ(thread.exits.load(), 1);
        // Exactly one error per escaped exception, and OnExit still ran once despite the throw.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].Find(c.expected), wxNOT_FOUND) << errors[0];
        EXPECT_NE(errors[0].Find("lifecycle-test-thread-long-name"), wxNOT_FOUND) << errors[0];
    }
}

TEST(Runnable, StopThreadEndsALoopingThreadPromptly)
{
    LifecycleThread thread(LifecycleThread::LoopUntilStopped);
    ASSERT_TRUE(thread.start(40));
    // Waits for the first loop, so the stop request reaches OnRun while it sits in TestDestroy
    // rather than before OnRun began.
    ASSERT_TRUE(WaitFor([&] { return thread.loops.load() > 0; }, seconds(10)));
    EXPECT_TRUE(thread.isRunning());
    auto before = steady_clock::now();
    // OnRun polls every 50 ms, so StopThread should return well inside the 5 s bound, with the
    // thread stopped and OnExit run exactly once.
    EXPECT_TRUE(thread.StopThread("orv.test"));
    EXPECT_LT(steady_clock::now() - before, seconds(5));
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.exits.load(), 1);
}

TEST(Runnable, TestDestroyWakesOnAwakenAndOnStop)
{
    // Waits 120 s at a time. Any earlier return is either an Awaken (woken set) or an exit
    // request, so the 10 s WaitFor bounds below only pass if both really wake the wait.
    class Waiter : public CRunnable
    {
      public:
        std::atomic<int> wokenCount{0}, waits{0};
        ~Waiter() override
        {
            requestExit();
            join();
        }

      protected:
        int OnRun() override
        {
            for (;;) {
                bool woken = false;
                ++waits;
                // Returns true only on an exit request; otherwise woken tells a wake-up from a
                // plain timeout.
                if (TestDestroy(120000, &woken)) return 0;
                if (woken) ++wokenCount;
            }
        }
    } waiter;
    ASSERT_TRUE(waiter.start());
    // Awaken is sent only after the thread has entered its loop, so the test sees the wake-up
    // counted rather than racing the start.
    ASSERT_TRUE(WaitFor([&] { return waiter.waits.load() == 1; }, seconds(10)));
    waiter.Awaken();
    ASSERT_TRUE(WaitFor([&] { return waiter.wokenCount.load() == 1; }, seconds(10)));
    // The 120 s wait must end on requestExit alone, inside the 10 s bound below.
    waiter.requestExit();
    ASSERT_TRUE(WaitFor([&] { return !waiter.isRunning(); }, seconds(10)));
    EXPECT_TRUE(waiter.join());
}

// A thread that waits for another to end is woken once that thread no
// longer counts as running, not while it still runs its OnExit: otherwise
// the waiter finds it running and goes back to sleep for its full wait.
TEST(Runnable, AwakenWhenEndedWakesAfterTheThreadStoppedRunning)
{
    // OnRun ends at once, but OnExit then takes 200 ms. A waiter woken too early would see this
    // thread still running during that window.
    class Ending : public CRunnable
    {
      protected:
        int OnRun() override { return 0; }
        int OnExit() override
        {
            // Work after OnRun, as a scanner closing its database does.
            std::this_thread::sleep_for(milliseconds(200));
            return 0;
        }
    };
    class Waiter : public CRunnable
    {
      public:
        explicit Waiter(Ending& ending) : m_ending(ending) {}
        ~Waiter() override
        {
            requestExit();
            join();
        }
        // wakesWhileRunning counts wake-ups that arrived while the ending thread still reported
        // isRunning; the test requires it to stay zero.
        std::atomic<int> waits{0}, wakes{0}, wakesWhileRunning{0};

      protected:
        int OnRun() override
        {
            for (;;) {
                bool woken = false;
                ++waits;
                if (TestDestroy(120000, &woken)) return 0;
                // A timeout without a wake-up just starts the next wait.
                if (!woken) continue;
                if (m_ending.isRunning()) ++wakesWhileRunning;
                ++wakes;
            }
        }

      private:
        Ending& m_ending;
    };
    Ending ending;
    Waiter waiter(ending);
    // Registered before either thread starts, so the end of the ending thread cannot happen before
    // the waiter is known.
    ending.AwakenWhenEnded(&waiter);
    ASSERT_TRUE(waiter.start());
    ASSERT_TRUE(WaitFor([&] { return waiter.waits.load() == 1; }, seconds(10)));
    ASSERT_TRUE(ending.start());
    ASSERT_TRUE(WaitFor([&] { return waiter.wakes.load() == 1; }, seconds(10)));
    EXPECT_EQ(waiter.wakesWhileRunning.load(), 0);
    EXPECT_FALSE(ending.isRunning());
    EXPECT_TRUE(ending.join());
}

TEST(Runnable, AutoDeleteThreadDeletesItself)
{
    // Static because the object deletes itself; its members cannot be read after that, but a
    // static counter outlives it.
    static std::atomic<int> destroyed{0};
    class SelfDeleting : public CRunnable
    {
      public:
        // Passing true makes the runnable delete itself after it ends, which the destructor count
        // below observes.
        SelfDeleting() : CRunnable(true) {}
        ~SelfDeleting() override { ++destroyed; }

      protected:
        int OnRun() override { return 0; }
    };
    destroyed = 0;
    // Never deleted by the test; the destructor count reaching 1 is the only sign that the object
    // freed itself.
    auto* thread = new SelfDeleting();
    ASSERT_TRUE(thread->start(50, true));
    EXPECT_TRUE(WaitFor([&] { return destroyed.load() == 1; }, seconds(10)));
}

TEST(Runnable, RunInCallingThreadActsAsTheRunnable)
{
    CDom dom = CDom::CreateIsolated();
    LifecycleThread controller(LifecycleThread::ReturnAtOnce);
    controller.SetDom(dom);
    // This() on the test's own thread returns an adopted runnable for that thread, which is a
    // different object from the controller.
    CRunnable* adopted = CRunnable::This();
    ASSERT_NE(adopted, nullptr);
    EXPECT_NE(adopted, &controller);
    // OnRun and OnExit run on this thread, OnRun's 7 is returned, and This() inside them is the
    // controller.
    EXPECT_EQ(controller.RunInCallingThread(), 7);
    EXPECT_EQ(controller.seenThis.load(), &controller);
    EXPECT_TRUE(controller.seenDom.load()->SameAgent(dom));
    EXPECT_EQ(controller.exits.load(), 1);
    EXPECT_EQ(CRunnable::This(), adopted);  // restored
    EXPECT_FALSE(controller.isRunning());
}

TEST(Runnable, AdoptedThreadsCanBeAwakenedAndStopped)
{
    // A plain std::thread, not a CRunnable. This() adopts it, so another thread can Awaken it and
    // requestExit it through the returned pointer.
    std::atomic<CRunnable*> self{nullptr};
    std::atomic<bool> firstDone{false};
    std::atomic<int> result{-1};
    std::thread foreign([&] {
        self = CRunnable::This();
        bool woken = false;
        CDom dom = CDom::CreateIsolated();
        // The first wait ends through Awaken, the second through a stop request.
        bool first = dom.ShouldExit(120000, &woken);
        firstDone = true;
        bool second = dom.ShouldExit(120000);
        // 1 only if the first wait returned false with woken set (ended by Awaken) and the second
        // returned true (ended by the exit request).
        result = (!first && woken && second) ? 1 : 0;
    });
    ASSERT_TRUE(WaitFor([&] { return self.load() != nullptr; }, seconds(10)));
    // Wakes the foreign thread's pending ShouldExit through its adopted runnable.
    self.load()->Awaken();
    ASSERT_TRUE(WaitFor([&] { return firstDone.load(); }, seconds(10)));
    self.load()->requestExit();
    foreign.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(Runnable, CpuLimitKeepsTheThreadShareNearTheLimit)
{
    class Spinner : public CRunnable
    {
      public:
        // The second constructor argument is the CPU limit: 20 for the limited spinner, -1 for
        // none, as the share checks below read it.
        explicit Spinner(int limit) : CRunnable(false, limit) {}
        ~Spinner() override
        {
            requestExit();
            join();
        }
        std::atomic<long long> cpuNs{0}, wallNs{0};

      protected:
        int OnRun() override
        {
            struct timespec w0, c0, w, c;
            clock_gettime(CLOCK_MONOTONIC, &w0);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
            volatile unsigned long sink = 0;
            for (;;) {
                // Each short burst of work is followed by TestDestroy(0) and a sample of wall time
                // and thread CPU time since OnRun began.
                for (int i = 0; i < 20000; ++i) sink = sink + i;
                if (TestDestroy(0)) break;
                clock_gettime(CLOCK_MONOTONIC, &w);
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
                wallNs = (w.tv_sec - w0.tv_sec) * 1000000000LL + (w.tv_nsec - w0.tv_nsec);
                cpuNs = (c.tv_sec - c0.tv_sec) * 1000000000LL + (c.tv_nsec - c0.tv_nsec);
                // Stops after 1.5 s of wall time, so the share below is measured over about that
                // span.
                if (wallNs.load() > 1500000000LL) break;
            }
            return 0;
        }
    };
    Spinner limited(20);
    ASSERT_TRUE(limited.start());
    ASSERT_TRUE(limited.join());
    // Thread CPU time divided by wall time. Example: 300 ms of CPU over 1.5 s gives 0.2, inside
    // the 0.05–0.35 band expected for a 20 limit.
    double share = static_cast<double>(limited.cpuNs.load()) / static_cast<double>(limited.wallNs.load());
    EXPECT_LT(share, 0.35) << "CPU share with a 20% limit";
    EXPECT_GT(share, 0.05) << "CPU share with a 20% limit";

    Spinner unlimited(-1);
    ASSERT_TRUE(unlimited.start());
    ASSERT_TRUE(unlimited.join());
    double freeShare =
        static_cast<double>(unlimited.cpuNs.load()) / static_cast<double>(unlimited.wallNs.load());
    // Only requires the unlimited spinner to beat the limited one, so a loaded machine does not
    // fail the test on an absolute figure.
    EXPECT_GT(freeShare, share) << "an unlimited thread runs more";
}

TEST(Runnable, InitLuaGivesTheThreadItsOwnStateWithTheModulePath)
{
    class LuaThread : public CRunnable
    {
      public:
        std::string cpath, name;
        int sum = 0;
        bool secondInit = true;

      protected:
        int OnRun() override
        {
            // Creates this thread's own Lua state; the name passed is stored in the state's
            // registry under orv.threadName.
            if (!InitLua("scanner-lua", true)) return 1;
            // A second InitLua on a thread that already has a state returns false, and the test
            // checks the first state is kept.
            secondInit = InitLua("again", true);
            lua_State* state = L();
            luaL_dostring(state, "return 2 + 3");
            sum = static_cast<int>(lua_tointeger(state, -1));
            lua_getglobal(state, "package");
            lua_getfield(state, -1, "cpath");
            cpath = lua_tostring(state, -1);
            // Reads the registry entry InitLua set, to check the thread name passed to it.
            lua_getfield(state, LUA_REGISTRYINDEX, "orv.threadName");
            name = lua_tostring(state, -1);
            return 0;
        }
    };
    CDom dom = CDom::CreateIsolated();
    // InitLua puts this directory first in package.cpath, so the test expects cpath to begin with
    // "/opt/orv/lua/?.so;".
    dom.Set("app.path.lua", "/opt/orv/lua");
    LuaThread thread;
    thread.SetDom(dom);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.join());
    EXPECT_EQ(thread.sum, 5);
    EXPECT_FALSE(thread.secondInit);
    EXPECT_EQ(thread.cpath.rfind("/opt/orv/lua/?.so;", 0), 0u) << thread.cpath;
    EXPECT_EQ(thread.name, "scanner-lua");
    EXPECT_EQ(thread.L(), nullptr);  // closed when the thread ended
}

TEST(Runnable, ThreadCpuTimeIsMeasured)
{
    class Burner : public CRunnable
    {
      public:
        std::atomic<long long> cpuMs{-1};

      protected:
        int OnRun() override
        {
            struct timespec c;
            // Burns CPU until the thread's own CPU clock passes 30 ms, so GetThreadCpuMillis must
            // report at least 30.
            do {
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
            } while (c.tv_sec == 0 && c.tv_nsec < 30000000);
            cpuMs = GetThreadCpuMillis();
            return 0;
        }
    } burner;
    ASSERT_TRUE(burner.start());
    ASSERT_TRUE(burner.join());
    EXPECT_GE(burner.cpuMs.load(), 30);
}
