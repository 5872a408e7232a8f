// Tests of the host metadata queries (core/HostMetadata.h): each kind against
// a fixture tree written to a temporary directory (the root-directory seam),
// compared with values written here, and against this host for sanity.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/HostMetadata.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;

namespace {

// Converts a wxString to UTF-8 bytes so gtest can compare and print values as std::string. The
// gina case relies on this to compare her converted GECOS byte for byte.
std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// A fixture root: files written below a temporary directory, parents created.
class HostTree
{
  public:
    // Creates each missing parent directory before writing, so a path such as
    // "var/lib/dpkg/updates/0001" needs no separate directory setup.
    void Write(const std::string& relative, const std::string& content)
    {
        MakeParents(relative);
        OrvTest::WriteFile(m_dir / relative, content);
    }
    // The target is stored exactly as given and need not exist, so targets like "socket:[1001]" or
    // "1" work. A failed symlink call fails the ASSERT. Because this helper returns void, that
    // ASSERT returns only from the helper and the test goes on.
    void Link(const std::string& relative, const std::string& target)
    {
        MakeParents(relative);
        ASSERT_EQ(symlink(target.c_str(), (m_dir / relative).c_str()), 0) << relative;
    }
    // Unlinks a file or symbolic link and ignores the result, so removing an absent path does
    // nothing. A directory is left in place, since unlink does not remove directories.
    void Remove(const std::string& relative) { unlink((m_dir / relative).c_str()); }
    // Sets both the access time and the modification time to whole seconds. Flag 0 makes utimensat
    // follow a symbolic link. The package fixture calls this after writing each .list file,
    // because the write itself would reset the mtime.
    void SetMtime(const std::string& relative, long long seconds)
    {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (m_dir / relative).c_str(), times, 0), 0) << relative;
    }
    // Passed as the last argument of each query, so that query reads below this tree instead of
    // below the host's own root.
    wxString Root() const { return wxString::FromUTF8(m_dir.path()); }

  private:
    // Creates every prefix that ends before a '/'. For "proc/50/fd/3" it makes "proc", then
    // "proc/50", then "proc/50/fd". mkdir fails on a directory that already exists, and that
    // failure is ignored, so many writes into one directory work.
    void MakeParents(const std::string& relative)
    {
        for (size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1))
            mkdir((m_dir / relative.substr(0, slash)).c_str(), 0755);
    }
    // Each HostTree has its own TempDir, and tests such as the missing-proc case rely on a new
    // tree holding none of another tree's files.
    OrvTest::TempDir m_dir;
};

// A vector of name/value pairs rather than a map, so comparing two lists also checks the order of
// the attributes.
typedef std::vector<std::pair<std::string, std::string>> Attributes;

// Every attribute of a record in order, values joined by ",".
Attributes AttributesOf(const CHostMetaData& record)
{
    Attributes out;
    // Flattens an attribute with several values into one string joined by ",". For example, the
    // values 1 and 2 compare as "1,2".
    for (const CHostMetaDataAttribute& attribute : record.GetAttributes())
        out.emplace_back(U8(attribute.GetName()), U8(attribute.Print(",")));
    return out;
}

// Prints one indented name=value pair per line, for the failure messages of ExpectRecords.
std::string Describe(const Attributes& attributes)
{
    std::string out;
    for (const auto& a : attributes) out += "  " + a.first + "=" + a.second + "\n";
    return out;
}

// Lists the keys in result order. Tests compare this list as a whole, so it checks both which
// records exist and their order.
std::vector<std::string> KeysOf(const CHostMetaDataQueryResult& result)
{
    std::vector<std::string> keys;
    for (const CHostMetaData& record : result) keys.push_back(U8(record.GetKey()));
    return keys;
}

// One expected record: it is found by key and then compared with its complete attribute list.
struct RecordCase
{
    std::string key;
    Attributes expected;  // the record's whole attribute list, in order
};

// Checks only the records named in cases; any other record in the result goes unchecked. This is
// why several tests also compare KeysOf or GetCount. Each record is found with Find, so lookup
// does not depend on position.
void ExpectRecords(const CHostMetaDataQueryResult& result, const std::vector<RecordCase>& cases)
{
    for (const RecordCase& c : cases) {
        const CHostMetaData* record = result.Find(wxString::FromUTF8(c.key));
        // ADD_FAILURE is non-fatal and the loop continues, so one missing key does not hide
        // mismatches in later cases.
        if (!record) {
            ADD_FAILURE() << "no record with key " << c.key;
            continue;
        }
        Attributes actual = AttributesOf(*record);
        EXPECT_EQ(actual, c.expected) << "record " << c.key << "\nactual:\n"
                                      << Describe(actual) << "expected:\n"
                                      << Describe(c.expected);
    }
}

// Milliseconds per day, 86400 s × 1000. Shadow dates are day counts, and the expected millisecond
// values are day × kDay. For example, day t−5 becomes (t−5)×86400000.
const long long kDay = 86400000LL;

// Decimal text of a number, used both to build the shadow fixture and to build the expected
// values.
std::string Str(long long value)
{
    return std::to_string(value);
}

// ---- records

TEST(HostMetaDataRecord, AttributesKeepOrderAndJoinValues)
{
    CHostMetaData record("key");
    // Appending to a name that already exists adds a value to that attribute in its original
    // place. So "b" stays first and holds 1 and 2, while "a" comes after it.
    record.AppendAttribute("b", "1");
    record.AppendAttribute("a", "x");
    record.AppendAttribute("b", "2");
    // AddAttribute creates an attribute with no values, and it prints as an empty string.
    record.AddAttribute("empty");
    record.AddAttribute("a");  // exists: unchanged
    EXPECT_EQ(AttributesOf(record), (Attributes{{"b", "1,2"}, {"a", "x"}, {"empty", ""}}));
    wxString value = "untouched";
    // A missing name returns false and leaves the output argument exactly as it was.
    EXPECT_FALSE(record.GetAttribute("missing", value));
    EXPECT_EQ(U8(value), "untouched");
    EXPECT_TRUE(record.GetAttribute("empty", value));
    EXPECT_EQ(U8(value), "");
    EXPECT_TRUE(record.GetAttribute("b", value));
    EXPECT_EQ(U8(value), "1,2");
    // The pointer form returns nullptr when no attribute has exactly this name, with case counted.
    EXPECT_EQ(record.GetAttribute("B"), nullptr) << "names compare exactly";
    // Print joins the values with whatever separator it is given, not only ",".
    EXPECT_EQ(U8(record.GetAttribute("b")->Print(" | ")), "1 | 2");
}

// ---- users

class HostUsersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Today as a day number, TimeNowMillis divided by kDay. Every shadow date below is an
        // offset from it, so the expected values hold on whatever day the test runs.
        const long long t = TimeNowMillis() / kDay;
        today = t;
        // Alongside valid users, this file holds lines that must be skipped. They are a comment, a
        // blank line, a "+" NIS entry, a non-numeric uid, a line with too few fields and a second
        // "alice" that loses to the first. It also has a CRLF ending, an "*" password field,
        // Latin-1 bytes and a last line with no newline.
        tree.Write(
            "etc/passwd",
            "# the users of the fixture host\n"
            "root:x:0:0:root:/root:/bin/bash\n"
            "\n"
            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
            "alice:x:1000:1000:Alice Example,Room 1,555,,:/home/alice:/bin/bash\n"
            "bob:x:1001:1001::/home/bob:\n"
            "+nisuser::::::\n"
            "badline:x:notanumber:1:::/bin/sh\n"
            "short:x:5\n"
            "alice:x:2000:2000:Second Alice:/home/alice2:/bin/sh\n"
            "carol:x:1002:4242:Carol:/home/carol:/bin/zsh\r\n"
            "dave:x:1003:1003:Dave:/home/dave:/bin/bash\n"
            "erin:*:1004:1004:Erin:/home/erin:/bin/sh\n"
            "frank:x:1005:1005:Frank:/home/frank:/bin/bash\n"
            "gina:x:1006:1003:Gina \xe9t\xe9:/home/gina:/bin/bash");  // Latin-1 bytes, no final newline
        // Fields are name, password, last change, min, max, warn, inactive and expire, as day
        // numbers. The cases are alice locked with "!" and max 90, and bob with last change 0.
        // Carol has min 10 above max 5 and expires at t−1, and frank expires at t+30. Gina has
        // "!*", warn −1 and inactive 10. Also present are a repeated alice line, comment and blank
        // lines, and ghost, who has no passwd line.
        tree.Write("etc/shadow", "root:$6$abc:" + Str(t - 5) +
                                     ":0:99999:7:::\n"
                                     "# a comment\n"
                                     "daemon:*:" +
                                     Str(t - 5) +
                                     ":0:99999:7:::\n"
                                     "alice:!$6$xyz:" +
                                     Str(t - 10) +
                                     ":1:90:7:14::\n"
                                     "\n"
                                     "alice:$6$other:1:1:1:1:1:1:\n"
                                     "bob:$6$h:0:::::\n"
                                     "carol:$6$h:" +
                                     Str(t - 100) + ":10:5:7::" + Str(t - 1) +
                                     ":\n"
                                     "frank:$6$h:" +
                                     Str(t - 1) + ":0:99999:7::" + Str(t + 30) +
                                     ":\n"
                                     "gina:!*:" +
                                     Str(t - 100) +
                                     ":0:30:-1:10::\n"
                                     "ghost:$6$h:1::::::\n");
        // Besides plain groups, this file has an empty entry in sudo's member list and "alice"
        // listed twice in users. It also has a second "alice" group with gid 3000 that loses to
        // the first, and "broken" with a non-numeric gid.
        tree.Write("etc/group",
                   "root:x:0:\n"
                   "daemon:x:1:\n"
                   "alice:x:1000:\n"
                   "bob:x:1001:\n"
                   "sudo:x:27:alice,dave,,bob\n"
                   "adm:x:4:dave,alice\n"
                   "docker:x:999:\n"
                   "users:x:100:alice,alice\n"
                   "# a comment\n"
                   "alice:x:3000:carol\n"
                   "broken:x:abc:alice\n"
                   "dave:x:1003:gina\n"
                   "frank:x:1005:\n");
        // Fields are name, password, administrators and members. Docker names alice only as
        // administrator and frank only as member, so the expectations can tell the two fields
        // apart.
        tree.Write("etc/gshadow",
                   "sudo:!::alice,dave,bob\n"
                   "docker:!:alice:frank\n"
                   "users:!::\n");
    }

    HostTree tree;
    // Kept so each test builds its expected dates from the same day that SetUp used for the
    // fixture.
    long long today = 0;
};

