// Delivery to the host: GetEntities, GetEvents, GetStatus, DumpBaseline and
// the denormalized purge, on real si.db files written by real file scans
// (over trees in temp directories) or by the row classes, and the Lua glue
// of the four host functions from real Lua states.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/LuaDom.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/lua/im-plugin.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/model/OutputObjects.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/LuaFixture.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;
using T = CSystemIntegrityThread;

namespace {

// kNull = LLONG_MIN is a sentinel that cannot collide with the -1, 0 and positive ids the tests
// write, so AddVersion and AddEvent can tell "leave NULL" from a real value.
const long long kNull = LLONG_MIN;  // "write NULL" for the row writers below

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

std::string U(const wxString& s)
{
    return s.utf8_string();
}

// The value starts at 0, which is what the caller sees if GetMetric does not write it.
int Metric(const char* name)
{
    int value = 0;
    GetMetric(name, value);
    return value;
}

// Collects log lines of one component while it lives (trace switched on).
class LogCapture
{
  public:
    explicit LogCapture(const char* component) : m_component(component)
    {
        // Tracing is switched on for this component only, so trace lines such as GetEntities'
        // "processed ... rows" reach the observer.
        OrvCore::SetTraceComponents(component);
        // The observer may be called from scanner or other threads while the test reads, so every
        // access to m_lines takes m_lock.
        OrvCore::SetLogObserver(
            [this](OrvCore::LogLevel, const wxString& component, const wxString& message) {
                std::lock_guard<std::mutex> hold(m_lock);
                if (component == m_component) m_lines.push_back(U(message));
            });
    }
    // The observer is cleared in the destructor because the lambda captures this; a later log call
    // would otherwise reach a destroyed object. Trace components are reset so other tests run
    // without trace.
    ~LogCapture()
    {
        OrvCore::SetLogObserver({});
        OrvCore::SetTraceComponents("");
    }
    bool Contains(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Contains does substring matching, so callers can check a fragment of a longer trace
        // line.
        for (const std::string& line : m_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    wxString m_component;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace

class Delivery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // tree is the directory the scans walk, and work is the app work directory where dumps and
        // agent events are written.
        tree = tmp / "tree";
        work = tmp / "work";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        dbPath = tmp / "si.db";
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(dbPath));
        dom.Set("app.sqlite.busyTimeoutMs", 10000);
        controller.reset(new OrvTest::Controller(dom));
        // The controller opens si.db at the path set in orp.im.dbPath; every helper below uses its
        // connection.
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        // Event mode, the denormalized purge state and the statistics are static and process-wide,
        // so they are reset here and in TearDown to keep tests independent.
        S::SetEventMode(S::EventModeNormalized);
        T::ResetDenormalizedPurgeState();
        ResetAllStatistics();
    }
    void TearDown() override
    {
        controller->CloseSystemIntegrityDb();
        S::SetEventMode(S::EventModeNormalized);
        T::ResetDenormalizedPurgeState();
    }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    // ExecuteScalar returns the first column of the first row, so the queries passed here select a
    // single value.
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    void Exec(const std::string& sql) { Db().ExecuteUpdate(W(sql)); }

    // ---- real scans of the tree
    void WriteFile(const std::string& relative, const std::string& content)
    {
        OrvTest::WriteFile(tree + "/" + relative, content);
    }
    void StoreRule(int id = 1)
    {
        CIntegrityRule rule;
        // The rule covers the whole tree with size, sha256 and lastModified. Its id defaults to 1,
        // which the tests expect as the versions' integrityRuleId.
        const std::string xml =
            "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"Tree\"><FileSet base=\"" + tree +
            "\"><Attributes><size/><sha256/><lastModified/></Attributes></FileSet>" + "</IntegrityRule>";
        ASSERT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
    }
    // A scan as the controller starts it (marker row for the starting id,
    // Scans row, its rules, one File subscan); returns the subscan id.
    long long StartScan(int type, long long* scanIdOut = nullptr)
    {
        // The rule ids come from the stored rules, so StoreRule must run before StartScan. The
        // startTime of 1000 and the later endTime of 2000 are arbitrary but ordered.
        OrvTest::ScanStart start;
        start.type = type;
        start.entityTypes = {"File"};
        start.ruleIds = OrvTest::StoredRuleIds(Db());
        start.keepMarker = false;
        start.startTime = 1000;
        const OrvTest::OpenedScan opened = OrvTest::OpenScan(Db(), start);
        if (scanIdOut) *scanIdOut = opened.scanId;
        return opened.subscanId;
    }
    // Runs the subscan's scanner on its own thread to the end of the subscan.
    void RunSubscan(long long subscanId)
    {
        CSqlSubscan row;
        row.m_subscanId = subscanId;
        // The subscan row is reloaded from the database so that the scanner sees exactly what
        // StartScan stored.
        ASSERT_TRUE(row.SQLLoad(Db(), CSqlSubscans::ElementName()));
        std::unique_ptr<S> scanner(S::CreateIntegrityScanThread(dom, nullptr, row));
        ASSERT_NE(scanner, nullptr);
        scanner->SetSubscan(row);
        ASSERT_TRUE(scanner->start());
        // join blocks until the scanner thread ends. ASSERTs in this void helper only leave the
        // helper, so callers keep going after a failure.
        scanner->join();
        ASSERT_FALSE(scanner->WasAborted());
        ASSERT_TRUE(scanner->ReachedFinished());
    }
    // What the controller does when every subscan has finished.
    void CloseScan(long long scanId)
    {
        // An endTime and endingHighestExistingEntityId mark the scan as completed. Until this
        // update, its versions and events are held back and no history is purged.
        Exec(
            "UPDATE Scans SET endTime=2000, endingHighestExistingEntityId=(SELECT MAX(entityId) FROM "
            "Entitys) "
            "WHERE scanId=" +
            std::to_string(scanId));
    }
    // Scan runs a whole scan: start, run the one subscan, then close.
    long long Scan(int type)
    {
        long long scanId = 0;
        const long long subscanId = StartScan(type, &scanId);
        RunSubscan(subscanId);
        CloseScan(scanId);
        return scanId;
    }

    // ---- rows written with the row classes
    long long AddVersion(const std::string& key, long long ruleId, const std::string& hash,
                         long long supercededBy,
                         const std::vector<std::pair<std::string, std::string>>& attributes = {})
    {
        // Every version gets whenScanned 1234, which the tests then expect as the delivered
        // fingerprinted time and the dumped Recorded column. A hash of "NULL" leaves the hash
        // unset. A supercededBy of kNull leaves NULL (a current version); -1 marks obsolete
        // history and 0 a version awaiting confirmation.
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
        entity.SetAttributeValue(&entity.m_integrityRuleId, ruleId);
        entity.SetAttributeValue(&entity.m_keyCanonical, W(key));
        entity.SetAttributeValue(&entity.m_key, W(key));
        entity.SetAttributeValue(&entity.m_whenScanned, 1234LL);
        if (hash != "NULL") entity.SetAttributeHash(hash);
        if (supercededBy != kNull) entity.SetSupercededBy(supercededBy);
        entity.SQLInsert(Db(), CSqlEntitys::ElementName());
        for (const auto& a : attributes) {
            CSqlAttribute attribute;
            attribute.SetAttributeValue(&attribute.m_entityId, entity.m_entityId);
            attribute.SetAttributeValue(&attribute.m_name, W(a.first));
            attribute.SetAttributeValue(&attribute.m_value, W(a.second));
            // The friendly value is "friendly " plus the value, so a test can check it was
            // delivered from the stored row unchanged.
            attribute.SetAttributeValue(&attribute.m_friendlyValue, W("friendly " + a.second));
            attribute.SQLInsert(Db(), CSqlAttributes::ElementName());
        }
        return entity.m_entityId;
    }
    long long AddEvent(long long recorded, long long was = kNull, long long is = kNull, int change = 2)
    {
        CSqlIntegrityEvent event;
        event.SetAttributeValue(&event.m_recorded, recorded);
        event.SetAttributeValue(&event.m_status, -1);
        event.SetAttributeValue(&event.m_integrityRuleId, 1LL);
        event.SetAttributeValue(&event.m_change, change);
        event.SetAttributeValue(&event.m_severity, 2);
        if (was != kNull)
            event.SetAttributeValue(&event.m_wasEntity, was);
        else
            event.SetAttributeNull(&event.m_wasEntity);
        if (is != kNull)
            event.SetAttributeValue(&event.m_isEntity, is);
        else
            event.SetAttributeNull(&event.m_isEntity);
        event.SetAttributeValue(&event.m_key, wxString("/k"));
        return event.SQLInsert(Db(), CSqlIntegrityEvents::ElementName());
    }

