// The agent state behind CDom: settings, conditions, waits, configuration,
// agent events, event channels and the message bus, across real threads.
#include "core/Dom.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Runnable.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;
using namespace std::chrono;
using OrvTest::TempDir;
using OrvTest::WaitFor;

namespace {

// A host thread that runs a function as its OnRun.
class FunctionThread : public CRunnable
{
  public:
    // The body gets the thread itself, so it can reach the agent state handed over with SetDom
    // through GetDom.
    explicit FunctionThread(std::function<int(FunctionThread&)> body) : m_body(std::move(body)) {}
    // Asks the body to stop and waits for it before the test's locals go away, because the lambdas
    // capture them by reference. A failed ASSERT that leaves a test early still joins the thread
    // here.
    ~FunctionThread() override
    {
        requestExit();
        join();
    }
    wxString GetThreadName() const override { return "test-fn"; }

  protected:
    // Whatever the body returns becomes the thread's exit value.
    int OnRun() override { return m_body(*this); }

  private:
    std::function<int(FunctionThread&)> m_body;
};

}  // namespace

// Each key holds one typed value. Get with an output of another type returns false and does not
// convert. A key never set reports SettingType::None for every getter.
TEST(DomSettings, TypedValuesRoundTripAndMismatchedTypesAreAbsent)
{
    // An isolated agent has its own settings table, so keys written here are not seen by other
    // tests or by CDom::This().
    CDom dom = CDom::CreateIsolated();
    int anchor = 0;
    dom.Set("k.bool", true);
    dom.Set("k.int", 1234567890123LL);
    dom.Set("k.text", wxString::FromUTF8("gr\xc3\xbc\xc3\x9f"));
    // A plain C string literal is stored as Text, the same as a wxString.
    dom.Set("k.literal", "plain");
    // Pointers are stored as they are; the test reads back the address of the local anchor, not a
    // copy of what it points to.
    dom.Set("k.ptr", static_cast<void*>(&anchor));

    struct Case
    {
        const char* key;
        SettingType type;
    } cases[] = {{"k.bool", SettingType::Bool},   {"k.int", SettingType::Int},
                 {"k.text", SettingType::Text},   {"k.literal", SettingType::Text},
                 {"k.ptr", SettingType::Pointer}, {"k.none", SettingType::None}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(dom.GetType(c.key), c.type);
        bool b;
        long long i;
        wxString s;
        void* p;
        // Exactly one of the four typed Get overloads succeeds per key, chosen by the stored type.
        // The None case makes all four fail.
        EXPECT_EQ(dom.Get(c.key, b), c.type == SettingType::Bool);
        EXPECT_EQ(dom.Get(c.key, i), c.type == SettingType::Int);
        EXPECT_EQ(dom.Get(c.key, s), c.type == SettingType::Text);
        EXPECT_EQ(dom.Get(c.key, p), c.type == SettingType::Pointer);
    }
    EXPECT_TRUE(dom.GET<bool>("k.bool"));
    EXPECT_EQ(dom.GET<long long>("k.int"), 1234567890123LL);
    // Reading the 13-digit Int into an int still reports success; only the return value is checked
    // here, not what ends up in the int.
    int truncated = 0;
    EXPECT_TRUE(dom.Get("k.int", truncated));
    EXPECT_EQ(dom.GetWxString("k.text").utf8_string(), "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(dom.GetWxString("k.literal"), "plain");
    EXPECT_EQ(dom.GET<void*>("k.ptr"), &anchor);
    // GetWxString on a missing key yields an empty string rather than failing.
    EXPECT_EQ(dom.GetWxString("k.none"), "");

    // SetNil removes the value: its type becomes None, and GET<bool> then falls back to false.
    dom.SetNil("k.bool");
    EXPECT_EQ(dom.GetType("k.bool"), SettingType::None);
    EXPECT_FALSE(dom.GET<bool>("k.bool"));
}

// Copying a CDom copies a handle to the same agent, so writes through either copy are seen by
// both. Two CreateIsolated calls give two separate agents.
TEST(DomSettings, HandlesShareStateAndIsolatedAgentsDoNot)
{
    CDom a = CDom::CreateIsolated();
    CDom copy = a;
    CDom other = CDom::CreateIsolated();
    copy.Set("shared", 7);
    EXPECT_EQ(a.GET<long long>("shared"), 7);
    EXPECT_EQ(other.GetType("shared"), SettingType::None);
    EXPECT_TRUE(a.SameAgent(copy));
    EXPECT_FALSE(a.SameAgent(other));
    // A default-constructed CDom refers to the same agent that CDom::This() returns.
    EXPECT_TRUE(CDom().SameAgent(*CDom::This()));
}

// TestAndSet stores the new value and returns the previous one. Across 8 threads × 1000 calls,
// only the first call that sees the flag unset may count as a winner.
TEST(DomSettings, TestAndSetIsAtomicAcrossThreads)
{
    CDom dom = CDom::CreateIsolated();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Any lost update between reading and writing would let a second thread see false and
            // push the count above one.
            for (int i = 0; i < 1000; ++i)
                if (!dom.TestAndSet("flag", true)) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // The flag is true after the race, so setting false returns true; a second call then returns
    // the false it just stored.
    EXPECT_TRUE(dom.TestAndSet("flag", false));
    EXPECT_FALSE(dom.TestAndSet("flag", false));
}

// ConditionQuery fails for a name never registered or raised. Registering starts the counter at 0,
// and each raise adds one.
TEST(DomConditions, RaiseCountsAndQueryReportsExistence)
{
    CDom dom = CDom::CreateIsolated();
    unsigned long long counter = 99;
    EXPECT_FALSE(dom.ConditionQuery("c", counter));
    dom.ConditionRegister("c");
    ASSERT_TRUE(dom.ConditionQuery("c", counter));
    EXPECT_EQ(counter, 0u);
    dom.ConditionRaise("c");
    dom.ConditionRaise("c");
    ASSERT_TRUE(dom.ConditionQuery("c", counter));
    EXPECT_EQ(counter, 2u);
    // Raising a name that was never registered creates it, with a count of 1.
    dom.ConditionRaise("unregistered");
    ASSERT_TRUE(dom.ConditionQuery("unregistered", counter));
    EXPECT_EQ(counter, 1u);
}

// A condition registered by a thread on its own agent wakes that thread's ShouldExit. ShouldExit
// then returns false (no stop) and reports the wake-up through its out flag.
TEST(DomConditions, RaiseWakesAThreadWaitingInShouldExit)
{
    CDom dom = CDom::CreateIsolated();
    std::atomic<bool> registered{false}, returned{false}, exitResult{true}, wokenResult{false};
    FunctionThread thread([&](FunctionThread& self) {
        // Registration happens inside the thread, on the agent given with SetDom, before the wait
        // begins.
        self.GetDom().ConditionRegister("orp.test.dataAvailable");
        registered = true;
        bool woken = false;
        exitResult = self.GetDom().ShouldExit(60000, &woken);
        wokenResult = woken;
        returned = true;
        return 0;
    });
    thread.SetDom(dom);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(WaitFor([&] { return registered.load(); }, seconds(10)));
    // The waiter may not be inside its wait yet; a raise before the wait starts
    // is not a wake-up for it, so keep raising until it returns.
    ASSERT_TRUE(WaitFor(
        [&] {
            dom.ConditionRaise("orp.test.dataAvailable");
            return returned.load();
        },
        seconds(10)));
    // Woken but not told to stop: ShouldExit returns false, and woken is set.
    EXPECT_FALSE(exitResult.load());
    EXPECT_TRUE(wokenResult.load());
}

// ConditionWait's second argument is the count already seen. It returns true once the counter has
// moved past it, and false when the timeout in milliseconds runs out first.
TEST(DomConditions, ConditionWaitSeesARaiseFromAnotherThread)
{
    CDom dom = CDom::CreateIsolated();
    dom.ConditionRegister("done");
    std::thread raiser([&] {
        std::this_thread::sleep_for(milliseconds(50));
        dom.ConditionRaise("done");
    });
    // The raiser sleeps 50 ms, so the wait must actually block and be woken, not find the count
    // already raised.
    EXPECT_TRUE(dom.ConditionWait("done", 0, 10000));
    raiser.join();
    // After one raise the count is 1; waiting past 1 with no further raise fails after 30 ms.
    EXPECT_FALSE(dom.ConditionWait("done", 1, 30));  // no further raise: times out
}

// A stop request on the hosting thread cuts a 120 s ShouldExit short, and ShouldExit returns true.
// The 30 s bound shows the wait did not run its full length.
TEST(DomShouldExit, EndsEarlyOnAThreadStopRequest)
{
    CDom dom = CDom::CreateIsolated();
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    FunctionThread thread([&](FunctionThread& self) {
        waiting = true;
        result = self.GetDom().ShouldExit(120000) ? 1 : 0;
        return 0;
    });
    thread.SetDom(dom);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(WaitFor([&] { return waiting.load(); }, seconds(10)));
    auto before = steady_clock::now();
    // requestExit is issued only after the body has said it is about to wait. It may still arrive
    // before the wait starts; the test then relies on ShouldExit seeing the pending request.
    thread.requestExit();
    ASSERT_TRUE(thread.join());
    EXPECT_EQ(result.load(), 1);
    EXPECT_LT(steady_clock::now() - before, seconds(30));
}

// With no exit requested, ShouldExit(0) returns at once and ShouldExit(30) sleeps about 30 ms. The
// bound is 25 ms to allow for timer slack.
TEST(DomShouldExit, EndsEarlyOnAgentExitAndTimesOutOtherwise)
{
    CDom dom = CDom::CreateIsolated();
    EXPECT_FALSE(dom.ShouldExit(0));
    auto before = steady_clock::now();
    EXPECT_FALSE(dom.ShouldExit(30));
    EXPECT_GE(steady_clock::now() - before, milliseconds(25));

    std::atomic<int> result{-1};
    std::atomic<bool> waiting{false};
    FunctionThread thread([&](FunctionThread& self) {
        waiting = true;
        result = self.GetDom().ShouldExit(120000) ? 1 : 0;
        return 0;
    });
    thread.SetDom(dom);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(WaitFor([&] { return waiting.load(); }, seconds(10)));
    // RequestAgentExit is agent-wide: it wakes a thread waiting on that agent, even though its own
    // thread was not asked to stop.
    dom.RequestAgentExit();
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }, seconds(10)));
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(dom.AgentExitRequested());
    // The agent exit request persists, so later calls return true even with a zero wait.
    EXPECT_TRUE(dom.ShouldExit(0));
}

