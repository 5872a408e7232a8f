// Realtime scans: the file and directory scanners as real threads on a real
// si.db over real trees in temp directories. The change records are written
// as the on-change journal moves them into si.db (one RealtimeChanges row per
// changed key with the ids of the sets that watch it, one ChangeDetails row
// per notification; empty user, process and old key are NULL). After a
// realtime scan the current versions are compared with an oracle computed
// here from the file system, and the events with the expected list.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanOracle.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

const char* const kFileAttributes = "<size/><sha256/><permissions/><lastModified/><owner/><group/>";
const char* const kDirectoryAttributes = "<permissions/><lastModified/><owner/><group/>";

void WriteFile(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The oracle (tests/im/ScanOracle.h) with the attributes the test rules monitor.
std::vector<std::string> Oracle(const std::string& root, bool files)
{
    return OrvTest::Oracle(root, files, {"size", "sha256", "permissions", "lastModified", "owner", "group"});
}

// A scanner of the type that commits after every key and can stop itself:
// after n commits of the real-time step (between keys), or before a record
// (beforeRecord returns true: during a key). beforeRecord runs on the
// scanner's thread before each record is processed.
template <class Base>
class Probe : public Base
{
  public:
    explicit Probe(const OrvCore::CDom& dom) : Base(dom) {}
    int stopAfterCommits = -1;
    std::function<bool(const wxString& key, const CSqlRealtimeChangeDetail& record)> beforeRecord;
    // Runs on the scanner's thread after each record was processed (in the
    // key's transaction); may throw, as a failing database would.
    std::function<void(const wxString& key)> afterRecord;

  protected:
    bool OnThreadStartup() override
    {
        const bool ok = Base::OnThreadStartup();
        this->SetCommitInterval(0);
        return ok;
    }
    bool OnProcessRealtimeChanges() override
    {
        m_inStep = true;
        const bool ok = Base::OnProcessRealtimeChanges();
        m_inStep = false;
        return ok;
    }
    void OnTransactionCommitted() override
    {
        Base::OnTransactionCommitted();
        if (m_inStep && stopAfterCommits >= 0 && ++m_commits == stopAfterCommits) this->requestExit();
    }
    bool ProcessRealtimeChange(typename Base::RealtimeStep& step, const wxString& key,
                               const std::vector<long long>& setIds,
                               const std::vector<const CSqlEntitySet*>& sets,
                               const CSqlRealtimeChangeDetail& record, bool isLast, bool& stopped) override
    {
        if (beforeRecord && beforeRecord(key, record)) this->requestExit();
        const bool ok = Base::ProcessRealtimeChange(step, key, setIds, sets, record, isLast, stopped);
        if (afterRecord) afterRecord(key);
        return ok;
    }

  private:
    bool m_inStep = false;
    int m_commits = 0;
};

class RealtimeScan : public ::testing::Test
{
  public:  // the cases of a table call the helpers
    void SetUp() override { Fresh(); }
    // A new tree, work directory and si.db (for each case of a table).
    void Fresh()
    {
        if (controller) controller->CloseSystemIntegrityDb();
        controller.reset();
        const std::string n = std::to_string(++m_fresh);
        work = tmp / ("work" + n);
        mkdir(work.c_str(), 0777);
        tree = tmp / ("tree" + n);
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        outside = tmp / ("outside" + n);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        dbPath = tmp / ("si" + n + ".db");
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(dbPath));
        dom.Set("app.sqlite.busyTimeoutMs", 5000);
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        m_lastEvent = 0;
        m_time = 1700000000000LL;
    }
    void TearDown() override { controller->CloseSystemIntegrityDb(); }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }

    // Stores a rule with one set of element (FileSet, DirectorySet) whose
    // base is tree/relative; returns the set's id.
    long long StoreRule(int id, const std::string& element, const std::string& relative,
                        const std::string& attributes)
    {
        const std::string base = relative.empty() ? tree : tree + "/" + relative;
        CIntegrityRule rule;
        const std::string xml = "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"Rule " +
                                std::to_string(id) + "\" severity=\"2\" allowOnChange=\"true\"><" + element +
                                " base=\"" + base + "\"><Attributes>" + attributes + "</Attributes></" +
                                element + "></IntegrityRule>";
        EXPECT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
        const std::string table = element == "FileSet" ? "FileSets" : "DirectorySets";
        return Scalar("SELECT entitySetId FROM " + table + " WHERE integrityRuleId=" + std::to_string(id) +
                      ";");
    }

    // A scan as the controller starts it: every stored rule, one subscan of
    // the type; returns the subscan id.
    long long StartScan(int type, const std::string& entityType)
    {
        return OrvTest::StartScan(Db(), type, entityType, OrvTest::StoredRuleIds(Db()));
    }

    std::unique_ptr<CSqlSubscan> Load(long long subscanId)
    {
        std::unique_ptr<CSqlSubscan> row(new CSqlSubscan);
        row->m_subscanId = subscanId;
        EXPECT_TRUE(row->SQLLoad(Db(), CSqlSubscans::ElementName()));
        return row;
    }

    // One run of a scanner (the factory's, or made) over the subscan.
    void RunOnce(long long id, CIntegrityScanThread* made = nullptr)
    {
        std::unique_ptr<CIntegrityScanThread> scanner(
            made ? made : CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, *Load(id)));
        ASSERT_NE(scanner, nullptr);
        scanner->SetSubscan(*Load(id));
        ASSERT_TRUE(scanner->start());
        scanner->join();
        EXPECT_FALSE(scanner->WasAborted());
    }
    // A scan run to its end.
    void Scan(int type, const std::string& entityType)
    {
        EXPECT_EQ(OrvTest::RunToFinish(dom, Db(), StartScan(type, entityType), 20).faults,
                  std::vector<std::string>());
    }

    // A change record as the journal moves it: the key's RealtimeChanges row
    // (a new one per move) and one detail.
    long long Record(const std::string& type, const std::string& relative, const std::string& setIds,
                     int change, const std::string& oldRelative = "", const std::string& user = "",
                     const std::string& process = "", long long realtimeChangeId = 0)
    {
        if (realtimeChangeId == 0) {
            CSqlRealtimeChange row;
            row.SetAttributeValue(&row.m_entityType, W(type));
            row.SetAttributeValue(&row.m_keyCanonical, W(Key(relative)));
            row.SetAttributeValue(&row.m_entitySetIds, W(setIds));
            row.SQLInsert(Db(), CSqlRealtimeChanges::ElementName());
            realtimeChangeId = row.m_realtimeChangeId;
        }
        CSqlChangeDetail detail;
        detail.SetAttributeValue(&detail.m_realtimeChangeId, realtimeChangeId);
        detail.SetAttributeValue(&detail.m_change, change);
        ++m_time;
        detail.SetAttributeValue(&detail.m_whenChangedFirst, m_time);
        detail.SetAttributeValue(&detail.m_whenChangedLast, m_time);
        auto text = [&](wxString* field, const std::string& value) {
            if (value.empty())
                detail.SetAttributeNull(field);
            else
                detail.SetAttributeValue(field, W(value));
        };
        text(&detail.m_keyCanonicalOld, oldRelative.empty() ? "" : Key(oldRelative));
        text(&detail.m_user, user);
        text(&detail.m_process, process);
        detail.SQLInsert(Db(), CSqlChangeDetails::ElementName());
        return realtimeChangeId;
    }

    // The current versions of the type, as the oracle writes them.
    std::vector<std::string> Current(const std::string& entityType, long long setId = 0)
    {
        return OrvTest::CurrentVersions(Db(), entityType, setId);
    }
    // Rows that chain to themselves or backwards (never written by a sound scan).
    long long BadChains()
    {
        return Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy>0 AND supercededBy<=entityId;");
    }

    // The events since the last call, as "change:key", sorted.
    std::vector<std::string> NewEvents() { return OrvTest::NewEvents(Db(), m_lastEvent); }
    // Expected events written with relative keys: "2:a", a rename "4:a>b".
    std::vector<std::string> Expect(const std::vector<std::string>& shortEvents)
    {
        std::vector<std::string> events;
        for (const std::string& e : shortEvents) {
            const std::string change = e.substr(0, 2), rest = e.substr(2);
            const size_t arrow = rest.find('>');
            events.push_back(change + (arrow == std::string::npos ? Key(rest)
                                                                  : Key(rest.substr(0, arrow)) + " -> " +
                                                                        Key(rest.substr(arrow + 1))));
        }
        std::sort(events.begin(), events.end());
        return events;
    }
    std::string Key(const std::string& relative)
    {
        return CFileKey::RawToKey(tree + "/" + relative).utf8_string();
    }
    std::string P(const std::string& relative) { return tree + "/" + relative; }
    long long Remaining() { return Scalar("SELECT COUNT(*) FROM RealtimeChanges;"); }

    OrvTest::TempDir tmp;
    std::string work, tree, outside, dbPath;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
    long long m_lastEvent = 0;
    long long m_time = 0;
    int m_fresh = 0;
};

