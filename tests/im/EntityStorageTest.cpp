// How a scanner's rows are laid out in si.db: the entity rows written at
// matching keep their size when gathering stores their digest (full table
// pages stay full), a row still waiting for its digest reads as "digest not
// computed yet" everywhere, and every per-key statement finds its rows
// through an index. A scanner thread serves synthetic keys of eight
// attributes each, as the scan engine benchmark does, on a real si.db.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

const char* const kNames[] = {"monitorCreated", "monitorGroup",       "monitorLastModified",
                              "monitorOwner",   "monitorPermissions", "monitorSha256",
                              "monitorSize",    "monitorSymLinkPath"};

std::string KeyOf(int i)
{
    char text[64];
    snprintf(text, sizeof text, "/data/d%03d/file-%06d.dat", i / 100, i);
    return text;
}

// Serves keys 0..count-1, each with the eight attributes; stopAfterMatching
// ends the run when gathering would start (the scan stays resumable there).
class SyntheticScanner : public CIntegrityScanThread
{
  public:
    SyntheticScanner(const OrvCore::CDom& dom, int count, bool stopAfterMatching)
        : CIntegrityScanThread(dom), m_count(count), m_stopAfterMatching(stopAfterMatching)
    {
    }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlFileEntitySet; }
    wxString GetThreadName() const override { return "storage-scanner"; }

  protected:
    bool OnGatherAttributeValues() override
    {
        if (m_stopAfterMatching) requestExit();  // the step sees the stop before its first key
        return CIntegrityScanThread::OnGatherAttributeValues();
    }
    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet& set, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        CSqlEntity entity;
        for (int i = 0; i < m_count; ++i) {
            entity.SetToDefaults();
            entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
            entity.SetAttributeValue(&entity.m_entitySetId, set.m_entitySetId);
            entity.SetAttributeValue(&entity.m_integrityRuleId, set.m_integrityRuleId);
            const wxString key = wxString::FromUTF8(KeyOf(i));
            entity.SetAttributeValue(&entity.m_keyCanonical, key);
            entity.SetAttributeValue(&entity.m_key, key);
            InsertEntity(entity);
        }
        return true;
    }
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override
    {
        std::map<wxString, OrvCore::Int64Set> attributes;
        for (EntityInfo& info : entities)
            for (const char* name : kNames) attributes[name].insert(info.entity->m_entityId);
        GatherAttributesOfEntity(key, attributes);
    }
    void RecordAttribute(const wxString& key, const wxString& name, const OrvCore::Int64Set& ids) override
    {
        WriteAttribute(name, name + wxT("-") + key, wxString(), ids);
    }

  private:
    int m_count;
    bool m_stopAfterMatching;
};

class EntityStorage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", wxString::FromUTF8(dir / "work"));
        dom.Set("orp.im.dbPath", wxString::FromUTF8(dir / "si.db"));
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        CSqlFileEntitySet set;
        set.SetAttributeValue(&set.m_integrityRuleId, 1LL);
        set.SQLInsert(Db(), set.GetTableName());
        setId = set.m_entitySetId;
    }
    void TearDown() override { controller->CloseSystemIntegrityDb(); }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(wxString::FromUTF8(sql)); }

    // A scan of type over the set, as the controller starts one.
    long long StartScan(int type) { return OrvTest::StartScan(Db(), type, "File", {1}, {{"File", setId}}); }

    // Runs one scanner thread over the stored subscan until it ends.
    bool Run(long long subscanId, int count, bool stopAfterMatching = false)
    {
        CSqlSubscan subscan;
        subscan.m_subscanId = subscanId;
        EXPECT_TRUE(subscan.SQLLoad(Db(), CSqlSubscans::ElementName()));
        SyntheticScanner scanner(dom, count, stopAfterMatching);
        scanner.SetSubscan(subscan);
        EXPECT_TRUE(scanner.start());
        scanner.join();
        return scanner.ReachedFinished();
    }

    OrvTest::TempDir dir;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
    long long setId = 0;
};

// Matching writes each version before its digest is known and gathering
// stores the digest later; the row must already have its final size, or
// every full page of the table splits when the digests arrive (a table
// that ends 11% empty instead of full).
TEST_F(EntityStorage, BaselineLeavesTheEntityTablePagesFull)
{
    const int count = 4000;
    ASSERT_TRUE(Run(StartScan(S::ScanBaseline), count));
    ASSERT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND " +
                     SystemIntegrityDigestStoredCondition().utf8_string() + ";"),
              count);
    const long long pages = Scalar("SELECT count(*) FROM dbstat WHERE name='Entitys' AND pagetype='leaf';");
    ASSERT_GT(pages, 50);
    // The last leaf is the one being filled; every other should be full
    // but for less than a row's length.
    const long long unused = Scalar(
        "SELECT sum(unused) FROM dbstat WHERE name='Entitys' AND pagetype='leaf' AND pageno<>(SELECT "
        "max(pageno) FROM dbstat WHERE name='Entitys' AND pagetype='leaf');");
    const long long pageSize = Scalar("PRAGMA page_size;");
    EXPECT_LT(static_cast<double>(unused) / ((pages - 1) * pageSize), 0.03)
        << unused << " bytes unused in " << pages - 1 << " full leaf pages";
}

// A version matched but not gathered yet holds the pending placeholder in
// place of its digest, and a time; it reads as "not computed yet" to the
// row class and to the SQL condition, and the resumed scan stores its
// digest in place.
TEST_F(EntityStorage, AMatchedVersionWaitsForItsDigestAtItsFinalSize)
{
    const int count = 50;
    const long long subscan = StartScan(S::ScanBaseline);
    ASSERT_FALSE(Run(subscan, count, true));
    ASSERT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File';"), count);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND " +
                     SystemIntegrityDigestStoredCondition().utf8_string() + ";"),
              0);
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND attributeHash=zeroblob(20) AND "
               "whenScanned>0;"),
        count);
    const long long before = Scalar("SELECT sum(payload) FROM dbstat WHERE name='Entitys';");
    {
        wxSQLite3ResultSet rows = Db().ExecuteQuery("SELECT * FROM Entitys WHERE entityType='File';");
        CSqlEntity row;
        int loaded = 0;
        while (rows.NextRow()) {
            ASSERT_TRUE(row.SQLLoad(rows));
            EXPECT_TRUE(row.IsAttributeHashNull()) << row.m_keyCanonical;
            ++loaded;
        }
        EXPECT_EQ(loaded, count);
    }

    ASSERT_TRUE(Run(subscan, count));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND " +
                     SystemIntegrityDigestStoredCondition().utf8_string() + " AND length(attributeHash)=20;"),
              count);
    EXPECT_EQ(Scalar("SELECT sum(payload) FROM dbstat WHERE name='Entitys';"), before)
        << "storing the digests changed the rows' size";
    EXPECT_EQ(CSqlEntity::PendingAttributeHash().size(), 20u) << "the placeholder is as long as a digest";
}

}  // namespace