    // ---- the host's calls
    std::unique_ptr<CEntitys> Entities(long long last, int max, int* codeOut = nullptr,
                                       std::string* messageOut = nullptr)
    {
        int code = 0;
        wxString message;
        // GetEntities returns null on failure and reports the reason through code and message;
        // this wrapper passes both back through the optional out parameters.
        std::unique_ptr<CEntitys> result(T::GetEntities(dom, last, max, code, message));
        if (codeOut) *codeOut = code;
        if (messageOut) *messageOut = U(message);
        return result;
    }
    std::vector<long long> EntityIds(const CEntitys& entities)
    {
        std::vector<long long> ids;
        for (const OrvCore::XMLObject* item : entities.Children())
            ids.push_back(static_cast<const CEntity*>(item)->m_id);
        return ids;
    }
    // The ids GetEvents returns; {-1} when it returned null.
    std::vector<long long> Events(long long last, long long highest = 0, int max = 1000, long long from = 0,
                                  long long to = 0, int* codeOut = nullptr)
    {
        int code = 0;
        wxString message;
        std::unique_ptr<OrvCore::XMLObjectList> list(
            T::GetEvents(dom, last, highest, from, to, max, code, message));
        if (codeOut) *codeOut = code;
        // {-1} can never be a real list of ids, so it lets callers tell a null answer from an
        // empty page.
        if (!list) return {-1};
        std::vector<long long> ids;
        for (const OrvCore::XMLObject* item : list->Children())
            ids.push_back(static_cast<const CIntegrityEvent*>(item)->m_integrityEventId);
        return ids;
    }
    std::vector<long long> StoredEventIds()
    {
        std::vector<long long> ids;
        wxSQLite3ResultSet r = Db().ExecuteQuery("SELECT integrityEventId FROM IntegrityEvents ORDER BY 1;");
        while (r.NextRow()) ids.push_back(r.GetInt64(0).GetValue());
        return ids;
    }
    // Range is inclusive at both ends, so Range(37, 100) has 64 ids; when first > last the result
    // is empty.
    static std::vector<long long> Range(long long first, long long last)
    {
        std::vector<long long> ids;
        for (long long id = first; id <= last; ++id) ids.push_back(id);
        return ids;
    }

