// Key patterns into expressions, and bases into search bases, as the controller does it.
#include <gtest/gtest.h>
#include <wx/regex.h>

#include "core/Dom.h"
#include "core/Runnable.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

using namespace OrvPluginIm;

namespace {

using OrvTest::Controller;

// Holds what PopulateSearchBaseInfo handed to its three setters. regExSet tells a setter that was
// never called apart from one called with an empty expression.
struct Captured
{
    wxString directory, searchBase, regEx;
    bool regExSet = false;
};

}  // namespace

// Each test gets its own isolated dom, its own work directory and a new controller double.
// Settings made in one test never reach another.
class Patterns : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dom = OrvCore::CDom::CreateIsolated();
        // With capture on, agent events go as JSON lines to agent_events.jsonl in the work
        // directory, where Events() reads them.
        dom.Set("app.events.capture", true);
        dom.Set("app.path.work", wxString::FromUTF8(workDir.path()));
        // The dom settings are in place before the controller double is created on it.
        controller.reset(new Controller(dom));
    }

    // Passes a fixed id 12 and a name holding a "|", so the event tests can find both in the event
    // text. With report false, a failing base raises no event and sets no rule warning. The three
    // lambdas store the directory as written, the search base and the expression in out.
    bool Populate(const wxString& base, Captured& out, bool report = true)
    {
        return controller->PopulateSearchBaseInfo(
            12, "Web | content", base, true, report, [&](const wxString& v) { out.directory = v; },
            [&](const wxString& v) { out.searchBase = v; },
            [&](const wxString& v) {
                // The expression setter is the only one whose call is recorded, because some bases
                // produce no expression.
                out.regEx = v;
                out.regExSet = true;
            });
    }

    // The agent events written so far, as "code|text" lines.
    std::vector<std::string> Events()
    {
        std::vector<std::string> events;
        std::string log = dom.GetWorkdir().utf8_string() + "/agent_events.jsonl";
        FILE* f = fopen(log.c_str(), "r");
        // If no event was ever written there is no log file, and the result is empty.
        if (!f) return events;
        // fgets keeps the trailing newline. A line longer than 4095 characters comes back as
        // several entries.
        char line[4096];
        while (fgets(line, sizeof line, f)) events.push_back(line);
        fclose(f);
        // Deleting the log means each call returns only the events written since the last call.
        // SearchBases depends on this to expect exactly one event per case.
        remove(log.c_str());
        return events;
    }

    OrvTest::TempDir workDir;  // each test its own: ctest runs tests in parallel
    OrvCore::CDom dom;
    std::unique_ptr<Controller> controller;
};

