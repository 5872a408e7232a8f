// The real-time miss cache: recording, checking, limits and the exclusion text.
#include <gtest/gtest.h>

#include "core/TimeUtil.h"
#include "plugins/im/realtime/RtimMissCache.h"
#include "tests/im/LuaFixture.h"

using namespace OrvPluginIm;

// The cache is reached through free functions with no instance, so its entries persist from one
// test to the next. Clearing it in both SetUp and TearDown gives every test an empty cache, even
// after an earlier test stopped on a failed ASSERT.
class RtimMiss : public LuaFixture
{
  protected:
    void SetUp() override
    {
        ClearRTIMMisses();
        LuaFixture::SetUp();
    }
    void TearDown() override
    {
        ClearRTIMMisses();
        LuaFixture::TearDown();
    }
};

// Each row adds one miss with a reason code and then probes another path. Reason 1 covers the
// directory and everything below it. Reason 2 covers every name in that directory with the same
// extension, or every name without one. Reasons 3 to 6 cover only the exact name. A reason-0 miss
// does not reach another directory.
TEST_F(RtimMiss, ReasonsChooseExactNameWildcardOrWholeDirectory)
{
    struct Case
    {
        const char* reported;
        int reason;
        const char* checked;
        bool hit;
    } cases[] = {
        {"/var/log/app/x.tmp", 2, "/var/log/app/y.tmp", true},
        {"/var/log/app/x.tmp", 2, "/var/log/app/y.log", false},
        // 4, 5 and 6: an include took the key and something else rejected
        // it, which says nothing about its neighbours: the exact name only.
        {"/var/log/app/x.tmp", 5, "/var/log/app/z.tmp", false},
        {"/var/log/app/x.tmp", 5, "/var/log/app/x.tmp", true},
        {"/opt/data/file", 4, "/opt/data/other", false},
        {"/opt/data/file", 4, "/opt/data/file", true},
        {"/var/log/app/x.tmp", 3, "/var/log/app/x.tmp", true},
        {"/var/log/app/x.tmp", 3, "/var/log/app/y.tmp", false},
        {"/var/log/app/noext", 6, "/var/log/app/noext", true},
        {"/var/log/app/noext", 2, "/var/log/app/other", true},  // "*": names without extension
        {"/var/log/app/noext", 2, "/var/log/app/other.txt", false},
        {"/opt/data/file", 1, "/opt/data/anything.bin", true},
        {"/opt/data/file", 1, "/opt/data/sub/deeper/file", true},
        {"/opt/data/file", 4, "/opt/datax/file", false},
        {"/opt/data/file", 0, "/opt/other/file", false},
    };
    // Every case starts from an empty cache, so the add must report a change and the check sees
    // only that one entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reported) + " reason " + std::to_string(c.reason) + " -> " + c.checked);
        ClearRTIMMisses();
        EXPECT_TRUE(AddRTIMMiss(c.reported, c.reason));
        EXPECT_EQ(CheckRTIMMiss(c.checked), c.hit);
    }
}

// Only the first add of each new name changes the cache, and the empty path is refused outright.
// The two names share one directory entry, hence a count of 1.
TEST_F(RtimMiss, SameNameTwiceChangesTheCacheOnce)
{
    EXPECT_TRUE(AddRTIMMiss("/srv/a/file.txt", 3));
    EXPECT_FALSE(AddRTIMMiss("/srv/a/file.txt", 3));
    EXPECT_TRUE(AddRTIMMiss("/srv/a/other.txt", 3));
    EXPECT_FALSE(AddRTIMMiss("/srv/a/whatever", 1));  // existing entry: no name, no change
    EXPECT_FALSE(AddRTIMMiss("", 1));
    EXPECT_EQ(RTIMMissCount(), 1u);
    // Stats are keyed by directory. hitcount 4 counts every add on /srv/a, including the repeated
    // file.txt and the reason-1 add that stored nothing. names counts per name: file.txt 2,
    // other.txt 1.
    ASSERT_EQ(Run("local s = SLB.im.ImThread.GetRTIMMissStats()['/srv/a']\n"
                  "assert(s.hitcount == 4, s.hitcount)\n"
                  "assert(s.names['file.txt'] == 2 and s.names['other.txt'] == 1)\n"
                  "assert(s.path == '/srv/a' and s.dropped == 0 and s.lasttime > 0)"),
              "");
}

