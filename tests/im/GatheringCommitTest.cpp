// Every commit of the gathering step must leave si.db resumable: the stored
// checkpoint covers every key whose attribute rows are committed. A commit
// that stores the rows of the last keys without the checkpoint that covers
// them leaves, when the agent is killed right after it, keys that the resumed
// scan gathers a second time: before the attribute table had its key that
// doubled their rows, now the second insert breaks the key and the scan
// fails. The scanner below checks the stored state after each of its
// commits, keeps a copy of si.db as a kill would leave it at the first commit
// that breaks the rule, and the test resumes the scan on that copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;

namespace {

typedef CIntegrityScanThread S;

bool CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return static_cast<bool>(out);
}

// A File scanner serving keys with two attributes each, committing by the
// clock (one transaction for the whole test unless told otherwise).
class KeysScanner : public CIntegrityScanThread
{
  public:
    KeysScanner(const OrvCore::CDom& dom, const std::map<std::string, std::string>& sizes)
        : CIntegrityScanThread(dom), m_sizes(sizes)
    {
    }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlFileEntitySet; }
    wxString GetThreadName() const override { return "test-scanner"; }

    // Check the stored state after each commit of this subscan, keeping a
    // copy of si.db (and its log) in snapshotDir at the first broken one.
    long long subscanId = 0;
    std::string dbPath, snapshotDir;
    std::vector<std::string> violations;  // on the scanner thread; read after join
    // "keyCanonical|key|entityType" of each entity row gathering was given.
    std::vector<std::string> gathered;

  protected:
    bool OnThreadStartup() override
    {
        const bool ok = CIntegrityScanThread::OnThreadStartup();
        SetCommitInterval(3600 * 1000);
        return ok;
    }
    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet& set, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        for (const auto& entry : m_sizes) {
            const wxString key = wxString::FromUTF8(entry.first);
            if (!GetCheckpoint().empty() &&
                CompareCheckpointInfoToEntity(S::StepMatchEntities, set, key) >= 0)
                continue;
            CSqlEntity entity;
            entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
            entity.SetAttributeValue(&entity.m_entitySetId, set.m_entitySetId);
            entity.SetAttributeValue(&entity.m_integrityRuleId, set.m_integrityRuleId);
            entity.SetAttributeValue(&entity.m_keyCanonical, key);
            entity.SetAttributeValue(&entity.m_key, key);
            InsertEntity(entity);
            SetCheckpoint(wxString::Format("%lld:%s", set.m_entitySetId, key));
            WriteSubscan();
            CommitIfIntervalElapsed();
        }
        return true;
    }
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override
    {
        std::map<wxString, OrvCore::Int64Set> attributes;
        for (EntityInfo& info : entities) {
            const CSqlEntity& e = *info.entity;
            gathered.push_back((e.m_keyCanonical + "|" + e.m_key + "|" + e.m_entityType).utf8_string());
            attributes["monitorSize"].insert(info.entity->m_entityId);
            attributes["monitorOwner"].insert(info.entity->m_entityId);
        }
        GatherAttributesOfEntity(key, attributes);
    }
    void RecordAttribute(const wxString& key, const wxString& name, const OrvCore::Int64Set& ids) override
    {
        const wxString value =
            name == "monitorSize" ? wxString::FromUTF8(m_sizes.at(key.utf8_string())) : wxString("root");
        WriteAttribute(name, value, wxString(), ids);
    }
    void OnTransactionCommitted() override
    {
        CIntegrityScanThread::OnTransactionCommitted();
        if (subscanId == 0) return;
        wxSQLite3Database& db = GetConnection()->Db();
        wxSQLite3ResultSet row =
            db.ExecuteQuery(wxString::Format("SELECT s.scanStep, ifnull(s.checkpointInfo, ''), "
                                             "c.startingHighestExistingEntityId FROM Subscans s "
                                             "JOIN Scans c ON c.scanId=s.scanId WHERE s.subscanId=%lld;",
                                             subscanId));
        if (!row.NextRow()) return;
        const int step = row.GetInt(0);
        const wxString checkpoint = row.GetString(1);
        const long long start = row.GetInt64(2).GetValue();
        row.Finalize();
        if (step >= S::StepPostProcessing || step < S::StepMatchEntities) return;
        // Before gathering nothing is gathered; during it, only keys up to the checkpoint.
        wxSQLite3Statement uncovered = db.PrepareStatement(
            "SELECT group_concat(keyCanonical) FROM Entitys e WHERE entityId>?1 AND entityType='File' AND "
            "(?2 OR keyCanonical>?3) AND EXISTS (SELECT 1 FROM Attributes a WHERE a.entityId=e.entityId);");
        uncovered.Bind(1, wxLongLong(start));
        uncovered.Bind(2, step < S::StepGatherAttributeValues ? 1 : 0);
        uncovered.Bind(3, checkpoint);
        wxSQLite3ResultSet keys = uncovered.ExecuteQuery();
        if (!keys.NextRow() || keys.IsNull(0)) return;
        violations.push_back(wxString::Format("step %d, checkpoint '%s', gathered after it: %s", step,
                                              checkpoint, keys.GetString(0))
                                 .utf8_string());
        if (violations.size() == 1 && !snapshotDir.empty()) {
            // What a kill now would leave: the file and its log as committed.
            CopyFile(dbPath, snapshotDir + "/si.db");
            CopyFile(dbPath + "-wal", snapshotDir + "/si.db-wal");
        }
    }

  private:
    std::map<std::string, std::string> m_sizes;
};