std::string Ids(long long id)
{
    return "(" + std::to_string(id) + ")";
}

}  // namespace

// Each kind of change of a watched file: after the realtime scan the current
// versions are exactly the file system's, each change gives its events, no
// version chains to itself and every record is gone.
TEST_F(RealtimeScan, FileChangesGiveTheOracleAndTheirEvents)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> files;  // before the baseline (content: the name)
        std::function<void(RealtimeScan& t, long long set)> change;
        std::vector<std::string> events;
    } cases[] = {
        {"create",
         {"a"},
         [](RealtimeScan& t, long long set) {
             WriteFile(t.P("b"), "new file b");
             t.Record("File", "b", Ids(set), 1);
         },
         {"1:b"}},
        {"modify",
         {"a"},
         [](RealtimeScan& t, long long set) {
             WriteFile(t.P("a"), "other content of a");
             t.Record("File", "a", Ids(set), 2);
         },
         {"2:a"}},
        {"chmod",
         {"a"},
         [](RealtimeScan& t, long long set) {
             chmod(t.P("a").c_str(), 0600);
             t.Record("File", "a", Ids(set), 2);
         },
         {"2:a"}},
        {"update without a change",
         {"a"},
         [](RealtimeScan& t, long long set) { t.Record("File", "a", Ids(set), 2); },
         {}},
        {"delete",
         {"a", "b"},
         [](RealtimeScan& t, long long set) {
             unlink(t.P("a").c_str());
             t.Record("File", "a", Ids(set), 3);
         },
         {"3:a"}},
        {"rename of a file",
         {"a"},
         [](RealtimeScan& t, long long set) {
             rename(t.P("a").c_str(), t.P("c").c_str());
             t.Record("File", "c", Ids(set), 4, "a");
         },
         {"4:a>c"}},
        {"rename over an existing target",
         {"a", "b"},
         [](RealtimeScan& t, long long set) {
             rename(t.P("a").c_str(), t.P("b").c_str());
             t.Record("File", "b", Ids(set), 4, "a");
         },
         {"2:b", "4:a>b"}},
        {"rename to an unwatched path (recorded as a delete)",
         {"a"},
         [](RealtimeScan& t, long long set) {
             rename(t.P("a").c_str(), (t.outside + "/a").c_str());
             t.Record("File", "a", Ids(set), 3);
         },
         {"3:a"}},
        {"several updates condensed",
         {"a"},
         [](RealtimeScan& t, long long set) {
             WriteFile(t.P("a"), "rewritten five times");
             const long long row = t.Record("File", "a", Ids(set), 2, "", "u1", "vi");
             for (const char* user : {"u2", "u1", "u2", "u3"})
                 t.Record("File", "a", Ids(set), 2, "", user, "vi", row);
         },
         {"2:a"}},
        {"create then delete of one key",
         {"a"},
         [](RealtimeScan& t, long long set) {
             const long long row = t.Record("File", "b", Ids(set), 1);
             t.Record("File", "b", Ids(set), 3, "", "", "", row);
         },
         {"1:b", "3:b"}},
        // The update's file is gone when it is read: the rename that follows
        // tells what became of it (not a delete and a create).
        {"update, then rename before the update is processed",
         {"a"},
         [](RealtimeScan& t, long long set) {
             WriteFile(t.P("a"), "other content of a");
             t.Record("File", "a", Ids(set), 2);
             rename(t.P("a").c_str(), t.P("c").c_str());
             t.Record("File", "c", Ids(set), 4, "a");
         },
         {"4:a>c"}},
        {"create after a delete that was never reported",
         {"a"},
         [](RealtimeScan& t, long long set) {
             unlink(t.P("a").c_str());
             WriteFile(t.P("a"), "a new file a");
             t.Record("File", "a", Ids(set), 1);
         },
         {"2:a"}},
    };
    for (const Case& c : cases) {
        Fresh();
        for (const std::string& f : c.files) WriteFile(P(f), "content of " + f);
        const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
        Scan(S::ScanBaseline, "File");
        NewEvents();
        c.change(*this, set);
        Scan(S::ScanRealtime, "File");
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
        EXPECT_EQ(NewEvents(), Expect(c.events)) << c.name;
        EXPECT_EQ(BadChains(), 0) << c.name;
        EXPECT_EQ(Remaining(), 0) << c.name;
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ChangeDetails;"), 0) << c.name;
    }
}

