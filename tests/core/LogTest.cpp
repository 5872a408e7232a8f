// The trace facility: component switches, line format, log file and observer.
#include "core/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/log.h>

#include <thread>

#include "tests/core/TestUtil.h"

using namespace OrvCore;

TEST(LogTrace, ComponentListsFromTheEnvironment)
{
    struct Case
    {
        const char* list;
        const char* component;
        bool enabled;
    } cases[] = {
        {"", "orp.im.ImThread", false},
        {"*", "orp.im.ImThread", true},
        {"orp.im.ImThread", "orp.im.ImThread", true},
        {"orp.im.ImThread", "orp.im.ImThreadX", false},
        {"orp.im.*", "orp.im.scanner.file", true},
        {"orp.im.*", "orp.imx", false},
        {" orp.im.stats , orp.im.keyMatch ", "orp.im.keyMatch", true},
        {"orp.im.stats,,", "orp.im.stats", true},
        {"orp.im.stats", "orp.im", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.component);
        // The third argument of setenv is non-zero, so each case replaces the list left by the
        // previous one, and ReloadTraceEnvironment must follow for the new list to be read. The
        // cases show that an empty list enables nothing and "*" enables every component.
        // "orp.im.*" matches names under "orp.im." but not "orp.imx". Exact names match neither
        // longer nor shorter names, and spaces and empty entries between commas are ignored.
        setenv("ORV_TRACE", c.list, 1);
        ReloadTraceEnvironment();
        EXPECT_EQ(LogTraceIsEnabled(c.component), c.enabled);
        // The wxString overload is checked with the same expectation, so the two overloads must
        // agree on every case.
        EXPECT_EQ(LogTraceIsEnabled(wxString(c.component)), c.enabled);
    }
    // Unsetting and reloading keeps this list out of later tests; with no variable set, nothing is
    // enabled.
    unsetenv("ORV_TRACE");
    ReloadTraceEnvironment();
    EXPECT_FALSE(LogTraceIsEnabled("orp.im.ImThread"));
}

TEST(LogTrace, SwitchesApplyToOtherThreadsToo)
{
    SetTraceComponents("orv.test.cross");
    bool seen = false;
    // The switch is set on the main thread and read on a thread started afterwards; join orders
    // the write to seen before the EXPECT reads it.
    std::thread t([&] { seen = LogTraceIsEnabled("orv.test.cross"); });
    t.join();
    EXPECT_TRUE(seen);
    // An empty list turns the component off again, and a new thread must see that too.
    SetTraceComponents("");
    std::thread u([&] { seen = LogTraceIsEnabled("orv.test.cross"); });
    u.join();
    EXPECT_FALSE(seen);
}

TEST(LogOutput, LinesCarryLevelComponentAndLocationAndGoToTheLogFile)
{
    OrvTest::TempDir dir;
    std::string path = dir / "orv.log";
    ASSERT_TRUE(SetLogFile(wxString::FromUTF8(path)));
    SetTraceComponents("orv.test.out");
    ORV_TRACE("orv.test.out", "plugins/im/Test", "value %d and %s", 42,
              wxString::FromUTF8("\xc3\xa9t\xc3\xa9"));
    // "orv.test.silent" is not in the switch list, so this trace writes nothing, which is why
    // exactly four lines are expected below.
    ORV_TRACE("orv.test.silent", "plugins/im/Test", "never %d", 1);
    LogError("orv.test.out", "an error");
    LogWarning("orv.test.out", "a warning");
    // LogSysError appends the system text for the error number after the given context, as the
    // fourth expected fragment shows for ENOENT.
    LogSysError("orv.test.out", "open(/x)", ENOENT);
    SetTraceComponents("");
    // Resetting to an empty path succeeds, and it is done before reading so nothing else is
    // written into the temporary file.
    ASSERT_TRUE(SetLogFile(""));

    std::string content = OrvTest::ReadFile(path);
    std::vector<std::string> lines;
    std::stringstream ss(content);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << content;
    struct Case
    {
        const char* fragment;
    } expected[] = {{"TRACE orv.test.out plugins/im/Test:"},
                    {"ERROR orv.test.out: an error"},
                    {"WARNING orv.test.out: a warning"},
                    {"ERROR orv.test.out: open(/x): No such file or directory"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find(expected[i].fragment), std::string::npos);
        // Index 4 is '-' when a line opens with a four-digit year followed by a dash.
        EXPECT_EQ(lines[i][4], '-');  // starts with the date
    }
    EXPECT_NE(lines[0].find("value 42 and \xc3\xa9t\xc3\xa9"), std::string::npos);
    // TestBody is the method gtest's TEST macro generates, so finding it shows that the trace
    // records the calling function's name.
    EXPECT_NE(lines[0].find("TestBody"), std::string::npos);  // function name
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the log file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogOutput, UnwritableLogFileFallsBackToStderr)
{
    // No file can be created under a directory that does not exist in /proc, so SetLogFile reports
    // false.
    EXPECT_FALSE(SetLogFile("/proc/orv-no-such-dir/x.log"));
    LogInfo("orv.test", "still logged");  // must not crash
    EXPECT_TRUE(SetLogFile(""));
}