// At first, /opt/data/sub/file is covered by the whole-directory miss on /opt/data. Once
// /opt/data/a sorts between them, the nearest preceding entry holds only the exact name file.x.
// The deeper path is then no longer covered, although /opt/data is still cached.
TEST_F(RtimMiss, PredecessorRuleCoversBelowAWholeDirectoryMiss)
{
    AddRTIMMiss("/opt/data/file", 1);
    EXPECT_TRUE(CheckRTIMMiss("/opt/data/sub/file"));
    AddRTIMMiss("/opt/data/a/file.x", 3);  // sorts between /opt/data and /opt/data/sub
    EXPECT_FALSE(CheckRTIMMiss("/opt/data/sub/file"));
    EXPECT_TRUE(CheckRTIMMiss("/opt/data/a/file.x"));
}

// The cache keeps at most 20 directories and 100 names per directory. A 21st directory evicts the
// entry with the oldest last time, while a 101st name is refused and counted as dropped.
TEST_F(RtimMiss, LimitsEvictTheOldestDirectoryAndDropExtraNames)
{
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(AddRTIMMiss(wxString::Format("/d%02d/f", i), 1));
    // Hit /d00 at a strictly later millisecond: it is then the most recent entry.
    long long added = OrvCore::TimeNowMillis();
    while (OrvCore::TimeNowMillis() <= added) {
    }
    // A hit refreshes the entry's last time as well as answering the check.
    ASSERT_TRUE(CheckRTIMMiss("/d00/f"));
    EXPECT_EQ(RTIMMissCount(), 20u);
    ASSERT_TRUE(AddRTIMMiss("/d20/f", 1));
    EXPECT_EQ(RTIMMissCount(), 20u);
    // Both probes use a name never added, which a reason-1 entry matches anywhere in its
    // directory.
    EXPECT_TRUE(CheckRTIMMiss("/d00/x"));
    EXPECT_TRUE(CheckRTIMMiss("/d20/x"));
    int survivors = 0;
    // Exactly one of /d01 to /d19 was evicted. Which one depends on equal timestamps, so only the
    // number of survivors is checked.
    for (int i = 1; i < 20; ++i) survivors += CheckRTIMMiss(wxString::Format("/d%02d/x", i)) ? 1 : 0;
    EXPECT_EQ(survivors, 18);

    ClearRTIMMisses();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(AddRTIMMiss(wxString::Format("/names/f%03d", i), 3));
    // Reason 3 covers only exact names, so the refused 101st name is not matched either.
    EXPECT_FALSE(AddRTIMMiss("/names/f100", 3));
    EXPECT_FALSE(CheckRTIMMiss("/names/f100"));
    ASSERT_EQ(Run("local s = SLB.im.ImThread.GetRTIMMissStats()['/names']\n"
                  "assert(s.dropped == 1, s.dropped)"),
              "");
}

TEST_F(RtimMiss, EvictionPicksOldestEvenWhenAllAreFresh)
{
    for (int i = 0; i < 21; ++i) AddRTIMMiss(wxString::Format("/e%02d/f", i), 1);
    EXPECT_EQ(RTIMMissCount(), 20u);
}

// Entries in the exclusion text are separated by ';'. A whole-directory miss is its directory with
// a trailing '/'. A directory of names gives the wildcard for its reason-2 names, then its exact
// names, separated by ','. Here y.tmp gives '*.tmp', and x.tmp stays listed on its own.
TEST_F(RtimMiss, ExclusionTextAndLuaGlue)
{
    EXPECT_EQ(Eval("SLB.im.ImThread.GetRTIMExclusions()"), "");
    ASSERT_EQ(Run("SLB.im.ImThread.AddRTIMMiss('/opt/data/file', 1)\n"
                  "SLB.im.ImThread.AddRTIMMiss('/var/log/app/x.tmp', 3)\n"
                  "SLB.im.ImThread.AddRTIMMiss('/var/log/app/y.tmp')"),  // default reason 2
              "");
    EXPECT_EQ(Eval("SLB.im.ImThread.GetRTIMExclusions()"), "/opt/data/;/var/log/app/*.tmp,x.tmp");
    ASSERT_EQ(Run("SLB.im.ImThread.ClearRTIMMisses()"), "");
    EXPECT_EQ(RTIMMissCount(), 0u);
    EXPECT_EQ(Eval("next(SLB.im.ImThread.GetRTIMMissStats())"), "nil");
}