// Five updates of one file become one record: one event spanning them, with
// the distinct users; the metric counts the four records dropped.
TEST_F(RealtimeScan, UpdatesOfOneKeyAreCondensed)
{
    WriteFile(P("a"), "one");
    const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    WriteFile(P("a"), "two, longer");
    const long long first = m_time + 1;
    const long long row = Record("File", "a", Ids(set), 2, "", "u1", "vi");
    for (const char* user : {"u2", "u1", "u2", "u3"}) Record("File", "a", Ids(set), 2, "", user, "vi", row);
    int before = 0;
    GetMetric(wxT("realtimeEventDroppedCondensing"), before);
    Scan(S::ScanRealtime, "File");
    int after = 0;
    GetMetric(wxT("realtimeEventDroppedCondensing"), after);
    EXPECT_EQ(after - before, 4);
    wxSQLite3ResultSet r =
        Db().ExecuteQuery("SELECT user, process, recorded, change FROM IntegrityEvents WHERE change=2;");
    ASSERT_TRUE(r.NextRow());
    EXPECT_EQ(r.GetAsString(0).utf8_string(), "u1\nu2\nu3");
    EXPECT_EQ(r.GetAsString(1).utf8_string(), "vi");
    EXPECT_EQ(r.GetInt64(2).GetValue(), first);
    EXPECT_FALSE(r.NextRow());
}

// A file created and then written (by its creator or another process) is
// one create with the attributes it has now, not a create of an empty
// version followed by an update from it.
TEST_F(RealtimeScan, ACreateAndTheUpdatesAfterItAreOneCreate)
{
    WriteFile(P("old"), "there before");
    const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    WriteFile(P("new"), "written after the create");
    const long long first = m_time + 1;
    const long long row = Record("File", "new", Ids(set), 1, "", "u1", "cp");
    for (const char* user : {"u1", "u2"}) Record("File", "new", Ids(set), 2, "", user, "vi", row);
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(NewEvents(), Expect({"1:new"}));
    wxSQLite3ResultSet r = Db().ExecuteQuery(
        "SELECT e.user, e.process, e.recorded, a.value FROM IntegrityEvents e JOIN Attributes a "
        "ON a.entityId = e.isEntity AND a.name = 'sha256';");
    ASSERT_TRUE(r.NextRow());
    EXPECT_EQ(r.GetAsString(0).utf8_string(), "u1\nu2");
    EXPECT_EQ(r.GetAsString(1).utf8_string(), "cp\nvi");
    EXPECT_EQ(r.GetInt64(2).GetValue(), first);
    EXPECT_EQ(r.GetAsString(3).utf8_string(), OrvTest::Sha256Hex(P("new")));
    EXPECT_FALSE(r.NextRow());
}