// Awaken ends the wait early but is not a stop: ShouldExit returns false with woken set.
TEST(DomShouldExit, AwakenEndsTheWaitWithoutStopping)
{
    CDom dom = CDom::CreateIsolated();
    std::atomic<int> result{-1};
    std::atomic<bool> woken{false};
    std::atomic<bool> waiting{false};
    FunctionThread thread([&](FunctionThread& self) {
        waiting = true;
        bool w = false;
        result = self.GetDom().ShouldExit(120000, &w) ? 1 : 0;
        woken = w;
        return 0;
    });
    thread.SetDom(dom);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(WaitFor([&] { return waiting.load(); }, seconds(10)));
    ASSERT_TRUE(WaitFor(
        [&] {
            // Repeated, like the raises above, because an Awaken that arrives before the wait
            // begins may not count as a wake-up.
            thread.Awaken();
            return result.load() != -1;
        },
        seconds(10)));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(woken.load());
}

// A successful load raises app.configUpdated by one and makes attributes queryable by absolute
// element path, with entities decoded. A malformed file, a wrong root element or a missing file
// each log one error and keep the previous document.
TEST(DomConfig, LoadsQueriesAndRejectsBadDocuments)
{
    TempDir dir;
    CDom dom = CDom::CreateIsolated();
    // A fresh agent has no configuration document.
    EXPECT_TRUE(dom.ConfigIsEmpty());

    std::string good = dir / "good.xml";
    OrvTest::WriteFile(good,
                       "<?xml version=\"1.0\"?>\n<SecurityConfiguration>\n"
                       "  <AgentConfiguration systemIntegrityCPULimit=\"40\" name=\"a &amp; b\"/>\n"
                       "  <IntegrityRules/>\n</SecurityConfiguration>\n");
    std::string malformed = dir / "bad.xml";
    OrvTest::WriteFile(malformed,
                       "<SecurityConfiguration>\n  <AgentConfiguration x=\"1\">\n</SecurityConfiguration>");
    std::string wrongRoot = dir / "other.xml";
    OrvTest::WriteFile(wrongRoot, "<Other><AgentConfiguration/></Other>");

    std::vector<wxString> errors;
    // The observer keeps only Error-level messages, so the count below equals the number of
    // refused loads.
    SetLogObserver([&](LogLevel level, const wxString&, const wxString& message) {
        if (level == LogLevel::Error) errors.push_back(message);
    });

    unsigned long long before = 0, after = 0;
    // The return value is ignored because app.configUpdated may not exist yet; before then stays
    // 0.
    dom.ConditionQuery("app.configUpdated", before);
    ASSERT_TRUE(dom.LoadConfig(wxString::FromUTF8(good)));
    ASSERT_TRUE(dom.ConditionQuery("app.configUpdated", after));
    EXPECT_EQ(after, before + 1);
    EXPECT_FALSE(dom.ConfigIsEmpty());

    wxString value;
    EXPECT_TRUE(dom.ConfigGetAttribute("/SecurityConfiguration/AgentConfiguration", "systemIntegrityCPULimit",
                                       value));
    EXPECT_EQ(value, "40");
    EXPECT_TRUE(dom.ConfigGetAttribute("/SecurityConfiguration/AgentConfiguration", "name", value));
    // The XML entity in the attribute comes back decoded.
    EXPECT_EQ(value, "a & b");
    EXPECT_FALSE(dom.ConfigGetAttribute("/SecurityConfiguration/AgentConfiguration", "missing", value));
    EXPECT_FALSE(dom.ConfigGetAttribute("/SecurityConfiguration/Nothing", "x", value));
    // Paths are matched from the real root, so a path starting with another root name finds
    // nothing.
    EXPECT_FALSE(dom.ConfigGetAttribute("/Other/AgentConfiguration", "systemIntegrityCPULimit", value));

    // Failed loads keep the previous document and say why.
    EXPECT_FALSE(dom.LoadConfig(wxString::FromUTF8(malformed)));
    EXPECT_FALSE(dom.LoadConfig(wxString::FromUTF8(wrongRoot)));
    EXPECT_FALSE(dom.LoadConfig(wxString::FromUTF8(dir / "missing.xml")));
    // The observer is removed before the ASSERTs, so an early return cannot leave it writing into
    // the destroyed errors vector.
    SetLogObserver(nullptr);
    // One error per failed load. Only the first two messages are checked for wording; the third is
    // only counted.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].Find("line"), wxNOT_FOUND) << errors[0];
    EXPECT_NE(errors[1].Find("not a SecurityConfiguration"), wxNOT_FOUND) << errors[1];
    EXPECT_TRUE(dom.ConfigGetAttribute("/SecurityConfiguration/AgentConfiguration", "systemIntegrityCPULimit",
                                       value));

    // A root element with no children counts as empty, even though a document is loaded.
    ASSERT_TRUE(dom.SetConfigXml("<SecurityConfiguration/>"));
    EXPECT_TRUE(dom.ConfigIsEmpty());
    dom.ClearConfig();
    EXPECT_TRUE(dom.ConfigIsEmpty());
    // ClearConfig drops the document entirely, so ConfigRoot returns null.
    EXPECT_EQ(dom.ConfigRoot(), nullptr);
}