    // Overwrites a leaf page of table in the middle of its tree with garbage
    // (after a checkpoint, with the controller's connection closed): reading
    // the table then fails part way with "database disk image is malformed".
    void DamageLeafPageOf(const std::string& table)
    {
        // The second-highest leaf page of the table is chosen, not the last one, so a read gets
        // part way through before it fails. The table must span at least two leaf pages. The
        // dbstat virtual table supplies the page numbers.
        const long long page = Scalar("SELECT pageno FROM dbstat WHERE name='" + table +
                                      "' AND pagetype='leaf' ORDER BY pageno DESC LIMIT 1 OFFSET 1");
        ASSERT_GT(page, 1);
        const long long pageSize = Scalar("PRAGMA page_size");
        // The TRUNCATE checkpoint moves every page out of the WAL into the main file. Without it,
        // a newer copy in the WAL would hide the damage.
        Exec("PRAGMA wal_checkpoint(TRUNCATE);");
        // The connection is closed so that it neither serves the page from its cache nor writes it
        // back. Callers must reopen the database afterwards.
        controller->CloseSystemIntegrityDb();
        FILE* f = fopen(dbPath.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Pages are numbered from 1: page 5 with 4096-byte pages starts at byte 16384.
        ASSERT_EQ(fseek(f, (page - 1) * pageSize, SEEK_SET), 0);
        const std::string garbage(pageSize, '\xa5');
        ASSERT_EQ(fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
        fclose(f);
    }

    // Members are destroyed in reverse order, so the controller closes si.db before tmp removes
    // the directory holding it.
    OrvTest::TempDir tmp;
    std::string tree, work, dbPath;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
};

// ---------------------------------------------------------------- GetEntities

// Three deliverable versions and a limit of 2: the two lowest ids, with their
// fields and attribute rows in name order; the trace counts all three rows.
TEST_F(Delivery, GetEntitiesDeliversTheLowestIdsWithTheirAttributes)
{
    WriteFile("a", "alpha");
    WriteFile("b", "beta");
    WriteFile("c", "gamma");
    StoreRule();
    // The baseline scan writes one File version for each of the three files, with the stored
    // rule's three attributes.
    Scan(S::ScanBaseline);
    ASSERT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File'"), 3);
    LogCapture log(T::s_Trace);
    // Cursor 0 and a limit of 2: the lowest two ids are delivered although three rows qualify.
    std::unique_ptr<CEntitys> entities = Entities(0, 2);
    ASSERT_NE(entities, nullptr);
    ASSERT_EQ(entities->GetCount(), 2u);
    std::vector<long long> expected;
    wxSQLite3ResultSet r = Db().ExecuteQuery("SELECT entityId FROM Entitys ORDER BY 1 LIMIT 2;");
    while (r.NextRow()) expected.push_back(r.GetInt64(0).GetValue());
    EXPECT_EQ(EntityIds(*entities), expected);
    EXPECT_TRUE(log.Contains("processed 2 rows out of 3 rows rowsSkipped 0"));

    const CEntity& first = *static_cast<const CEntity*>(entities->Children()[0]);
    CSqlEntity row;
    row.m_entityId = first.m_id;
    ASSERT_TRUE(row.SQLLoad(Db(), CSqlEntitys::ElementName()));
    EXPECT_EQ(U(first.m_type), "File");
    EXPECT_EQ(first.m_integrityRuleId, 1);
    EXPECT_EQ(first.m_key, row.m_key);
    EXPECT_EQ(first.m_fingerprinted, row.m_whenScanned);
    EXPECT_EQ(first.m_fastHash.size(), 40u);  // a SHA-1 digest in hex
    std::vector<std::string> names;
    for (const OrvCore::XMLObject* a : first.m_entityAttributes.Children())
        names.push_back(U(static_cast<const CEntityAttribute*>(a)->m_name));
    // Attribute rows come back sorted by name, not in the order the rule lists them (size, sha256,
    // lastModified).
    EXPECT_EQ(names, (std::vector<std::string>{"lastModified", "sha256", "size"}));
    EXPECT_EQ(Metric("entitiesSentToHUB"), 2);
}

// Versions without a key, a rule or a digest are skipped and counted; a
// stored timestamp is delivered as milliseconds since 1970 under the
// timestamp names only.
TEST_F(Delivery, GetEntitiesSkipsUnfinishedVersionsAndConvertsTimestamps)
{
    dom.Set("app.mode.protectWindows", true);  // makes the conversion visible
    // A Windows FILETIME counts 100 ns ticks from 1601; adding 1234 ms in those ticks gives a
    // value that converts to 1234 ms since 1970.
    const std::string fileTime = std::to_string(116444736000000000LL + 1234LL * 10000);
    // Each of these four versions lacks one requirement: an empty key, a NULL hash, an empty hash,
    // or rule 0. All four are skipped, which gives rowsSkipped 4.
    AddVersion("", 1, "h", kNull);
    AddVersion("/nohash", 1, "NULL", kNull);
    AddVersion("/emptyhash", 1, "", kNull);
    AddVersion("/norule", 0, "h", kNull);
    // The two-byte hash 0x01 0xab is delivered as the lowercase hex "01ab".
    const long long good = AddVersion("/good", 1, std::string("\x01\xab", 2), kNull,
                                      {{"size", fileTime}, {"lastModified", fileTime}, {"created", "x"}});
    LogCapture log(T::s_Trace);
    std::unique_ptr<CEntitys> entities = Entities(0, 10);
    ASSERT_NE(entities, nullptr);
    ASSERT_EQ(EntityIds(*entities), std::vector<long long>{good});
    EXPECT_TRUE(log.Contains("rowsSkipped 4"));
    const CEntity& e = *static_cast<const CEntity*>(entities->Children()[0]);
    EXPECT_EQ(U(e.m_fastHash), "01ab");
    const std::map<std::string, std::string> stored = {
        {"size", fileTime}, {"lastModified", fileTime}, {"created", "x"}};
    std::map<std::string, std::string> values;
    for (const OrvCore::XMLObject* a : e.m_entityAttributes.Children()) {
        const CEntityAttribute& attribute = *static_cast<const CEntityAttribute*>(a);
        values[U(attribute.m_name)] = U(attribute.m_value);
        EXPECT_EQ(U(attribute.m_friendlyValue), "friendly " + stored.at(U(attribute.m_name)));
    }
    // Only the timestamp name lastModified is converted. size keeps the identical number, and
    // created keeps "x".
    EXPECT_EQ(values["lastModified"], "1234");
    EXPECT_EQ(values["size"], fileTime);
    EXPECT_EQ(values["created"], "x");  // not a number: left as stored
}

TEST_F(Delivery, GetEntitiesAnswersNullWhileAScanRunsOrWithoutDatabase)
{
    AddVersion("/a", 1, "h", kNull);
    struct Case
    {
        const char* name;
        const char* flag;
        bool missingDb;
        int code;
        const char* message;
    } cases[] = {
        {"baseline running", "orp.im.bBaselineScanRunning", false, 0, "Integrity scan in progress"},
        {"scan running", "orp.im.bScanRunning", false, 0, "Integrity scan in progress"},
        {"no database", nullptr, true, 500, "Error opening integrity monitoring database."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its condition and restores it at the end of the loop, so the cases do not
        // depend on one another.
        if (c.flag) dom.Set(c.flag, true);
        if (c.missingDb) dom.Set("orp.im.dbPath", W(tmp / "missing.db"));
        int code = 0;
        std::string message;
        EXPECT_EQ(Entities(0, 10, &code, &message), nullptr);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        if (c.flag) dom.SetNil(c.flag);
        dom.Set("orp.im.dbPath", W(dbPath));
    }
    // A missing database is reported, not created empty.
    EXPECT_EQ(access((tmp / "missing.db").c_str(), F_OK), -1);  // nothing created
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 1);
}

// The host's cursor purges the history it holds (obsolete and replaced
// versions at or below it) with their attribute rows; current versions and
// versions awaiting confirmation stay.
TEST_F(Delivery, GetEntitiesPurgesHeldHistoryWithItsAttributeRows)
{
    // The versions are: gone (obsolete history), current, awaiting (0), replaced (later pointed at
    // its replacement), replacement, and laterHistory (obsolete history above the cursor).
    const long long gone = AddVersion("/gone", 1, "h", -1, {{"size", "1"}});
    const long long current = AddVersion("/cur", 1, "h", kNull, {{"size", "2"}});
    const long long awaiting = AddVersion("/await", 1, "h", 0, {{"size", "3"}});
    const long long replaced = AddVersion("/rep", 1, "h", 0, {{"size", "4"}});
    const long long replacement = AddVersion("/rep", 1, "h", kNull, {{"size", "5"}});
    Exec("UPDATE Entitys SET supercededBy=" + std::to_string(replacement) +
         " WHERE entityId=" + std::to_string(replaced));
    const long long laterHistory = AddVersion("/later", 1, "h", -1, {{"size", "6"}});
    // The cursor is the replacement's id. History at or below it is purged: gone and replaced.
    // laterHistory lies above the cursor, so it is delivered rather than purged.
    std::unique_ptr<CEntitys> entities = Entities(replacement, 10);
    ASSERT_NE(entities, nullptr);
    EXPECT_EQ(EntityIds(*entities), std::vector<long long>{laterHistory});
    std::vector<long long> left;
    wxSQLite3ResultSet r = Db().ExecuteQuery("SELECT entityId FROM Entitys ORDER BY 1;");
    while (r.NextRow()) left.push_back(r.GetInt64(0).GetValue());
    EXPECT_EQ(left, (std::vector<long long>{current, awaiting, replacement, laterHistory}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Attributes WHERE entityId IN (" + std::to_string(gone) + "," +
                     std::to_string(replaced) + ")"),
              0);
    // Six attribute rows minus those of the two purged versions leaves 4.
    EXPECT_EQ(Scalar("SELECT count(*) FROM Attributes"), 4);
    EXPECT_EQ(Metric("entitiesDeleted"), 2);
}

// si.db replaced by a new file: the host's entity cursor is above every id
// the file handed out; delivery starts over and no history is purged.
TEST_F(Delivery, AnEntityCursorFromAReplacedDatabaseStartsOver)
{
    const long long history = AddVersion("/h", 1, "h", -1);
    const long long current = AddVersion("/c", 1, "h", kNull);
    // 1000 is above every id this file holds, so GetEntities treats the cursor as belonging to
    // another file and delivers from the start without purging.
    std::unique_ptr<CEntitys> entities = Entities(1000, 10);
    ASSERT_NE(entities, nullptr);
    EXPECT_EQ(EntityIds(*entities), (std::vector<long long>{history, current}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 2);
    // With a cursor this file handed out, the history version at or below it is purged, leaving 1
    // row.
    entities = Entities(current, 10);  // a cursor this file gave out
    ASSERT_NE(entities, nullptr);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 1);
}

// A scan that is open but paused (the flags are clear between its runs) holds
// versions it replaced and versions it wrote: neither GetEntities nor the
// denormalized purge deletes any of them, and the host gets none of the open
// scan's versions until the scan has completed.
TEST_F(Delivery, NothingIsPurgedWhileAScanIsOpen)
{
    WriteFile("a", "alpha");
    WriteFile("b", "beta");
    StoreRule();
    Scan(S::ScanBaseline);
    WriteFile("a", "alpha, changed");
    long long scanId = 0;
    RunSubscan(StartScan(S::ScanIncremental, &scanId));  // finished, but the scan is not closed
    // Versions above startingHighestExistingEntityId were written by the open scan and must not be
    // delivered yet.
    const long long start =
        Scalar("SELECT startingHighestExistingEntityId FROM Scans WHERE scanId=" + std::to_string(scanId));
    // supercededBy > 0 marks the baseline version of "a" that the incremental scan replaced.
    const long long oldVersion = Scalar("SELECT entityId FROM Entitys WHERE supercededBy>0");
    ASSERT_GT(oldVersion, 0);
    ASSERT_GT(Scalar("SELECT count(*) FROM Attributes WHERE entityId=" + std::to_string(oldVersion)), 0);
    const long long rowsBefore = Scalar("SELECT count(*) FROM Entitys");

    // A cursor above every id would otherwise start delivery over; it must purge nothing either.
    std::unique_ptr<CEntitys> entities = Entities(1000000, 100);
    ASSERT_NE(entities, nullptr);
    entities = Entities(0, 100);
    ASSERT_NE(entities, nullptr);
    for (long long id : EntityIds(*entities))
        EXPECT_LE(id, start) << "a version of the open scan was delivered";
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), rowsBefore);

    // In denormalized mode the first purge call disarms, and three GetStatus heartbeats then arm
    // it again. The second call still deletes nothing because the scan is open.
    S::SetEventMode(S::EventModeDenormalized);
    controller->purgeEntitiesInDenormalizedMode();  // disarms
    for (int i = 0; i < 3; ++i) delete T::GetStatus(dom);
    controller->purgeEntitiesInDenormalizedMode();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), rowsBefore);
    EXPECT_GT(Scalar("SELECT count(*) FROM Attributes WHERE entityId=" + std::to_string(oldVersion)), 0);