TEST_F(HostUsersTest, FixtureRecords)
{
    CHostMetaDataQueryResult result;
    // Detail 0 and no options. The root argument makes the query read etc/passwd, etc/shadow,
    // etc/group and etc/gshadow below the tree.
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    // File order, the first line of a repeated name, no malformed or NIS lines.
    EXPECT_EQ(KeysOf(result), (std::vector<std::string>{"root", "daemon", "alice", "bob", "carol", "dave",
                                                        "erin", "frank", "gina"}));
    // Alice's expiry is last change t−10 plus max 90, which gives day t+80: (t+80)×kDay, not yet
    // past. Carol's t−100+5 = t−95 is already past, so her password has expired. Gina's t−100+30 =
    // t−70 has expired too, and after 10 inactive days, t−60, she is disabled as well.
    const long long t = today;
    // Root and frank have max 99999, which gives passwordNeverExpires true and an empty
    // passwordExpiry. Carol's account expiry day t−1 is past, so she is disabled. Frank's t+30 is
    // still ahead, so he is not.
    ExpectRecords(result, {
                              {"root",
                               {{"user", "0"},
                                {"userFriendly", "root"},
                                {"fullName", "root"},
                                {"homeFolder", "/root"},
                                {"logonShell", "/bin/bash"},
                                {"group", "0"},
                                {"groupFriendly", "root"},
                                {"groups", "root"},
                                {"passwordLastChanged", Str((t - 5) * kDay)},
                                {"passwordMinDaysBetweenChanges", "0"},
                                {"passwordExpiryInDays", "99999"},
                                {"passwordWarningDays", "7"},
                                {"passwordExpiredDaysBeforeDisabled", ""},
                                {"passwordNeverExpires", "true"},
                                {"passwordExpiry", ""},
                                {"passwordHasExpired", "false"},
                                {"cannotChangePassword", "false"},
                                {"lockedOut", "false"},
                                {"disabled", "false"}}},
                              // "*" in shadow: no usable password ever, so disabled.
                              {"daemon",
                               {{"user", "1"},
                                {"userFriendly", "daemon"},
                                {"fullName", "daemon"},
                                {"homeFolder", "/usr/sbin"},
                                {"logonShell", "/usr/sbin/nologin"},
                                {"group", "1"},
                                {"groupFriendly", "daemon"},
                                {"groups", "daemon"},
                                {"passwordLastChanged", Str((t - 5) * kDay)},
                                {"passwordMinDaysBetweenChanges", "0"},
                                {"passwordExpiryInDays", "99999"},
                                {"passwordWarningDays", "7"},
                                {"passwordExpiredDaysBeforeDisabled", ""},
                                {"passwordNeverExpires", "true"},
                                {"passwordExpiry", ""},
                                {"passwordHasExpired", "false"},
                                {"cannotChangePassword", "false"},
                                {"lockedOut", "false"},
                                {"disabled", "true"}}},
                              // Locked with "!", GECOS cut at its first comma, groups from both
                              // group files (primary first, then by name), the repeated shadow
                              // line ignored.
                              {"alice",
                               {{"user", "1000"},
                                {"userFriendly", "alice"},
                                {"fullName", "Alice Example"},
                                {"homeFolder", "/home/alice"},
                                {"logonShell", "/bin/bash"},
                                {"group", "1000"},
                                {"groupFriendly", "alice"},
                                {"groups", "alice,adm,sudo,users"},
                                {"passwordLastChanged", Str((t - 10) * kDay)},
                                {"passwordMinDaysBetweenChanges", "1"},
                                {"passwordExpiryInDays", "90"},
                                {"passwordWarningDays", "7"},
                                {"passwordExpiredDaysBeforeDisabled", "14"},
                                {"passwordNeverExpires", "false"},
                                {"passwordExpiry", Str((t + 80) * kDay)},
                                {"passwordHasExpired", "false"},
                                {"cannotChangePassword", "false"},
                                {"lockedOut", "true"},
                                {"disabled", "false"}}},
                              // lastchg 0: a change is forced, so the password has expired and
                              // does not "never expire" although no maximum is set.
                              {"bob",
                               {{"user", "1001"},
                                {"userFriendly", "bob"},
                                {"fullName", ""},
                                {"homeFolder", "/home/bob"},
                                {"logonShell", ""},
                                {"group", "1001"},
                                {"groupFriendly", "bob"},
                                {"groups", "bob,sudo"},
                                {"passwordLastChanged", "0"},
                                {"passwordMinDaysBetweenChanges", ""},
                                {"passwordExpiryInDays", ""},
                                {"passwordWarningDays", ""},
                                {"passwordExpiredDaysBeforeDisabled", ""},
                                {"passwordNeverExpires", "false"},
                                {"passwordExpiry", "0"},
                                {"passwordHasExpired", "true"},
                                {"cannotChangePassword", "false"},
                                {"lockedOut", "false"},
                                {"disabled", "false"}}},
                              // Primary gid without a group; min > max; account expired yesterday;
                              // member of the repeated "alice" group line, which does not count.
                              {"carol",
                               {{"user", "1002"},
                                {"userFriendly", "carol"},
                                {"fullName", "Carol"},
                                {"homeFolder", "/home/carol"},
                                {"logonShell", "/bin/zsh"},
                                {"group", "4242"},
                                {"groupFriendly", ""},
                                {"groups", ""},
                                {"passwordLastChanged", Str((t - 100) * kDay)},
                                {"passwordMinDaysBetweenChanges", "10"},
                                {"passwordExpiryInDays", "5"},
                                {"passwordWarningDays", "7"},
                                {"passwordExpiredDaysBeforeDisabled", ""},
                                {"passwordNeverExpires", "false"},
                                {"passwordExpiry", Str((t - 95) * kDay)},
                                {"passwordHasExpired", "true"},
                                {"cannotChangePassword", "true"},
                                {"lockedOut", "false"},
                                {"disabled", "true"}}},
                              // No shadow entry: no password attributes at all.
                              {"dave",
                               {{"user", "1003"},
                                {"userFriendly", "dave"},
                                {"fullName", "Dave"},
                                {"homeFolder", "/home/dave"},
                                {"logonShell", "/bin/bash"},
                                {"group", "1003"},
                                {"groupFriendly", "dave"},
                                {"groups", "dave,adm,sudo"}}},
                              // The password field of /etc/passwd itself still tells "disabled".
                              {"erin",
                               {{"user", "1004"},
                                {"userFriendly", "erin"},
                                {"fullName", "Erin"},
                                {"homeFolder", "/home/erin"},
                                {"logonShell", "/bin/sh"},
                                {"group", "1004"},
                                {"groupFriendly", ""},
                                {"groups", ""},
                                {"lockedOut", "false"},
                                {"disabled", "true"}}},
                              // Member only through /etc/gshadow; account expiry in the future.
                              {"frank",
                               {{"user", "1005"},
                                {"userFriendly", "frank"},
                                {"fullName", "Frank"},
                                {"homeFolder", "/home/frank"},
                                {"logonShell", "/bin/bash"},
                                {"group", "1005"},
                                {"groupFriendly", "frank"},
                                {"groups", "frank,docker"},
                                {"passwordLastChanged", Str((t - 1) * kDay)},
                                {"passwordMinDaysBetweenChanges", "0"},
                                {"passwordExpiryInDays", "99999"},
                                {"passwordWarningDays", "7"},
                                {"passwordExpiredDaysBeforeDisabled", ""},
                                {"passwordNeverExpires", "true"},
                                {"passwordExpiry", ""},
                                {"passwordHasExpired", "false"},
                                {"cannotChangePassword", "false"},
                                {"lockedOut", "false"},
                                {"disabled", "false"}}},
                              // Latin-1 GECOS kept; a negative warn field is "not set"; the
                              // inactivity period after expiry has passed: disabled; "!*" locked.
                              {"gina",
                               {{"user", "1006"},
                                {"userFriendly", "gina"},
                                {"fullName", "Gina \xc3\xa9t\xc3\xa9"},
                                {"homeFolder", "/home/gina"},
                                {"logonShell", "/bin/bash"},
                                {"group", "1003"},
                                {"groupFriendly", "dave"},
                                {"groups", "dave"},
                                {"passwordLastChanged", Str((t - 100) * kDay)},
                                {"passwordMinDaysBetweenChanges", "0"},
                                {"passwordExpiryInDays", "30"},
                                {"passwordWarningDays", ""},
                                {"passwordExpiredDaysBeforeDisabled", "10"},
                                {"passwordNeverExpires", "false"},
                                {"passwordExpiry", Str((t - 70) * kDay)},
                                {"passwordHasExpired", "true"},
                                {"cannotChangePassword", "false"},
                                {"lockedOut", "true"},
                                {"disabled", "true"}}},
                          });
}