TEST_F(Patterns, WorkedExamples)
{
    struct Case
    {
        const char* pattern;
        const char* expression;
    } cases[] = {
        {"*.conf", "^([^/]*)\\.conf$"},
        {"**/*.log", "^([^/]*/)*([^/]*)\\.log$"},
        {"etc/**", "^etc(/.*)*$"},
        {"/etc/ssh/sshd_config", "^etc/ssh/sshd_config$"},
        {"bin/?s", "^bin/([^/]{1})s$"},
        {"logs/**/", "^logs/([^/]*/)*$"},  // logs and every directory below it, not "logsx/"
        {"cache/", "^cache/$"},
        {"a/**/**/b", "^a/([^/]*/)*b$"},
        {"lib/*/**", "^lib/.*$"},
        {"data[1].txt", "^data\\[1\\]\\.txt$"},
        {"**/", "^([^/]*/)*$"},
        {"*/**", ".*"},
        {"**", ".*"},
        {"**/*", ".*"},
        {"", "^$"},
        {"/", "^$"},
        {"a/**/*", "^a(/.*)*$"},
        {"a/**/*/", "^a/([^/]*/)+$"},  // the directories below a, not "ax/"
        {"x+y|z", "^(x+y|z)$"},
        {"we\\*ird\\", "^we\\*ird$"},
        {"$HOME/{a}", "^\\$HOME/\\{a\\}$"},
        {"//etc//passwd", "^etc/passwd$"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(controller->PatternToRegEx(wxString::FromUTF8(c.pattern), wxPATH_UNIX, false, true),
                  c.expression)
            << "pattern " << c.pattern;

    // With the third argument true (a base), the leading "/" stays. "(/.+)?" is appended, so the
    // expression also covers everything below each matched entry.
    EXPECT_EQ(controller->PatternToRegEx("/var/log/*", wxPATH_NATIVE, true, true),
              "^/var/log/([^/]*)(/.+)?$");
    // With the last argument false, no expression is built and the result is the empty string.
    EXPECT_EQ(controller->PatternToRegEx("*.conf", wxPATH_UNIX, false, false), "");  // e.g. a user set
}

TEST_F(Patterns, ExpressionsMatchWhatThePatternsMean)
{
    struct Case
    {
        const char* pattern;
        const char* key;
        bool matches;
    } cases[] = {
        {"*.conf", "nginx.conf", true},
        {"*.conf", "sites/a.conf", false},
        {"**/*.log", "a/b/c.log", true},
        {"**/*.log", "c.log", true},
        {"**/*.log", "c.log.1", false},
        {"etc/**", "etc/ssh/x", true},
        {"etc/**", "etcx", false},
        {"bin/?s", "bin/ls", true},
        {"bin/?s", "bin/lls", false},
        {"data[1].txt", "data[1].txt", true},
        {"data[1].txt", "data1.txt", false},
        {"logs/**/", "logs/", true},
        {"logs/**/", "logs/a/b/", true},
        {"logs/**/", "logsx/", false},
        {"logs/**/", "logs_old/a/", false},
        {"a/**/*/", "a/b/", true},
        {"a/**/*/", "a/", false},
        {"a/**/*/", "ax/", false},
    };
    for (const Case& c : cases) {
        wxString expression = controller->PatternToRegEx(c.pattern, wxPATH_UNIX, false, true);
        // wxRE_NOSUB is enough because only match or no match is checked, never the groups.
        wxRegEx re(expression, wxRE_EXTENDED | wxRE_NOSUB);
        // An invalid expression stops the test here and prints it, before Matches is tried on it.
        ASSERT_TRUE(re.IsValid()) << expression;
        EXPECT_EQ(re.Matches(c.key), c.matches) << c.pattern << " on " << c.key;
    }
}

TEST_F(Patterns, SearchBases)
{
    // Overwriting is forced, so the ${env.…} cases see these exact values whatever the environment
    // already held.
    setenv("ORV_PATTERNS_HOME", "/root", 1);
    setenv("ORV_PATTERNS_ODD", "/weird&dir\\x", 1);
    // Makes sure the 8003 case really refers to a variable that does not exist.
    unsetenv("ORV_PATTERNS_UNSET");
    struct Case
    {
        const char* base;
        bool ok;
        const char* searchBase;
        const char* regEx;  // null: the expression setter is not called
        const char* event;  // expected agent event code, or null
    } cases[] = {
        {"/var/log", true, "/var/log", nullptr, nullptr},
        {"/var/log/", true, "/var/log", nullptr, nullptr},
        {"/var/log/*", true, "/var/log", "^/var/log/([^/]*)(/.+)?$", nullptr},
        {"/var/*/log", false, nullptr, nullptr, "8004"},
        {"/var/l?g/*", true, "/var", "^/var/l([^/]{1})g/([^/]*)(/.+)?$", nullptr},
        {"${env.ORV_PATTERNS_HOME}/x", true, "/root/x", nullptr, nullptr},
        {"${env.ORV_PATTERNS_UNSET}/x", false, nullptr, nullptr, "8003"},
        {"${foo}/etc", true, "/etc", nullptr, nullptr},
        {"${env.ORV_PATTERNS_ODD}", true, "/weird&dir\\x", nullptr, nullptr},
        {"/a/../b", true, "/b", nullptr, nullptr},
        {"/../x", false, nullptr, nullptr, "8004"},
        {"etc", false, nullptr, nullptr, "8004"},
        {"", false, nullptr, nullptr, "8004"},
        {"/", true, "/", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Captured out;
        // Cleared before each case, so GetRuleWarning reports only this case's base.
        controller->SetRuleWarning(false);
        EXPECT_EQ(Populate(wxString::FromUTF8(c.base), out), c.ok);
        EXPECT_EQ(out.directory.utf8_string(), c.base);  // always stored as written
        if (c.ok) {
            EXPECT_EQ(out.searchBase.utf8_string(), c.searchBase);
            EXPECT_EQ(out.regExSet, c.regEx != nullptr);
            if (c.regEx) {
                EXPECT_EQ(out.regEx.utf8_string(), c.regEx);
            }
        }
        // Reading the events also deletes the log, so the next case starts with none.
        std::vector<std::string> events = Events();
        if (c.event) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_NE(events[0].find(std::string("\"code\":") + c.event), std::string::npos) << events[0];
            // The name's "|" is written as "\|" in the text, and JSON escapes that backslash. The
            // C++ literal therefore looks for the characters 12|Web \\| content| in the raw line.
            EXPECT_NE(events[0].find("12|Web \\\\| content|"), std::string::npos) << events[0];
            EXPECT_TRUE(controller->GetRuleWarning());
        } else {
            EXPECT_TRUE(events.empty());
            EXPECT_FALSE(controller->GetRuleWarning());
        }
    }
}

// The event text is the id, the escaped name and one more field. For the empty base that field is
// a single space. For an unset variable it is the variable's name.
TEST_F(Patterns, EventTextsOfBadBases)
{
    Captured out;
    ASSERT_FALSE(Populate("", out));
    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"text\":\"12|Web \\\\| content| \""), std::string::npos) << events[0];

    ASSERT_FALSE(Populate("${env.ORV_PATTERNS_UNSET}/x", out));
    events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("|ORV_PATTERNS_UNSET\""), std::string::npos) << events[0];

    // Without report the same bases fail silently.
    controller->SetRuleWarning(false);
    // The same relative base with report false fails with no event and no warning.
    EXPECT_FALSE(Populate("relative/dir", out, false));
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(controller->GetRuleWarning());
}