    // Completed: the history goes, with its attribute rows.
    CloseScan(scanId);
    controller->purgeEntitiesInDenormalizedMode();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityId=" + std::to_string(oldVersion)), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Attributes WHERE entityId=" + std::to_string(oldVersion)), 0);
    entities = Entities(0, 100);
    ASSERT_NE(entities, nullptr);
    // Once the scan has closed, delivery reaches the highest entity id, including the versions the
    // scan wrote.
    EXPECT_EQ(EntityIds(*entities).back(), Scalar("SELECT max(entityId) FROM Entitys"));
}

// ---------------------------------------------------------------- GetEvents

TEST_F(Delivery, GetEventsLimitsAndHighestEntityId)
{
    // The recursive CTE inserts 20001 events in a single statement.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20001) "
        "INSERT INTO IntegrityEvents (recorded, status, change) SELECT i, -1, 1 FROM n;");
    struct Case
    {
        const char* name;
        int max;
        size_t count;
    } cases[] = {{"zero", 0, 1}, {"negative", -5, 1}, {"seven", 7, 7}, {"50000", 50000, 20000}};
    // A max of 0 or below gives 1 event, 7 gives 7, and 50000 is capped at 20000 although 20001
    // exist.
    for (const Case& c : cases) EXPECT_EQ(Events(0, 0, c.max).size(), c.count) << c.name;

    Exec("DELETE FROM IntegrityEvents;");
    const long long e1 = AddEvent(1, 5, 6);
    const long long e2 = AddEvent(2, kNull, 9);
    AddEvent(3, 10, 11);
    AddEvent(4, 2, 3);
    // With highest = 10, e1 (5 to 6) and e2 (NULL to 9) qualify. The third event refers to 11, and
    // delivery stops there, so the fourth event (2 to 3) is not delivered although its ids are
    // below 10. Event order stays unbroken.
    EXPECT_EQ(Events(0, 10), (std::vector<long long>{e1, e2}));
    // A highest of 0 sets no limit, so all four events are delivered.
    EXPECT_EQ(Events(0, 0).size(), 4u);
}

TEST_F(Delivery, GetEventsRetainsTheLastAcknowledgedEvents)
{
    for (int i = 0; i < 100; ++i) AddEvent(i);
    // Cursor 100 acknowledges events 1 to 100. The default keeps the last 64, which deletes 1 to
    // 36.
    EXPECT_EQ(Events(100), std::vector<long long>{});
    EXPECT_EQ(StoredEventIds(), Range(37, 100));  // 1 to 36 deleted, 64 kept
    // The retain count is read from a string too; with 10, only 91 to 100 stay.
    dom.Set("orp.im.eventsToRetain", wxString("10"));
    EXPECT_EQ(Events(100), std::vector<long long>{});
    EXPECT_EQ(StoredEventIds(), Range(91, 100));
}

// A stale cursor never deletes an event the host has not received: a
// negative retain counts as 0, ids keep growing after every event was
// deleted (deactivation), and a cursor from a replaced si.db is recognised.
TEST_F(Delivery, AStaleEventCursorDeletesNoUndeliveredEvent)
{
    // A negative retain deletes only what the cursor acknowledged.
    for (int i = 0; i < 10; ++i) AddEvent(i);
    // A negative retain counts as 0: cursor 4 deletes events 1 to 4 and nothing the host has not
    // acknowledged.
    dom.Set("orp.im.eventsToRetain", -5);
    EXPECT_EQ(Events(4), Range(5, 10));
    EXPECT_EQ(StoredEventIds(), Range(5, 10));

    // Deactivation empties the table; the next events still get higher ids.
    dom.Set("orp.im.eventsToRetain", 0);
    Exec("DELETE FROM IntegrityEvents;");
    // Even after the table is emptied and vacuumed, the next id is 11, not 1: the sequence
    // high-water mark survives.
    controller->GetDb()->Vacuum();
    const long long next = AddEvent(20);
    AddEvent(21);
    EXPECT_EQ(next, 11);
    EXPECT_EQ(Events(10), Range(11, 12));
    EXPECT_EQ(StoredEventIds(), Range(11, 12));

    // si.db replaced by a new one: the host's cursor (12) is above every id
    // the new file handed out; nothing is deleted and delivery starts over.
    controller->CloseSystemIntegrityDb();
    // Deleting the file makes the next open create a new si.db whose event ids start again at 1.
    ASSERT_EQ(unlink(dbPath.c_str()), 0);
    ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    for (int i = 0; i < 5; ++i) AddEvent(i);
    dom.SetNil("orp.im.eventsToRetain");
    // Cursor 1000 is above every id of the new file, so GetEvents starts over at 1 and deletes
    // nothing.
    EXPECT_EQ(Events(1000), Range(1, 5));
    EXPECT_EQ(StoredEventIds(), Range(1, 5));
}

// Events from a real incremental scan, delivered page by page; the last
// ids the host acknowledged are purged on the next call.
TEST_F(Delivery, GetEventsDeliversScanEventsInIdOrderPageByPage)
{
    for (int i = 0; i < 7; ++i) WriteFile("f" + std::to_string(i), "v1 " + std::to_string(i));
    StoreRule();
    Scan(S::ScanBaseline);
    for (int i = 0; i < 7; ++i) WriteFile("f" + std::to_string(i), "v2 " + std::to_string(i));
    Scan(S::ScanIncremental);
    const std::vector<long long> all = StoredEventIds();
    ASSERT_GE(all.size(), 7u);
    // With no events retained, each page's cursor deletes every event up to it, and the final
    // empty page leaves the table empty.
    dom.Set("orp.im.eventsToRetain", 0);
    std::vector<long long> delivered;
    long long cursor = 0;
    for (int page = 0; page < 20; ++page) {
        // highest is the current maximum entity id, so no event is held back by the entity limit.
        const std::vector<long long> ids = Events(cursor, Scalar("SELECT max(entityId) FROM Entitys"), 3);
        ASSERT_NE(ids, std::vector<long long>{-1});
        if (ids.empty()) break;
        delivered.insert(delivered.end(), ids.begin(), ids.end());
        cursor = ids.back();
    }
    EXPECT_EQ(delivered, all);
    // With no retained ids, the last call's cursor acknowledged everything.
    EXPECT_EQ(StoredEventIds(), std::vector<long long>{});
    const long long more = AddEvent(7);
    int code = 0;
    dom.Set("orp.im.bScanRunning", true);
    // A scan in progress gives null with code 0 (not an error) when no time range is given.
    EXPECT_EQ(Events(cursor, 0, 10, 0, 0, &code), std::vector<long long>{-1});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Events(cursor, 0, 10, 1, 0),
              std::vector<long long>{more});  // a time range is answered during a scan
}