// A directory renamed with a tree below: one rename event for the directory
// and for each directory and file below; the new rows carry the attributes;
// only the real descendants move, whatever the name holds ("%", "_") and
// whatever siblings differ from it only in case.
TEST_F(RealtimeScan, DirectoryRenameMovesExactlyItsDescendants)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> dirs, files;
        std::string from, to;
        std::vector<std::string> events;
    } cases[] = {
        {"tree below",
         {"d", "d/sub", "other"},
         {"d/f1", "d/f2", "d/sub/f3", "other/g"},
         "d",
         "e",
         {"4:d>e", "4:d/sub>e/sub", "4:d/f1>e/f1", "4:d/f2>e/f2", "4:d/sub/f3>e/sub/f3"}},
        {"sibling differing in case",
         {"App", "app"},
         {"App/f", "app/g"},
         "App",
         "Moved",
         {"4:App>Moved", "4:App/f>Moved/f"}},
        {"percent in the name",
         {"100%", "100x", "100%x"},
         {"100%/f", "100x/g", "100%x/h"},
         "100%",
         "p",
         {"4:100%>p", "4:100%/f>p/f"}},
        {"underscore in the name",
         {"a_b", "aXb"},
         {"a_b/f", "aXb/g"},
         "a_b",
         "u",
         {"4:a_b>u", "4:a_b/f>u/f"}},
        {"keys reported with a trailing separator", {"d"}, {"d/f"}, "d/", "e/", {"4:d>e", "4:d/f>e/f"}},
    };
    for (const Case& c : cases) {
        Fresh();
        for (const std::string& d : c.dirs) ASSERT_EQ(mkdir(P(d).c_str(), 0755), 0) << c.name;
        for (const std::string& f : c.files) WriteFile(P(f), "content of " + f);
        const long long dirSet = StoreRule(1, "DirectorySet", "", kDirectoryAttributes);
        StoreRule(2, "FileSet", "", kFileAttributes);
        Scan(S::ScanBaseline, "Directory");
        Scan(S::ScanBaseline, "File");
        NewEvents();
        ASSERT_EQ(rename(P(c.from).c_str(), P(c.to).c_str()), 0) << c.name;
        Record("Directory", c.to, Ids(dirSet), 4, c.from);
        Scan(S::ScanRealtime, "Directory");
        EXPECT_EQ(Current("Directory"), Oracle(tree, false)) << c.name;
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
        EXPECT_EQ(NewEvents(), Expect(c.events)) << c.name;
        EXPECT_EQ(BadChains(), 0) << c.name;
        // Every moved row points from the old row to the new one.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys o JOIN Entitys n ON o.supercededBy=n.entityId WHERE "
                         "n.keyCanonical<>o.keyCanonical;"),
                  static_cast<long long>(c.events.size()))
            << c.name;
    }
}

// Descendants whose new path their set does not cover leave it: -1 and a
// delete event; the directory itself is renamed.
TEST_F(RealtimeScan, DescendantsMovedOutOfTheirSetAreDeleted)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("d/sub").c_str(), 0755), 0);
    WriteFile(P("d/f1"), "f1");
    WriteFile(P("d/sub/f3"), "f3");
    const long long dirSet = StoreRule(1, "DirectorySet", "", kDirectoryAttributes);
    StoreRule(2, "FileSet", "d", kFileAttributes);  // files below tree/d only
    Scan(S::ScanBaseline, "Directory");
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(rename(P("d/sub").c_str(), P("e").c_str()), 0);
    Record("Directory", "e", Ids(dirSet), 4, "d/sub");
    Record("Directory", "d", Ids(dirSet), 2);  // its modification time changed
    Scan(S::ScanRealtime, "Directory");
    EXPECT_EQ(Current("Directory"), Oracle(tree, false));
    EXPECT_EQ(Current("File"), Oracle(P("d"), true));
    EXPECT_EQ(NewEvents(), Expect({"2:d", "4:d/sub>e", "3:d/sub/f3"}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE entityType='File' AND supercededBy=-1;"), 1);
}

// A descendant of a renamed directory whose new path another realtime set
// covers gets a version there (a create event) at the next realtime scan,
// with its attributes read from the system, while the set that no longer
// covers it deletes it; nothing waits for the next incremental scan.
TEST_F(RealtimeScan, DescendantsMovedIntoAnotherSetAreCreatedThere)
{
    for (const char* d : {"d", "d/x", "e"}) ASSERT_EQ(mkdir(P(d).c_str(), 0755), 0);
    WriteFile(P("d/x/f"), "f");
    WriteFile(P("d/g"), "g");
    const long long dirSet = StoreRule(1, "DirectorySet", "", kDirectoryAttributes);
    const long long fromSet = StoreRule(2, "FileSet", "d", kFileAttributes);
    const long long toSet = StoreRule(3, "FileSet", "e", "<size/><sha256/>");
    Scan(S::ScanBaseline, "Directory");
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(rename(P("d/x").c_str(), P("e/x").c_str()), 0);
    Record("Directory", "e/x", Ids(dirSet), 4, "d/x", "root", "/bin/mv");
    Record("Directory", "d", Ids(dirSet), 2);  // their modification times changed
    Record("Directory", "e", Ids(dirSet), 2);
    Scan(S::ScanRealtime, "Directory");
    EXPECT_EQ(NewEvents(), Expect({"4:d/x>e/x", "3:d/x/f", "2:d", "2:e"}));
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(NewEvents(), Expect({"1:e/x/f"}));
    EXPECT_EQ(Current("Directory"), Oracle(tree, false));
    EXPECT_EQ(Current("File", fromSet), Oracle(P("d"), true));
    EXPECT_EQ(Current("File", toSet),
              std::vector<std::string>{P("e/x/f") + "|sha256=" + OrvTest::Sha256Hex(P("e/x/f")) + ",size=1"});
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM IntegrityEvents WHERE change=1 AND user='root';"), 1)
        << "the create names who renamed the directory";
    EXPECT_EQ(Remaining(), 0);
    EXPECT_EQ(BadChains(), 0);
}

// A database error while a key is processed rolls back that key alone: it
// is retried (after a pause) in the same run, or, after five failures in a
// row, the run gives up and the records stay for the next run. Either way
// every change gives its event once, one version per change, and every
// record goes.
TEST_F(RealtimeScan, DatabaseErrorsOnAKeyAreRetriedNothingLostNothingDoubled)
{
    struct Case
    {
        const char* name;
        int failures;
        bool givesUp;
    } cases[] = {
        {"fails once: retried in the same run", 1, false},
        {"fails four times: retried in the same run", 4, false},
        {"fails five times: the run gives up, the next run processes it", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        for (const char* f : {"a", "b", "c"}) WriteFile(P(f), std::string("content of ") + f);
        const long long fileSet = StoreRule(1, "FileSet", "", kFileAttributes);
        Scan(S::ScanBaseline, "File");
        NewEvents();
        WriteFile(P("a"), "a changed");
        ASSERT_EQ(unlink(P("b").c_str()), 0);
        WriteFile(P("n"), "new");
        Record("File", "a", Ids(fileSet), 2);
        Record("File", "b", Ids(fileSet), 3);
        Record("File", "n", Ids(fileSet), 1);
        const long long versionsBefore = Scalar("SELECT COUNT(*) FROM Entitys WHERE entityType='File';");

        const long long id = StartScan(S::ScanRealtime, "File");
        int failed = 0;
        Probe<CFileIntegrityScanThread>* probe = new Probe<CFileIntegrityScanThread>(dom);
        const wxString failing = W(Key("b"));
        probe->afterRecord = [&](const wxString& key) {
            if (key == failing && failed < c.failures) {
                ++failed;
                throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("injected: database is locked"));
            }
        };
        std::unique_ptr<CIntegrityScanThread> scanner(probe);
        scanner->SetSubscan(*Load(id));
        ASSERT_TRUE(scanner->start());
        scanner->join();
        EXPECT_EQ(failed, c.failures);
        EXPECT_EQ(scanner->WasAborted(), c.givesUp);
        if (c.givesUp) {
            EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges WHERE keyCanonical='" + Key("b") + "';"),
                      1)
                << "the failed key's record stays";
        }
        ASSERT_EQ(OrvTest::RunToFinish(dom, Db(), id, 20).faults, std::vector<std::string>());

        EXPECT_EQ(NewEvents(), Expect({"2:a", "3:b", "1:n"}));
        EXPECT_EQ(Current("File"), Oracle(tree, true));
        EXPECT_EQ(Remaining(), 0);
        EXPECT_EQ(Load(id)->m_numEntitiesDeleted, 1);
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE entityType='File';") - versionsBefore, 2)
            << "one new version for the update and one for the create";
        EXPECT_EQ(BadChains(), 0);
    }
}