// LoadConfig reads only regular files of at most 64 MB. A device that never
// ends, a FIFO without a writer, a directory or an oversized file is refused
// with a reason in the log, the previous document stays, and the call returns
// promptly: a FIFO must not block it.
TEST(DomConfig, LoadRefusesNonRegularAndOversizedFiles)
{
    TempDir dir;
    const std::string good = dir / "good.xml";
    OrvTest::WriteFile(good, "<SecurityConfiguration><AgentConfiguration a=\"1\"/></SecurityConfiguration>");
    const std::string fifo = dir / "fifo";
    // The FIFO gets no writer, so a plain open for reading would block.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0700), 0);
    const std::string huge = dir / "huge.xml";
    {
        int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate grows the file to 64 MB + 1 byte (67108865) without writing data. This gives a
        // sparse file just over the limit.
        ASSERT_EQ(ftruncate(fd, (64 << 20) + 1), 0);
        close(fd);
    }
    const std::string limit = dir / "limit.xml";
    {
        // Exactly 64 MB: a document followed by spaces, which is still read.
        const std::string document = "<SecurityConfiguration><Limit/></SecurityConfiguration>";
        // The padding brings the file to exactly 64 << 20 bytes, the largest size still accepted.
        OrvTest::WriteFile(limit, document + std::string((64 << 20) - document.size(), ' '));
    }
    struct Case
    {
        const char* name;
        std::string path;
        bool loads;
        const char* reason;  // in the logged error when refused
    } cases[] = {
        {"regular file", good, true, ""},
        {"exactly 64 MB", limit, true, ""},
        {"/dev/zero", "/dev/zero", false, "not a regular file"},
        {"FIFO without a writer", fifo, false, "not a regular file"},
        {"directory", dir / "directory", false, strerror(EISDIR)},
        {"64 MB + 1 sparse file", huge, false, "more than 67108864 bytes"},
        {"missing file", dir / "missing.xml", false, strerror(ENOENT)},
    };

    // The mutex guards errors because the observer runs on the loader thread while the test thread
    // clears and reads the vector.
    std::mutex mutex;
    std::vector<wxString> errors;
    SetLogObserver([&](LogLevel level, const wxString&, const wxString& message) {
        std::lock_guard<std::mutex> lock(mutex);
        if (level == LogLevel::Error) errors.push_back(message);
    });
    CDom dom = CDom::CreateIsolated();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            errors.clear();
        }
        // Each case starts from a known document, so the Previous element shows whether this
        // case's load replaced it.
        ASSERT_TRUE(dom.SetConfigXml("<SecurityConfiguration><Previous/></SecurityConfiguration>"));
        std::atomic<int> result{-1};  // -1 running, 0 refused, 1 loaded, 2 threw
        std::string thrown;
        // The load runs on its own thread so that a blocking open can be detected by the timeout
        // instead of hanging the test.
        std::thread loader([&] {
            try {
                result = dom.LoadConfig(wxString::FromUTF8(c.path)) ? 1 : 0;
            } catch (const std::exception& e) {
                thrown = e.what();
                result = 2;
            }
        });
        // inTime is recorded before any unblocking, so a load that only returns after the writer
        // trick still fails the check.
        const bool inTime = WaitFor([&] { return result != -1; }, seconds(10));
        // A reader still blocked on the FIFO sees its end once a writer comes and goes.
        while (result == -1) {
            // With O_NONBLOCK, opening a FIFO for writing fails while no reader has it open. The
            // loop therefore retries until the blocked reader is there, then closes at once so the
            // reader sees end of file.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(milliseconds(20));
        }
        loader.join();
        EXPECT_TRUE(inTime) << "LoadConfig did not return within 10 s";
        ASSERT_NE(result, 2) << "LoadConfig threw " << thrown;
        EXPECT_EQ(result == 1, c.loads);
        const std::shared_ptr<const CXmlNode> root = dom.ConfigRoot();
        ASSERT_NE(root, nullptr);
        // A refused load leaves the Previous element in place; a successful one replaces the
        // document.
        EXPECT_EQ(root->Child("Previous") != nullptr, !c.loads);
        if (!c.loads) {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].utf8_string().find(c.reason), std::string::npos) << errors[0];
        }
    }
    SetLogObserver(nullptr);
}