// With a time range, a caller that pages by lastEventId gets every event of
// the range; without a cursor it gets the newest of the range.
TEST_F(Delivery, GetEventsWithATimeRangePagesFromTheCursor)
{
    // Events 1 to 10 are recorded at 1001 to 1010; events 11 and 12 are recorded at 5011 and 5012.
    for (int i = 1; i <= 12; ++i) AddEvent(i <= 10 ? 1000 + i : 5000 + i);  // 11 and 12 out of the range
    // With no cursor and max 3, the newest three of the range are delivered: 8, 9 and 10.
    EXPECT_EQ(Events(0, 0, 3, 1001, 1010), (std::vector<long long>{8, 9, 10}));
    std::vector<long long> delivered;
    long long cursor = 1;
    for (int page = 0; page < 10; ++page) {
        const std::vector<long long> ids = Events(cursor, 0, 3, 1001, 1010);
        if (ids.empty()) break;
        delivered.insert(delivered.end(), ids.begin(), ids.end());
        cursor = ids.back();
    }
    // Paging from cursor 1 delivers every later event of the range in id order: 2 to 10.
    EXPECT_EQ(delivered, Range(2, 10));
    // from = 1006 with no upper bound matches 6 to 12; none of them is at or below cursor 4.
    EXPECT_EQ(Events(4, 0, 100, 1006, 0), (std::vector<long long>{6, 7, 8, 9, 10, 11, 12}));
    // The range up to 1003 holds ids 1 to 3, all at or below cursor 4, so the page is empty.
    EXPECT_EQ(Events(4, 0, 100, 0, 1003), std::vector<long long>{});
}

// A row that does not load is skipped, logged and counted; the events after
// it are still delivered.
TEST_F(Delivery, GetEventsSkipsARowThatDoesNotLoad)
{
    const long long first = AddEvent(1);
    // The change column holds text, and the next row's status is beyond the 32-bit range. Neither
    // row loads.
    Exec("INSERT INTO IntegrityEvents (recorded, status, change) VALUES (2, -1, 'not a change code');");
    Exec("INSERT INTO IntegrityEvents (recorded, status, change) VALUES (3, 99999999999, 1);");
    const long long last = AddEvent(4);
    EXPECT_EQ(Events(0), (std::vector<long long>{first, last}));
    EXPECT_EQ(Metric("integrityEventsSkipped"), 2);
    // The rows that failed to load are also skipped when paging from first.
    EXPECT_EQ(Events(first), std::vector<long long>{last});
}

// An abort of a scan never takes away an event the host has not received,
// even when the versions it refers to were purged as delivered history.
TEST_F(Delivery, AnAbortedScanLosesNoUndeliveredEvent)
{
    WriteFile("a", "alpha");
    WriteFile("b", "beta");
    WriteFile("c", "gamma");
    StoreRule();
    Scan(S::ScanBaseline);
    // eventCursor is the last event of the baseline; everything above it is still undelivered.
    const long long eventCursor = Scalar("SELECT ifnull(max(integrityEventId),0) FROM IntegrityEvents");
    WriteFile("a", "alpha, changed");
    ASSERT_EQ(unlink((tree + "/b").c_str()), 0);
    Scan(S::ScanIncremental);
    const std::vector<long long> undelivered = StoredEventIds();
    ASSERT_GE(undelivered.size(), 2u);
    // The host takes the entities (and with its next call purges the
    // replaced versions these events refer to), not yet the events.
    std::unique_ptr<CEntitys> entities = Entities(0, 1000);
    ASSERT_NE(entities, nullptr);
    // The second call, with the first call's last id as cursor, purges the replaced and obsolete
    // versions the new events refer to.
    entities = Entities(EntityIds(*entities).back(), 1000);
    ASSERT_NE(entities, nullptr);
    ASSERT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE supercededBy=-1 OR supercededBy>0"), 0);

    WriteFile("c", "gamma, changed");
    RunSubscan(StartScan(S::ScanIncremental));
    // The subscan ran but its scan was never closed; DeleteIncompleteScanData removes that
    // unfinished scan's data.
    controller->DeleteIncompleteScanData();
    std::vector<long long> received = Events(eventCursor);
    for (long long id : undelivered) {
        if (id > eventCursor) {
            EXPECT_NE(std::find(received.begin(), received.end(), id), received.end())
                << "event " << id << " lost";
        }
    }
}

// The events of an open scan wait, like its versions, until it completes;
// a time range (diagnosis) shows them.
TEST_F(Delivery, EventsOfAnOpenScanWaitForItsCompletion)
{
    WriteFile("a", "alpha");
    WriteFile("b", "beta");
    StoreRule();
    Scan(S::ScanBaseline);
    const long long cursor = Scalar("SELECT ifnull(max(integrityEventId),0) FROM IntegrityEvents");
    WriteFile("a", "alpha, changed");
    long long scanId = 0;
    RunSubscan(StartScan(S::ScanIncremental, &scanId));
    // A time range (from = 1) shows the open scan's events for diagnosis.
    const std::vector<long long> scanEvents = Events(cursor, 0, 100, 1, 0);
    ASSERT_FALSE(scanEvents.empty());
    EXPECT_EQ(Events(cursor), std::vector<long long>{});
    // Even a high entity limit does not release the open scan's events.
    EXPECT_EQ(Events(cursor, 1000000), std::vector<long long>{});
    CloseScan(scanId);
    EXPECT_EQ(Events(cursor), scanEvents);
}

// A database error while reading comes back as code 500 with the error's
// text, and is written as agent event 3010.
TEST_F(Delivery, DatabaseErrorsComeBackAsCode500AndAgentEvent3010)
{
    // 400 long keys and 800 events with 300-character keys make both tables span many leaf pages,
    // so DamageLeafPageOf can find a leaf that is not the last one.
    for (int i = 0; i < 400; ++i) {
        AddVersion("/file" + std::to_string(i) + std::string(200, 'k'), 1, "h", kNull);
        AddEvent(i);
    }
    Exec(
        "INSERT INTO IntegrityEvents (recorded, status, change, key) SELECT recorded, status, change, "
        "printf('%.300c', 'k') FROM IntegrityEvents;");
    DamageLeafPageOf("Entitys");
    ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    // Damaging IntegrityEvents closes the connection that was just reopened, so both calls below
    // open si.db on their own.
    DamageLeafPageOf("IntegrityEvents");
    int code = 0;
    std::string message;
    EXPECT_EQ(Entities(0, 1000, &code, &message), nullptr);
    EXPECT_EQ(code, 500);
    EXPECT_NE(message.find("malformed"), std::string::npos) << message;
    EXPECT_EQ(Events(0, 0, 20000, 0, 0, &code), std::vector<long long>{-1});
    EXPECT_EQ(code, 500);
    // agent_events.jsonl is in the work directory; both errors must be recorded there with event
    // number 3010.
    const std::string events = OrvTest::ReadFile(work + "/agent_events.jsonl");
    EXPECT_NE(events.find("GetEntities() error accessing si.db: "), std::string::npos) << events;
    EXPECT_NE(events.find("GetEvents() error accessing si.db: "), std::string::npos) << events;
    EXPECT_NE(events.find("3010"), std::string::npos) << events;
    // The database is reopened so that TearDown closes an open connection.
    ASSERT_TRUE(controller->OpenSystemIntegrityDb());
}

// ---------------------------------------------------------------- GetStatus