// A directory moved where no rule watches is recorded as its delete: every
// directory and file below it is deleted with it, nothing else is touched.
TEST_F(RealtimeScan, DirectoryDeleteTakesItsDescendantsAlong)
{
    for (const char* d : {"d", "d/sub", "dx"}) ASSERT_EQ(mkdir(P(d).c_str(), 0755), 0);
    for (const char* f : {"d/f1", "d/sub/f3", "dx/g"}) WriteFile(P(f), std::string("content of ") + f);
    const long long dirSet = StoreRule(1, "DirectorySet", "", kDirectoryAttributes);
    StoreRule(2, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "Directory");
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(rename(P("d").c_str(), (outside + "/d").c_str()), 0);
    Record("Directory", "d", Ids(dirSet), 3);
    Scan(S::ScanRealtime, "Directory");
    EXPECT_EQ(Current("Directory"), Oracle(tree, false));
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    EXPECT_EQ(NewEvents(), Expect({"3:d", "3:d/sub", "3:d/f1", "3:d/sub/f3"}));
}

// A file renamed out of one real-time set's scope into another's: a delete
// in the set it left, a rename in the set that takes both paths.
TEST_F(RealtimeScan, RenameOutOfASetsScopeIsADeleteInThatSet)
{
    ASSERT_EQ(mkdir(P("x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("y").c_str(), 0755), 0);
    WriteFile(P("x/f"), "content of f");
    const long long narrow = StoreRule(1, "FileSet", "x", kFileAttributes);
    const long long wide = StoreRule(2, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(rename(P("x/f").c_str(), P("y/f").c_str()), 0);
    Record("File", "y/f", Ids(wide), 4, "x/f");
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(Current("File", wide), Oracle(tree, true));
    EXPECT_TRUE(Current("File", narrow).empty());
    EXPECT_EQ(NewEvents(), Expect({"3:x/f", "4:x/f>y/f"}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM IntegrityEvents WHERE change=3 AND isEntity IS NULL AND "
                     "integrityRuleId=1;"),
              1);
}

// A set with real-time monitoring off keeps its version of a changed key,
// whether or not the record names it; the real-time set's version is replaced.
TEST_F(RealtimeScan, SetWithRealtimeOffIsLeftAlone)
{
    struct Case
    {
        const char* name;
        bool recordNamesTheOffSet;
    } cases[] = {{"record names only the real-time set", false}, {"record names both sets", true}};
    for (const Case& c : cases) {
        Fresh();
        WriteFile(P("a"), "one");
        const long long on = StoreRule(1, "FileSet", "", kFileAttributes);
        const long long off = StoreRule(2, "FileSet", "", kFileAttributes);
        Db().ExecuteUpdate(wxString::Format("UPDATE FileSets SET onChange=0 WHERE entitySetId=%lld;", off));
        Scan(S::ScanBaseline, "File");
        NewEvents();
        const long long offVersion = Scalar(
            "SELECT entityId FROM Entitys WHERE supercededBy IS NULL AND "
            "entityType='File' AND entitySetId=" +
            std::to_string(off) + ";");
        const std::vector<std::string> offBefore = Current("File", off);
        WriteFile(P("a"), "two, longer");
        const std::string ids =
            c.recordNamesTheOffSet ? "(" + std::to_string(on) + "," + std::to_string(off) + ")" : Ids(on);
        Record("File", "a", ids, 2);
        Scan(S::ScanRealtime, "File");
        EXPECT_EQ(Current("File", on), Oracle(tree, true)) << c.name;
        EXPECT_EQ(Current("File", off), offBefore) << c.name;
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND entitySetId=" +
                         std::to_string(off) + " AND entityId=" + std::to_string(offVersion) + ";"),
                  1)
            << c.name;
        EXPECT_EQ(NewEvents(), Expect({"2:a"})) << c.name;
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM IntegrityEvents WHERE integrityRuleId=2;"), 0) << c.name;
    }
}

// Records moved in for a key while it is processed (by another thread, on
// its own connection) are not removed with the records that were processed:
// the next realtime scan handles them.
TEST_F(RealtimeScan, RecordsArrivingDuringProcessingStay)
{
    WriteFile(P("a"), "one");
    const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    WriteFile(P("a"), "two, longer");
    const long long processed = Record("File", "a", Ids(set), 2);
    long long arrived = 0;
    const long long id = StartScan(S::ScanRealtime, "File");
    Probe<CFileIntegrityScanThread>* probe = new Probe<CFileIntegrityScanThread>(dom);
    probe->beforeRecord = [&](const wxString&, const CSqlRealtimeChangeDetail&) {
        if (arrived != 0) return false;
        std::thread writer([&] {
            wxSQLite3Database db;
            db.Open(W(dbPath));
            db.SetBusyTimeout(5000);
            CSqlRealtimeChange row;
            row.SetAttributeValue(&row.m_entityType, wxString("File"));
            row.SetAttributeValue(&row.m_keyCanonical, W(Key("a")));
            row.SetAttributeValue(&row.m_entitySetIds, W(Ids(set)));
            row.SQLInsert(db, CSqlRealtimeChanges::ElementName());
            CSqlChangeDetail detail;
            detail.SetAttributeValue(&detail.m_realtimeChangeId, row.m_realtimeChangeId);
            detail.SetAttributeValue(&detail.m_change, 3);
            detail.SetAttributeValue(&detail.m_whenChangedFirst, m_time + 100);
            detail.SetAttributeValue(&detail.m_whenChangedLast, m_time + 100);
            detail.SQLInsert(db, CSqlChangeDetails::ElementName());
            arrived = row.m_realtimeChangeId;
            db.Close();
        });
        writer.join();
        return false;
    };
    RunOnce(id, probe);
    ASSERT_NE(arrived, 0);
    EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges WHERE realtimeChangeId=" +
                     std::to_string(processed) + ";"),
              0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges WHERE realtimeChangeId=" +
                     std::to_string(arrived) + ";"),
              1);
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM ChangeDetails WHERE realtimeChangeId=" + std::to_string(arrived) + ";"),
        1);
    EXPECT_EQ(NewEvents(), Expect({"2:a"}));
    // The next realtime scan processes what arrived: the delete.
    unlink(P("a").c_str());
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(NewEvents(), Expect({"3:a"}));
    EXPECT_EQ(Remaining(), 0);
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// A stop between keys keeps what was committed and leaves the other keys'
// records for the resumed step; a stop during a key rolls that key back
// with its records kept. The resumed scan ends with the same result as an
// uninterrupted one.
TEST_F(RealtimeScan, StopBetweenKeysAndResume)
{
    struct Case
    {
        const char* name;
        int stopAfterCommits;  // -1: stop before the first record instead
        long long remainingAfterStop;
        size_t eventsAfterStop;
    } cases[] = {{"between keys", 1, 2, 1}, {"during a key", -1, 3, 0}};
    for (const Case& c : cases) {
        Fresh();
        for (const char* f : {"a", "b", "c"}) WriteFile(P(f), std::string("one ") + f);
        const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
        Scan(S::ScanBaseline, "File");
        NewEvents();
        const long long versionsBefore = Scalar("SELECT COUNT(*) FROM Entitys;");
        for (const char* f : {"a", "b", "c"}) {
            WriteFile(P(f), std::string("two, longer ") + f);
            Record("File", f, Ids(set), 2);
        }
        const long long id = StartScan(S::ScanRealtime, "File");
        Probe<CFileIntegrityScanThread>* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->stopAfterCommits = c.stopAfterCommits;
        if (c.stopAfterCommits < 0)
            probe->beforeRecord = [](const wxString&, const CSqlRealtimeChangeDetail&) { return true; };
        RunOnce(id, probe);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepProcessRealtimeChanges) << c.name;
        EXPECT_EQ(Remaining(), c.remainingAfterStop) << c.name;
        EXPECT_EQ(NewEvents().size(), c.eventsAfterStop) << c.name;
        // Nothing of the key cut short stays (the count includes the scan marker).
        if (c.stopAfterCommits < 0) {
            EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys;"), versionsBefore + 1) << c.name;
        }
        RunOnce(id);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished) << c.name;
        EXPECT_EQ(Remaining(), 0) << c.name;
        EXPECT_EQ(NewEvents().size(), 3 - c.eventsAfterStop) << c.name;
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
    }
}