TEST_F(HostUsersTest, UnreadableShadowGivesFewerAttributes)
{
    // With shadow and gshadow gone the query still succeeds. All nine passwd users remain, but
    // group memberships come only from etc/group.
    tree.Remove("etc/shadow");
    tree.Remove("etc/gshadow");
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    ASSERT_EQ(result.GetCount(), 9u);
    // Frank loses docker, because that membership existed only in gshadow. Erin keeps lockedOut
    // and disabled because they come from the "*" in passwd, not from shadow. Alice has no
    // password attributes at all.
    ExpectRecords(result, {
                              {"alice",
                               {{"user", "1000"},
                                {"userFriendly", "alice"},
                                {"fullName", "Alice Example"},
                                {"homeFolder", "/home/alice"},
                                {"logonShell", "/bin/bash"},
                                {"group", "1000"},
                                {"groupFriendly", "alice"},
                                {"groups", "alice,adm,sudo,users"}}},
                              {"frank",
                               {{"user", "1005"},
                                {"userFriendly", "frank"},
                                {"fullName", "Frank"},
                                {"homeFolder", "/home/frank"},
                                {"logonShell", "/bin/bash"},
                                {"group", "1005"},
                                {"groupFriendly", "frank"},
                                {"groups", "frank"}}},
                              {"erin",
                               {{"user", "1004"},
                                {"userFriendly", "erin"},
                                {"fullName", "Erin"},
                                {"homeFolder", "/home/erin"},
                                {"logonShell", "/bin/sh"},
                                {"group", "1004"},
                                {"groupFriendly", ""},
                                {"groups", ""},
                                {"lockedOut", "false"},
                                {"disabled", "true"}}},
                          });
}

TEST_F(HostUsersTest, UnreadablePasswdFailsTheQuery)
{
    tree.Remove("etc/passwd");
    CHostMetaDataQueryResult result;
    // A record added beforehand shows that a failing query clears the result rather than keeping
    // earlier content.
    result.Add(CHostMetaData("stale"));
    EXPECT_FALSE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    EXPECT_TRUE(result.IsEmpty()) << "a failed query leaves no records behind";
}

TEST_F(HostUsersTest, RepeatedQueriesGiveEqualRecords)
{
    CHostMetaDataQueryResult first, second;
    ASSERT_TRUE(GetHmdUsers(first, 0, nullptr, tree.Root()));
    ASSERT_TRUE(GetHmdUsers(second, 0, nullptr, tree.Root()));
    ASSERT_EQ(KeysOf(first), KeysOf(second));
    // Compares by index. This is only meaningful because the key lists were just asserted to be
    // equal in content and order.
    for (size_t i = 0; i < first.GetCount(); ++i)
        EXPECT_EQ(AttributesOf(first[i]), AttributesOf(second[i])) << U8(first[i].GetKey());
}

TEST(HostUsersLive, RootHasUidZero)
{
    CHostMetaDataQueryResult result;
    // No root argument, so this reads the real host. It checks only that a root user exists with
    // uid 0.
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr));
    const CHostMetaData* root = result.Find("root");
    ASSERT_NE(root, nullptr);
    wxString uid;
    ASSERT_TRUE(root->GetAttribute("user", uid));
    EXPECT_EQ(U8(uid), "0");
    wxString name;
    ASSERT_TRUE(root->GetAttribute("userFriendly", name));
    EXPECT_EQ(U8(name), "root");
}

// ---- groups (the user fixture's group files)

class HostGroupsTest : public HostUsersTest
{
};

TEST_F(HostGroupsTest, FixtureRecords)
{
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdGroups(result, 0, nullptr, tree.Root()));
    // File order; the repeated "alice" line and the line with a bad gid skipped.
    EXPECT_EQ(KeysOf(result), (std::vector<std::string>{"root", "daemon", "alice", "bob", "sudo", "adm",
                                                        "docker", "users", "dave", "frank"}));
    // Members from etc/group and from gshadow's member field are merged, deduplicated and sorted:
    // users' "alice,alice" yields one alice. The kept alice group is the gid 1000 line, so carol,
    // listed only on the gid 3000 line, is not a member.
    ExpectRecords(result,
                  {
                      {"root", {{"group", "0"}, {"groupFriendly", "root"}, {"members", ""}}},
                      // Empty member field dropped, names sorted, gshadow repeats merged.
                      {"sudo", {{"group", "27"}, {"groupFriendly", "sudo"}, {"members", "alice,bob,dave"}}},
                      {"adm", {{"group", "4"}, {"groupFriendly", "adm"}, {"members", "alice,dave"}}},
                      // A member listed only in /etc/gshadow; the gshadow administrator is no member.
                      {"docker", {{"group", "999"}, {"groupFriendly", "docker"}, {"members", "frank"}}},
                      {"users", {{"group", "100"}, {"groupFriendly", "users"}, {"members", "alice"}}},
                      {"alice", {{"group", "1000"}, {"groupFriendly", "alice"}, {"members", ""}}},
                      {"dave", {{"group", "1003"}, {"groupFriendly", "dave"}, {"members", "gina"}}},
                  });
}

TEST_F(HostGroupsTest, UnreadableGshadowGivesGroupFileMembers)
{
    // Without gshadow the ten groups remain and only gshadow-only members disappear. Docker's
    // member list becomes empty, while sudo keeps all three names from etc/group.
    tree.Remove("etc/gshadow");
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdGroups(result, 0, nullptr, tree.Root()));
    EXPECT_EQ(result.GetCount(), 10u);
    ExpectRecords(result,
                  {
                      {"docker", {{"group", "999"}, {"groupFriendly", "docker"}, {"members", ""}}},
                      {"sudo", {{"group", "27"}, {"groupFriendly", "sudo"}, {"members", "alice,bob,dave"}}},
                  });
}

TEST_F(HostGroupsTest, UnreadableGroupFileFailsTheQuery)
{
    tree.Remove("etc/group");
    CHostMetaDataQueryResult result;
    // The group query fails without etc/group and leaves the result empty.
    EXPECT_FALSE(GetHmdGroups(result, 0, nullptr, tree.Root()));
    EXPECT_TRUE(result.IsEmpty());
    // Users still list, without group names.
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    // The users query reuses the same result object after the failed groups query. It still
    // succeeds, and alice's groups come out empty because no group names can be found.
    wxString groups;
    ASSERT_TRUE(result.Find("alice") && result.Find("alice")->GetAttribute("groups", groups));
    EXPECT_EQ(U8(groups), "");
}

TEST(HostGroupsLive, RootGroupHasGidZero)
{
    CHostMetaDataQueryResult result;
    // A real-host query that checks only for a root group with gid 0.
    ASSERT_TRUE(GetHmdGroups(result, 0, nullptr));
    const CHostMetaData* root = result.Find("root");
    ASSERT_NE(root, nullptr);
    wxString gid;
    ASSERT_TRUE(root->GetAttribute("group", gid));
    EXPECT_EQ(U8(gid), "0");
}

// ---- installed software

class HostPackagesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Paragraphs are separated by blank lines. Adduser's Description has a continuation line,
        // starting with a space, that looks like a Version field. Two libc6 entries differ only in
        // architecture. The states are half-installed, config-files, not-installed, unpacked and
        // none. A third libc6:amd64 closes the file with no final newline, and it must lose to the
        // first.
        tree.Write("var/lib/dpkg/status",
                   "Package: adduser\n"
                   "Status: install ok installed\n"
                   "Priority: important\n"
                   "Installed-Size: 686\n"
                   "Maintainer: Debian Adduser Developers <adduser@packages.debian.org>\n"
                   "Architecture: all\n"
                   "Version: 3.134\n"
                   "Description: add and remove users\n"
                   " Version: a continuation line is no field\n"
                   " .\n"
                   "\n"
                   "Package: libc6\n"
                   "Status: install ok installed\n"
                   "Architecture: amd64\n"
                   "Multi-Arch: same\n"
                   "Version: 2.36-9+deb12u4\n"
                   "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\n"
                   "Installed-Size: 12000\n"
                   "\n"
                   "\n"
                   "Package: libc6\n"
                   "Status: install ok installed\n"
                   "Architecture: i386\n"
                   "Multi-Arch: same\n"
                   "Version: 2.36-9+deb12u4\n"
                   "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\n"
                   "Installed-Size: 11000\n"
                   "\n"
                   "Package: broken-pkg\n"
                   "Status: install reinstreq half-installed\n"
                   "Architecture: amd64\n"
                   "Version: 1:0.9-1\n"
                   "Maintainer: Somebody <s@example.org>\n"
                   "\n"
                   "Package: removed-pkg\n"
                   "Status: deinstall ok config-files\n"
                   "Architecture: amd64\n"
                   "Version: 1.0\n"
                   "\n"
                   "Package: gone\n"
                   "Status: purge ok not-installed\n"
                   "Architecture: amd64\n"
                   "\n"
                   "Package: nostatus\n"
                   "Architecture: amd64\n"
                   "Version: 1\n"
                   "\n"
                   "Package: zlib1g\n"
                   "Status: install ok unpacked\n"
                   "Architecture: amd64\n"
                   "Version: 1:1.2.13\n"
                   "Maintainer: Mark Brown <broonie@debian.org>\n"
                   "Installed-Size: 164\n"
                   "\n"
                   "Package: libc6\n"
                   "Status: install ok installed\n"
                   "Architecture: amd64\n"
                   "Version: 9.9\n");
        // dpkg's journal of changes not yet merged into the status file.
        tree.Write(
            "var/lib/dpkg/updates/0001",
            "Package: zlib1g\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1:1.2.13.dfsg-1\n"
            "Maintainer: Mark Brown <broonie@debian.org>\nInstalled-Size: 170\n");
        // A numbered journal file adds a package missing from the status file. The expected keys
        // place it after every status entry.
        tree.Write("var/lib/dpkg/updates/0002",
                   "Package: newpkg\nStatus: install ok installed\nArchitecture: amd64\nVersion: 2.0\n"
                   "Maintainer: New <new@example.org>\nInstalled-Size: 1\n");
        // A file in updates whose name is not numbered like the others. The expected keys show its
        // package is never read.
        tree.Write("var/lib/dpkg/updates/tmp.i", "Package: ignored\nStatus: install ok installed\n");
        // Each list file gets its own mtime, so every installedDate shows which file was used. For
        // example, libc6:i386.list at 1700000200 s gives 1700000200000 ms.
        struct
        {
            const char* list;
            long long mtime;
        } lists[] = {{"adduser.list", 1700000000},
                     {"libc6:amd64.list", 1700000100},
                     {"libc6:i386.list", 1700000200},
                     {"zlib1g:amd64.list", 1700000300},
                     {"newpkg.list", 1700000400}};
        for (const auto& l : lists) {
            tree.Write(std::string("var/lib/dpkg/info/") + l.list, "/.\n");
            tree.SetMtime(std::string("var/lib/dpkg/info/") + l.list, l.mtime);
        }
    }

    HostTree tree;
};

TEST_F(HostPackagesTest, FixtureRecords)
{
    CHostMetaDataQueryResult result;
    // Keys are name:arch, with "all" kept as an architecture ("adduser:all"). Adduser's list file
    // carries no architecture in its name, yet its mtime is still found.
    ASSERT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()));
    // Removed, purged and status-less entries are not listed; the repeated
    // libc6:amd64 keeps its first entry; the journal adds newpkg last.
    EXPECT_EQ(KeysOf(result), (std::vector<std::string>{"adduser:all", "libc6:amd64", "libc6:i386",
                                                        "broken-pkg:amd64", "zlib1g:amd64", "newpkg:amd64"}));
    // Size is Installed-Size × 1024. Adduser's 686 gives 702464 and libc6's 12000 gives 12288000.
    // Zlib1g's journal value of 170 gives 174080, replacing the status file's 164 along with its
    // version and its unpacked state.
    ExpectRecords(result, {
                              {"adduser:all",
                               {{"name", "adduser"},
                                {"version", "3.134"},
                                {"manufacturer", "Debian Adduser Developers <adduser@packages.debian.org>"},
                                {"size", "702464"},
                                {"installedDate", "1700000000000"},
                                {"status", "installed"}}},
                              {"libc6:amd64",
                               {{"name", "libc6"},
                                {"version", "2.36-9+deb12u4"},
                                {"manufacturer", "GNU Libc Maintainers <debian-glibc@lists.debian.org>"},
                                {"size", "12288000"},
                                {"installedDate", "1700000100000"},
                                {"status", "installed"}}},
                              {"libc6:i386",
                               {{"name", "libc6"},
                                {"version", "2.36-9+deb12u4"},
                                {"manufacturer", "GNU Libc Maintainers <debian-glibc@lists.debian.org>"},
                                {"size", "11264000"},
                                {"installedDate", "1700000200000"},
                                {"status", "installed"}}},
                              // Half-installed: listed with its state, no size and no file list.
                              {"broken-pkg:amd64",
                               {{"name", "broken-pkg"},
                                {"version", "1:0.9-1"},
                                {"manufacturer", "Somebody <s@example.org>"},
                                {"size", ""},
                                {"installedDate", ""},
                                {"status", "half-installed"}}},
                              // The journal entry replaces the status file's.
                              {"zlib1g:amd64",
                               {{"name", "zlib1g"},
                                {"version", "1:1.2.13.dfsg-1"},
                                {"manufacturer", "Mark Brown <broonie@debian.org>"},
                                {"size", "174080"},
                                {"installedDate", "1700000300000"},
                                {"status", "installed"}}},
                              {"newpkg:amd64",
                               {{"name", "newpkg"},
                                {"version", "2.0"},
                                {"manufacturer", "New <new@example.org>"},
                                {"size", "1024"},
                                {"installedDate", "1700000400000"},
                                {"status", "installed"}}},
                          });
}

TEST_F(HostPackagesTest, MissingDatabaseListsNothing)
{
    tree.Remove("var/lib/dpkg/status");
    CHostMetaDataQueryResult result;
    result.Add(CHostMetaData("stale"));
    // Only the status file is removed and the updates journal stays. Even so, nothing is listed,
    // the query succeeds and the earlier record is cleared.
    EXPECT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()))
        << "a host without dpkg has no packages";
    EXPECT_TRUE(result.IsEmpty());
}

TEST_F(HostPackagesTest, UnreadableDatabaseFailsTheQuery)
{
    // A directory where the status file should be: it exists but cannot be read as a file.
    tree.Remove("var/lib/dpkg/status");
    // Writing a file below "status" turns that path into a directory. Unlike a missing file, this
    // counts as a read failure and fails the query.
    tree.Write("var/lib/dpkg/status/x", "");
    CHostMetaDataQueryResult result;
    EXPECT_FALSE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()));
    EXPECT_TRUE(result.IsEmpty());
}

TEST(HostPackagesLive, DpkgListsItself)
{
    // Skips on hosts without a dpkg status file, since the query then lists nothing to look for.
    if (access("/var/lib/dpkg/status", F_OK) != 0) GTEST_SKIP() << "no dpkg database on this host";
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr));
    ASSERT_GT(result.GetCount(), 0u);
    bool found = false;
    for (const CHostMetaData& record : result) {
        wxString name, date;
        if (record.GetAttribute("name", name) && name == "dpkg") {
            found = true;
            // rfind at position 0 tests that the key begins with "dpkg:", meaning the name
            // followed by its architecture.
            EXPECT_TRUE(U8(record.GetKey()).rfind("dpkg:", 0) == 0) << U8(record.GetKey());
            ASSERT_TRUE(record.GetAttribute("installedDate", date));
            // InstalledDate comes from the mtime of dpkg's own list file, so an empty value means
            // that file was not found.
            EXPECT_FALSE(date.empty()) << "dpkg's own file list exists";
        }
    }
    EXPECT_TRUE(found) << "the dpkg package itself is installed";
}

// ---- running processes

// Writes a fake /proc/<pid> (stat, status, cmdline, exe) below a fixture root.
void WriteProcess(HostTree& tree, int pid, const std::string& comm, int ppid, int threads,
                  long long startSeconds, const std::string& uids, const std::string& gids,
                  const std::string& cmdline, const std::string& exe)
{
    // Stat stores the start time in clock ticks since boot, so seconds are multiplied by this
    // host's ticks per second. The expected created values assume the query divides by the same
    // rate.
    const long long hz = sysconf(_SC_CLK_TCK);
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    // The command name sits in parentheses and may itself contain spaces and ')', as "my (weird)
    // proc" does. Counting from the pid as field 1, the thread count is field 20 and the start
    // time is field 22.
    tree.Write(dir + "stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
                                 " 0 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 " + std::to_string(threads) + " 0 " +
                                 std::to_string(startSeconds * hz) + " 1000 200 18446744073709551615 0 0\n");
    // Name is cut to 15 characters as in the kernel's status file. The Uid and Gid lines carry the
    // real, effective, saved and filesystem ids, tab-separated.
    tree.Write(dir + "status", "Name:\t" + comm.substr(0, 15) +
                                   "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + uids + "\nGid:\t" + gids +
                                   "\nThreads:\t" + std::to_string(threads) + "\n");
    // The cmdline is written byte for byte, NUL separators included.
    tree.Write(dir + "cmdline", cmdline);
    // An empty exe creates no link, as for kernel threads, and that process is then reported with
    // an empty path.
    if (!exe.empty()) tree.Link(dir + "exe", exe);
}

class HostProcessesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Names exist for uid 0, 33 and 1000, and group names for gid 0 and 33. Uid 4242 and gid
        // 1000 have no entry, which the expectations use.
        tree.Write("etc/passwd",
                   "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n"
                   "alice:x:1000:1000::/home/alice:/bin/bash\n");
        tree.Write("etc/group", "root:x:0:\nwww-data:x:33:\n");
        // Btime is the boot time in seconds. Each created value is btime×1000 + startSeconds×1000,
        // so the master started at 10 s gives 1700000000000 + 10000.
        tree.Write("proc/stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
        // Real, effective, saved and filesystem ids, in the tab-separated form of the status file.
        const std::string root4 = "0\t0\t0\t0", www4 = "33\t33\t33\t33";
        // The std::string(pointer, length) form keeps the embedded NULs: 10 + 1 + 6 + 1 = 18
        // bytes. A plain literal would stop at the first NUL.
        WriteProcess(tree, 1, "systemd", 0, 1, 1, root4, root4, std::string("/sbin/init\0splash\0", 18),
                     "/usr/lib/systemd/systemd");
        // A kernel thread with an empty cmdline and no exe link.
        WriteProcess(tree, 2, "kthreadd", 0, 1, 1, root4, root4, "", "");
        WriteProcess(tree, 100, "nginx", 1, 1, 10, root4, root4,
                     std::string("nginx: master process /usr/sbin/nginx\0", 38), "/usr/sbin/nginx");
        // Three workers with one command line: ordered by start time, then pid.
        const std::string worker("nginx: worker process\0", 22);
        // Written in pid order but started at 12, 11 and 12. So 102 comes first, then 101 and 103,
        // which tie on start time and are ordered by pid.
        WriteProcess(tree, 101, "nginx", 100, 1, 12, www4, www4, worker, "/usr/sbin/nginx");
        WriteProcess(tree, 102, "nginx", 100, 1, 11, www4, www4, worker, "/usr/sbin/nginx");
        WriteProcess(tree, 103, "nginx", 100, 1, 12, www4, www4, worker, "/usr/sbin/nginx");
        // A name with spaces and parentheses, a replaced binary, arguments with
        // spaces, real uid root but effective uid alice, a gid without a name.
        WriteProcess(tree, 200, "my (weird) proc", 1, 4, 20, "0\t1000\t0\t0", "0\t1000\t0\t0",
                     std::string("x\0--flag=a b\0\0", 14), "/opt/weird/bin/x (deleted)");
        // A uid without a name.
        WriteProcess(tree, 300, "job", 1, 2, 30, "4242\t4242\t4242\t4242", "4242\t4242\t4242\t4242",
                     std::string("/usr/bin/job\0", 13), "/usr/bin/job");
        // A process that ended while listed: its directory is left without files.
        tree.Write("proc/400/.keep", "");
        // Like a real /proc, "self" is a link and not a numeric directory. The expected keys show
        // it adds no record.
        tree.Link("proc/self", "1");
        tree.Write("proc/net/tcp", "");
    }

    HostTree tree;
};

TEST_F(HostProcessesTest, FixtureRecords)
{
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdRunningProcesses(result, 1, nullptr, tree.Root()));
    // A key is path|user|command line, with the arguments joined by spaces. Each repeat after the
    // first gains "|#2", "|#3".
    const std::string w = "/usr/sbin/nginx|www-data|nginx: worker process";
    // The expected order is byte order of the keys, not pid order. Since '/' sorts before '[', the
    // kernel thread, whose key begins "[kthreadd]", comes last.
    EXPECT_EQ(KeysOf(result),
              (std::vector<std::string>{"/opt/weird/bin/x (deleted)|alice|x --flag=a b",
                                        "/usr/bin/job|4242|/usr/bin/job",
                                        "/usr/lib/systemd/systemd|root|/sbin/init splash",
                                        "/usr/sbin/nginx|root|nginx: master process /usr/sbin/nginx", w,
                                        w + "|#2", w + "|#3", "[kthreadd]|root|"}));
    const long long boot = 1700000000000LL;
    // Builds the full attribute list in the order that every process record here uses. Created is
    // derived from the boot time and the start seconds.
    auto expected = [&](const std::string& path, const std::string& process, const std::string& commandLine,
                        const std::string& user, const std::string& uid, const std::string& group,
                        const std::string& gid, const std::string& parent, const std::string& pid,
                        const std::string& threads, long long startSeconds) {
        return Attributes{{"path", path},
                          {"process", process},
                          {"commandLine", commandLine},
                          {"user", user},
                          {"userId", uid},
                          {"group", group},
                          {"groupId", gid},
                          {"parent", parent},
                          {"pid", pid},
                          {"threads", threads},
                          {"created", Str(boot + startSeconds * 1000)}};
    };
    // Process 200 shows the effective id is used: Uid "0 1000 0 0" gives alice and 1000. Gid 1000
    // has no name, so group is empty while groupId stays. Process 300's uid 4242 has no name, so
    // user is empty and the key carries 4242 in its place.
    ExpectRecords(
        result,
        {
            {"/usr/lib/systemd/systemd|root|/sbin/init splash",
             expected("/usr/lib/systemd/systemd", "systemd", "/sbin/init splash", "root", "0", "root", "0",
                      "0", "1", "1", 1)},
            // A kernel thread: no path, no command line, its short name in brackets.
            {"[kthreadd]|root|", expected("", "kthreadd", "", "root", "0", "root", "0", "0", "2", "1", 1)},
            {"/usr/sbin/nginx|root|nginx: master process /usr/sbin/nginx",
             expected("/usr/sbin/nginx", "nginx", "nginx: master process /usr/sbin/nginx", "root", "0",
                      "root", "0", "1", "100", "1", 10)},
            {w, expected("/usr/sbin/nginx", "nginx", "nginx: worker process", "www-data", "33", "www-data",
                         "33", "100", "102", "1", 11)},
            {w + "|#2", expected("/usr/sbin/nginx", "nginx", "nginx: worker process", "www-data", "33",
                                 "www-data", "33", "100", "101", "1", 12)},
            {w + "|#3", expected("/usr/sbin/nginx", "nginx", "nginx: worker process", "www-data", "33",
                                 "www-data", "33", "100", "103", "1", 12)},
            {"/opt/weird/bin/x (deleted)|alice|x --flag=a b",
             expected("/opt/weird/bin/x (deleted)", "x", "x --flag=a b", "alice", "1000", "", "1000", "1",
                      "200", "4", 20)},
            {"/usr/bin/job|4242|/usr/bin/job",
             expected("/usr/bin/job", "job", "/usr/bin/job", "", "4242", "", "4242", "1", "300", "2", 30)},
        });
}

TEST_F(HostProcessesTest, KeysDoNotDependOnPids)
{
    CHostMetaDataQueryResult before;
    ASSERT_TRUE(GetHmdRunningProcesses(before, 1, nullptr, tree.Root()));
    // The daemon restarts: every process gets a new pid, the workers start in the same order.
    tree.Write("proc/stat", "btime 1700000000\n");
    // Only the files go; the old pid directories remain empty, like process 400's, and must yield
    // no records.
    for (int pid : {100, 101, 102, 103}) {
        tree.Remove("proc/" + std::to_string(pid) + "/exe");
        for (const char* f : {"stat", "status", "cmdline"})
            tree.Remove("proc/" + std::to_string(pid) + "/" + f);
    }
    const std::string www4 = "33\t33\t33\t33", root4 = "0\t0\t0\t0";
    const std::string worker("nginx: worker process\0", 22);
    WriteProcess(tree, 5000, "nginx", 1, 1, 100, root4, root4,
                 std::string("nginx: master process /usr/sbin/nginx\0", 38), "/usr/sbin/nginx");
    // Pids 5003, 5001 and 5002 start at 101, 102 and 103, so pid order and start order disagree.
    // Only if the numbering follows start order do the keys match the first result.
    WriteProcess(tree, 5003, "nginx", 5000, 1, 101, www4, www4, worker, "/usr/sbin/nginx");
    WriteProcess(tree, 5001, "nginx", 5000, 1, 102, www4, www4, worker, "/usr/sbin/nginx");
    WriteProcess(tree, 5002, "nginx", 5000, 1, 103, www4, www4, worker, "/usr/sbin/nginx");
    CHostMetaDataQueryResult after;
    ASSERT_TRUE(GetHmdRunningProcesses(after, 1, nullptr, tree.Root()));
    EXPECT_EQ(KeysOf(before), KeysOf(after));
    wxString pid;
    ASSERT_TRUE(after.Find("/usr/sbin/nginx|www-data|nginx: worker process") &&
                after.Find("/usr/sbin/nginx|www-data|nginx: worker process")->GetAttribute("pid", pid));
    EXPECT_EQ(U8(pid), "5003") << "the earliest started worker keeps the plain key";
}

TEST_F(HostProcessesTest, MissingProcFailsTheQuery)
{
    // A new, empty tree with no proc directory at all.
    HostTree empty;
    CHostMetaDataQueryResult result;
    EXPECT_FALSE(GetHmdRunningProcesses(result, 1, nullptr, empty.Root()));
    EXPECT_TRUE(result.IsEmpty());
}