TEST_F(Delivery, GetStatusReportsPendingScans)
{
    struct Case
    {
        std::vector<const char*> flags;
        int mask;
    } cases[] = {
        {{}, 0},
        {{"orp.im.bNeedRebuildBaseline"}, 1},
        {{"orp.im.bRulesChanged"}, 1},
        {{"orp.im.bNeedIncrementalScan"}, 2},
        {{"orp.im.bOnChangeDataAvailable"}, 4},
        {{"orp.im.bNeedPseudoRealtimeScan"}, 8},
        {{"orp.im.bRulesChanged", "orp.im.bNeedIncrementalScan", "orp.im.bOnChangeDataAvailable",
          "orp.im.bNeedPseudoRealtimeScan"},
         15},
    };
    const char* all[] = {"orp.im.bNeedRebuildBaseline", "orp.im.bRulesChanged", "orp.im.bNeedIncrementalScan",
                         "orp.im.bOnChangeDataAvailable", "orp.im.bNeedPseudoRealtimeScan"};
    for (const Case& c : cases) {
        // All five flags are cleared before each case, so only that case's flags are set.
        for (const char* flag : all) dom.SetNil(flag);
        for (const char* flag : c.flags) dom.Set(flag, true);
        std::unique_ptr<CImScanStatus> status(T::GetStatus(dom));
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->m_pendingScanBitmask, c.mask) << c.mask;
        EXPECT_EQ(status->GetState(), OrvCore::CScanStatus::Idle);
        EXPECT_EQ(status->m_imScanType, CImScanStatus::ImIdle);
        // With the normalized event mode that SetUp sets, the capability mask is 3 and eventMode
        // is 1.
        EXPECT_EQ(status->m_imCapabilityMask, 3);
        EXPECT_EQ(status->m_eventMode, 1);
    }
}

TEST_F(Delivery, GetStatusReportsTheRunningScan)
{
    AddVersion("/a", 1, "h", kNull);
    const long long highest = AddVersion("/b", 1, "h", kNull);
    // A version without a hash is not fetchable, so highestEntityId stays at the id of "/b".
    AddVersion("/c", 1, "NULL", kNull);  // unfinished: not fetchable
    {
        std::unique_ptr<CImScanStatus> status(T::GetStatus(dom));
        EXPECT_EQ(status->m_highestEntityId, highest);
        EXPECT_EQ(status->m_percentComplete, 0);
    }
    long long scanId = 0;
    StartScan(S::ScanPseudoRealtime, &scanId);
    // Together with the File subscan from StartScan there are three subscans, one of them ended: 1
    // of 3 gives 33.
    for (int i = 0; i < 2; ++i) {
        CSqlSubscan subscan;
        subscan.SetAttributeValue(&subscan.m_scanId, scanId);
        subscan.SetAttributeValue(&subscan.m_entityType, wxString("Directory"));
        if (i == 0) subscan.SetAttributeValue(&subscan.m_endTime, 5LL);
        subscan.SQLInsert(Db(), CSqlSubscans::ElementName());
    }
    {
        std::unique_ptr<CImScanStatus> status(T::GetStatus(dom));
        EXPECT_EQ(status->GetState(), OrvCore::CScanStatus::InProgress);
        EXPECT_EQ(status->m_imScanType, CImScanStatus::ImPseudoRealtime);
        EXPECT_EQ(status->m_percentComplete, 33);  // 1 of 3
        EXPECT_EQ(status->m_highestEntityId, 0);   // while the scan runs
    }
    // With vmsafeGuest set, the scan type is still reported but percentComplete is 0.
    dom.Set("orv.mode.vmsafeGuest", true);
    {
        std::unique_ptr<CImScanStatus> status(T::GetStatus(dom));
        EXPECT_EQ(status->m_imScanType, CImScanStatus::ImPseudoRealtime);
        EXPECT_EQ(status->m_percentComplete, 0);
    }
    dom.SetNil("orv.mode.vmsafeGuest");
    CloseScan(scanId);
    std::unique_ptr<CImScanStatus> status(T::GetStatus(dom));
    EXPECT_EQ(status->GetState(), OrvCore::CScanStatus::Idle);
    // NULL <> zeroblob(20) is NULL, so versions without a hash are excluded, as in GetStatus.
    EXPECT_EQ(status->m_highestEntityId,
              Scalar("SELECT max(entityId) FROM Entitys WHERE attributeHash<>zeroblob(20)"));

    dom.Set("orp.im.dbPath", W(tmp / "missing.db"));
    // With no database, GetStatus still answers; highestEntityId is 0.
    status.reset(T::GetStatus(dom));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->m_highestEntityId, 0);
}

// ------------------------------------------------- the denormalized purge

TEST_F(Delivery, DenormalizedPurgeWaitsForThreeHeartbeatsAndAMinute)
{
    AddVersion("/old", 1, "h", -1, {{"size", "1"}});
    AddVersion("/cur", 1, "h", kNull);
    // Event mode 1 never purges, however often the host polls.
    for (int i = 0; i < 5; ++i) {
        delete T::GetStatus(dom);
        controller->purgeEntitiesInDenormalizedMode();
    }
    EXPECT_EQ(T::GetDenormalizedHeartbeat(), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 2);

    S::SetEventMode(S::EventModeDenormalized);
    delete T::GetStatus(dom);
    controller->purgeEntitiesInDenormalizedMode();  // the first idle pass disarms and restarts the count
    EXPECT_EQ(T::GetDenormalizedHeartbeat(), 0);
    // Each round purges first and only then counts a heartbeat. Each purge therefore sees at most
    // 2 heartbeats and deletes nothing.
    for (int beats = 1; beats <= 3; ++beats) {
        controller->purgeEntitiesInDenormalizedMode();
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 2) << beats - 1 << " heartbeats";
        delete T::GetStatus(dom);
        EXPECT_EQ(T::GetDenormalizedHeartbeat(), beats);
    }
    delete T::GetStatus(dom);
    EXPECT_EQ(T::GetDenormalizedHeartbeat(), 3);  // counts up to 3 only
    // After three heartbeats the purge deletes the history version and its attribute row.
    controller->purgeEntitiesInDenormalizedMode();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Attributes"), 0);
    // Too soon for another purge.
    AddVersion("/old2", 1, "h", -1);
    // A second purge right after the first is refused as too soon, so the new history row stays.
    controller->purgeEntitiesInDenormalizedMode();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys"), 2);
}

// ---------------------------------------------------------------- DumpBaseline

class DumpBaselineTest : public Delivery
{
  protected:
    // On failure the returned path must be empty. On success it must be work/im/im_baseline.txt,
    // and the file's text is returned.
    std::string Dump(int expected)
    {
        wxString path;
        EXPECT_EQ(T::DumpBaseline(dom, path), expected);
        if (expected != 0) {
            EXPECT_TRUE(path.empty());
            return std::string();
        }
        EXPECT_EQ(U(path), work + "/im/im_baseline.txt");
        return OrvTest::ReadFile(U(path));
    }
    // Files left beside the dump ("im_baseline.txt.*").
    int TemporaryFiles()
    {
        int count = 0;
        DIR* d = opendir((work + "/im").c_str());
        if (!d) return -1;
        while (dirent* e = readdir(d)) count += std::string(e->d_name).rfind("im_baseline.txt.", 0) == 0;
        closedir(d);
        return count;
    }
};