class GatheringCommits : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dom = DomFor(dir / "si.db");
        OrvTest::Controller controller(dom);
        ASSERT_TRUE(controller.OpenSystemIntegrityDb());
        CSqlFileEntitySet set;
        set.SetAttributeValue(&set.m_integrityRuleId, 1LL);
        set.SQLInsert(controller.GetDb()->Db(), set.GetTableName());
        setId = set.m_entitySetId;
        controller.CloseSystemIntegrityDb();
    }

    OrvCore::CDom DomFor(const std::string& path)
    {
        OrvCore::CDom d = OrvCore::CDom::CreateIsolated();
        d.Set("app.path.work", wxString::FromUTF8(dir.path()));
        d.Set("orp.im.dbPath", wxString::FromUTF8(path));
        return d;
    }

    // A new scan of the set (0 baseline, 1 incremental) with one File subscan; its id.
    long long StartScan(int type)
    {
        OrvTest::Controller controller(dom);
        EXPECT_TRUE(controller.OpenSystemIntegrityDb());
        const long long subscanId =
            OrvTest::StartScan(controller.GetDb()->Db(), type, "File", {1}, {{"File", setId}});
        controller.CloseSystemIntegrityDb();
        return subscanId;
    }

    // Runs (or resumes) the subscan on the file of d; whether it finished.
    bool Run(const OrvCore::CDom& d, const std::string& path, long long subscanId,
             const std::map<std::string, std::string>& sizes, std::vector<std::string>* violations = nullptr,
             const std::string& snapshotDir = std::string())
    {
        CSqlSubscan subscan;
        {
            wxSQLite3Database db;
            db.Open(wxString::FromUTF8(path));
            subscan.m_subscanId = subscanId;
            subscan.SQLLoad(db, CSqlSubscans::ElementName());
            db.Close();
        }
        KeysScanner scanner(d, sizes);
        scanner.SetSubscan(subscan);
        if (violations) {
            scanner.subscanId = subscanId;
            scanner.dbPath = path;
            scanner.snapshotDir = snapshotDir;
        }
        scanner.start();
        scanner.join();
        if (violations) *violations = scanner.violations;
        lastGathered = scanner.gathered;
        return scanner.ReachedFinished();
    }

    // "key|name|value" of every attribute row of the current File versions,
    // and the number of rows that share a version and name with another.
    static std::vector<std::string> CurrentRows(const std::string& path, long long& doubled)
    {
        wxSQLite3Database db;
        db.Open(wxString::FromUTF8(path));
        std::vector<std::string> rows;
        wxSQLite3ResultSet r = db.ExecuteQuery(
            "SELECT e.keyCanonical, a.name, a.value FROM Entitys e JOIN Attributes a ON "
            "a.entityId=e.entityId "
            "WHERE e.entityType='File' AND e.supercededBy ISNULL ORDER BY 1, 2, 3;");
        while (r.NextRow())
            rows.push_back((r.GetString(0) + "|" + r.GetString(1) + "|" + r.GetString(2)).utf8_string());
        r.Finalize();
        doubled = db.ExecuteScalar(
            "SELECT count(*) FROM Attributes a WHERE EXISTS (SELECT 1 FROM Attributes b WHERE "
            "b.entityId=a.entityId "
            "AND b.name=a.name AND b.attributeId<>a.attributeId);");
        db.Close();
        return rows;
    }

    OrvTest::TempDir dir;
    OrvCore::CDom dom;
    long long setId = 0;
    std::vector<std::string> lastGathered;  // of the last Run
};