TEST_F(Patterns, WindowsModelLowerCasesPatternsAndSearchBases)
{
    dom.Set("app.mode.protectWindows", true);
    EXPECT_EQ(controller->PatternToRegEx("Program Files/*.EXE", wxPATH_UNIX, false, true),
              "^program files\\\\([^\\\\]*)\\.exe$");
    Captured out;
    ASSERT_TRUE(Populate("C:\\Windows\\System32", out));
    // Only the lower case and the presence of "system32" are checked, not the full search base.
    EXPECT_EQ(out.searchBase.Lower(), out.searchBase);
    EXPECT_NE(out.searchBase.Find("system32"), wxNOT_FOUND) << out.searchBase;
}

// A "|" in a pattern alternates inside the anchors: every alternative must
// match the whole key, never a prefix or a suffix of it.
TEST_F(Patterns, AlternationIsAnchoredAsOneGroup)
{
    struct Case
    {
        const char* pattern;
        const char* key;
        bool matches;
    } cases[] = {
        {"conf|bak", "conf", true},
        {"conf|bak", "bak", true},
        {"conf|bak", "confidential/x", false},
        {"conf|bak", "a/confidential/x", false},
        {"conf|bak", "a/b/confidential/x", false},
        {"conf|bak", "confidential", false},
        {"conf|bak", "x/bak", false},
        {"conf|bak", "xbak", false},
        {"*.conf|*.bak", "a.bak", true},
        {"*.conf|*.bak", "a.conf", true},
        {"*.conf|*.bak", "d/a.bak", false},
        {"*.conf|*.bak", "a.conf.1", false},
        {"etc/**|var/**", "var/log/x", true},
        {"etc/**|var/**", "usr/var/x", false},
        {"a+b", "aab", true},
        {"a+b", "xaab", false},
        {"we\\|ird", "we|ird", true},
        {"we\\|ird", "we", false},
    };
    for (const Case& c : cases) {
        const wxString expression = controller->PatternToRegEx(c.pattern, wxPATH_UNIX, false, true);
        wxRegEx re(expression, wxRE_EXTENDED | wxRE_NOSUB);
        ASSERT_TRUE(re.IsValid()) << c.pattern << " gives " << expression;
        EXPECT_EQ(re.Matches(c.key), c.matches) << c.pattern << " (" << expression << ") on " << c.key;
    }
    // The whole alternation is wrapped in one group between the anchors: "conf|bak" gives
    // "^(conf|bak)$".
    EXPECT_EQ(controller->PatternToRegEx("conf|bak", wxPATH_UNIX, false, true), "^(conf|bak)$");

    // A base with an alternative stays anchored at the root.
    const wxString rooted = controller->PatternToRegEx("/srv/a*|b*", wxPATH_NATIVE, true, true);
    wxRegEx re(rooted, wxRE_EXTENDED | wxRE_NOSUB);
    ASSERT_TRUE(re.IsValid()) << rooted;
    EXPECT_TRUE(re.Matches("/srv/ax")) << rooted;
    EXPECT_TRUE(re.Matches("/srv/ax/deeper")) << rooted;
    EXPECT_FALSE(re.Matches("/x/srv/ax")) << rooted;
    // The b* alternative cannot match a component deeper than "/srv/", and the root anchor
    // excludes "/x/srv/ax".
    EXPECT_FALSE(re.Matches("/srv/x/bx")) << rooted;
}