std::string OwnCommandLine()
{
    // Rebuilds from this process's own cmdline file the joined command line the query should
    // report.
    std::string cmdline = OrvTest::ReadFile("/proc/self/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    // The NULs that ended the data were dropped above; the remaining ones become spaces. This
    // matches the fixture, where "x\0--flag=a b\0\0" is expected as "x --flag=a b".
    for (char& c : cmdline)
        if (c == '\0') c = ' ';
    return cmdline;
}

TEST(HostProcessesLive, FindsThisProcessWithItsCommandLine)
{
    // Passed through as given. Only the attributes checked below are relied on.
    static const wxString options("integrityFormat");
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdRunningProcesses(result, 1, &options));
    const std::string pid = std::to_string(getpid());
    const CHostMetaData* self = nullptr;
    std::set<std::string> keys;
    // Every key on the live host must be unique. This is checked while searching for the record
    // whose pid is this process.
    for (const CHostMetaData& record : result) {
        EXPECT_TRUE(keys.insert(U8(record.GetKey())).second) << "duplicate key " << U8(record.GetKey());
        wxString value;
        if (record.GetAttribute("pid", value) && U8(value) == pid) self = &record;
    }
    ASSERT_NE(self, nullptr) << "this process (pid " << pid << ") is listed";
    // Zeroed and read with one byte to spare, because readlink writes no terminating NUL.
    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    wxString path, commandLine, uid, parent, threads, created;
    ASSERT_TRUE(self->GetAttribute("path", path));
    ASSERT_TRUE(self->GetAttribute("commandLine", commandLine));
    ASSERT_TRUE(self->GetAttribute("userId", uid));
    ASSERT_TRUE(self->GetAttribute("parent", parent));
    ASSERT_TRUE(self->GetAttribute("threads", threads));
    ASSERT_TRUE(self->GetAttribute("created", created));
    EXPECT_EQ(U8(path), exe);
    EXPECT_EQ(U8(commandLine), OwnCommandLine());
    EXPECT_NE(U8(commandLine).find("core_tests"), std::string::npos);
    EXPECT_EQ(U8(uid), std::to_string(geteuid()));
    EXPECT_EQ(U8(parent), std::to_string(getppid()));
    EXPECT_GE(std::stoll(U8(threads)), 1);
    // Started before now and after the year 2000.
    EXPECT_LE(std::stoll(U8(created)), TimeNowMillis() + 1000);
    EXPECT_GT(std::stoll(U8(created)), 946684800000LL);
    // The key must start with the exe path followed by '|', the first part of path|user|command
    // line.
    EXPECT_EQ(U8(self->GetKey()).rfind(std::string(exe) + "|", 0), 0u) << U8(self->GetKey());
}

// ---- listening ports

// An address as a /proc/net table prints it: 32-bit words in host order.
std::string ProcNetAddress(int family, const std::string& text)
{
    unsigned char bytes[16] = {0};
    EXPECT_EQ(inet_pton(family, text.c_str(), bytes), 1) << text;
    std::string out;
    for (int i = 0; i < (family == AF_INET ? 1 : 4); ++i) {
        uint32_t word;
        memcpy(&word, bytes + i * 4, 4);
        char hex[9];
        snprintf(hex, sizeof hex, "%08X", word);
        out += hex;
    }
    return out;
}

std::string SocketLine(int slot, int family, const std::string& local, int localPort,
                       const std::string& remote, int remotePort, const char* state, int uid,
                       unsigned long long inode)
{
    char line[512];
    // Columns follow the /proc/net socket table layout. They are slot, local and remote
    // address:port with the port in four hex digits (22 is 0016), the hex state, zeroed queues and
    // timers, then uid, timeout and inode. The inode links a row to a process fd link
    // "socket:[inode]".
    snprintf(line, sizeof line,
             "%4d: %s:%04X %s:%04X %s 00000000:00000000 00:00000000 00000000 %5d        0 %llu 1 "
             "0000000000000000 100 0 0 10 0\n",
             slot, ProcNetAddress(family, local).c_str(), localPort, ProcNetAddress(family, remote).c_str(),
             remotePort, state, uid, inode);
    return line;
}

// A header line the query must skip. The udp table below reuses the same header.
const char* const kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A host with sshd, dnsmasq and an nginx master with two workers listening.
void BuildPortTree(HostTree& tree)
{
    // Uid 0, 33 and 100 resolve to names, as do gid 0, 33 and 65534. The uid 108 of the port-25
    // socket has no entry.
    tree.Write("etc/passwd",
               "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n"
               "dnsmasq:x:100:65534::/var/lib/misc:/usr/sbin/nologin\n");
    tree.Write("etc/group", "root:x:0:\nwww-data:x:33:\nnogroup:x:65534:\n");
    tree.Write("proc/stat", "btime 1700000000\n");
    // State 0A is TCP listen and 01 is established; only listening rows become records. The two
    // port-80 rows share address and port and merge into one record with listeners 2. The trailing
    // "garbage line" must be skipped without failing the query.
    tree.Write("proc/net/tcp",
               std::string(kTcpHeader) + SocketLine(0, AF_INET, "0.0.0.0", 22, "0.0.0.0", 0, "0A", 0, 1001) +
                   // An established connection is no listener.
                   SocketLine(1, AF_INET, "127.0.0.1", 22, "127.0.0.1", 51000, "01", 0, 2001) +
                   SocketLine(2, AF_INET, "127.0.0.1", 631, "0.0.0.0", 0, "0A", 0, 1002) +
                   // Two sockets on one port (SO_REUSEPORT).
                   SocketLine(3, AF_INET, "0.0.0.0", 80, "0.0.0.0", 0, "0A", 0, 1003) +
                   SocketLine(4, AF_INET, "0.0.0.0", 80, "0.0.0.0", 0, "0A", 0, 1004) + "garbage line\n");
    // The IPv6 table holds the port-22 twin of sshd's socket and a port-25 socket owned by uid
    // 108, which no process holds.
    tree.Write("proc/net/tcp6", std::string(kTcpHeader) +
                                    SocketLine(0, AF_INET6, "::", 22, "::", 0, "0A", 0, 1005) +
                                    SocketLine(1, AF_INET6, "::1", 25, "::", 0, "0A", 108, 1006));
    tree.Write("proc/net/udp", std::string(kTcpHeader) +
                                   SocketLine(0, AF_INET, "0.0.0.0", 53, "0.0.0.0", 0, "07", 100, 1007) +
                                   // Connected UDP and an unbound UDP socket are no listeners.
                                   SocketLine(1, AF_INET, "10.0.0.5", 40000, "8.8.8.8", 53, "01", 0, 2002) +
                                   SocketLine(2, AF_INET, "0.0.0.0", 0, "0.0.0.0", 0, "07", 0, 2003));
    // No udp6 table: the host has no IPv6 UDP.
    const std::string root4 = "0\t0\t0\t0", www4 = "33\t33\t33\t33";
    WriteProcess(tree, 50, "sshd", 1, 1, 5, root4, root4, std::string("sshd: /usr/sbin/sshd -D\0", 24),
                 "/usr/sbin/sshd");
    // Each fd link names a socket inode. This process holds the IPv4 and IPv6 port-22 sockets.
    tree.Link("proc/50/fd/3", "socket:[1001]");
    tree.Link("proc/50/fd/4", "socket:[1005]");
    // An fd that is not a socket must be ignored when matching inodes.
    tree.Link("proc/50/fd/0", "/dev/null");
    // Process 60's Uid 100 and Gid 65534 give user dnsmasq and group nogroup. Its exe link ends in
    // " (deleted)", which the path keeps as is.
    WriteProcess(tree, 60, "dnsmasq", 1, 1, 6, "100\t100\t100\t100", "65534\t65534\t65534\t65534",
                 std::string("/usr/sbin/dnsmasq\0", 18), "/usr/sbin/dnsmasq (deleted)");
    tree.Link("proc/60/fd/5", "socket:[1007]");
    // The master opened both port-80 sockets; a worker inherited one and
    // started later, another worker with a lower pid started later still.
    WriteProcess(tree, 100, "nginx", 1, 1, 10, root4, root4, std::string("nginx: master\0", 14),
                 "/usr/sbin/nginx");
    // The master, started at 10 s, holds both port-80 inodes. Worker 101 (11 s) holds 1003 and
    // worker 99 (12 s) holds 1004.
    tree.Link("proc/100/fd/6", "socket:[1003]");
    tree.Link("proc/100/fd/7", "socket:[1004]");
    WriteProcess(tree, 101, "nginx", 100, 1, 11, www4, www4, std::string("nginx: worker\0", 14),
                 "/usr/sbin/nginx");
    tree.Link("proc/101/fd/6", "socket:[1003]");
    WriteProcess(tree, 99, "nginx", 100, 1, 12, www4, www4, std::string("nginx: worker\0", 14),
                 "/usr/sbin/nginx");
    tree.Link("proc/99/fd/7", "socket:[1004]");
}

class HostPortsTest : public ::testing::Test
{
  protected:
    // Every port test starts from the same tree built by BuildPortTree.
    void SetUp() override { BuildPortTree(tree); }

    HostTree tree;
};