TEST_F(DumpBaselineTest, WritesTheCurrentVersionsWithRulesAndAttributes)
{
    Exec("INSERT INTO IntegrityRules (integrityRuleId, identifier, name) VALUES (7, '42', 'Rule seven');");
    dom.Set("app.mode.protectWindows", true);
    const std::string fileTime = std::to_string(116444736000000000LL + 99LL * 10000);
    // Version a has its attributes listed out of name order and a FILETIME lastModified. Version b
    // has rule 99, which IntegrityRules lacks, and is awaiting confirmation (0).
    const long long a = AddVersion("/a", 7, "h", kNull, {{"size", "5"}, {"lastModified", fileTime}});
    const long long b = AddVersion("/b", 99, "h", 0);
    // History (-1) and versions without a hash are left out of the dump.
    AddVersion("/history", 7, "h", -1, {{"size", "1"}});
    AddVersion("/unfinished", 7, "NULL", kNull);
    const long long c = AddVersion("/long", 7, "h", kNull, {{"x", std::string(5000, 'v')}});
    const std::string text = Dump(0);
    // The attribute field of "/long" is cut to 4094 characters, then "]" closes it.
    const std::string longLine = std::to_string(c) + ";NULL;42 - Rule seven;File;/long;1234;" +
                                 ("[x=" + std::string(5000, 'v')).substr(0, 4094) + "]\n";
    // A version without attributes has no Attributes field at all. A missing rule prints "none",
    // and a NULL supercededBy prints "NULL".
    EXPECT_EQ(text, "EntityId;SupercededBy;RuleID-RuleName;Type;Key;Recorded;Attributes\n" +
                        std::to_string(a) + ";NULL;42 - Rule seven;File;/a;1234;[lastModified=99,size=5]\n" +
                        std::to_string(b) + ";0;none;File;/b;1234\n" + longLine);
    struct stat st;
    ASSERT_EQ(stat((work + "/im/im_baseline.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DumpBaselineTest, RefusesWhileScanningOrWithoutDatabase)
{
    struct Case
    {
        const char* name;
        const char* flag;
        bool missingDb;
        int code;
    } cases[] = {
        {"baseline running", "orp.im.bBaselineScanRunning", false, -1},
        {"scan running", "orp.im.bScanRunning", false, -2},
        {"no database", nullptr, true, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.flag) dom.Set(c.flag, true);
        if (c.missingDb) dom.Set("orp.im.dbPath", W(tmp / "missing.db"));
        Dump(c.code);
        // Refused calls leave no dump file behind.
        EXPECT_EQ(access((work + "/im/im_baseline.txt").c_str(), F_OK), -1);
        if (c.flag) dom.SetNil(c.flag);
        dom.Set("orp.im.dbPath", W(dbPath));
    }
}

// A dump that fails part way (a database error, a full disk) reports a
// negative code and leaves the last complete dump as it was.
TEST_F(DumpBaselineTest, AFailedOrPartialDumpIsNeverReportedAsDone)
{
    // 400 long keys make the dump far larger than 4 KB, so the limit below stops it part way.
    for (int i = 0; i < 400; ++i)
        AddVersion("/file" + std::to_string(i) + std::string(200, 'k'), 1, "h", kNull, {{"size", "1"}});
    const std::string complete = Dump(0);
    ASSERT_FALSE(complete.empty());

    // The file cannot grow past 4 KB (as on a full disk) while writing.
    {
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
        // process.
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        Dump(-5);
        // The original limit and signal handler are restored before any further check.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(OrvTest::ReadFile(work + "/im/im_baseline.txt"), complete);
    // A failed dump leaves neither a partial dump nor a temporary file; the previous complete dump
    // stays.
    EXPECT_EQ(TemporaryFiles(), 0);

    // A damaged leaf page of Entitys: the read fails part way.
    DamageLeafPageOf("Entitys");
    Dump(-4);
    EXPECT_EQ(OrvTest::ReadFile(work + "/im/im_baseline.txt"), complete);
    EXPECT_EQ(TemporaryFiles(), 0);
    // DamageLeafPageOf closed the connection, so it is reopened for TearDown.
    ASSERT_TRUE(controller->OpenSystemIntegrityDb());
}

// ---------------------------------------------------------------- concurrency

// Host threads poll GetStatus and page through GetEvents while a scanner
// writes: no call fails and every event arrives once, in id order.
TEST_F(Delivery, HostThreadsReadWhileAScannerWrites)
{
    const int kFiles = 150;
    for (int i = 0; i < kFiles; ++i) WriteFile("f" + std::to_string(i), "v1 " + std::to_string(i));
    StoreRule();
    Scan(S::ScanBaseline);
    for (int i = 0; i < kFiles; ++i) WriteFile("f" + std::to_string(i), "v2 " + std::to_string(i));
    // Every event of the coming scan gets an id above `before`.
    const long long before = Scalar("SELECT ifnull(max(integrityEventId),0) FROM IntegrityEvents");
    dom.Set("orp.im.eventsToRetain", 0);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<long long> delivered;
    long long cursor = before;
    // page fetches up to 7 events after the cursor and moves the cursor to the last one. It
    // returns whether the page held any event, which lets the drain loop below stop on the first
    // empty page.
    auto page = [&] {
        int code = 0;
        wxString message;
        std::unique_ptr<OrvCore::XMLObjectList> list(T::GetEvents(dom, cursor, 0, 0, 0, 7, code, message));
        if (!list) {
            ++failures;
            return false;
        }
        for (const OrvCore::XMLObject* item : list->Children())
            delivered.push_back(static_cast<const CIntegrityEvent*>(item)->m_integrityEventId);
        if (!delivered.empty()) cursor = delivered.back();
        return list->GetCount() > 0;
    };
    // The events and status threads run for as long as the scan does. cursor and delivered are
    // used by the events thread alone until it is joined.
    std::thread events([&] {
        while (!done.load()) page();
    });
    std::thread status([&] {
        while (!done.load()) {
            std::unique_ptr<CImScanStatus> s(T::GetStatus(dom));
            if (!s) ++failures;
        }
    });
    long long scanId = 0;
    RunSubscan(StartScan(S::ScanIncremental, &scanId));
    CloseScan(scanId);
    done = true;
    events.join();
    status.join();
    // After the scan has closed, this loop drains whatever the polling thread had not yet seen.
    while (page()) {
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(static_cast<int>(delivered.size()), kFiles);
    for (size_t i = 1; i < delivered.size(); ++i) EXPECT_LT(delivered[i - 1], delivered[i]);
    // sqlite_sequence holds the highest id ever assigned, so the delivered ids must run without a
    // gap from before + 1 to it.
    EXPECT_EQ(delivered,
              Range(before + 1, Scalar("SELECT seq FROM sqlite_sequence WHERE name='IntegrityEvents'")));
}

// ---------------------------------------------------------------- Lua glue

class DeliveryLua : public LuaFixture
{
  protected:
    void SetUp() override
    {
        LuaFixture::SetUp();
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(tmp / "work"));
        dom.Set("orp.im.dbPath", W(tmp / "si.db"));
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        S::SetEventMode(S::EventModeNormalized);
        OrvCore::Lua::PushDom(L, dom);
        lua_setglobal(L, "dom");
        // im is an alias for SLB.im.ImThread, which the cases below call through.
        ASSERT_EQ(Run("im = SLB.im.ImThread"), "");
    }
    void TearDown() override
    {
        controller->CloseSystemIntegrityDb();
        LuaFixture::TearDown();
    }
    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }

    OrvTest::TempDir tmp;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
};

TEST_F(DeliveryLua, AFirstArgumentThatIsNotADomIsAnArgumentError)
{
    const char* functions[] = {"GetEntities", "GetEvents", "GetStatus", "DumpBaseline"};
    // The bad first arguments are: none, a string, nil, a table, a number, and an enum value; none
    // of these is a Dom.
    const char* arguments[] = {"", "'dom'", "nil", "{}", "42", "SLB.im.ScanStatus.Idle"};
    for (const char* f : functions) {
        for (const char* a : arguments) {
            const std::string call = std::string("im.") + f + "(" + a + ")";
            const std::string error = Run("local x = " + call);
            EXPECT_NE(error.find("bad argument #1"), std::string::npos) << call << ": " << error;
            EXPECT_NE(error.find("orv.Dom object expected"), std::string::npos) << call << ": " << error;
        }
    }
}

TEST_F(DeliveryLua, NumbersConvertAsTheHostPassesThem)
{
    struct Case
    {
        const char* lua;  // the argument's expression
        long long asInt64;
        int asInt32;
    } cases[] = {
        {"nil", 0, 0},
        {"7", 7, 7},
        {"7.9", 7, 0},  // lua_tointeger refuses a non-integral float
        {"-7.9", -7, 0},
        {"0/0", LLONG_MIN, 0},
        {"1e300", LLONG_MAX, 0},
        {"-1e300", LLONG_MIN, 0},
        {"'12'", 12, 12},
        {"'x'", 0, 0},
        {"math.maxinteger", LLONG_MAX, INT_MAX},
        {"math.mininteger", LLONG_MIN, INT_MIN},
        {"2^40", 1099511627776LL, INT_MAX},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(luaL_dostring(L, (std::string("return ") + c.lua).c_str()), LUA_OK) << c.lua;
        EXPECT_EQ(LuaNumberToInt64(L, -1), c.asInt64) << c.lua;
        EXPECT_EQ(LuaIntegerToInt32(L, -1), c.asInt32) << c.lua;
        lua_settop(L, 0);
    }
    // Index 5 is above the empty stack's top and reads as 0.
    EXPECT_EQ(LuaNumberToInt64(L, 5), 0);  // a missing argument
}

TEST_F(DeliveryLua, ResultsHaveTheShapeOfTheObjects)
{
    Db().ExecuteUpdate(
        "INSERT INTO IntegrityRules (integrityRuleId, identifier, name) VALUES (1, '1', 'R');");
    CSqlEntity entity;
    entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
    entity.SetAttributeValue(&entity.m_integrityRuleId, 1LL);
    entity.SetAttributeValue(&entity.m_keyCanonical, wxString("/etc/x"));
    entity.SetAttributeValue(&entity.m_key, wxString("/etc/x"));
    // The 20-byte hash shows up in Lua as a 40-character hex fastHash.
    entity.SetAttributeHash(std::string(20, '\x11'));
    entity.SQLInsert(Db(), CSqlEntitys::ElementName());
    CSqlAttribute attribute;
    attribute.SetAttributeValue(&attribute.m_entityId, entity.m_entityId);
    attribute.SetAttributeValue(&attribute.m_name, wxString("size"));
    attribute.SetAttributeValue(&attribute.m_value, wxString("12"));
    attribute.SQLInsert(Db(), CSqlAttributes::ElementName());
    Db().ExecuteUpdate(
        "INSERT INTO IntegrityEvents (recorded, status, change, isEntity, key) "
        "VALUES (5, -1, 1, 1, '/etc/x'), (6, -1, 2, 1, '/etc/x');");
    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"#im.GetEntities(dom, 0, 10)", "1"},
        {"im.GetEntities(dom, 0, 10)[1].key", "/etc/x"},
        {"im.GetEntities(dom, 0, 10)[1].type", "File"},
        {"#im.GetEntities(dom, 0, 10)[1].fastHash", "40"},
        {"im.GetEntities(dom, 0, 10)[1].Attributes[1].name", "size"},
        {"im.GetEntities(dom, 0, 10)[1].Attributes[1].value", "12"},
        {"#im.GetEntities(dom, 1, 10)", "0"},
        {"#im.GetEvents(dom, 0, 0, 0, 0, 10)", "2"},
        {"im.GetEvents(dom, 0, 0, 0, 0, 10)[2].integrityEventId", "2"},
        {"im.GetEvents(dom, 0, 0, 0, 0, 10)[2].change", "2"},
        {"im.GetEvents(dom, 0, 0, 0, 0, 10)[1].key", "nil"},  // only a time range gives the row's columns
        {"im.GetEvents(dom, 0, 0, 1, 0, 10)[1].key", "/etc/x"},
        {"#im.GetEvents(dom, 0/0, 0, 0, 0)", "1"},  // maxEvents missing: 1
        {"im.GetStatus(dom).eventMode", "1"},
        {"im.GetStatus(dom).state", "4"},
        {"im.GetStatus(dom).highestEntityId", "1"},
        {"select('#', im.DumpBaseline(dom))", "2"},
        {"select(2, im.DumpBaseline(dom)):match('im_baseline.txt$') ~= nil", "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;

    // Failures come back as values.
    ASSERT_EQ(Run("dom:Set('orp.im.bScanRunning', true)"), "");
    // A refused GetEntities returns three values: nil, the code and the message.
    EXPECT_EQ(Eval("table.concat({tostring(select(1, im.GetEntities(dom, 0, 10))), "
                   "select(2, im.GetEntities(dom, 0, 10)), select(3, im.GetEntities(dom, 0, 10))}, '|')"),
              "nil|0|Integrity scan in progress");
    // A refused DumpBaseline returns only its code, while success returns the code and the path.
    EXPECT_EQ(Eval("select('#', im.DumpBaseline(dom))"), "1");
    EXPECT_EQ(Eval("im.DumpBaseline(dom)"), "-2");
    ASSERT_EQ(Run("dom:SetNil('orp.im.bScanRunning'); dom:Set('orp.im.dbPath', '/nonexistent/si.db')"), "");
    EXPECT_EQ(
        Eval("table.concat({tostring(select(1, im.GetEvents(dom, 0, 0, 0, 0, 10))), "
             "select(2, im.GetEvents(dom, 0, 0, 0, 0, 10)), select(3, im.GetEvents(dom, 0, 0, 0, 0, 10))}, "
             "'|')"),
        "nil|500|Error opening integrity monitoring database.");
    // Without a database, GetStatus still returns a table, with highestEntityId 0.
    EXPECT_EQ(Eval("im.GetStatus(dom).highestEntityId"), "0");
    EXPECT_EQ(Eval("im.DumpBaseline(dom)"), "-3");
}

// Host threads, each with its own Lua state, poll GetStatus at once: every
// call answers, and the heartbeat of the denormalized mode stops at 3.
TEST_F(DeliveryLua, GetStatusFromManyHostThreadsAtOnce)
{
    // The heartbeat counts only in denormalized mode, and it starts at 0 after the reset.
    S::SetEventMode(S::EventModeDenormalized);
    T::ResetDenormalizedPurgeState();
    const int kThreads = 4, kCalls = 50;
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread makes its own lua_State, since one state cannot be used from several
            // threads at once. Loading the im module makes SLB.im available in it.
            lua_State* state = luaL_newstate();
            luaL_openlibs(state);
            luaL_requiref(state, "im", luaopen_im, 1);
            lua_pop(state, 1);
            OrvCore::Lua::PushDom(state, dom);
            lua_setglobal(state, "dom");
            const std::string code =
                "local n = 0\nfor i = 1, " + std::to_string(kCalls) +
                " do\n  local s = SLB.im.ImThread.GetStatus(dom)\n"
                "  if type(s) == 'table' and s.eventMode == 2 and s.state == 4 then n = n + 1 end\n"
                "end\nreturn n";
            // Only answers that are tables with eventMode 2 and state 4 are counted, so any other
            // answer lowers the total.
            if (luaL_dostring(state, code.c_str()) == LUA_OK)
                answered += static_cast<int>(lua_tointeger(state, -1));
            else
                ++failed;
            lua_close(state);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(answered.load(), kThreads * kCalls);
    // 200 calls from four threads still leave the heartbeat at 3.
    EXPECT_EQ(T::GetDenormalizedHeartbeat(), 3);
    // The event mode and purge state are restored, because this fixture's TearDown does not reset
    // them.
    S::SetEventMode(S::EventModeNormalized);
    T::ResetDenormalizedPurgeState();
}