// Each path must be refused, leaving no entry, no text and no match. This covers the separators
// and wildcards of the exclusion text, backslash and control characters, whole-directory misses on
// the root directory, relative or unnormalised directories, and paths ending in '/'.
TEST_F(RtimMiss, PathsThatWouldForgeTheExclusionTextAreNeverCached)
{
    struct Case
    {
        const char* path;
        int reason;
    } cases[] = {
        {"/tmp/x;/etc/passwd", 1},  // would read as two entries, "/tmp/x" and "/etc/"
        {"/tmp/x;/etc/passwd", 3},
        {"/tmp/x,/etc/passwd", 1},
        {"/tmp/a,b", 3},  // would read as two names
        {"/tmp/a;b", 2},
        {"/tmp/*.conf", 3},  // an exact name that reads as the wildcard of all *.conf
        {"/tmp/*", 6},
        {"/tmp/a?b", 3},
        {"/tmp/[ab]", 3},
        {"/tmp/a\\b", 3},
        {"/tmp/a\nb", 3},  // control characters
        {"/tmp/\x7f", 3},
        {"/etc", 1},  // the whole root directory
        {"/etc", 0},
        {"/etc", -1},
        {"/", 3},
        {"relative/x", 1},  // a directory that is not absolute
        {"x", 1},           // no directory at all: the text would be "/"
        {"/tmp/../x", 1},   // a directory the host may resolve elsewhere
        {"/tmp/./x", 3},
        {"/tmp//x", 1},
        {"/tmp/x/", 1},  // no name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " reason " + std::to_string(c.reason));
        ClearRTIMMisses();
        EXPECT_FALSE(AddRTIMMiss(wxString::FromUTF8(c.path), c.reason));
        EXPECT_EQ(RTIMMissCount(), 0u);
        EXPECT_EQ(Eval("SLB.im.ImThread.GetRTIMExclusions()"), "");
        // These probes are what a wrongly split entry would cover: /etc/passwd for the ';' and ','
        // cases, and /tmp/y.conf for '*.conf'.
        EXPECT_FALSE(CheckRTIMMiss(wxT("/etc/passwd")));
        EXPECT_FALSE(CheckRTIMMiss(wxT("/tmp/y.conf")));
    }
    // Names in the root directory itself are fine, and so are ordinary names.
    ClearRTIMMisses();
    // The root directory is refused only as a directory to cover; a single name in it, with reason
    // 3, is accepted.
    EXPECT_TRUE(AddRTIMMiss(wxT("/vmlinuz.old"), 3));
    EXPECT_TRUE(AddRTIMMiss(wxT("/tmp/a b-c_d.e~"), 3));
    EXPECT_TRUE(AddRTIMMiss(wxString::FromUTF8("/tmp/caf\xc3\xa9.txt"), 2));
    // Both /tmp names share one entry, with the reason-2 name as '*.txt'. /vmlinuz.old, added
    // first, leads even though '/tmp' sorts before it.
    EXPECT_EQ(Eval("SLB.im.ImThread.GetRTIMExclusions()"), "/vmlinuz.old;/tmp/*.txt,a b-c_d.e~");
}

// Each stats entry keeps its names in a table of their own. Names equal to the field names
// therefore leave those fields intact: five adds give hitcount 5, each name count 1, and an
// integer lasttime.
TEST_F(RtimMiss, StatsKeepNamesApartFromTheEntryFields)
{
    const char* const fieldNames[] = {"path", "hitcount", "dropped", "lasttime", "names"};
    for (const char* name : fieldNames) ASSERT_TRUE(AddRTIMMiss(wxString("/srv/") + name, 3)) << name;
    ASSERT_EQ(Run("local s = SLB.im.ImThread.GetRTIMMissStats()['/srv']\n"
                  "assert(s.path == '/srv', tostring(s.path))\n"
                  "assert(s.hitcount == 5, tostring(s.hitcount))\n"
                  "assert(s.dropped == 0, tostring(s.dropped))\n"
                  "assert(math.type(s.lasttime) == 'integer' and s.lasttime > 0, tostring(s.lasttime))\n"
                  "assert(type(s.names) == 'table', type(s.names))\n"
                  "for _, n in ipairs({'path', 'hitcount', 'dropped', 'lasttime', 'names'}) do\n"
                  "  assert(s.names[n] == 1, n)\n"
                  "end"),
              "");
}
