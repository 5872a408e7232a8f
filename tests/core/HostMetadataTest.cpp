// Tests of the host metadata queries (core/HostMetadata.h): each kind against
// a fixture tree written to a temporary directory (the root-directory seam),
// compared with values written here, and against this host for sanity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/HostMetadata.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;

namespace {

std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// A fixture root: files written below a temporary directory, parents created.
class HostTree
{
  public:
    void Write(const std::string& relative, const std::string& content)
    {
        MakeParents(relative);
        OrvTest::WriteFile(m_dir / relative, content);
    }
    void Link(const std::string& relative, const std::string& target)
    {
        MakeParents(relative);
        ASSERT_EQ(symlink(target.c_str(), (m_dir / relative).c_str()), 0) << relative;
    }
    void Remove(const std::string& relative) { unlink((m_dir / relative).c_str()); }
    void SetMtime(const std::string& relative, long long seconds)
    {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (m_dir / relative).c_str(), times, 0), 0) << relative;
    }
    wxString Root() const { return wxString::FromUTF8(m_dir.path()); }

  private:
    void MakeParents(const std::string& relative)
    {
        for (size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1))
            mkdir((m_dir / relative.substr(0, slash)).c_str(), 0755);
    }
    OrvTest::TempDir m_dir;
};

typedef std::vector<std::pair<std::string, std::string>> Attributes;

// Every attribute of a record in order, values joined by ",".
Attributes AttributesOf(const CHostMetaData& record)
{
    Attributes out;
    for (const CHostMetaDataAttribute& attribute : record.GetAttributes())
        out.emplace_back(U8(attribute.GetName()), U8(attribute.Print(",")));
    return out;
}

std::string Describe(const Attributes& attributes)
{
    std::string out;
    for (const auto& a : attributes) out += "  " + a.first + "=" + a.second + "\n";
    return out;
}

std::vector<std::string> KeysOf(const CHostMetaDataQueryResult& result)
{
    std::vector<std::string> keys;
    for (const CHostMetaData& record : result) keys.push_back(U8(record.GetKey()));
    return keys;
}

struct RecordCase
{
    std::string key;
    Attributes expected;  // the record's whole attribute list, in order
};

void ExpectRecords(const CHostMetaDataQueryResult& result, const std::vector<RecordCase>& cases)
{
    for (const RecordCase& c : cases) {
        const CHostMetaData* record = result.Find(wxString::FromUTF8(c.key));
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

const long long kDay = 86400000LL;

std::string Str(long long value)
{
    return std::to_string(value);
}

// ---- records

TEST(HostMetaDataRecord, AttributesKeepOrderAndJoinValues)
{
    CHostMetaData record("key");
    record.AppendAttribute("b", "1");
    record.AppendAttribute("a", "x");
    record.AppendAttribute("b", "2");
    record.AddAttribute("empty");
    record.AddAttribute("a");  // exists: unchanged
    EXPECT_EQ(AttributesOf(record), (Attributes{{"b", "1,2"}, {"a", "x"}, {"empty", ""}}));
    wxString value = "untouched";
    EXPECT_FALSE(record.GetAttribute("missing", value));
    EXPECT_EQ(U8(value), "untouched");
    EXPECT_TRUE(record.GetAttribute("empty", value));
    EXPECT_EQ(U8(value), "");
    EXPECT_TRUE(record.GetAttribute("b", value));
    EXPECT_EQ(U8(value), "1,2");
    EXPECT_EQ(record.GetAttribute("B"), nullptr) << "names compare exactly";
    EXPECT_EQ(U8(record.GetAttribute("b")->Print(" | ")), "1 | 2");
}

// ---- users

class HostUsersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const long long t = TimeNowMillis() / kDay;
        today = t;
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
        tree.Write("etc/gshadow",
                   "sudo:!::alice,dave,bob\n"
                   "docker:!:alice:frank\n"
                   "users:!::\n");
    }

    HostTree tree;
    long long today = 0;
};

TEST_F(HostUsersTest, FixtureRecords)
{
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    // File order, the first line of a repeated name, no malformed or NIS lines.
    EXPECT_EQ(KeysOf(result), (std::vector<std::string>{"root", "daemon", "alice", "bob", "carol", "dave",
                                                        "erin", "frank", "gina"}));
    const long long t = today;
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
    tree.Remove("etc/shadow");
    tree.Remove("etc/gshadow");
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    ASSERT_EQ(result.GetCount(), 9u);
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
    for (size_t i = 0; i < first.GetCount(); ++i)
        EXPECT_EQ(AttributesOf(first[i]), AttributesOf(second[i])) << U8(first[i].GetKey());
}

TEST(HostUsersLive, RootHasUidZero)
{
    CHostMetaDataQueryResult result;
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
    EXPECT_FALSE(GetHmdGroups(result, 0, nullptr, tree.Root()));
    EXPECT_TRUE(result.IsEmpty());
    // Users still list, without group names.
    ASSERT_TRUE(GetHmdUsers(result, 0, nullptr, tree.Root()));
    wxString groups;
    ASSERT_TRUE(result.Find("alice") && result.Find("alice")->GetAttribute("groups", groups));
    EXPECT_EQ(U8(groups), "");
}

TEST(HostGroupsLive, RootGroupHasGidZero)
{
    CHostMetaDataQueryResult result;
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
        tree.Write("var/lib/dpkg/updates/0002",
                   "Package: newpkg\nStatus: install ok installed\nArchitecture: amd64\nVersion: 2.0\n"
                   "Maintainer: New <new@example.org>\nInstalled-Size: 1\n");
        tree.Write("var/lib/dpkg/updates/tmp.i", "Package: ignored\nStatus: install ok installed\n");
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
    ASSERT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()));
    // Removed, purged and status-less entries are not listed; the repeated
    // libc6:amd64 keeps its first entry; the journal adds newpkg last.
    EXPECT_EQ(KeysOf(result), (std::vector<std::string>{"adduser:all", "libc6:amd64", "libc6:i386",
                                                        "broken-pkg:amd64", "zlib1g:amd64", "newpkg:amd64"}));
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
    EXPECT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()))
        << "a host without dpkg has no packages";
    EXPECT_TRUE(result.IsEmpty());
}

TEST_F(HostPackagesTest, UnreadableDatabaseFailsTheQuery)
{
    // A directory where the status file should be: it exists but cannot be read as a file.
    tree.Remove("var/lib/dpkg/status");
    tree.Write("var/lib/dpkg/status/x", "");
    CHostMetaDataQueryResult result;
    EXPECT_FALSE(GetHmdInstalledSoftware(result, 0, nullptr, tree.Root()));
    EXPECT_TRUE(result.IsEmpty());
}

TEST(HostPackagesLive, DpkgListsItself)
{
    if (access("/var/lib/dpkg/status", F_OK) != 0) GTEST_SKIP() << "no dpkg database on this host";
    CHostMetaDataQueryResult result;
    ASSERT_TRUE(GetHmdInstalledSoftware(result, 0, nullptr));
    ASSERT_GT(result.GetCount(), 0u);
    bool found = false;
    for (const CHostMetaData& record : result) {
        wxString name, date;
        if (record.GetAttribute("name", name) && name == "dpkg") {
            found = true;
            EXPECT_TRUE(U8(record.GetKey()).rfind("dpkg:", 0) == 0) << U8(record.GetKey());
            ASSERT_TRUE(record.GetAttribute("installedDate", date));
            EXPECT_FALSE(date.empty()) << "dpkg's own file list exists";
        }
    }
    EXPECT_TRUE(found) << "the dpkg package itself is installed";
}

}  // namespace