std::map<std::string, std::string> Sizes(const std::string& value)
{
    std::map<std::string, std::string> sizes;
    for (int i = 0; i < 6; ++i) sizes["/k" + std::to_string(i)] = value + std::to_string(i);
    return sizes;
}

}  // namespace

// All keys of a scan fall into one transaction, which the end of gathering
// commits: the checkpoint (or the step after gathering) must be stored with
// them. A copy of si.db taken at a commit that breaks that, resumed as after
// a kill, must still end with one row per attribute of each version.
TEST_F(GatheringCommits, NoCommitLeavesGatheredKeysAfterTheStoredCheckpoint)
{
    const struct Case
    {
        const char* name;
        int type;
        std::string values;
    } cases[] = {
        {"baseline", 0, "1"},
        {"incremental, every key changed", 1, "2"},
    };
    const std::string path = dir / "si.db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long subscanId = StartScan(c.type);
        const std::string snapshot = dir / (std::string("killed-") + std::to_string(c.type));
        ASSERT_EQ(mkdir(snapshot.c_str(), 0700), 0);
        std::vector<std::string> violations;
        ASSERT_TRUE(Run(dom, path, subscanId, Sizes(c.values), &violations, snapshot));
        for (const std::string& v : violations) ADD_FAILURE() << "commit without its checkpoint: " << v;
        long long doubled = 0;
        const std::vector<std::string> expected = CurrentRows(path, doubled);
        EXPECT_EQ(doubled, 0);
        EXPECT_EQ(expected.size(), 12u);
        if (violations.empty()) continue;
        // What the agent finds after a kill at that commit: the resumed
        // scan must end with the rows of the uninterrupted one.
        const std::string copy = snapshot + "/si.db";
        EXPECT_TRUE(Run(DomFor(copy), copy, subscanId, Sizes(c.values))) << "the resumed scan failed";
        EXPECT_EQ(CurrentRows(copy, doubled), expected);
        EXPECT_EQ(doubled, 0);
    }
}

// Gathering reads the entity rows back (ASCII texts without the result
// set's conversion): every key arrives as it was recorded, whatever its
// characters.
TEST_F(GatheringCommits, GatheringGetsEveryKeyAsRecorded)
{
    std::map<std::string, std::string> sizes;
    for (const char* key : {"/plain", "/caf\xc3\xa9", "/\xe6\x97\xa5\xf0\x9f\x98\x80", "/sp ace", "/x~y!"})
        sizes[key] = "1";
    const std::string path = dir / "si.db";
    ASSERT_TRUE(Run(dom, path, StartScan(0), sizes));
    std::vector<std::string> expected;
    for (const auto& entry : sizes) expected.push_back(entry.first + "|" + entry.first + "|File");
    EXPECT_EQ(lastGathered, expected);
}
