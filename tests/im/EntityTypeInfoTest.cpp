// The real-time view of the rules (CEntityTypeInfo) against what the file and
// directory scanners record: for every path of a real tree and a table of
// rules, "a baseline records it" equals "IsIncluded says yes". Also the set
// selection of Init (real-time sets, the rules of a running scan) and the
// unmatched reasons of a miss.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/realtime/EntityTypeInfo.h"
#include "tests/im/OnChangeFixture.h"

using namespace OrvPluginIm;
using OrvTest::W;
using OrvTest::WriteTextFile;

namespace {

std::unique_ptr<CEntityTypeInfo> MakeTypeInfo(const wxString& type)
{
    const CEntityType& entry = EntityTypeNamed(type);
    return std::unique_ptr<CEntityTypeInfo>(
        new CEntityTypeInfo(entry.createSetList(), entry.createKeyMatch()));
}

// Every path below dir (not following links), split by kind.
void Walk(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            dirs.push_back(path);
            Walk(path, files, dirs);
        } else {
            files.push_back(path);
        }
    }
    closedir(d);
}

class EntityTypeInfoTest : public OrvTest::RulesAndTree
{
  protected:
    // A tree with a sibling whose name extends the tree's ("tree1-old").
    void BuildTree()
    {
        for (const char* dir : {"/etc", "/etc/ssh", "/d1", "/d1/sub", "/d2", "/e1", "/app", "/app-old"})
            ASSERT_EQ(mkdir((tree + dir).c_str(), 0755), 0);
        for (const char* file : {"/top", "/a.conf", "/hosts.conf", "/etc/hosts", "/etc/resolv.conf",
                                 "/etc/hosts.conf", "/etc/ssh/sshd_config", "/d1/f", "/d1/x.txt",
                                 "/d1/sub/deep", "/d2/g.conf", "/e1/h", "/app/lib.jar", "/app-old/x.jar"})
            WriteTextFile(tree + file, "x");
        sibling = tree + "-old";
        ASSERT_EQ(mkdir(sibling.c_str(), 0755), 0);
        WriteTextFile(sibling + "/x.conf", "x");
    }
    std::string sibling;
};

}  // namespace