// A base change makes the record's sets wait for the next incremental scan
// (once, however often it is recorded); nothing else changes.
TEST_F(RealtimeScan, BaseChangeMakesTheSetsWaitForAnIncrementalScan)
{
    WriteFile(P("a"), "one");
    const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    Record("File", "a", Ids(set), -1000000);
    Record("File", "b", Ids(set), -1000000);
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ScanEntitySetIds WHERE scanId IS NULL AND entityType='File' AND "
                     "entitySetId=" +
                     std::to_string(set) + ";"),
              1);
    EXPECT_TRUE(NewEvents().empty());
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    EXPECT_EQ(Remaining(), 0);
}

// The operation filter of a set suppresses the events it leaves out, not the
// versions; a record whose set ids do not parse is removed unprocessed.
TEST_F(RealtimeScan, OperationFilterAndUnparsableSetIds)
{
    WriteFile(P("a"), "one");
    WriteFile(P("b"), "one b");
    const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
    Db().ExecuteUpdate(
        wxString::Format("UPDATE FileSets SET operations='create,delete' WHERE entitySetId=%lld;", set));
    Scan(S::ScanBaseline, "File");
    NewEvents();
    WriteFile(P("a"), "two, longer");
    Record("File", "a", Ids(set), 2);
    WriteFile(P("c"), "new c");
    Record("File", "c", Ids(set), 1);
    WriteFile(P("b"), "two b, longer");
    Record("File", "b", "1,2", 2);
    const std::vector<std::string> before = Current("File");
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(NewEvents(), Expect({"1:c"}));
    EXPECT_EQ(Remaining(), 0);
    // a and c follow the file system; b keeps its baseline version.
    const std::vector<std::string> now = Current("File"), oracle = Oracle(tree, true);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], oracle[0]);
    EXPECT_EQ(now[1], before[1]);
    EXPECT_EQ(now[2], oracle[2]);
}