// "." and ".." (and doubled separators) in a base are resolved before the
// base becomes an expression, so a wildcard base still covers real keys.
TEST_F(Patterns, DotComponentsOfAWildcardBaseAreResolved)
{
    struct Case
    {
        const char* base;
        const char* searchBase;
        const char* regEx;
    } cases[] = {
        {"/var/./log/*", "/var/log", "^/var/log/([^/]*)(/.+)?$"},
        {"/var/tmp/../log/*", "/var/log", "^/var/log/([^/]*)(/.+)?$"},
        {"//var//log/*", "/var/log", "^/var/log/([^/]*)(/.+)?$"},
        {"/./var/log/./*", "/var/log", "^/var/log/([^/]*)(/.+)?$"},
        {"/var/a/b/../../log/*", "/var/log", "^/var/log/([^/]*)(/.+)?$"},
        {"/var/log/../log/*/", "/var/log", "^/var/log/([^/]*)(/.+)?$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Captured out;
        controller->SetRuleWarning(false);
        ASSERT_TRUE(Populate(wxString::FromUTF8(c.base), out));
        EXPECT_EQ(out.directory.utf8_string(), c.base);  // stored as written
        EXPECT_EQ(out.searchBase.utf8_string(), c.searchBase);
        ASSERT_TRUE(out.regExSet);
        EXPECT_EQ(out.regEx.utf8_string(), c.regEx);
        // Every resolved base gives the same expression. It matches "/var/log/x" but not "/var/x".
        wxRegEx re(out.regEx, wxRE_EXTENDED | wxRE_NOSUB);
        ASSERT_TRUE(re.IsValid());
        EXPECT_TRUE(re.Matches("/var/log/x"));
        EXPECT_FALSE(re.Matches("/var/x"));
        // A resolved base is not a rule error, so it raises no event and no warning.
        EXPECT_TRUE(Events().empty());
        EXPECT_FALSE(controller->GetRuleWarning());
    }

    // ".." that climbs above the root, or out of a wildcard component, is refused.
    for (const char* base : {"/var/../../x/*", "/var/*/../log/*"}) {
        SCOPED_TRACE(base);
        Captured out;
        controller->SetRuleWarning(false);
        // Both bases fail with code 8004: the first climbs above "/", the second puts ".." after a
        // wildcard component.
        EXPECT_FALSE(Populate(base, out));
        std::vector<std::string> events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find("\"code\":8004"), std::string::npos) << events[0];
        EXPECT_TRUE(controller->GetRuleWarning());
    }
}