// For each rule, each path of the tree (and of a sibling directory whose name
// starts with the tree's, and the bases themselves) is included in real time
// exactly when a baseline of the type records it.
TEST_F(EntityTypeInfoTest, IncludedExactlyWhenABaselineRecordsIt)
{
    struct Case
    {
        const char* name;
        const char* type;  // "File" or "Directory"
        const char* rule;  // TREE stands for the tree
    } cases[] = {
        {"whole tree", "File", "<FileSet base=\"TREE\"><Attributes><size/></Attributes></FileSet>"},
        {"include *.conf, exclude hosts.conf", "File",
         "<FileSet base=\"TREE\"><Include key=\"*.conf\"/><Exclude key=\"hosts.conf\"/>"
         "<Attributes><size/></Attributes></FileSet>"},
        {"include **/*.conf", "File",
         "<FileSet base=\"TREE\"><Include key=\"**/*.conf\"/><Attributes><size/></Attributes></FileSet>"},
        {"pattern one level down", "File",
         "<FileSet base=\"TREE\"><Include key=\"d1/*\"/><Attributes><size/></Attributes></FileSet>"},
        {"base below the tree", "File",
         "<FileSet base=\"TREE/etc/ssh\"><Attributes><size/></Attributes></FileSet>"},
        {"base without separator boundary", "File",
         "<FileSet base=\"TREE/app\"><Attributes><size/></Attributes></FileSet>"},
        {"wildcard base", "File", "<FileSet base=\"TREE/d*\"><Attributes><size/></Attributes></FileSet>"},
        {"wildcard base with pattern", "File",
         "<FileSet base=\"TREE/d*\"><Include key=\"*.conf\"/><Attributes><size/></Attributes></FileSet>"},
        {"two sets", "File",
         "<FileSet base=\"TREE/etc\"><Include key=\"*.conf\"/><Attributes><size/></Attributes></FileSet>"
         "<FileSet base=\"TREE/d1\"><Attributes><size/></Attributes></FileSet>"},
        {"directories of the tree", "Directory",
         "<DirectorySet base=\"TREE\"><Attributes><permissions/></Attributes></DirectorySet>"},
        {"directories one level down", "Directory",
         "<DirectorySet base=\"TREE\"><Include "
         "key=\"*\"/><Attributes><permissions/></Attributes></DirectorySet>"},
        {"directories below a wildcard base", "Directory",
         "<DirectorySet base=\"TREE/d*\"><Attributes><permissions/></Attributes></DirectorySet>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        BuildTree();
        StoreRule(c.rule);
        Baseline(c.type);
        const std::vector<std::string> recorded = Recorded(c.type);
        const std::set<std::string> recordedSet(recorded.begin(), recorded.end());

        std::unique_ptr<CEntityTypeInfo> info = MakeTypeInfo(W(c.type));
        info->LoadSets(Db());
        info->Init(Db(), true);
        std::vector<std::string> files, dirs;
        Walk(tree, files, dirs);
        Walk(sibling, files, dirs);
        dirs.push_back(tree);  // the base itself, which no walk records
        const bool fileType = std::string(c.type) == "File";
        size_t included = 0;
        for (const std::string& path : std::set<std::string>(fileType ? files.begin() : dirs.begin(),
                                                             fileType ? files.end() : dirs.end())) {
            const std::string key = OrvPluginIm::CFileKey::RawToKey(path).utf8_string();
            OrvCore::Int64Set ids;
            const bool yes = info->IsIncluded(W(key), static_cast<unsigned long>(-1), ids);
            EXPECT_EQ(yes, recordedSet.count(key) == 1) << key;
            if (yes) ++included;
        }
        EXPECT_EQ(included, recorded.size());
        EXPECT_FALSE(recorded.empty());
    }
}

// A base "/x/app" does not cover "/x/app-old/lib.jar": the miss says the key
// lies below no search base.
TEST_F(EntityTypeInfoTest, SearchBaseEndsAtASeparator)
{
    StoreRule("<FileSet base=\"TREE/app\"><Attributes><size/></Attributes></FileSet>");
    std::unique_ptr<CEntityTypeInfo> info = MakeTypeInfo("File");
    info->LoadSets(Db());
    info->Init(Db(), true);
    struct Case
    {
        const char* key;
        bool included;
        int reason;
    } cases[] = {
        {"/app/lib.jar", true, -1},   {"/app/sub/lib.jar", true, -1},
        {"/app-old/x.jar", false, 0}, {"/apple", false, 0},
        {"/app", false, 0},
    };
    for (const Case& c : cases) {
        OrvCore::Int64Set ids;
        int reason = -1;
        EXPECT_EQ(info->IsIncluded(W(tree + c.key), static_cast<unsigned long>(-1), ids, reason), c.included)
            << c.key;
        if (!c.included) {
            EXPECT_EQ(reason, c.reason) << c.key;
        }
    }
}

// Init's selection: with real-time monitoring only sets marked onChange, and
// while the newest scan runs, every set of its rules; without it every set.
// Two directory sets covering a key both answer.
TEST_F(EntityTypeInfoTest, InitSelectsTheSetsToConsult)
{
    StoreRule("<DirectorySet base=\"TREE\"><Attributes><permissions/></Attributes></DirectorySet>", 1, "A");
    StoreRule(
        "<DirectorySet base=\"TREE/d1\" onChange=\"false\"><Attributes><permissions/></Attributes>"
        "</DirectorySet>",
        2, "B");
    const wxString key = W(tree + "/d1/sub");
    auto idsOf = [&](bool onChange, bool limit) {
        std::unique_ptr<CEntityTypeInfo> info = MakeTypeInfo("Directory");
        info->LoadSets(Db());
        info->Init(Db(), onChange, limit);
        OrvCore::Int64Set ids;
        info->IsIncluded(key, 0, ids);
        return ids.size();
    };
    EXPECT_EQ(Scalar("SELECT count(*) FROM DirectorySets WHERE onChange=0"), 1);
    EXPECT_EQ(idsOf(true, false), 1u);
    EXPECT_EQ(idsOf(false, false), 2u);
    // A running scan of rule 2.
    Db().ExecuteUpdate(
        "INSERT INTO Scans (startTime, startingHighestExistingEntityId, incrementalScan) "
        "VALUES (1, 0, 1);");
    Db().ExecuteUpdate(W("INSERT INTO ScanIntegrityRuleIds (scanId, integrityRuleId) VALUES (" +
                         std::to_string(Db().GetLastRowId().GetValue()) + ", 2);"));
    EXPECT_EQ(idsOf(true, true), 2u);
    EXPECT_EQ(idsOf(true, false), 1u);
    Db().ExecuteUpdate("UPDATE Scans SET endTime=2;");
    EXPECT_EQ(idsOf(true, true), 1u);

    // No sets at all: nothing included, reason -1.
    std::unique_ptr<CEntityTypeInfo> none(
        new CEntityTypeInfo(nullptr, EntityTypeNamed("File").createKeyMatch()));
    none->Init(Db(), true);
    OrvCore::Int64Set ids;
    int reason = 5;
    EXPECT_FALSE(none->IsIncluded(key, 0, ids, reason));
    EXPECT_EQ(reason, -1);
}