TEST_F(HostPortsTest, FixtureRecordsWithOwners)
{
    static const wxString detailed("detailed");
    CHostMetaDataQueryResult result;
    // Detail 1 with the "detailed" option. The expectations below show each held port gaining its
    // owner's path, process and ids.
    ASSERT_TRUE(GetHmdListenPorts(result, 1, &detailed, tree.Root()));
    // Keys are protocol:address:port with IPv6 addresses in brackets. The order is byte order, and
    // because '6' sorts before ':', the tcp6 keys come first.
    EXPECT_EQ(KeysOf(result),
              (std::vector<std::string>{"tcp6:[::1]:25", "tcp6:[::]:22", "tcp:0.0.0.0:22", "tcp:0.0.0.0:80",
                                        "tcp:127.0.0.1:631", "udp:0.0.0.0:53"}));
    // An owned port lists path, process, processId, user, userId, group, groupId and listeners. A
    // port no visible process holds has only user and userId, from the socket row, plus listeners.
    ExpectRecords(result, {
                              {"tcp:0.0.0.0:22",
                               {{"path", "/usr/sbin/sshd"},
                                {"process", "sshd"},
                                {"processId", "50"},
                                {"user", "root"},
                                {"userId", "0"},
                                {"group", "root"},
                                {"groupId", "0"},
                                {"listeners", "1"}}},
                              {"tcp6:[::]:22",
                               {{"path", "/usr/sbin/sshd"},
                                {"process", "sshd"},
                                {"processId", "50"},
                                {"user", "root"},
                                {"userId", "0"},
                                {"group", "root"},
                                {"groupId", "0"},
                                {"listeners", "1"}}},
                              // The earliest started holder is the owner, not the lowest pid.
                              {"tcp:0.0.0.0:80",
                               {{"path", "/usr/sbin/nginx"},
                                {"process", "nginx"},
                                {"processId", "100"},
                                {"user", "root"},
                                {"userId", "0"},
                                {"group", "root"},
                                {"groupId", "0"},
                                {"listeners", "2"}}},
                              // Held by no visible process: the socket's own uid.
                              {"tcp:127.0.0.1:631", {{"user", "root"}, {"userId", "0"}, {"listeners", "1"}}},
                              {"tcp6:[::1]:25", {{"user", ""}, {"userId", "108"}, {"listeners", "1"}}},
                              {"udp:0.0.0.0:53",
                               {{"path", "/usr/sbin/dnsmasq (deleted)"},
                                {"process", "dnsmasq"},
                                {"processId", "60"},
                                {"user", "dnsmasq"},
                                {"userId", "100"},
                                {"group", "nogroup"},
                                {"groupId", "65534"},
                                {"listeners", "1"}}},
                          });
}

TEST_F(HostPortsTest, DetailZeroSkipsOwners)
{
    CHostMetaDataQueryResult result;
    // Detail 0 with no options. All six ports are listed, each with only user, userId and
    // listeners taken from the socket row's uid.
    ASSERT_TRUE(GetHmdListenPorts(result, 0, nullptr, tree.Root()));
    ASSERT_EQ(result.GetCount(), 6u);
    ExpectRecords(result,
                  {
                      {"tcp:0.0.0.0:80", {{"user", "root"}, {"userId", "0"}, {"listeners", "2"}}},
                      {"udp:0.0.0.0:53", {{"user", "dnsmasq"}, {"userId", "100"}, {"listeners", "1"}}},
                  });
}

TEST(HostPortsTables, TablesThatCannotBeRead)
{
    // Remove lists the tables deleted before the query. DirectoryForTcp then puts a directory
    // where proc/net/tcp stood.
    struct Case
    {
        const char* name;
        std::vector<std::string> remove;
        bool directoryForTcp;
        bool expectSuccess;
    } cases[] = {
        {"no IPv6 tables", {"proc/net/tcp6"}, false, true},
        {"no tables at all", {"proc/net/tcp", "proc/net/tcp6", "proc/net/udp"}, false, false},
        {"a table that exists but cannot be read", {"proc/net/tcp"}, true, false},
    };
    // Each case builds its own tree, so removals from one case never carry into the next.
    for (const Case& c : cases) {
        HostTree host;
        BuildPortTree(host);
        for (const std::string& path : c.remove) host.Remove(path);
        if (c.directoryForTcp) host.Write("proc/net/tcp/x", "");
        CHostMetaDataQueryResult result;
        // Missing only the IPv6 tables is accepted. Missing every table, or having one that exists
        // but cannot be read, fails the query.
        EXPECT_EQ(GetHmdListenPorts(result, 1, nullptr, host.Root()), c.expectSuccess) << c.name;
        // A failed query must leave the result empty. On success the content is not checked here.
        if (!c.expectSuccess) {
            EXPECT_TRUE(result.IsEmpty()) << c.name;
        }
    }
}

TEST(HostPortsLive, FindsASocketThisProcessListensOn)
{
    struct Case
    {
        const char* name;
        int type;
        const char* protocol;
    } cases[] = {{"tcp", SOCK_STREAM, "tcp"}, {"udp", SOCK_DGRAM, "udp"}};
    for (const Case& c : cases) {
        int fd = socket(AF_INET, c.type, 0);
        ASSERT_GE(fd, 0) << c.name;
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port on loopback. Getsockname then reads that port
        // back to build the expected key.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0) << c.name;
        // TCP must call listen to appear in the listening state. A bound UDP socket already counts
        // as a listener.
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(listen(fd, 4), 0) << c.name;
        }
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length), 0) << c.name;
        const std::string key =
            std::string(c.protocol) + ":127.0.0.1:" + std::to_string(ntohs(address.sin_port));

        static const wxString detailed("detailed");
        CHostMetaDataQueryResult result;
        // The socket is open during this query and closed right after, so the second query below
        // runs without it.
        ASSERT_TRUE(GetHmdListenPorts(result, 1, &detailed)) << c.name;
        close(fd);
        const CHostMetaData* record = result.Find(wxString::FromUTF8(key));
        ASSERT_NE(record, nullptr) << c.name << ": " << key;
        wxString pid, path, uid, listeners;
        ASSERT_TRUE(record->GetAttribute("processId", pid)) << c.name;
        ASSERT_TRUE(record->GetAttribute("path", path)) << c.name;
        ASSERT_TRUE(record->GetAttribute("userId", uid)) << c.name;
        ASSERT_TRUE(record->GetAttribute("listeners", listeners)) << c.name;
        char exe[4096] = {0};
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
        EXPECT_EQ(U8(pid), std::to_string(getpid())) << c.name;
        EXPECT_EQ(U8(path), exe) << c.name;
        EXPECT_EQ(U8(uid), std::to_string(geteuid())) << c.name;
        // Only this process holds the socket, so exactly one listener is expected.
        EXPECT_EQ(U8(listeners), "1") << c.name;

        // Closed, it is gone.
        ASSERT_TRUE(GetHmdListenPorts(result, 1, &detailed)) << c.name;
        // The second query reused the same result object. The key's absence shows that earlier
        // records were not kept.
        EXPECT_EQ(result.Find(wxString::FromUTF8(key)), nullptr) << c.name << ": " << key;
    }
}

// ---- installed software from an rpm database

// One tag of an rpm header: a number (INT32 4, INT64 5) or a text (STRING 6).
struct RpmTag
{
    // Tag number and type code as written into the header index. The type selects which of text or
    // number is stored.
    uint32_t tag, type;
    std::string text;
    // Used for types 4 and 5; text is used for type 6.
    long long number;
};

// Appends the most significant byte first: 63 appends the bytes 0, 0, 0 and 63.
void PutBigEndian32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// A stored rpm header blob: entry count, data length, the index, the data. It
// starts with an immutable-region entry as real headers do.
std::string RpmHeader(const std::vector<RpmTag>& tags)
{
    // Data opens with the 16 bytes that the region entry covers, so the first real tag's offset is
    // 16 or more.
    std::string index, data(16, '\x01');
    PutBigEndian32(index, 63);  // the region tag: binary, 16 bytes at 0
    PutBigEndian32(index, 7);
    PutBigEndian32(index, 0);
    PutBigEndian32(index, 16);
    for (const RpmTag& t : tags) {
        // Numbers are aligned within data: INT64 to 8 bytes, INT32 to 4, strings not at all, with
        // NUL padding. For example, after 16 bytes plus "bash\0" (21 bytes), an INT32 is padded to
        // offset 24.
        const size_t align = t.type == 5 ? 8 : t.type == 4 ? 4 : 1;
        while (data.size() % align) data += '\0';
        const uint32_t offset = static_cast<uint32_t>(data.size());
        if (t.type == 4) {
            PutBigEndian32(data, static_cast<uint32_t>(t.number));
        } else if (t.type == 5) {
            // A 64-bit value is written as two big-endian halves, high half first. So 100000000000
            // becomes 23 and 1215752192, which the reader must recombine to get the expected size
            // back.
            PutBigEndian32(data, static_cast<uint32_t>(static_cast<unsigned long long>(t.number) >> 32));
            PutBigEndian32(data, static_cast<uint32_t>(t.number));
        } else {
            data += t.text;
            data += '\0';
        }
        PutBigEndian32(index, t.tag);
        PutBigEndian32(index, t.type);
        PutBigEndian32(index, offset);
        // Count 1: each entry holds a single value.
        PutBigEndian32(index, 1);
    }
    std::string blob;
    // The header is the number of index entries, with the region entry counted, then the data
    // length, then the index and the data. Five tags give six 16-byte entries.
    PutBigEndian32(blob, static_cast<uint32_t>(tags.size() + 1));
    PutBigEndian32(blob, static_cast<uint32_t>(data.size()));
    return blob + index + data;
}