// An aborted realtime scan loses the versions and events it wrote, while the
// change records it processed are gone: the changes would wait for whenever
// the next incremental scan runs. The abort asks for one at once, and it
// reports them.
TEST_F(RealtimeScan, AnAbortedRealtimeScanRequestsAnIncrementalThatReportsItsChanges)
{
    struct Case
    {
        const char* name;
        int scanType;
        bool incrementalRequested;
    } cases[] = {{"realtime", S::ScanRealtime, true}, {"pseudo-realtime", S::ScanPseudoRealtime, false}};
    for (const Case& c : cases) {
        Fresh();
        WriteFile(P("a"), "one");
        WriteFile(P("b"), "one b");
        const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
        Scan(S::ScanBaseline, "File");
        auto closeScans = [&] {
            Db().ExecuteUpdate(wxString::Format("UPDATE Scans SET endTime=%lld WHERE endTime IS NULL;",
                                                OrvCore::TimeNowMillis()));
        };
        closeScans();
        NewEvents();
        WriteFile(P("a"), "two, longer");
        if (c.scanType == S::ScanRealtime) Record("File", "a", Ids(set), 2);
        Scan(c.scanType, "File");
        ASSERT_EQ(NewEvents(), Expect({"2:a"})) << c.name;
        ASSERT_EQ(Remaining(), 0) << c.name;

        controller->DeleteIncompleteScanData();
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Scans WHERE endTime IS NULL;"), 0) << c.name;
        NewEvents();  // the update event went with the scan
        EXPECT_EQ(dom.GET<bool>("orp.im.bNeedIncrementalScan"), c.incrementalRequested) << c.name;

        Scan(S::ScanIncremental, "File");
        closeScans();
        EXPECT_EQ(NewEvents(), Expect({"2:a"})) << c.name;
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
    }
}

// Changes of entries below a directory that is then renamed, journalled
// before the rename: whichever scan type runs first (the renamed
// directory's, or the entries'), the entries are recorded at their new
// keys with their current attributes. A permission change then a move is
// the rename carried over from the directory and an update of the new key;
// a create is a create at the new key; a rename inside the directory is
// renamed again to the new directory's key.
TEST_F(RealtimeScan, ChangesBelowADirectoryRenamedAfterThemAreRecordedAtTheNewKeys)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> order;  // the types of the realtime scans run, in order
    } cases[] = {
        {"directory scan first", {"Directory", "File"}},
        {"file scan first", {"File", "Directory", "File"}},
    };
    for (const Case& c : cases) {
        Fresh();
        ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0) << c.name;
        WriteFile(P("sub/one"), "one");
        WriteFile(P("sub/two"), "two");
        WriteFile(P("sub/three"), "three");
        ASSERT_EQ(chmod(P("sub/two").c_str(), 0644), 0) << c.name;
        const long long dirSet = StoreRule(1, "DirectorySet", "", kDirectoryAttributes);
        const long long fileSet = StoreRule(2, "FileSet", "", kFileAttributes);
        Scan(S::ScanBaseline, "Directory");
        Scan(S::ScanBaseline, "File");
        NewEvents();
        ASSERT_EQ(chmod(P("sub/two").c_str(), 0600), 0) << c.name;
        Record("File", "sub/two", Ids(fileSet), 2);
        WriteFile(P("sub/new"), "new");
        Record("File", "sub/new", Ids(fileSet), 1);
        ASSERT_EQ(rename(P("sub/three").c_str(), P("sub/drei").c_str()), 0) << c.name;
        Record("File", "sub/drei", Ids(fileSet), 4, "sub/three");
        Record("Directory", "sub", Ids(dirSet), 2);
        ASSERT_EQ(rename(P("sub").c_str(), P("sub2").c_str()), 0) << c.name;
        Record("Directory", "sub2", Ids(dirSet), 4, "sub");
        for (const char* type : c.order) Scan(S::ScanRealtime, type);
        EXPECT_EQ(Current("Directory"), Oracle(tree, false)) << c.name;
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
        // The directory's own change is in its rename (read after it).
        EXPECT_EQ(NewEvents(), Expect({"4:sub>sub2", "4:sub/one>sub2/one", "4:sub/two>sub2/two", "2:sub2/two",
                                       "1:sub2/new", "4:sub/three>sub2/three", "4:sub2/three>sub2/drei"}))
            << c.name;
        EXPECT_EQ(Remaining(), 0) << c.name;
        EXPECT_EQ(BadChains(), 0) << c.name;
    }
}