// GetWorkdir strips the trailing slash from app.path.work. GetPluginWorkdirWx creates the named
// subdirectory with mode 0700, reuses it when it exists, and returns an empty string when a
// non-directory is in the way.
TEST(DomEnvironment, WorkdirsEnvironmentAndPlatform)
{
    TempDir dir;
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(dir / "work/"));
    EXPECT_EQ(dom.GetWorkdir().utf8_string(), dir / "work");
    wxString im = dom.GetPluginWorkdirWx("im");
    EXPECT_EQ(im.utf8_string(), dir / "work/im");
    struct stat st;
    ASSERT_EQ(stat((dir / "work/im").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Mode 0700 is checked on the created directory itself, independent of the temporary
    // directory's mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dom.GetPluginWorkdirWx("im"), im);  // existing directory is fine

    OrvTest::WriteFile(dir / "work/file", "x");
    EXPECT_EQ(dom.GetPluginWorkdirWx("file"), "");  // a file in the way

    // EnvGet returns the variable's bytes decoded as UTF-8, and fails once the variable is unset.
    setenv("ORV_TEST_ENV", "value\xc3\xa9", 1);
    wxString value;
    ASSERT_TRUE(dom.EnvGet("ORV_TEST_ENV", value));
    EXPECT_EQ(value.utf8_string(), "value\xc3\xa9");
    unsetenv("ORV_TEST_ENV");
    EXPECT_FALSE(dom.EnvGet("ORV_TEST_ENV", value));

    // Linux protection is on by default; Windows protection follows the app.mode.protectWindows
    // setting.
    EXPECT_TRUE(dom.IsProtectingLinux());
    EXPECT_FALSE(dom.IsProtectingWindows());
    dom.Set("app.mode.protectWindows", true);
    EXPECT_TRUE(dom.IsProtectingWindows());
}

// Each agent event becomes one JSON object per line in agent_events.jsonl under the work
// directory, holding code, level, formatted text and a time in milliseconds. The file is created
// with mode 0600.
TEST(DomEvents, AgentEventsAreJsonLines)
{
    TempDir dir;
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(dir.path()));
    // A printf-style format whose %s arguments are wxStrings. Quotes and non-ASCII text must
    // survive as they are into the JSON text field.
    ASSERT_TRUE(dom.DoAgentEventWrite(8003, "%d|%s|%s", 12, wxString("rule \"one\""),
                                      wxString::FromUTF8("v\xc3\xa4r")));
    // The Utf8 variant takes plain char* and numeric arguments for the same format syntax.
    ASSERT_TRUE(dom.DoAgentEventWriteUtf8(6012, "%s|%lu|%d", "/var/lib", 3UL, 5));
    // WriteAndLog records the given level in the event, here warning, where the two calls above
    // both give info.
    ASSERT_TRUE(dom.DoAgentEventWriteAndLog(2001, LogLevel::Warning, "failed %d times", 5));

    std::string content = OrvTest::ReadFile(dir / "agent_events.jsonl");
    std::vector<std::string> lines;
    std::stringstream ss(content);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    struct Case
    {
        int code;
        const char* level;
        const char* text;
    } cases[] = {{8003, "info", "12|rule \"one\"|v\xc3\xa4r"},
                 {6012, "info", "/var/lib|3|5"},
                 {2001, "warning", "failed 5 times"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        cJSON* json = cJSON_Parse(lines[i].c_str());
        ASSERT_NE(json, nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(json, "code")->valueint, cases[i].code);
        EXPECT_STREQ(cJSON_GetObjectItem(json, "level")->valuestring, cases[i].level);
        EXPECT_STREQ(cJSON_GetObjectItem(json, "text")->valuestring, cases[i].text);
        // Only a lower bound is checked, enough to show the time is in milliseconds, not seconds.
        EXPECT_GT(cJSON_GetObjectItem(json, "time")->valuedouble, 1.6e12);
        cJSON_Delete(json);
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "agent_events.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second Set replaces the first, so the write below uses the path under dir/file.
    dom.Set("app.agentEventLog", "/nonexistent-dir-\x01/x/\x01/events");
    dom.Set("app.agentEventLog", wxString::FromUTF8(dir / "file/sub/events"));
    OrvTest::WriteFile(dir / "file", "in the way");
    // The path is checked only when writing. Once dir/file is a regular file, creating
    // file/sub/events fails and AgentEventWrite returns false.
    EXPECT_FALSE(dom.AgentEventWrite(1, "cannot be written"));
}

// Per-plugin settings app.events.<name>.iot and .heartbeat choose the channels; by default the
// heartbeat is on and IoT is off. With capture on, each write is also kept in memory per channel,
// and newlines inside a document become spaces so every document stays one line.
TEST(DomEvents, ChannelsRouteCaptureAndWriteLines)
{
    TempDir dir;
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(dir.path()));
    EXPECT_TRUE(dom.IsEventOverHeartbeat("im"));
    EXPECT_FALSE(dom.IsEventOverIoT("im"));
    dom.Set("app.events.im.iot", true);
    dom.Set("app.events.im.heartbeat", false);
    EXPECT_TRUE(dom.IsEventOverIoT("im"));
    EXPECT_FALSE(dom.IsEventOverHeartbeat("im"));

    // With capture on, written documents are also kept in memory, for CapturedEvents below.
    dom.Set("app.events.capture", true);
    std::string doc1 = "{\"a\":1}", doc2 = "{\n\"b\":2\n}";
    ASSERT_TRUE(dom.EventWrite(doc1.data(), doc1.size()));
    ASSERT_TRUE(dom.EventWrite(doc2.data(), doc2.size()));
    ASSERT_TRUE(dom.IoTEventWrite(doc1.data(), doc1.size()));
    // The newlines in doc2 are replaced by spaces, both in memory and in events.jsonl.
    // IoTEventWrite goes only to the IoT channel and its own iot_events.jsonl.
    EXPECT_EQ(dom.CapturedEvents(EventChannel::Heartbeat),
              (std::vector<std::string>{"{\"a\":1}", "{ \"b\":2 }"}));
    EXPECT_EQ(dom.CapturedEvents(EventChannel::IoT), (std::vector<std::string>{"{\"a\":1}"}));
    EXPECT_EQ(OrvTest::ReadFile(dir / "events.jsonl"), "{\"a\":1}\n{ \"b\":2 }\n");
    EXPECT_EQ(OrvTest::ReadFile(dir / "iot_events.jsonl"), "{\"a\":1}\n");
    dom.ClearCapturedEvents();
    EXPECT_TRUE(dom.CapturedEvents(EventChannel::Heartbeat).empty());

    // Pointing the heartbeat file below an existing regular file makes the next write fail.
    dom.Set("app.events.heartbeatFile", wxString::FromUTF8(dir / "events.jsonl/not-a-dir"));
    EXPECT_FALSE(dom.EventWrite(doc1.data(), doc1.size()));
}

// Queues are created by name on first use and are independent. Each keeps FIFO order and
// byte-exact payloads, embedded NUL included. Dequeue waits up to its timeout in milliseconds, and
// a zero timeout returns at once on an empty queue.
TEST(DomMsgBus, FifoPerQueueWithTimeouts)
{
    CDom dom = CDom::CreateIsolated();
    std::string data;
    size_t length = 0;
    auto before = steady_clock::now();
    // Empty queue: the 40 ms timeout must actually elapse (35 ms bound for slack) before Dequeue
    // returns false.
    EXPECT_FALSE(dom.MsgBusDequeue("q", 40, data, length, true));
    EXPECT_GE(steady_clock::now() - before, milliseconds(35));

    // The NUL in the middle checks that the length, not string termination, bounds the copied
    // data.
    const char binary[] = {'a', '\0', 'b'};
    ASSERT_TRUE(dom.MsgBusEnqueue("q", binary, sizeof binary));
    ASSERT_TRUE(dom.MsgBusEnqueue("q", "second", 6));
    ASSERT_TRUE(dom.MsgBusEnqueue("other", "x", 1));
    EXPECT_EQ(dom.MsgBusSize("q"), 2u);
    ASSERT_TRUE(dom.MsgBusDequeue("q", 0, data, length, true));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(data, std::string(binary, 3));
    ASSERT_TRUE(dom.MsgBusDequeue("q", 0, data, length, true));
    EXPECT_EQ(data, "second");
    // Both messages have been taken, so a zero-timeout dequeue fails at once.
    EXPECT_FALSE(dom.MsgBusDequeue("q", 0, data, length, true));
    EXPECT_EQ(dom.MsgBusSize("other"), 1u);
}

// A consumer blocked in MsgBusDequeue with the largest 32-bit timeout gets all 200 messages in
// order. It leaves its loop only when a stop request makes Dequeue return false.
TEST(DomMsgBus, ConsumerThreadReceivesEverythingAndStopsOnRequest)
{
    CDom dom = CDom::CreateIsolated();
    std::vector<std::string> received;
    std::mutex mutex;
    std::atomic<bool> ended{false};
    FunctionThread consumer([&](FunctionThread& self) {
        std::string data;
        size_t length;
        // Dequeue returning false is the consumer's only way out of the loop. Messages keep it
        // inside, as the check on ended below shows.
        while (self.GetDom().MsgBusDequeue("orp.im.ExternalEntity.File", 0xFFFFFFFFu, data, length, true)) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(data);
        }
        ended = true;
        return 0;
    });
    consumer.SetDom(dom);
    ASSERT_TRUE(consumer.start());
    for (int i = 0; i < 200; ++i) {
        std::string msg = "m" + std::to_string(i);
        ASSERT_TRUE(dom.MsgBusEnqueue("orp.im.ExternalEntity.File", msg.data(), msg.size()));
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size() == 200;
        },
        seconds(10)));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(received[i], "m" + std::to_string(i));
    // All messages are delivered, yet the consumer must still be waiting, not have left on an
    // empty queue.
    EXPECT_FALSE(ended.load());
    // The stop request must wake the pending Dequeue, which then returns false and ends the loop.
    consumer.requestExit();
    ASSERT_TRUE(WaitFor([&] { return ended.load(); }, seconds(10)));
}

// app.trace.components is a comma-separated list whose entries may end in * to match a prefix.
// Setting it on an isolated agent switches the free function LogTraceIsEnabled, and SetNil
// switches it off again.
TEST(DomTrace, SettingsSwitchComponentsOnAndOff)
{
    CDom dom = CDom::CreateIsolated();
    EXPECT_FALSE(LogTraceIsEnabled("orp.im.test.component"));
    dom.Set("app.trace.components", "orp.im.test.*, other");
    EXPECT_TRUE(LogTraceIsEnabled("orp.im.test.component"));
    // Entries are trimmed after the comma, so " other" matches the exact name other.
    EXPECT_TRUE(LogTraceIsEnabled(wxString("other")));
    EXPECT_FALSE(LogTraceIsEnabled("orp.im.else"));
    dom.SetNil("app.trace.components");
    EXPECT_FALSE(LogTraceIsEnabled("orp.im.test.component"));
}