std::vector<RpmTag> RpmPackageTags(const std::string& name, const std::string& version,
                                   const std::string& release, const std::string& arch,
                                   const std::string& vendor, long long epoch, long long installTime,
                                   long long size, bool longSize)
{
    // Name, version and release are always present as strings. Arch and vendor are added only when
    // not empty, and epoch only when not negative.
    std::vector<RpmTag> tags = {{1000, 6, name, 0}, {1001, 6, version, 0}, {1002, 6, release, 0}};
    if (!arch.empty()) tags.push_back({1022, 6, arch, 0});
    if (!vendor.empty()) tags.push_back({1011, 6, vendor, 0});
    if (epoch >= 0) tags.push_back({1003, 4, "", epoch});
    tags.push_back({1008, 4, "", installTime});
    // LongSize chooses the 64-bit size tag 5009 instead of the 32-bit 1009, so sizes above 32 bits
    // can be stored.
    tags.push_back(longSize ? RpmTag{5009, 5, "", size} : RpmTag{1009, 4, "", size});
    return tags;
}

void WriteRpmDatabase(const std::string& path, const std::vector<std::string>& blobs)
{
    sqlite3* db = nullptr;
    // ASSERT failures here return from this helper only.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // One header blob per row in a Packages table, keyed by an autoincrement integer. WAL journal
    // mode is set first.
    ASSERT_EQ(sqlite3_exec(
                  db,
                  "PRAGMA journal_mode=WAL; CREATE TABLE Packages (hnum INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "blob BLOB NOT NULL);",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Packages (blob) VALUES (?1)", -1, &insert, nullptr),
              SQLITE_OK);
    for (const std::string& blob : blobs) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes when binding, so the blob reference may
        // move on with the loop.
        sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // Reset so the statement can be stepped again with the next blob.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

TEST(HostPackagesRpm, FixtureRecords)
{
    HostTree tree;
    // Creates var/lib/rpm, because sqlite3_open creates the database file but not its directories.
    tree.Write("var/lib/rpm/.keep", "");
    std::string truncated = RpmHeader(RpmPackageTags("cut", "1", "1", "noarch", "", -1, 1, 1, false));
    // Cutting 10 bytes leaves a header whose stated data length exceeds what is stored. The
    // expected keys show it yields no record, and the query still succeeds.
    truncated.resize(truncated.size() - 10);
    // Rows go in insert order. The 362 kernel, installed at 1700000100, is inserted before the 284
    // kernel, installed at 1690000000, so the plain key follows install time, not row order.
    WriteRpmDatabase(
        tree.Root().utf8_string() + "/var/lib/rpm/rpmdb.sqlite",
        {
            RpmHeader(RpmPackageTags("bash", "5.1.8", "6.el9", "x86_64", "Red Hat, Inc.", -1, 1700000000,
                                     7738634, false)),
            RpmHeader(RpmPackageTags("kernel-core", "5.14.0", "362.el9", "x86_64", "Red Hat, Inc.", -1,
                                     1700000100, 100000000000LL, true)),
            RpmHeader(RpmPackageTags("kernel-core", "5.14.0", "284.el9", "x86_64", "Red Hat, Inc.", -1,
                                     1690000000, 99000000, false)),
            RpmHeader(RpmPackageTags("openssl", "3.0.7", "24.el9", "x86_64", "", 1, 1700000200, 1000, false)),
            RpmHeader(RpmPackageTags("gpg-pubkey", "fd431d51", "4ae0493b", "", "", -1, 1600000000, 0, false)),
            truncated,
        });
    CHostMetaDataQueryResult result;
    // This tree has no dpkg status file, so only the rpm database supplies records.
    ASSERT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()));
    // Two kernels of one name and architecture: the one installed first keeps the key.
    EXPECT_EQ(KeysOf(result), (std::vector<std::string>{"bash:x86_64", "gpg-pubkey", "kernel-core:x86_64",
                                                        "kernel-core:x86_64|#2", "openssl:x86_64"}));
    // Version is version-release, prefixed by epoch and ':' when an epoch is set: openssl's epoch
    // 1 gives "1:3.0.7-24.el9". Gpg-pubkey has no arch, so its key has no suffix. InstalledDate is
    // install time × 1000, and the 64-bit size arrives whole.
    ExpectRecords(result, {
                              {"bash:x86_64",
                               {{"name", "bash"},
                                {"version", "5.1.8-6.el9"},
                                {"manufacturer", "Red Hat, Inc."},
                                {"size", "7738634"},
                                {"installedDate", "1700000000000"},
                                {"status", "installed"}}},
                              {"kernel-core:x86_64",
                               {{"name", "kernel-core"},
                                {"version", "5.14.0-284.el9"},
                                {"manufacturer", "Red Hat, Inc."},
                                {"size", "99000000"},
                                {"installedDate", "1690000000000"},
                                {"status", "installed"}}},
                              {"kernel-core:x86_64|#2",
                               {{"name", "kernel-core"},
                                {"version", "5.14.0-362.el9"},
                                {"manufacturer", "Red Hat, Inc."},
                                {"size", "100000000000"},
                                {"installedDate", "1700000100000"},
                                {"status", "installed"}}},
                              {"openssl:x86_64",
                               {{"name", "openssl"},
                                {"version", "1:3.0.7-24.el9"},
                                {"manufacturer", ""},
                                {"size", "1000"},
                                {"installedDate", "1700000200000"},
                                {"status", "installed"}}},
                              {"gpg-pubkey",
                               {{"name", "gpg-pubkey"},
                                {"version", "fd431d51-4ae0493b"},
                                {"manufacturer", ""},
                                {"size", "0"},
                                {"installedDate", "1600000000000"},
                                {"status", "installed"}}},
                          });
}

TEST(HostPackagesRpm, DatabasesThatCannotBeRead)
{
    struct Case
    {
        const char* name;
        const char* file;     // below var/lib/rpm
        const char* content;  // written as is; null makes a SQLite database without the Packages table
        bool expectSuccess;
    } cases[] = {
        // The Berkeley DB format is not read: logged, nothing listed, no failure.
        {"Berkeley DB database", "Packages", "a Berkeley DB hash file stands here", true},
        {"a file that is no SQLite database", "rpmdb.sqlite", "not a database, just text that is long enough",
         false},
        {"a SQLite database without the Packages table", "rpmdb.sqlite", nullptr, false},
    };
    // Each case gets its own tree with var/lib/rpm created before the database file is placed.
    for (const Case& c : cases) {
        HostTree tree;
        const std::string path = tree.Root().utf8_string() + "/var/lib/rpm/" + c.file;
        tree.Write("var/lib/rpm/.keep", "");
        if (c.content) {
            tree.Write(std::string("var/lib/rpm/") + c.file, c.content);
        } else {
            // Opening a file that does not exist with sqlite3_open creates a new database; only a
            // table named Other is then added.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE Other (x);", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        CHostMetaDataQueryResult result;
        EXPECT_EQ(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()), c.expectSuccess) << c.name;
        // Whether the query succeeds or fails, no records are expected.
        EXPECT_TRUE(result.IsEmpty()) << c.name;
    }
}

// ---- every kind on this host

TEST(HostMetaDataLive, KeysAreUniqueAndStable)
{
    // The type of the three-argument call used on the real host, with no root argument.
    typedef bool (*Query)(CHostMetaDataQueryResult&, int, const wxString*);
    static const wxString detailed("detailed"), integrityFormat("integrityFormat");
    struct Case
    {
        const char* kind;
        Query query;
        int detail;
        const wxString* options;
        bool stable;  // an unchanged host gives equal records (processes and ports live on)
    } cases[] = {
        {"users", GetHmdUsers, 0, nullptr, true},
        {"groups", GetHmdGroups, 0, nullptr, true},
        {"processes", GetHmdRunningProcesses, 1, &integrityFormat, false},
        {"ports", GetHmdListenPorts, 1, &detailed, false},
        {"installed software", GetHmdInstalledSoftware, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        CHostMetaDataQueryResult first, second;
        // Two queries of each kind, back to back. The keys of the first must be non-empty and
        // unique.
        ASSERT_TRUE(c.query(first, c.detail, c.options)) << c.kind;
        ASSERT_TRUE(c.query(second, c.detail, c.options)) << c.kind;
        std::set<std::string> keys;
        for (const CHostMetaData& record : first) {
            EXPECT_FALSE(record.GetKey().empty()) << c.kind;
            EXPECT_TRUE(keys.insert(U8(record.GetKey())).second)
                << c.kind << ": duplicate key " << U8(record.GetKey());
        }
        // Processes and ports change between calls on a live host, so for them only key uniqueness
        // is checked.
        if (!c.stable) continue;
        // For the stable kinds, keys, order and every attribute list must match between the two
        // queries.
        ASSERT_EQ(KeysOf(first), KeysOf(second)) << c.kind;
        for (size_t i = 0; i < first.GetCount(); ++i)
            EXPECT_EQ(AttributesOf(first[i]), AttributesOf(second[i]))
                << c.kind << ": " << U8(first[i].GetKey());
    }
}

}  // namespace