// The other order: the file scan processes the changes below the directory
// before the directory's rename is journalled (the monitor sends it later).
// The changes find their entries gone with no rename above them in the
// journal; once the rename comes, it records them again at the new keys, so
// the changed mode and the new file are not lost until the next scheduled scan.
TEST_F(RealtimeScan, ChangesBelowADirectoryRenamedBeforeItsRenameIsJournalledAreNotLost)
{
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    WriteFile(P("sub/one"), "one");
    WriteFile(P("sub/two"), "two");
    ASSERT_EQ(chmod(P("sub/two").c_str(), 0644), 0);
    const long long dirSet = StoreRule(1, "DirectorySet", "", kDirectoryAttributes);
    const long long fileSet = StoreRule(2, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "Directory");
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(chmod(P("sub/two").c_str(), 0600), 0);
    Record("File", "sub/two", Ids(fileSet), 2);
    WriteFile(P("sub/new"), "new");
    Record("File", "sub/new", Ids(fileSet), 1);
    ASSERT_EQ(rename(P("sub").c_str(), P("sub2").c_str()), 0);
    Scan(S::ScanRealtime, "File");  // both entries are gone; no rename in the journal yet
    Record("Directory", "sub2", Ids(dirSet), 4, "sub");
    Scan(S::ScanRealtime, "Directory");
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(Current("Directory"), Oracle(tree, false));
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    EXPECT_EQ(NewEvents(),
              Expect({"4:sub>sub2", "4:sub/one>sub2/one", "4:sub/two>sub2/two", "2:sub2/two", "1:sub2/new"}));
    EXPECT_EQ(Remaining(), 0);
    EXPECT_EQ(BadChains(), 0);
}

// Only file sets watch the tree: the journal gives the notifications of a
// directory (its creation, a change of its mode, its rename) to the file
// scanner, so that a rename carries the files below it. The directory itself
// is no file: no File version is recorded for it (a scheduled scan would
// report it deleted), while the files below it are renamed with it.
TEST_F(RealtimeScan, DirectoryChangesJournalledForFileSetsRecordNoFileVersion)
{
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    WriteFile(P("sub/one"), "one");
    const long long fileSet = StoreRule(1, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(mkdir(P("made").c_str(), 0755), 0);
    Record("File", "made", Ids(fileSet), 1);
    ASSERT_EQ(chmod(P("sub").c_str(), 0700), 0);
    Record("File", "sub", Ids(fileSet), 2);
    ASSERT_EQ(rename(P("sub").c_str(), P("sub2").c_str()), 0);
    Record("File", "sub2", Ids(fileSet), 4, "sub");
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    EXPECT_EQ(NewEvents(), Expect({"4:sub/one>sub2/one"}));
    EXPECT_EQ(Remaining(), 0);
    // The scheduled scan agrees: nothing to report.
    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), Expect({}));
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// A record that another scanner moves to a new key while this one processes
// it (the directory scan carrying the records below a renamed directory to
// their new keys) is not removed with the records of the old key: the next
// realtime scan records the change at the new key.
TEST_F(RealtimeScan, ARecordMovedToANewKeyDuringProcessingStays)
{
    mkdir(P("sub").c_str(), 0755);
    WriteFile(P("sub/two"), "two");
    const long long set = StoreRule(1, "FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    ASSERT_EQ(chmod(P("sub/two").c_str(), 0600), 0);
    const long long record = Record("File", "sub/two", Ids(set), 2);
    ASSERT_EQ(rename(P("sub").c_str(), P("sub2").c_str()), 0);

    const long long id = StartScan(S::ScanRealtime, "File");
    Probe<CFileIntegrityScanThread>* probe = new Probe<CFileIntegrityScanThread>(dom);
    bool moved = false;
    probe->beforeRecord = [&](const wxString&, const CSqlRealtimeChangeDetail&) {
        if (moved) return false;
        std::thread writer([&] {
            wxSQLite3Database db;
            db.Open(W(dbPath));
            db.SetBusyTimeout(5000);
            wxSQLite3Statement update =
                db.PrepareStatement("UPDATE RealtimeChanges SET keyCanonical=?1 WHERE realtimeChangeId=?2;");
            update.Bind(1, W(Key("sub2/two")));
            update.Bind(2, wxLongLong(record));
            moved = update.ExecuteUpdate() == 1;
            db.Close();
        });
        writer.join();
        return false;
    };
    RunOnce(id, probe);
    ASSERT_TRUE(moved);
    EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges WHERE realtimeChangeId=" + std::to_string(record) +
                     " AND keyCanonical='" + Key("sub2/two") + "';"),
              1);
    // The next realtime scan records the file where it is now, with its new mode.
    Scan(S::ScanRealtime, "File");
    EXPECT_EQ(Remaining(), 0);
    const std::vector<std::string> current = Current("File"), oracle = Oracle(tree, true);
    EXPECT_TRUE(std::find(current.begin(), current.end(), oracle.back()) != current.end())
        << "no current version of sub2/two as it is now";
}