TEST(LogOutput, WxMessagesOfWorkerThreadsReachTheLog)
{
    std::vector<wxString> seen;
    std::mutex mutex;
    SetLogObserver([&](LogLevel level, const wxString& component, const wxString& message) {
        // The observer is called from both the worker and the main thread, so pushes into seen are
        // serialized.
        std::lock_guard<std::mutex> lock(mutex);
        if (component == "wx" && level == LogLevel::Error) seen.push_back(message);
    });
    std::thread worker([] {
        // Only the worker installs a target for itself; the main thread's message is expected to
        // arrive without this call.
        InstallWxLogTargetForThread();
        wxLogError("wx error from a worker");
    });
    worker.join();
    wxLogError("wx error from the main thread");
    // The observer is removed before seen is read, so no later log call touches the vector or the
    // captured mutex.
    SetLogObserver(nullptr);
    // The worker is joined before the main thread logs, which fixes the order of the two messages.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "wx error from a worker");
    EXPECT_EQ(seen[1], "wx error from the main thread");
}

// A message, component or source with a line break (or any other control
// character) must not start a second line: a reader that splits the log into
// lines would otherwise see a forged entry.
TEST(LogOutput, OneCallIsAlwaysOneLine)
{
    struct Case
    {
        const char* name;
        const char* component;
        const char* source;  // nullptr: written with LogMessage, else LogTrace
        const char* function;
        wxString message;
        const char* expected;  // fragment of the written line
    } cases[] = {
        {"line feed in the message", "orv.test.line", nullptr, "", "first\nERROR orv.agent: forged",
         "orv.test.line: first\\nERROR orv.agent: forged"},
        {"CR LF in the message", "orv.test.line", nullptr, "", "a\r\nb", ": a\\r\\nb"},
        {"lone CR in the message", "orv.test.line", nullptr, "", "a\rb", ": a\\rb"},
        {"tab and escape sequence", "orv.test.line", nullptr, "", "tab\there \x1b[31mred\x7f",
         ": tab\\there \\x1b[31mred\\x7f"},
        {"unicode line breaks", "orv.test.line", nullptr, "", wxString::FromUTF8("x\xc2\x85y\xe2\x80\xa8z"),
         ": x\\u0085y\\u2028z"},
        {"bytes of a name that is not UTF-8 (its key's escapes)", "orv.test.line", nullptr, "",
         wxString::FromUTF8("bad\xef\x9f\xbf\xef\x9f\xbename \xef\x9e\x80"), ": bad\\xff\\xfename \\x80"},
        {"text kept as is", "orv.test.line", nullptr, "", wxString::FromUTF8("C:\\dir \xc3\xa9t\xc3\xa9"),
         ": C:\\dir \xc3\xa9t\xc3\xa9"},
        {"line feed in the component", "orv.test\nINFO orv.x", nullptr, "", "m", "orv.test\\nINFO orv.x: m"},
        {"line feed in source and function", "orv.test.line", "src\nfile.cpp", "fn\r", "m",
         "orv.test.line src\\nfile.cpp:7 fn\\r: m"},
    };

    OrvTest::TempDir dir;
    std::string path = dir / "orv.log";
    ASSERT_TRUE(SetLogFile(wxString::FromUTF8(path)));
    for (const Case& c : cases) {
        // LogTrace is called directly with no component switched on, and its line is still
        // expected, so this function writes without consulting the switches.
        if (c.source)
            LogTrace(c.component, c.source, 7, c.function, c.message);
        else
            LogMessage(LogLevel::Warning, c.component, c.message);
    }
    ASSERT_TRUE(SetLogFile(""));

    std::string content = OrvTest::ReadFile(path);
    std::vector<std::string> lines;
    std::stringstream ss(content);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    // A control character that started a second line would already fail this count.
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0])) << content;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(lines[i].find(cases[i].expected), std::string::npos) << lines[i];
        // getline splits only on '\n', so a raw CR would stay inside a line; this check finds one
        // if any was written.
        EXPECT_EQ(lines[i].find('\r'), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i][4], '-') << "starts with the date: " << lines[i];
    }
}
