// The controller's and the scanners' connections to si.db: opening (only the
// controller creates the file), the prepared statements, closing, bad files,
// file modes, the boundary status, the index each statement uses, and what
// the scanner statements return on a small fixture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "core/Log.h"
#include "core/SqliteStatement.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/ImStatus.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityConnection.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

using namespace OrvPluginIm;

namespace {

using OrvTest::Controller;

// A scanner of one entity-set type, without a scan loop.
class Scanner : public CIntegrityScanThread
{
  public:
    // m_type picks the entity-set row that CreateEntitySetObject builds, and through it the set
    // table the statements name.
    Scanner(const OrvCore::CDom& dom, const wxString& type) : CIntegrityScanThread(dom), m_type(type) {}
    // release() hands the caller the raw pointer, and with it the duty to delete the row.
    CSqlEntitySet* CreateEntitySetObject() const override { return CreateSqlEntitySet(m_type).release(); }
    wxString GetThreadName() const override { return "test-scanner"; }

  protected:
    // Not driven through the step machine here: nothing to match or gather.
    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet&, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        return false;
    }
    void GatherAttributes(const wxString&, EntityInfoList&) override {}
    void RecordAttribute(const wxString&, const wxString&, const OrvCore::Int64Set&) override {}
    // Returns at once. The tests call the connection and statement methods directly on the test
    // thread, not through a scan loop.
    int OnRun() override { return 0; }

  public:
    using CIntegrityScanThread::AttributeBytes;
    using CIntegrityScanThread::AttributeDigest;
    using CIntegrityScanThread::BeginTransactionIfNeeded;
    using CIntegrityScanThread::HexText;
    using CIntegrityScanThread::InsertEntity;
    using CIntegrityScanThread::TextBytes;
    using CIntegrityScanThread::WriteAttribute;

  private:
    wxString m_type;
};

// A set row whose table does not exist: preparation stops at the statement that names it.
class BogusSetRow : public CSqlEntitySet
{
  public:
    // Gives the row a table name with no table behind it in si.db, so preparing any statement that
    // names the set table fails.
    static wxString ElementName() { return "Bogus"; }
    wxString GetElementName() const override { return ElementName(); }
};

// A scanner whose set row is BogusSetRow. Its open throws partway through preparation, which lets
// a test check how a partly prepared scanner closes.
class BogusScanner : public CIntegrityScanThread
{
  public:
    explicit BogusScanner(const OrvCore::CDom& dom) : CIntegrityScanThread(dom) {}
    CSqlEntitySet* CreateEntitySetObject() const override { return new BogusSetRow; }

  protected:
    // Not driven through the step machine here: nothing to match or gather.
    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet&, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        return false;
    }
    void GatherAttributes(const wxString&, EntityInfoList&) override {}
    void RecordAttribute(const wxString&, const wxString&, const OrvCore::Int64Set&) override {}
    int OnRun() override { return 0; }
};

}  // namespace

// Each test gets a fresh temporary directory and an isolated DOM. The plugin work directory and
// si.db both sit inside that directory, so no test sees another test's files.
class SystemIntegrityDb : public ::testing::Test
{
  public:
    void SetUp() override
    {
        dom = OrvCore::CDom::CreateIsolated();
        // The work directory also fixes the default database path, which
        // DefaultPathIsInThePluginWorkDirectory checks after clearing orp.im.dbPath.
        dom.Set("app.path.work", wxString::FromUTF8(dir / "work"));
        dbPath = dir / "si.db";
        dom.Set("orp.im.dbPath", wxString::FromUTF8(dbPath));
    }

    // si.db with the schema, made as the agent does: by the controller.
    void CreateDb()
    {
        // The controller is the only connection that creates the file and its schema. Opening and
        // then closing it leaves a current si.db that a scanner can open.
        Controller controller(dom);
        ASSERT_TRUE(controller.OpenSystemIntegrityDb());
        controller.CloseSystemIntegrityDb();
    }

    // Builds an older-version file and checks that upgrading it keeps its rows. The definition
    // further down explains the arguments.
    void CheckOlderFileKeepsItsRows(int version, const std::vector<std::string>& oldIndices,
                                    const std::vector<std::string>& gone);

    // Declared before dom and dbPath, so it is constructed first and destroyed last, after
    // everything that refers to paths inside it.
    OrvTest::TempDir dir;
    OrvCore::CDom dom;
    std::string dbPath;
};

namespace {

// Reports whether stat succeeds on the path. The tests use it to check that no file or side file
// was left behind.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the permission bits, including setuid, setgid and sticky, or -1 when stat fails. A
// missing file therefore never equals an expected mode such as 0600.
int Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

// A second open on an open controller succeeds and changes nothing: the same database object and
// the same prepared statement pointer remain. Closing clears the database. A second close must be
// a harmless no-op. The file is created with mode 0600 and the current schema version.
TEST_F(SystemIntegrityDb, ControllerOpensOnceAndClosesTwiceHarmlessly)
{
    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    struct stat st;
    ASSERT_EQ(stat(dbPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(GetSystemIntegritySchemaVersion(controller.GetDb()->Db()), kSystemIntegritySchemaVersion);
    wxSQLite3Statement* statement = controller.GetRulesWithoutEntitiesStatement();
    ASSERT_NE(statement, nullptr);
    OrvCore::CSqliteDatabase* db = controller.GetDb();
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    EXPECT_EQ(controller.GetRulesWithoutEntitiesStatement(), statement);  // nothing prepared again
    EXPECT_EQ(controller.GetDb(), db);
    controller.CloseSystemIntegrityDb();
    EXPECT_EQ(controller.GetDb(), nullptr);
    controller.CloseSystemIntegrityDb();
}

// With orp.im.dbPath unset, the controller puts si.db at im/si.db under app.path.work, also with
// mode 0600.
TEST_F(SystemIntegrityDb, DefaultPathIsInThePluginWorkDirectory)
{
    dom.SetNil("orp.im.dbPath");
    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    struct stat st;
    EXPECT_EQ(stat((dir / "work/im/si.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The statement lists rules that have no current entity. Only an entity whose supercededBy is NULL
// is current. Rules whose single entity has supercededBy -1 (history) or 0 (awaiting confirmation)
// are therefore listed, as is a rule with no entity at all.
TEST_F(SystemIntegrityDb, RulesWithoutCurrentEntities)
{
    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    wxSQLite3Database& db = controller.GetDb()->Db();
    struct RuleCase
    {
        int id;
        const char* name;
        // -2 and -3 are test-only markers in this field: -2 means no entity is inserted, and -3
        // leaves the column NULL.
        long long supercededBy;  // of its one entity: -2 no entity, -3 current (NULL)
        bool listed;
    } rules[] = {
        {1, "no entities", -2, true},
        {2, "current entity", -3, false},
        {3, "only history", -1, true},
        {4, "awaiting confirmation", 0, true},  // only NULL marks the current version
    };
    for (const RuleCase& r : rules) {
        CSqlIntegrityRule rule;
        rule.SetAttributeValue(&rule.m_integrityRuleId, r.id);
        rule.SetAttributeValue(&rule.m_name, wxString(r.name));
        rule.SQLInsert(db, CSqlIntegrityRules::ElementName());
        // The -2 case inserts only the rule, giving the "no entities" row.
        if (r.supercededBy == -2) continue;
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
        entity.SetAttributeValue(&entity.m_integrityRuleId, static_cast<long long>(r.id));
        entity.SetAttributeValue(&entity.m_keyCanonical, wxString("/etc/x"));
        // The -3 case skips SetSupercededBy, leaving the column NULL, which marks the entity as
        // the current version.
        if (r.supercededBy != -3) entity.SetSupercededBy(r.supercededBy);
        entity.SQLInsert(db, CSqlEntitys::ElementName());
    }
    std::set<int> listed;
    wxSQLite3Statement* statement = controller.GetRulesWithoutEntitiesStatement();
    {
        // The braces limit this use of the shared prepared statement, so it ends before the listed
        // ids are checked.
        OrvCore::CSqliteStatementUse use(*statement);
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        while (rows.NextRow()) listed.insert(rows.GetInt(0));
    }
    // Each rule is checked against its listed flag. Rule 2 must be absent because its entity is
    // current, and the other three must be present.
    for (const RuleCase& r : rules) EXPECT_EQ(listed.count(r.id) == 1, r.listed) << r.name;
}

// For each of the seven entity-set types, the scanner prepares every statement on its first open.
// A second open must return the same pointers, which shows that nothing is prepared again. After a
// close the statements are gone, and a second close must do nothing harmful.
TEST_F(SystemIntegrityDb, ScannerPreparesEveryStatementOnce)
{
    CreateDb();
    for (const char* type : {"File", "Directory", "User", "Group", "Process", "Port", "InstalledSoftware"}) {
        SCOPED_TRACE(type);
        Scanner scanner(dom, type);
        ASSERT_TRUE(scanner.OpenSystemIntegrityDb());
        std::vector<wxSQLite3Statement*> first;
        for (int i = 0; i < CIntegrityScanThread::StmtCount; ++i) {
            first.push_back(scanner.GetStatement(static_cast<CIntegrityScanThread::Statement>(i)));
            EXPECT_NE(first.back(), nullptr) << "statement " << i;
        }
        ASSERT_TRUE(scanner.OpenSystemIntegrityDb());
        for (int i = 0; i < CIntegrityScanThread::StmtCount; ++i)
            EXPECT_EQ(scanner.GetStatement(static_cast<CIntegrityScanThread::Statement>(i)), first[i]);
        scanner.CloseSystemIntegrityDb();
        // After a close, GetStatement returns null. StmtAttributeHash stands for all the
        // statements here.
        EXPECT_EQ(scanner.GetStatement(CIntegrityScanThread::StmtAttributeHash), nullptr);
        scanner.CloseSystemIntegrityDb();
    }
}

// The Bogus set table does not exist, so the open throws at the first statement that names it. The
// statements before StmtResumeEntities are already prepared and the rest are null, so preparation
// follows the enum order. Closing must still release the partly prepared connection.
TEST_F(SystemIntegrityDb, PartlyPreparedScannerClosesCleanly)
{
    CreateDb();
    BogusScanner scanner(dom);
    EXPECT_THROW(scanner.OpenSystemIntegrityDb(), wxSQLite3Exception);
    for (int i = 0; i < CIntegrityScanThread::StmtCount; ++i) {
        bool prepared = scanner.GetStatement(static_cast<CIntegrityScanThread::Statement>(i)) != nullptr;
        EXPECT_EQ(prepared, i < CIntegrityScanThread::StmtResumeEntities) << "statement " << i;
    }
    scanner.CloseSystemIntegrityDb();
    EXPECT_EQ(scanner.GetDb(), nullptr);
}

// A version with no attribute rows still gets exactly one result row: the SHA-1 of empty input.
// Entity 42 has no attributes.
TEST_F(SystemIntegrityDb, DigestOfAVersionWithoutAttributesIsTheEmptyDigest)
{
    CreateDb();
    Scanner scanner(dom, "File");
    ASSERT_TRUE(scanner.OpenSystemIntegrityDb());
    wxSQLite3Statement* hash = scanner.GetStatement(CIntegrityScanThread::StmtAttributeHash);
    auto digestOf = [&](long long entityId) {
        OrvCore::CSqliteStatementUse use(*hash);
        use->Bind(1, static_cast<wxLongLong>(entityId));
        wxSQLite3ResultSet row = use->ExecuteQuery();
        EXPECT_TRUE(row.NextRow());
        int length = 0;
        const unsigned char* blob = row.GetBlob(0, length);
        return std::string(reinterpret_cast<const char*>(blob), static_cast<size_t>(length));
    };
    unsigned char empty[SHA_DIGEST_LENGTH];
    // SHA1 with a null pointer and zero length gives the digest of empty input, the value to
    // compare against.
    SHA1(nullptr, 0, empty);
    EXPECT_EQ(digestOf(42), std::string(reinterpret_cast<char*>(empty), sizeof empty));

    // Two attributes are digested in name order, each framed by its length.
    wxSQLite3Database& db = scanner.GetDb()->Db();
    // Rows go in as "size" and then "owner". The expected digest puts "owner" first, which shows
    // the statement orders attributes by name, not by insertion.
    for (const char* name : {"size", "owner"}) {
        CSqlAttribute attribute;
        attribute.SetAttributeValue(&attribute.m_entityId, 7LL);
        attribute.SetAttributeValue(&attribute.m_name, wxString(name));
        attribute.SetAttributeValue(&attribute.m_value, wxString(name) + "-value");
        attribute.SQLInsert(db, CSqlAttributes::ElementName());
    }
    std::string framed;
    for (std::string value : {"owner-value", "size-value"}) {
        uint32_t n = static_cast<uint32_t>(value.size());
        // Each value is preceded by its length as four big-endian bytes. "owner-value" is 11
        // bytes, so its frame is 00 00 00 0B followed by the 11 characters.
        framed += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + value;
    }
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(framed.data()), framed.size(), expected);
    EXPECT_EQ(digestOf(7), std::string(reinterpret_cast<char*>(expected), sizeof expected));
}

// Each bad file is made and set to 0644 before the controller and then a scanner try to open it.
// Both must fail and log at least one error. The file's bytes and mode must stay as they were, and
// no -wal, -shm or -journal file may appear. Last, a path whose directory cannot exist must fail
// as well.
TEST_F(SystemIntegrityDb, BadFilesFailToOpenAndStayUnchanged)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"text file", [](const std::string& p) { OrvTest::WriteFile(p, "this is not a database\n"); }},
        {"corrupt header",
         [](const std::string& p) {
             {
                 wxSQLite3Database db;
                 db.Open(wxString::FromUTF8(p));
                 db.ExecuteUpdate("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
                 db.Close();
             }
             std::string content = OrvTest::ReadFile(p);
             // Overwrites the first 100 bytes, the size of SQLite's file header, leaving the rest
             // of the pages as they were.
             for (size_t i = 0; i < 100 && i < content.size(); ++i) content[i] = static_cast<char>(0x5a);
             OrvTest::WriteFile(p, content);
         }},
        {"newer schema version",
         [](const std::string& p) {
             wxSQLite3Database db;
             db.Open(wxString::FromUTF8(p));
             // A user_version above the current schema version marks a file from a newer schema,
             // which must be refused rather than downgraded.
             db.ExecuteUpdate("PRAGMA user_version=99; CREATE TABLE future(x);");
             db.Close();
         }},
        {"foreign tables",
         [](const std::string& p) {
             wxSQLite3Database db;
             db.Open(wxString::FromUTF8(p));
             // The user_version stays 0 but the file holds a table, so it is a database that is
             // not an si.db and must not be claimed.
             db.ExecuteUpdate("CREATE TABLE someone_elses(x);");
             db.Close();
         }},
        // A file in write-ahead-log mode gets -wal and -shm files from any
        // connection that reads it the ordinary way.
        {"newer schema version, write-ahead log",
         [](const std::string& p) {
             wxSQLite3Database db;
             db.Open(wxString::FromUTF8(p));
             db.ExecuteUpdate("PRAGMA journal_mode=WAL; PRAGMA user_version=99; CREATE TABLE future(x);");
             db.Close();
         }},
        {"foreign tables, write-ahead log",
         [](const std::string& p) {
             wxSQLite3Database db;
             db.Open(wxString::FromUTF8(p));
             db.ExecuteUpdate("PRAGMA journal_mode=WAL; CREATE TABLE someone_elses(x);");
             db.Close();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".db");
        c.make(path);
        // The mode is set to 0644 so the check below can catch an open that made a refused file
        // private.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        // A write-ahead-log file closed cleanly has no -wal file. Any -wal found later must
        // therefore come from the failed opens.
        ASSERT_FALSE(Exists(path + "-wal"));
        std::string before = OrvTest::ReadFile(path);
        dom.Set("orp.im.dbPath", wxString::FromUTF8(path));
        std::vector<wxString> errors;
        // Collects only error-level messages. The observer captures errors by reference, so it is
        // removed before errors goes out of scope at the end of the iteration.
        OrvCore::SetLogObserver([&](OrvCore::LogLevel level, const wxString&, const wxString& message) {
            if (level == OrvCore::LogLevel::Error) errors.push_back(message);
        });
        Controller controller(dom);
        EXPECT_FALSE(controller.OpenSystemIntegrityDb());
        Scanner scanner(dom, "File");
        EXPECT_FALSE(scanner.OpenSystemIntegrityDb());
        OrvCore::SetLogObserver(nullptr);
        EXPECT_FALSE(errors.empty());
        EXPECT_TRUE(OrvTest::ReadFile(path) == before) << "the file changed";
        EXPECT_EQ(Mode(path), 0644) << "a refused file keeps its mode";
        for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(Exists(path + suffix)) << suffix;
    }

    // A directory under /proc that does not exist cannot be created, so the controller cannot
    // create si.db there.
    dom.Set("orp.im.dbPath", "/proc/no-such-dir/si.db");
    Controller controller(dom);
    EXPECT_FALSE(controller.OpenSystemIntegrityDb());
}

// A row inserted through the controller's connection is visible to a scanner once the controller
// has gone out of scope at the end of the block.
TEST_F(SystemIntegrityDb, ExistingFileKeepsItsRows)
{
    {
        Controller controller(dom);
        ASSERT_TRUE(controller.OpenSystemIntegrityDb());
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
        entity.SetAttributeValue(&entity.m_keyCanonical, wxString("/etc/passwd"));
        entity.SQLInsert(controller.GetDb()->Db(), CSqlEntitys::ElementName());
    }
    Scanner scanner(dom, "File");
    ASSERT_TRUE(scanner.OpenSystemIntegrityDb());
    CSqlEntitys entities;
    ASSERT_TRUE(entities.SQLLoad(scanner.GetDb()->Db()));
    ASSERT_EQ(entities.GetCount(), 1u);
    EXPECT_EQ(entities.Item(0)->m_keyCanonical, "/etc/passwd");
}

// Only the controller creates si.db and its schema: every other connection
// opens an existing, current si.db or fails, creating nothing.
TEST_F(SystemIntegrityDb, ScannerNeverCreatesSiDb)
{
    // Each case sets up what lies at dbPath before the scanner's open. The make callable receives
    // the fixture so it can call CreateDb or write to dbPath.
    struct Case
    {
        const char* name;
        std::function<void(SystemIntegrityDb&)> make;  // what lies at the path
        bool exists;                                   // a file is there before the open
    } cases[] = {
        {"missing", [](SystemIntegrityDb&) {}, false},
        {"vanished after the controller made it",
         [](SystemIntegrityDb& t) {
             t.CreateDb();
             ASSERT_EQ(unlink(t.dbPath.c_str()), 0);
         },
         false},
        {"empty file", [](SystemIntegrityDb& t) { OrvTest::WriteFile(t.dbPath, ""); }, true},
        {"database without a schema",
         [](SystemIntegrityDb& t) {
             wxSQLite3Database db;
             db.Open(wxString::FromUTF8(t.dbPath));
             db.ExecuteUpdate("PRAGMA user_version=0;");
             db.Close();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the si.db that the previous iteration's controller connection created, so each
        // case starts from an empty path.
        unlink(dbPath.c_str());
        c.make(*this);
        ASSERT_EQ(Exists(dbPath), c.exists);
        const std::string before = c.exists ? OrvTest::ReadFile(dbPath) : std::string();
        Scanner scanner(dom, "File");
        // The scanner's open fails and prepares nothing, so even the insert statement stays null.
        EXPECT_FALSE(scanner.OpenSystemIntegrityDb());
        EXPECT_EQ(scanner.GetStatement(CIntegrityScanThread::StmtInsertEntity), nullptr);
        // Closing after a failed open must be harmless, so the same scanner object can be opened
        // again below.
        scanner.CloseSystemIntegrityDb();
        EXPECT_EQ(Exists(dbPath), c.exists) << "the scanner created si.db";
        if (c.exists) {
            EXPECT_TRUE(OrvTest::ReadFile(dbPath) == before) << "the scanner changed the file";
        }
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(Exists(dbPath + suffix)) << suffix;

        // The same connection in the controller's mode makes it usable.
        CSystemIntegrityConnection controller(dom, "orp.im.test",
                                              CSystemIntegrityConnection::Mode::CreateOrOpen);
        ASSERT_TRUE(controller.Open().IsOk());
        controller.Close();
        ASSERT_TRUE(scanner.OpenSystemIntegrityDb());
        EXPECT_NE(scanner.GetStatement(CIntegrityScanThread::StmtInsertEntity), nullptr);
    }
}

// An si.db copied or restored with mode 0644 becomes private on open, and so
// do the -wal and -shm files SQLite makes beside it (they take its mode).
TEST_F(SystemIntegrityDb, ExistingSiDbAndItsSideFilesBecomePrivate)
{
    // Runs the same check for a controller connection and then for a scanner connection, each on a
    // file reset to 0644.
    CreateDb();
    struct Case
    {
        const char* name;
        bool controller;
    } cases[] = {{"controller", true}, {"scanner", false}};
    // With umask 0, a file SQLite creates keeps the mode it was created with, unreduced by the
    // umask. A 0600 mode must then come from the connection code. The saved umask is restored
    // after the loop.
    const mode_t saved = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(dbPath.c_str(), 0644), 0);
        Controller controller(dom);
        Scanner scanner(dom, "File");
        ASSERT_TRUE(c.controller ? controller.OpenSystemIntegrityDb() : scanner.OpenSystemIntegrityDb());
        OrvCore::CSqliteDatabase* db = c.controller ? controller.GetDb() : scanner.GetDb();
        // A write inside an open transaction keeps the -wal and -shm files in place while their
        // modes are read. The commit comes only after the checks.
        db->Begin(true);
        db->Db().ExecuteUpdate("PRAGMA user_version=" +
                               wxString::Format("%d", kSystemIntegritySchemaVersion));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(Mode(dbPath + suffix), 0600) << "si.db" << suffix;
        // Ends the transaction, so the connection closes with nothing pending when it goes out of
        // scope.
        db->Commit();
    }
    umask(saved);
}

// The boundary status: ok, or the agent event code and message of what failed.
TEST(ImStatus, RunImOperationTurnsExceptionsIntoOneStatus)
{
    // A returned status passes through unchanged. An exception of either kind becomes event code
    // 3010 carrying the exception's message. For statuses whose code is kImEventDatabaseError, the
    // message must also begin with the operation name and a colon.
    struct Case
    {
        const char* name;
        std::function<CImStatus()> op;
        int code;
        const char* message;
    } cases[] = {
        {"ok", [] { return CImStatus::Ok(); }, 0, ""},
        {"error returned", [] { return CImStatus::Error(8004, "bad base"); }, 8004, "bad base"},
        {"database exception",
         []() -> CImStatus { throw wxSQLite3Exception(WXSQLITE_ERROR, "no such table: X"); }, 3010,
         "no such table: X"},
        {"std exception", []() -> CImStatus { throw std::runtime_error("out of range"); }, 3010,
         "out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CImStatus status = RunImOperation("opening", c.op);
        EXPECT_EQ(status.IsOk(), c.code == 0);
        EXPECT_EQ(status.GetEventCode(), c.code);
        EXPECT_TRUE(status.GetMessage().Contains(wxString::FromUTF8(c.message))) << status.GetMessage();
        if (c.code == kImEventDatabaseError) {
            EXPECT_TRUE(status.GetMessage().StartsWith("opening: ")) << status.GetMessage();
        }
    }
    // The callable overload that returns nothing runs the callable exactly once and reports ok
    // when it does not throw.
    int ran = 0;
    EXPECT_TRUE(RunImOperation("void operation", [&] { ++ran; }).IsOk());
    EXPECT_EQ(ran, 1);
}

// Opening a missing file in OpenExisting mode gives a database-error status whose message names
// the path. The connection is then not open, so preparing statements on it throws.
TEST_F(SystemIntegrityDb, FailedOpenIsADatabaseErrorStatus)
{
    CSystemIntegrityConnection connection(dom, "orp.im.test", CSystemIntegrityConnection::Mode::OpenExisting);
    CImStatus status = connection.Open();
    EXPECT_FALSE(status.IsOk());
    EXPECT_EQ(status.GetEventCode(), kImEventDatabaseError);
    EXPECT_TRUE(status.GetMessage().Contains(wxString::FromUTF8(dbPath))) << status.GetMessage();
    EXPECT_FALSE(connection.IsOpen());
    EXPECT_THROW(connection.PrepareStatements({"SELECT 1;"}), wxSQLite3Exception);
}

// ---- query plans

namespace {

// One statement and the index each of its tables must be searched with.
struct PlanCase
{
    wxString what;
    wxString sql;
    // name in the plan (table or alias) -> text its SEARCH line must contain
    std::map<std::string, std::string> uses;
    // names that may be scanned in full (the statement lists all their rows)
    std::set<std::string> mayScan;
};

// Includes the space and the opening parenthesis so one index name cannot match another that
// starts with it. Index("Attributes_value") gives "INDEX Attributes_value (", which does not occur
// in "INDEX Attributes_value_digestPrefix (".
std::string Index(const std::string& name)
{
    return "INDEX " + name + " (";
}

// The plan text for a look-up of one row by its integer primary key.
const std::string kByRowId = "USING INTEGER PRIMARY KEY (rowid=?)";
// The Attributes table's own key (entityId, name, attributeId), from its first column.
const std::string kAttributesByVersion = "USING PRIMARY KEY (entityId=?";
// Index names that the upgrade tests also look for in sqlite_master and drop to imitate older
// files.
const std::string kEntityKey = "Entitys_keyCanonical";
const std::string kDigestIndex = "Attributes_value_digestPrefix";

// The plan's table name of a SEARCH or SCAN line ("SEARCH e USING ..." -> "e").
bool PlanTable(const std::string& detail, std::string& verb, std::string& name)
{
    for (const char* v : {"SEARCH ", "SCAN "}) {
        if (detail.compare(0, strlen(v), v) != 0) continue;
        verb = std::string(v, strlen(v) - 1);
        const size_t begin = strlen(v);
        const size_t end = detail.find(' ', begin);
        name = detail.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        return true;
    }
    return false;
}

// Checks one statement's plan; the failures name the case, the line and the SQL.
void CheckPlan(wxSQLite3Database& db, const PlanCase& c)
{
    std::set<std::string> seen;
    std::string plan;
    wxSQLite3ResultSet rows = db.ExecuteQuery("EXPLAIN QUERY PLAN " + c.sql);
    std::vector<std::string> details;
    while (rows.NextRow()) details.push_back(rows.GetAsString(3).utf8_string());
    for (const std::string& d : details) plan += "\n    " + d;
    // Each failure message carries the case name, the SQL and the whole plan, so a failing plan
    // can be read without running it again.
    const std::string where = c.what.utf8_string() + ": " + c.sql.utf8_string() + plan;
    for (const std::string& detail : details) {
        EXPECT_EQ(detail.find("AUTOMATIC"), std::string::npos) << "automatic index in " << where;
        // A row-id range of a table walks the table; inside an index (after
        // its equality columns) it is fine.
        EXPECT_EQ(detail.find("INTEGER PRIMARY KEY (rowid<"), std::string::npos)
            << "row id range in " << where;
        EXPECT_EQ(detail.find("INTEGER PRIMARY KEY (rowid>"), std::string::npos)
            << "row id range in " << where;
        std::string verb, name;
        // A subquery's rows are the ones its own lines searched.
        if (!PlanTable(detail, verb, name) || name.compare(0, 10, "(subquery-") == 0) continue;
        auto expected = c.uses.find(name);
        if (expected != c.uses.end()) {
            seen.insert(name);
            EXPECT_EQ(verb, "SEARCH") << name << " is scanned in " << where;
            EXPECT_NE(detail.find(expected->second), std::string::npos)
                << name << " must use " << expected->second << " in " << where;
        } else {
            // Entitys and Attributes must always appear in uses. Under an alias the plan shows the
            // alias, so an aliased table is covered by the scan rule below instead.
            EXPECT_TRUE(name != "Entitys" && name != "Attributes")
                << "unexpected use of " << name << " in " << where;
            EXPECT_TRUE(verb != "SCAN" || c.mayScan.count(name))
                << "full scan of " << name << " in " << where;
        }
    }
    // An expected name that no plan line mentions fails. An index expectation therefore cannot
    // pass just because the table was never read.
    for (const auto& use : c.uses)
        EXPECT_TRUE(seen.count(use.first)) << use.first << " not searched in " << where;
}

}  // namespace

// Every statement of the controller and the scanners finds its rows through
// the index named here: a full scan, an automatic index or a row-id range of
// Entitys or Attributes would make each entity cost the size of the baseline.
TEST_F(SystemIntegrityDb, EveryStatementUsesItsIndex)
{
    // The controller statement must search e through the index on rule id and supercededBy. r may
    // be scanned because the statement lists every rule.
    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    wxSQLite3Database& db = controller.GetDb()->Db();
    CheckPlan(db, {"controller rules without entities",
                   controller.GetRulesWithoutEntitiesStatement()->GetSQL(),
                   {{"e", Index("Entitys_integrityRuleId_supercededBy")}},
                   {"r"}});

    typedef CIntegrityScanThread S;
    for (const char* type : {"File", "Directory", "User", "Group", "Process", "Port", "InstalledSoftware"}) {
        std::unique_ptr<CSqlEntitySet> row = CreateSqlEntitySet(type);
        const std::string setTable = row->GetTableName().utf8_string();
        // The texts come indexed by the Statement enum, one per statement, so texts[e.statement]
        // below picks each statement's SQL.
        const std::vector<wxString> texts = S::BuildStatementTexts(*row);
        ASSERT_EQ(texts.size(), static_cast<size_t>(S::StmtCount));
        struct Expect
        {
            S::Statement statement;
            const char* name;
            std::map<std::string, std::string> uses;
        } expects[] = {
            {S::StmtAttributeHash, "attribute hash", {{"Attributes", kAttributesByVersion}}},
            {S::StmtCopyAttributes, "copy attributes", {{"Attributes", kAttributesByVersion}}},
            {S::StmtDeleteEntity, "delete entity", {{"Entitys", kByRowId}}},
            {S::StmtDeleteRealtimeChanges, "delete real-time changes", {{"RealtimeChanges", kByRowId}}},
            {S::StmtSameContent,
             "same content",
             {{"Attributes", Index(kDigestIndex)}, {"Entitys", kByRowId}}},
            {S::StmtPreviousAwaiting, "previous awaiting", {{"Entitys", Index(kEntityKey)}}},
            {S::StmtCurrentVersions, "current versions", {{"Entitys", Index(kEntityKey)}}},
            {S::StmtLiveVersions, "live versions", {{"Entitys", Index(kEntityKey)}}},
            {S::StmtAttributesOfVersion, "attributes of a version", {{"Attributes", kAttributesByVersion}}},
            {S::StmtAttributesOfTwoVersions,
             "attributes of two versions",
             {{"Attributes", kAttributesByVersion}}},
            {S::StmtOneAttribute, "one attribute", {{"Attributes", kAttributesByVersion}}},
            {S::StmtCurrentVersionAnySet, "current version in any set", {{"Entitys", Index(kEntityKey)}}},
            {S::StmtChangedKeys,
             "changed keys",
             {{"RealtimeChanges", Index("RealtimeChanges_entityType_keyCanonical")},
              {"ChangeDetails", Index("ChangeDetails_realtimeChangeId_whenChangedFirst")}}},
            {S::StmtChangeDetailsOfKey,
             "change details of a key",
             {{"RealtimeChanges", Index("RealtimeChanges_entityType_keyCanonical")},
              {"ChangeDetails", Index("ChangeDetails_realtimeChangeId_whenChangedFirst")}}},
            {S::StmtResumeEntities,
             "resume entities",
             {{"Entitys", Index(kEntityKey)}, {setTable, kByRowId}}},
            {S::StmtInsertAttribute, "insert attribute", {}},
            {S::StmtInsertEntity, "insert entity", {}},
            {S::StmtInsertIntegrityEvent, "insert event", {}},
            {S::StmtStoreDigest, "store digest", {{"Entitys", kByRowId}}},
            {S::StmtUpdateEntity, "update entity", {{"Entitys", kByRowId}}},
            {S::StmtUpdateSubscan, "update subscan", {{"Subscans", kByRowId}}},
        };
        // One case per statement. Adding a statement to the enum fails here until it gets a plan
        // expectation.
        ASSERT_EQ(sizeof expects / sizeof expects[0], static_cast<size_t>(S::StmtCount))
            << "a statement has no case";
        // No statement may scan anything in full: mayScan is empty.
        for (const Expect& e : expects) {
            CheckPlan(db, {wxString(type) + " " + e.name, texts[e.statement], e.uses, {}});
        }
        // A renamed directory's descendants: a key range, never a walk over
        // every current version of the type.
        CheckPlan(db, {wxString(type) + " renamed descendants",
                       S::RenamedDescendantsQuery(*row),
                       {{"Entitys", Index(kEntityKey)}},
                       {setTable}});
    }
}

// The checker itself: each kind of plan it exists to catch is caught.
TEST_F(SystemIntegrityDb, PlanCheckRejectsScansAutomaticIndicesAndRowIdRanges)
{
    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    wxSQLite3Database& db = controller.GetDb()->Db();
    struct Case
    {
        const char* name;
        const char* sql;
        std::map<std::string, std::string> uses;
    } cases[] = {
        {"aliased full scan",
         "SELECT * FROM Entitys AS e WHERE e.whenScanned=?1;",
         {{"e", Index(kEntityKey)}}},
        {"full scan, no expectation", "SELECT * FROM Attributes WHERE friendlyValue=?1;", {}},
        {"automatic index",
         "SELECT * FROM Entitys AS a JOIN Entitys AS b ON a.whenScanned=b.whenScanned WHERE a.entityId=?1;",
         {{"a", kByRowId}}},
        {"row id range", "SELECT * FROM Entitys WHERE entityId<?1;", {{"Entitys", Index(kEntityKey)}}},
        {"other index", "SELECT * FROM Attributes WHERE value=?1;", {{"Attributes", kAttributesByVersion}}},
    };
    for (const Case& c : cases) {
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            CheckPlan(db, {c.name, c.sql, c.uses, {}});
        }
        EXPECT_GT(failures.size(), 0) << c.name << " passed the plan check";
    }
}

// A file of schema version 1 indexed every attribute value; opening it
// upgrades it in place: that index goes, the partial index on content digests
// comes, the rows stay, and the same-content search uses the new index.
TEST_F(SystemIntegrityDb, VersionOneFileLosesTheValueIndexAndGetsTheDigestIndex)
{
    CreateDb();
    {
        // A plain connection, in scope only inside the block, so it has closed before the
        // controller opens the file.
        OrvCore::CSqliteDatabase db(dom, "test");
        ASSERT_TRUE(db.Open(wxString::FromUTF8(dbPath)));
        // What a version-1 file holds: the full index on values, no digest index.
        db.Db().ExecuteUpdate("DROP INDEX Attributes_value_digestPrefix;");
        db.Db().ExecuteUpdate("CREATE INDEX [Attributes_value] ON [Attributes] ([value]);");
        db.Db().ExecuteUpdate("INSERT INTO Attributes (entityId, name, value) VALUES (7, 'sha256', 'ab');");
        db.Db().ExecuteUpdate("PRAGMA user_version=1;");
    }
    auto indices = [](wxSQLite3Database& db) {
        std::set<std::string> names;
        wxSQLite3ResultSet rows =
            db.ExecuteQuery("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='Attributes';");
        while (rows.NextRow()) names.insert(rows.GetString(0).utf8_string());
        return names;
    };
    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    wxSQLite3Database& db = controller.GetDb()->Db();
    EXPECT_EQ(GetSystemIntegritySchemaVersion(db), kSystemIntegritySchemaVersion);
    const std::set<std::string> expected = {kDigestIndex};
    // After the upgrade the digest-prefix index is the only index left on Attributes.
    EXPECT_EQ(indices(db), expected);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM Attributes WHERE entityId=7 AND value='ab';"), 1);
    // The partial index's definition must contain the condition on the three digest names written
    // as OR terms, not an IN list of constants.
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%WHERE ([name]=''md5'' OR "
                               "[name]=''sha1'' OR [name]=''sha256'')%';"),
              1);
    std::unique_ptr<CSqlEntitySet> row = CreateSqlEntitySet("File");
    CheckPlan(db, {"same content after the upgrade",
                   CIntegrityScanThread::BuildStatementTexts(*row)[CIntegrityScanThread::StmtSameContent],
                   {{"Attributes", Index(kDigestIndex)}, {"Entitys", kByRowId}},
                   {}});
}

// A file of schema version 3 kept Attributes with row ids and an index on
// (entityId, name). Opening it rebuilds the table without row ids in place:
// every row stays with its id and values (a NULL name becomes ''), the
// index goes, the view and the delete trigger work on the new table, and
// the statements read it by its key.
TEST_F(SystemIntegrityDb, VersionThreeFileKeepsEveryAttributeRowInTheKeyedTable)
{
    CreateDb();
    // quote() makes NULL and text read differently, so a NULL turned into '' shows up in the
    // snapshot.
    const char* const rowsOf =
        "SELECT attributeId, entityId, quote(name), quote(value), quote(friendlyValue), "
        "quote(internalValue) FROM Attributes ORDER BY attributeId;";
    auto rows = [](wxSQLite3Database& db, const char* sql) {
        std::vector<std::string> out;
        wxSQLite3ResultSet r = db.ExecuteQuery(sql);
        while (r.NextRow()) {
            std::string line;
            for (int i = 0; i < r.GetColumnCount(); ++i)
                line += (i ? "|" : "") + r.GetAsString(i).utf8_string();
            out.push_back(line);
        }
        return out;
    };
    std::vector<std::string> before;
    {
        OrvCore::CSqliteDatabase db(dom, "test");
        ASSERT_TRUE(db.Open(wxString::FromUTF8(dbPath)));
        wxSQLite3Database& d = db.Db();
        // The table and indices exactly as version 3 created them.
        d.ExecuteUpdate("DROP TABLE Attributes;");
        d.ExecuteUpdate(
            "CREATE TABLE [Attributes] ([attributeId] INTEGER PRIMARY KEY AUTOINCREMENT,[entityId] "
            "INTEGER,[name] TEXT,[value] TEXT,[friendlyValue] TEXT,[internalValue] TEXT);");
        d.ExecuteUpdate("CREATE INDEX [Attributes_entityId_name] ON [Attributes] ([entityId],[name]);");
        d.ExecuteUpdate("CREATE INDEX [Attributes_value_digest] ON [Attributes] ([value]) WHERE " +
                        SystemIntegrityDigestNameCondition() + ";");
        for (const char* key : {"/a", "/b"})
            d.ExecuteUpdate(
                wxString::Format("INSERT INTO Entitys (entityType, entitySetId, integrityRuleId, "
                                 "keyCanonical, key) VALUES ('File', 1, 1, '%s', '%s');",
                                 key, key));
        const long long a = d.ExecuteScalar("SELECT entityId FROM Entitys WHERE key='/a';");
        const long long b = d.ExecuteScalar("SELECT entityId FROM Entitys WHERE key='/b';");
        // Ids out of key order, a name twice in one version, NULL columns.
        const struct
        {
            long long entity;
            const char* values;
        } inserts[] = {
            {b, "'size', '10', NULL, NULL"},   {a, "'size', '1', NULL, '1'"},
            {a, "'sha256', 'ab', NULL, NULL"}, {a, "'owner', '0', 'root', NULL"},
            {b, "'sha256', 'ab', NULL, NULL"}, {a, "'tag', 'x', NULL, NULL"},
            {a, "'tag', 'y', NULL, NULL"},     {b, "NULL, 'z', NULL, NULL"},
            {b, "'mode', NULL, NULL, NULL"},
        };
        for (const auto& insert : inserts)
            d.ExecuteUpdate(
                wxString::Format("INSERT INTO Attributes (entityId, name, value, friendlyValue, "
                                 "internalValue) VALUES (%lld, %s);",
                                 insert.entity, insert.values));
        // Moves the ids away from what a fresh table would assign: row 1 becomes 1 × 7 + 100 =
        // 107. A rebuild that renumbered the rows would then fail the comparison.
        d.ExecuteUpdate("UPDATE Attributes SET attributeId=attributeId*7+100;");
        before = rows(d, rowsOf);
        d.ExecuteUpdate("PRAGMA user_version=3;");
    }
    // Nine rows went in, so the snapshot must hold nine lines.
    ASSERT_EQ(before.size(), 9u);
    // The upgrade turns a NULL name into ''. The expected line is edited to match by replacing the
    // 10 characters "|NULL|'z'|" with "|''|'z'|".
    for (std::string& line : before)
        if (line.find("|NULL|'z'|") != std::string::npos)
            line.replace(line.find("|NULL|'z'|"), 10, "|''|'z'|");

    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    wxSQLite3Database& db = controller.GetDb()->Db();
    EXPECT_EQ(GetSystemIntegritySchemaVersion(db), kSystemIntegritySchemaVersion);
    EXPECT_EQ(rows(db, rowsOf), before);
    // The rebuilt table's definition must end in WITHOUT ROWID.
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE name='Attributes' AND sql LIKE "
                               "'%WITHOUT ROWID';"),
              1);
    // No old index or automatic index of Attributes remains. Only the table and the digest-prefix
    // index carry Attributes names.
    EXPECT_EQ(rows(db,
                   "SELECT name FROM sqlite_master WHERE tbl_name='Attributes' OR name LIKE "
                   "'Attributes%' ORDER BY name;"),
              (std::vector<std::string>{"Attributes", kDigestIndex}));
    const long long a = db.ExecuteScalar("SELECT entityId FROM Entitys WHERE key='/a';");
    // The EntityAttributes view must read the new table. /a has five rows: size, sha256, owner,
    // and tag twice.
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM EntityAttributes WHERE key='/a';"), 5);
    // The digest index holds the digests of both versions.
    EXPECT_EQ(
        db.ExecuteScalar("SELECT count(*) FROM Attributes INDEXED BY Attributes_value_digestPrefix WHERE "
                         "substr([value],1,8)='ab' AND +value='ab' AND " +
                         SystemIntegrityDigestNameCondition() + ";"),
        2);
    // The delete trigger removes the version's rows, and only them.
    db.ExecuteUpdate(wxString::Format("DELETE FROM Entitys WHERE entityId=%lld;", a));
    EXPECT_EQ(db.ExecuteScalar(wxString::Format("SELECT count(*) FROM Attributes WHERE entityId=%lld;", a)),
              0);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM Attributes;"), 4);
    std::unique_ptr<CSqlEntitySet> row = CreateSqlEntitySet("File");
    const std::vector<wxString> texts = CIntegrityScanThread::BuildStatementTexts(*row);
    CheckPlan(db, {"attributes of a version after the upgrade",
                   texts[CIntegrityScanThread::StmtAttributesOfVersion],
                   {{"Attributes", kAttributesByVersion}},
                   {}});
    CheckPlan(db, {"same content after the upgrade",
                   texts[CIntegrityScanThread::StmtSameContent],
                   {{"Attributes", Index(kDigestIndex)}, {"Entitys", kByRowId}},
                   {}});
}

// Makes a file of an older schema version from the current one (oldIndices
// turns the current indices into that version's), fills it with versions in
// every state of the chain, attributes and events, then lets the controller
// open it: the rows must be unchanged, the indices named in gone gone, and
// the statements served by the current indices.
void SystemIntegrityDb::CheckOlderFileKeepsItsRows(int version, const std::vector<std::string>& oldIndices,
                                                   const std::vector<std::string>& gone)
{
    // Snapshots Entitys, Attributes and IntegrityEvents in a fixed order. quote() is used on the
    // nullable columns so that NULL stays distinct from text.
    CreateDb();
    const char* const queries[] = {
        "SELECT entityId, entityType, entitySetId, integrityRuleId, integrityRuleSeverity, keyCanonical, "
        "key, "
        "whenScanned, quote(attributeHash), quote(supercededBy), eventDropped FROM Entitys ORDER BY "
        "entityId;",
        "SELECT entityId, quote(name), attributeId, quote(value), quote(friendlyValue), quote(internalValue) "
        "FROM Attributes ORDER BY entityId, name, attributeId;",
        "SELECT * FROM IntegrityEvents ORDER BY 1;",
    };
    auto snapshot = [&queries](wxSQLite3Database& db) {
        std::vector<std::string> out;
        for (const char* sql : queries) {
            wxSQLite3ResultSet r = db.ExecuteQuery(sql);
            while (r.NextRow()) {
                std::string line;
                for (int i = 0; i < r.GetColumnCount(); ++i)
                    line += (i ? "|" : "") + r.GetAsString(i).utf8_string();
                out.push_back(line);
            }
        }
        return out;
    };
    // One digest value shared by two versions, so that the same-content search after the upgrade
    // has a match.
    const std::string digest(64, 'a');
    std::vector<std::string> before;
    long long renamed = 0;
    {
        OrvCore::CSqliteDatabase db(dom, "test");
        ASSERT_TRUE(db.Open(wxString::FromUTF8(dbPath)));
        wxSQLite3Database& d = db.Db();
        // The indices exactly as that version created them.
        for (const std::string& sql : oldIndices) d.ExecuteUpdate(wxString::FromUTF8(sql));
        // Versions in every state of the chain, of two types and sets.
        const struct
        {
            const char* type;
            int set;
            const char* key;
            const char* supercededBy;
        } versions[] = {
            {"File", 1, "/a", "NULL"}, {"File", 1, "/b", "0"},         {"File", 2, "/a", "NULL"},
            {"File", 1, "/c", "-1"},   {"Directory", 1, "/a", "NULL"}, {"File", 1, "/b", "NULL"},
        };
        // Six versions, covering current (NULL), awaiting (0) and history (-1), two sets and two
        // types. The key column is the upper-cased canonical key.
        for (const auto& v : versions)
            d.ExecuteUpdate(wxString::Format(
                "INSERT INTO Entitys (entityType, entitySetId, integrityRuleId, integrityRuleSeverity, "
                "keyCanonical, key, whenScanned, attributeHash, supercededBy, eventDropped) VALUES ('%s', "
                "%d, "
                "1, 2, '%s', upper('%s'), 1700000000000, randomblob(20), %s, 0);",
                v.type, v.set, v.key, v.key, v.supercededBy));
        // A version whose digest was never stored (an interrupted scan's).
        d.ExecuteUpdate("UPDATE Entitys SET attributeHash=NULL WHERE entityType='Directory';");
        // The id of the last version inserted, the current /b. It plays the renamed version and
        // later serves as the search's upper id limit.
        renamed = d.ExecuteScalar("SELECT max(entityId) FROM Entitys;");
        // The awaiting /B version now points to the newest version. This gives the chain a
        // positive supercededBy.
        d.ExecuteUpdate(
            "UPDATE Entitys SET supercededBy=(SELECT max(entityId) FROM Entitys) WHERE key='/B' AND "
            "supercededBy=0;");
        // Attributes: digests of every kind (one shared by two versions),
        // a name twice, NULL columns.
        wxSQLite3ResultSet ids = d.ExecuteQuery("SELECT entityId FROM Entitys ORDER BY entityId;");
        int n = 0;
        while (ids.NextRow()) {
            const long long id = ids.GetInt64(0).GetValue();
            for (const char* name : {"md5", "sha1", "sha256", "size", "owner"})
                d.ExecuteUpdate(
                    wxString::Format("INSERT INTO Attributes (attributeId, entityId, name, value, "
                                     "friendlyValue, internalValue) "
                                     "VALUES (0, %lld, '%s', '%s', %s, NULL);",
                                     id, name,
                                     !strcmp(name, "sha256") && (n == 0 || id == renamed)
                                         ? digest
                                         : std::string(name) + std::to_string(n),
                                     n % 2 ? "'friendly'" : "NULL"));
            d.ExecuteUpdate(wxString::Format(
                "INSERT INTO Attributes (attributeId, entityId, name, value) VALUES (1, %lld, 'owner', 'x');",
                id));
            ++n;
        }
        // Three events with different ranges, recorded times and keys, so a lost or changed event
        // alters the snapshot.
        CSqlIntegrityEvent event;
        for (int i = 0; i < 3; ++i) {
            event.SetToDefaults();
            event.SetRange(i + 1, i + 2);
            event.SetAttributeValue(&event.m_recorded, 1700000000000LL + i);
            event.SetAttributeValue(&event.m_key, wxString::Format("/event/%d", i));
            event.SQLInsert(d, CSqlIntegrityEvents::ElementName());
        }
        before = snapshot(d);
        d.ExecuteUpdate(wxString::Format("PRAGMA user_version=%d;", version));
    }
    // 6 entity rows + 36 attribute rows + 3 event rows = 45 lines.
    ASSERT_EQ(before.size(), 6u + 6u * 6u + 3u);

    Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    wxSQLite3Database& db = controller.GetDb()->Db();
    EXPECT_EQ(GetSystemIntegritySchemaVersion(db), kSystemIntegritySchemaVersion);
    EXPECT_EQ(snapshot(db), before);
    wxString missing;
    // The upgraded file must pass the schema check. Any failure names what is missing.
    EXPECT_TRUE(VerifySystemIntegritySchema(db, missing)) << missing.utf8_string();
    for (const std::string& name : gone)
        EXPECT_EQ(db.ExecuteScalar(wxString::Format("SELECT count(*) FROM sqlite_master WHERE name='%s';",
                                                    wxString::FromUTF8(name))),
                  0)
            << name;
    std::unique_ptr<CSqlEntitySet> row = CreateSqlEntitySet("File");
    const std::vector<wxString> texts = CIntegrityScanThread::BuildStatementTexts(*row);
    CheckPlan(db, {"same content after the upgrade",
                   texts[CIntegrityScanThread::StmtSameContent],
                   {{"Attributes", Index(kDigestIndex)}, {"Entitys", kByRowId}},
                   {}});
    CheckPlan(db, {"live versions after the upgrade",
                   texts[CIntegrityScanThread::StmtLiveVersions],
                   {{"Entitys", Index(kEntityKey)}},
                   {}});
    // The first version's digest is found through the new index; the
    // renamed version (written later, below no start) is not older than it.
    wxSQLite3Statement same = db.PrepareStatement(texts[CIntegrityScanThread::StmtSameContent]);
    same.Bind(1, wxLongLong(renamed));
    same.Bind(2, wxString("File"));
    same.Bind(3, wxString("sha256"));
    same.Bind(4, wxString::FromUTF8(digest));
    wxSQLite3ResultSet found = same.ExecuteQuery();
    std::vector<long long> ids;
    while (found.NextRow()) ids.push_back(found.GetInt64(0).GetValue());
    const long long first = db.ExecuteScalar("SELECT min(entityId) FROM Entitys WHERE entityType='File';");
    EXPECT_EQ(ids, std::vector<long long>{first});
}

// A file of schema version 4 indexed whole digest values and keys with
// their type, set, rule and supercededBy; opening it upgrades it in place:
// the rows stay as they were, the old indices go, the new ones serve the
// statements.
TEST_F(SystemIntegrityDb, VersionFourFileKeepsEveryEntityAttributeAndEvent)
{
    // Imitates version 4 by swapping the current digest-prefix and key indices for that version's
    // whole-value digest index and five-column key index. Both old index names must be gone after
    // the upgrade.
    CheckOlderFileKeepsItsRows(
        4,
        {"DROP INDEX Attributes_value_digestPrefix;", "DROP INDEX " + kEntityKey + ";",
         "CREATE INDEX [Attributes_value_digest] ON [Attributes] ([value]) WHERE " +
             SystemIntegrityDigestNameCondition().utf8_string() + ";",
         "CREATE INDEX [Entitys_keyCanonical_entityType_entitySetId_integrityRuleId_supercededBy] ON "
         "[Entitys] ([keyCanonical],[entityType],[entitySetId],[integrityRuleId],[supercededBy]);"},
        {"Attributes_value_digest",
         "Entitys_keyCanonical_entityType_entitySetId_integrityRuleId_supercededBy"});
}

// A file of schema version 5 indexed keys with their type, set and rule;
// opening it upgrades it in place: the rows stay as they were (a version
// without digest keeps its NULL, which means what the pending placeholder
// means), the key index holds the key alone.
TEST_F(SystemIntegrityDb, VersionFiveFileKeepsEveryEntityAttributeAndEvent)
{
    // Imitates version 5 by replacing the key index with one on key, type, set and rule. That
    // index name must be gone after the upgrade.
    CheckOlderFileKeepsItsRows(
        5,
        {"DROP INDEX " + kEntityKey + ";",
         "CREATE INDEX [Entitys_keyCanonical_entityType_entitySetId_integrityRuleId] ON [Entitys] "
         "([keyCanonical],[entityType],[entitySetId],[integrityRuleId]);"},
        {"Entitys_keyCanonical_entityType_entitySetId_integrityRuleId"});
}

// ---- what the scanner statements return

namespace {

typedef CIntegrityScanThread S;

// A File scanner on an si.db made by the controller, with helpers that record
// versions and read statements back.
class ScannerStatements : public SystemIntegrityDb
{
  protected:
    // Adds one File entity-set row for rule 1 and keeps its id in setId. The resume statement
    // joins that set table, and Version uses setId as its default set.
    void SetUp() override
    {
        SystemIntegrityDb::SetUp();
        CreateDb();
        scanner.reset(new Scanner(dom, "File"));
        ASSERT_TRUE(scanner->OpenSystemIntegrityDb());
        CSqlFileEntitySet set;
        set.SetAttributeValue(&set.m_integrityRuleId, 1LL);
        set.SQLInsert(Db(), set.GetTableName());
        setId = set.m_entitySetId;
    }

    wxSQLite3Database& Db() { return scanner->GetDb()->Db(); }
    // Dereferences the scanner's prepared statement, which is valid only while the scanner's
    // connection stays open.
    wxSQLite3Statement& Statement(S::Statement s) { return *scanner->GetStatement(s); }

    // Records a version; supercededBy: kNull for NULL (current).
    static constexpr long long kNull = -1000;
    // Inserts through the scanner's own prepared insert statement and returns the new entity id. A
    // set argument of 0 means the fixture's set. Later calls get larger ids, and the tests use
    // that to place a version above or below a limit.
    long long Version(const char* key, long long supercededBy, long long set = 0, const char* type = "File")
    {
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString(type));
        entity.SetAttributeValue(&entity.m_entitySetId, set ? set : setId);
        entity.SetAttributeValue(&entity.m_integrityRuleId, 1LL);
        entity.SetAttributeValue(&entity.m_keyCanonical, wxString(key));
        entity.SetAttributeValue(&entity.m_key, wxString(key));
        if (supercededBy != kNull) entity.SetSupercededBy(supercededBy);
        OrvCore::CSqliteStatementUse use(Statement(S::StmtInsertEntity));
        return entity.SQLInsert(Db(), *use);
    }

    // friendlyValue is the value with "!" appended, so reads can tell the two columns apart:
    // "0644" becomes "0644!".
    void Attribute(long long entityId, const char* name, const char* value)
    {
        CSqlAttribute attribute;
        attribute.SetAttributeValue(&attribute.m_entityId, entityId);
        attribute.SetAttributeValue(&attribute.m_name, wxString(name));
        attribute.SetAttributeValue(&attribute.m_value, wxString(value));
        attribute.SetAttributeValue(&attribute.m_friendlyValue, wxString(value) + "!");
        OrvCore::CSqliteStatementUse use(Statement(S::StmtInsertAttribute));
        attribute.SQLInsert(Db(), *use);
    }

    // Column column of every row of statement s with the bindings applied.
    std::vector<std::string> Rows(S::Statement s, const std::function<void(wxSQLite3Statement&)>& bind,
                                  const std::vector<const char*>& columns)
    {
        std::vector<std::string> result;
        OrvCore::CSqliteStatementUse use(Statement(s));
        bind(*use);
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        while (rows.NextRow()) {
            std::string line;
            for (const char* column : columns) {
                if (!line.empty()) line += "|";
                line += rows.GetAsString(wxString(column)).utf8_string();
            }
            result.push_back(line);
        }
        return result;
    }

    static std::string Id(long long id) { return std::to_string(id); }

    std::unique_ptr<Scanner> scanner;
    long long setId = 0;
};

wxLongLong L(long long v)
{
    return wxLongLong(v);
}

}  // namespace

// The version chain of one key: NULL is current, 0 awaits confirmation, a
// positive id supersedes, -1 is history. The look-ups see only versions below
// the scan's starting id, of the scanner's set, rule and type.
TEST_F(ScannerStatements, LiveCurrentAndAwaitingVersions)
{
    const long long superseded = Version("/etc/a", 0);
    const long long history = Version("/etc/a", -1);
    const long long current1 = Version("/etc/a", kNull);
    const long long awaiting = Version("/etc/a", 0);
    const long long current2 = Version("/etc/a", kNull);
    // The first version is inserted as awaiting and only then made to point at current1, because
    // that id did not exist when it was inserted.
    Db().ExecuteUpdate(
        wxString::Format("UPDATE Entitys SET supercededBy=%lld WHERE entityId=%lld;", current1, superseded));
    const long long otherSet = Version("/etc/a", kNull, setId + 1);
    const long long otherKey = Version("/etc/b", kNull);
    const long long otherType = Version("/etc/a", kNull, 0, "Directory");
    const long long limit = Version("/etc/a", kNull);  // the scan's starting id: this and later are not seen
    (void)history;
    (void)otherKey;
    // The look-ups take, in order: the id limit, canonical key, type, set and rule.
    auto bindKey = [&](wxSQLite3Statement& st) {
        st.Bind(1, L(limit));
        st.Bind(2, wxString("/etc/a"));
        st.Bind(3, wxString("File"));
        st.Bind(4, L(setId));
        st.Bind(5, L(1));
    };
    struct Case
    {
        const char* name;
        S::Statement statement;
        std::vector<std::string> ids;
    } cases[] = {
        {"current versions, newest first", S::StmtCurrentVersions, {Id(current2), Id(current1)}},
        {"live versions, oldest first",
         S::StmtLiveVersions,
         {Id(superseded), Id(current1), Id(awaiting), Id(current2)}},
        {"previous awaiting", S::StmtPreviousAwaiting, {Id(awaiting)}},
    };
    // Current versions come newest first. Live versions exclude history (-1) and run oldest first.
    // The only remaining awaiting version is the one with supercededBy 0, since the first version
    // now holds a positive id.
    for (const Case& c : cases) EXPECT_EQ(Rows(c.statement, bindKey, {"entityId"}), c.ids) << c.name;

    // Any set, no id limit, only current versions of that type and key.
    std::vector<std::string> anySet = Rows(S::StmtCurrentVersionAnySet,
                                           [](wxSQLite3Statement& st) {
                                               st.Bind(1, wxString("File"));
                                               st.Bind(2, wxString("/etc/a"));
                                           },
                                           {"entityId"});
    // Sorts numerically, because ids as strings of different lengths would sort wrongly: "10"
    // would come before "9".
    std::sort(anySet.begin(), anySet.end(),
              [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
    EXPECT_EQ(anySet, (std::vector<std::string>{Id(current1), Id(current2), Id(otherSet), Id(limit)}));
    (void)otherType;
}

// The resumable gathering query: entities of the scanner's set table above
// the scan's starting id and after the checkpoint key, in key order.
TEST_F(ScannerStatements, ResumeEntitiesAfterTheCheckpoint)
{
    const long long before = Version("/a/early", kNull);  // below the scan's starting id
    const long long start = before;
    Version("/a/1", kNull);
    Version("/a/3", 0);
    Version("/a/2", kNull);
    Version("/a/0", kNull);                  // before the checkpoint key
    Version("/a/4", kNull, setId + 100);     // a set that is not in the set table
    Version("/a/5", kNull, 0, "Directory");  // another type
    struct Case
    {
        const char* name;
        const char* checkpoint;
        std::vector<std::string> keys;
    } cases[] = {
        {"from the start", "", {"/a/0", "/a/1", "/a/2", "/a/3"}},
        {"after /a/1", "/a/1", {"/a/2", "/a/3"}},
        {"after the last", "/a/3", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rows(S::StmtResumeEntities,
                       [&](wxSQLite3Statement& st) {
                           st.Bind(1, L(start));
                           st.Bind(2, wxString(c.checkpoint));
                           st.Bind(3, wxString("File"));
                       },
                       {"keyCanonical"}),
                  c.keys)
            << c.name;
    }
}

// Attributes: the copy to a new version, one version and two versions
// interleaved by name, one attribute, the digest over a version's values.
TEST_F(ScannerStatements, AttributesCopyAndInterleavedRead)
{
    const long long older = Version("/etc/a", 0);
    Attribute(older, "size", "1");
    Attribute(older, "owner", "root");
    const long long newer = Version("/etc/a", kNull);
    Attribute(newer, "size", "2");
    Attribute(newer, "owner", "root");
    Attribute(newer, "mode", "0644");

    // Copying newer's three rows to the new version must report three changed rows.
    const long long copy = Version("/etc/a", kNull);
    {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtCopyAttributes));
        use->Bind(1, L(copy));
        use->Bind(2, L(newer));
        EXPECT_EQ(use->ExecuteUpdate(), 3);
    }
    auto ofVersion = [&](long long id) {
        return Rows(S::StmtAttributesOfVersion, [&](wxSQLite3Statement& st) { st.Bind(1, L(id)); },
                    {"name", "value", "friendlyValue"});
    };
    const std::vector<std::string> newerRows = {"mode|0644|0644!", "owner|root|root!", "size|2|2!"};
    EXPECT_EQ(ofVersion(newer), newerRows);
    EXPECT_EQ(ofVersion(copy), newerRows) << "the copy differs";
    EXPECT_EQ(ofVersion(newer), newerRows) << "the copy changed its source";
    // The copy has rows of its own, with the ids of its source.
    EXPECT_EQ(
        Db().ExecuteScalar(wxString::Format("SELECT count(DISTINCT entityId || '|' || name || '|' || "
                                            "attributeId) FROM Attributes WHERE entityId IN (%lld,%lld);",
                                            newer, copy)),
        6);
    EXPECT_EQ(Db().ExecuteScalar(wxString::Format("SELECT count(*) FROM Attributes AS c JOIN Attributes AS s "
                                                  "ON s.name=c.name AND s.attributeId=c.attributeId WHERE "
                                                  "c.entityId=%lld AND s.entityId=%lld;",
                                                  copy, newer)),
              3);

    // Rows are interleaved by name. For the same name the older version comes first here, even
    // though it is bound second. "mode" exists only in newer.
    EXPECT_EQ(Rows(S::StmtAttributesOfTwoVersions,
                   [&](wxSQLite3Statement& st) {
                       st.Bind(1, L(newer));
                       st.Bind(2, L(older));
                   },
                   {"name", "entityId", "value"}),
              (std::vector<std::string>{"mode|" + Id(newer) + "|0644", "owner|" + Id(older) + "|root",
                                        "owner|" + Id(newer) + "|root", "size|" + Id(older) + "|1",
                                        "size|" + Id(newer) + "|2"}));

    // A name the version lacks gives no rows rather than a NULL row.
    struct One
    {
        const char* name;
        std::vector<std::string> values;
    } ones[] = {{"size", {"2"}}, {"mode", {"0644"}}, {"missing", {}}};
    for (const One& one : ones) {
        EXPECT_EQ(Rows(S::StmtOneAttribute,
                       [&](wxSQLite3Statement& st) {
                           st.Bind(1, L(newer));
                           st.Bind(2, wxString(one.name));
                       },
                       {"value"}),
                  one.values)
            << one.name;
    }

    // Equal values give equal digests; the digest follows the values.
    auto hashOf = [&](long long id) {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtAttributeHash));
        use->Bind(1, L(id));
        wxSQLite3ResultSet row = use->ExecuteQuery();
        EXPECT_TRUE(row.NextRow());
        int length = 0;
        const unsigned char* blob = row.GetBlob(0, length);
        return std::string(reinterpret_cast<const char*>(blob), static_cast<size_t>(length));
    };
    // The copy has newer's values and so newer's digest. Older's different size value gives a
    // different digest.
    EXPECT_EQ(hashOf(newer), hashOf(copy));
    EXPECT_NE(hashOf(newer), hashOf(older));
}

// Rename detection: older current or awaiting versions of the type with the same digest value.
TEST_F(ScannerStatements, SameContentFindsOlderLiveVersionsWithTheDigest)
{
    const long long current = Version("/old/name", kNull);
    Attribute(current, "sha256", "abc");
    const long long awaiting = Version("/other", 0);
    Attribute(awaiting, "sha256", "abc");
    const long long superseded = Version("/gone", current);
    Attribute(superseded, "sha256", "abc");
    const long long otherValue = Version("/x", kNull);
    Attribute(otherValue, "sha256", "def");
    const long long otherName = Version("/y", kNull);
    Attribute(otherName, "sha1", "abc");
    const long long otherType = Version("/z", kNull, 0, "Directory");
    Attribute(otherType, "sha256", "abc");
    const long long self = Version("/new/name", kNull);
    Attribute(self, "sha256", "abc");
    std::vector<std::string> found = Rows(S::StmtSameContent,
                                          [&](wxSQLite3Statement& st) {
                                              st.Bind(1, L(self));
                                              st.Bind(2, wxString("File"));
                                              st.Bind(3, wxString("sha256"));
                                              st.Bind(4, wxString("abc"));
                                          },
                                          {"entityId"});
    // Both lists are sorted because the statement's row order is not what is being tested.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {Id(current), Id(awaiting)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// The index holds only a prefix of each digest: digests that share it are
// still told apart by their whole value.
TEST_F(ScannerStatements, SameContentComparesWholeDigestsThatShareTheIndexedPrefix)
{
    const std::string digest = "0123456789abcdef0123456789abcdef";
    const struct
    {
        const char* key;
        std::string value;
        bool found;
    } cases[] = {
        {"/same", digest, true},
        {"/last-digit", digest.substr(0, digest.size() - 1) + "0", false},
        {"/prefix-only", digest.substr(0, kSystemIntegrityDigestPrefixLength), false},
        {"/longer", digest + "0", false},
        {"/other-prefix", "1" + digest.substr(1), false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const long long id = Version(c.key, kNull);
        Attribute(id, "sha1", c.value.c_str());
        if (c.found) expected.push_back(Id(id));
    }
    const long long self = Version("/new", kNull);
    const std::vector<std::string> found = Rows(S::StmtSameContent,
                                                [&](wxSQLite3Statement& st) {
                                                    st.Bind(1, L(self));
                                                    st.Bind(2, wxString("File"));
                                                    st.Bind(3, wxString("sha1"));
                                                    st.Bind(4, wxString::FromUTF8(digest));
                                                },
                                                {"entityId"});
    EXPECT_EQ(found, expected);
}

// Digest store, update and delete by id; deleting a version deletes its attributes.
TEST_F(ScannerStatements, StoreDigestAndDeleteVersion)
{
    const long long kept = Version("/k", kNull);
    Attribute(kept, "size", "1");
    const long long gone = Version("/g", kNull);
    Attribute(gone, "size", "2");
    {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtStoreDigest));
        const std::string digest = "\x01\x02\x03";
        // Binds the three bytes as a blob, which the check reads back as hex '010203'.
        use->Bind(1, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
        use->Bind(2, L(1700000000123LL));
        use->Bind(3, L(kept));
        EXPECT_EQ(use->ExecuteUpdate(), 1);
    }
    EXPECT_EQ(
        Db().ExecuteScalar(wxString::Format("SELECT whenScanned=1700000000123 AND "
                                            "hex(attributeHash)='010203' FROM Entitys WHERE entityId=%lld;",
                                            kept)),
        1);
    {
        CSqlEntity row;
        row.SetAttributeValue(&row.m_entityId, gone);
        OrvCore::CSqliteStatementUse use(Statement(S::StmtDeleteEntity));
        EXPECT_EQ(row.SQLDelete(*use), 1);
    }
    EXPECT_EQ(Db().ExecuteScalar("SELECT count(*) FROM Entitys;"), 1);
    EXPECT_EQ(
        Db().ExecuteScalar(wxString::Format("SELECT count(*) FROM Attributes WHERE entityId=%lld;", gone)),
        0);
    EXPECT_EQ(
        Db().ExecuteScalar(wxString::Format("SELECT count(*) FROM Attributes WHERE entityId=%lld;", kept)),
        1);
}

// The journal's statements: the changed keys of a type by their latest
// change, one key's details in time order, and the deletion of a key's
// records with their details.
TEST_F(ScannerStatements, RealtimeChangesOfAKey)
{
    // Inserts a change row for a type and key, plus one detail for each (first, last) time pair,
    // and returns the change row's id.
    auto change = [&](const char* type, const char* key, std::vector<std::pair<long long, long long>> times) {
        CSqlRealtimeChange row;
        row.SetAttributeValue(&row.m_entityType, wxString(type));
        row.SetAttributeValue(&row.m_keyCanonical, wxString(key));
        row.SetAttributeValue(&row.m_entitySetIds, wxString::Format("(%lld)", setId));
        const long long id = row.SQLInsert(Db(), CSqlRealtimeChanges::ElementName());
        for (const auto& t : times) {
            CSqlChangeDetail detail;
            detail.SetAttributeValue(&detail.m_realtimeChangeId, id);
            detail.SetAttributeValue(&detail.m_change, 2);
            detail.SetAttributeValue(&detail.m_whenChangedFirst, t.first);
            detail.SetAttributeValue(&detail.m_whenChangedLast, t.second);
            detail.SQLInsert(Db(), CSqlChangeDetails::ElementName());
        }
        return id;
    };
    const long long b = change("File", "/b", {{5, 10}});
    change("File", "/c", {{15, 20}});
    const long long a = change("File", "/a", {{40, 50}, {1, 2}});  // two details, listed once
    change("Directory", "/d", {{1, 1}});

    // The changed keys come from File change rows only: /d is a Directory. /a appears once even
    // though it has two details.
    std::vector<std::string> keys =
        Rows(S::StmtChangedKeys, [](wxSQLite3Statement& st) { st.Bind(1, wxString("File")); },
             {"keyCanonical", "entitySetIds"});
    const std::string sets = wxString::Format("(%lld)", setId).utf8_string();
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/a|" + sets, "/b|" + sets, "/c|" + sets}));
    auto position = [&](const std::string& key) {
        return std::find(keys.begin(), keys.end(), key + "|" + sets);
    };
    // /b's latest change (10) comes before /c's (20). That is the one ordering the test fixes.
    EXPECT_LT(position("/b"), position("/c")) << "keys are not in the order of their latest change";

    auto details = [&](const char* key) {
        return Rows(S::StmtChangeDetailsOfKey,
                    [&](wxSQLite3Statement& st) {
                        st.Bind(1, wxString("File"));
                        st.Bind(2, wxString(key));
                    },
                    {"whenChangedFirst", "whenChangedLast"});
    };
    // /a's details come in time order, (1,2) before (40,50), even though (1,2) was inserted
    // second.
    EXPECT_EQ(details("/a"), (std::vector<std::string>{"1|2", "40|50"}));
    EXPECT_EQ(details("/d"), std::vector<std::string>{}) << "another type's key";

    {
        // A row that no longer holds the key (moved to another) stays.
        OrvCore::CSqliteStatementUse use(Statement(S::StmtDeleteRealtimeChanges));
        use->Bind(1, wxString("File"));
        use->Bind(2, wxString("/a"));
        use->Bind(3, wxLongLong(b));
        EXPECT_EQ(use->ExecuteUpdate(), 0);
    }
    {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtDeleteRealtimeChanges));
        use->Bind(1, wxString("File"));
        use->Bind(2, wxString("/a"));
        use->Bind(3, wxLongLong(a));
        EXPECT_EQ(use->ExecuteUpdate(), 1);
    }
    EXPECT_EQ(details("/a"), std::vector<std::string>{});
    // The five details drop to three: /a's two go with its change row, and those of /b, /c and /d
    // stay.
    EXPECT_EQ(Db().ExecuteScalar("SELECT count(*) FROM ChangeDetails;"), 3)
        << "the details of /a stay behind";
}

// Generated update statements write the row back by its key.
TEST_F(ScannerStatements, UpdateEntityAndSubscanByKey)
{
    const long long first = Version("/u", kNull);
    const long long second = Version("/v", kNull);
    CSqlEntitys loaded;
    ASSERT_TRUE(loaded.SQLLoad(Db()));
    ASSERT_EQ(loaded.GetCount(), 2u);
    CSqlEntity& row = *loaded.Item(0);
    ASSERT_EQ(row.m_entityId, first);
    row.SetSupercededBy(second);
    {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtUpdateEntity));
        EXPECT_EQ(row.SQLUpdate(*use), 1);
    }
    EXPECT_EQ(
        Db().ExecuteScalar(wxString::Format("SELECT supercededBy FROM Entitys WHERE entityId=%lld;", first)),
        static_cast<int>(second));
    EXPECT_EQ(Db().ExecuteScalar(
                  wxString::Format("SELECT supercededBy IS NULL FROM Entitys WHERE entityId=%lld;", second)),
              1);

    // The subscan is inserted with scanId 7. The update must then find it by that key and change
    // only startTime.
    CSqlSubscan subscan;
    subscan.SetAttributeValue(&subscan.m_scanId, 7LL);
    subscan.SQLInsert(Db(), CSqlSubscans::ElementName());
    subscan.SetAttributeValue(&subscan.m_startTime, 1234LL);
    {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtUpdateSubscan));
        EXPECT_EQ(subscan.SQLUpdate(*use), 1);
    }
    EXPECT_EQ(Db().ExecuteScalar("SELECT startTime FROM Subscans WHERE scanId=7;"), 1234);
}

// The attribute digest computed from the bytes written equals what the
// attribute-hash statement (the HASH aggregate over the stored values in
// name order) returns for the same rows: NULL values, empty strings,
// non-ASCII names and values, names out of order, repeated names (insert
// order), long values.
TEST_F(ScannerStatements, AttributeDigestEqualsTheHashAggregate)
{
    struct Row
    {
        const char* name;   // null: NULL
        const char* value;  // null: NULL
    };
    struct Case
    {
        const char* what;
        std::vector<Row> rows;
    };
    const std::string longValue(70000, 'x');
    const Case cases[] = {
        {"no rows", {}},
        {"one value", {{"size", "42"}}},
        {"NULL value", {{"size", nullptr}}},
        {"empty string", {{"size", ""}}},
        {"NULL and empty are different", {{"a", nullptr}, {"b", ""}}},
        {"names out of order", {{"size", "1"}, {"owner", "root"}, {"group", "wheel"}, {"created", "0"}}},
        {"non-ASCII values",
         {{"owner", "J\xc3\xb6rg"}, {"path", "\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80"}}},
        {"non-ASCII names sort by bytes",
         {{"\xc3\xa9t\xc3\xa9", "1"}, {"z", "2"}, {"Z", "3"}, {"a", "4"}, {"\xe6\x97\xa5", "5"}}},
        {"prefix sorts first", {{"ab", "1"}, {"a", "2"}, {"abc", "3"}}},
        {"repeated name keeps insert order", {{"x", "second?"}, {"a", "1"}, {"x", "first?"}}},
        {"NULL name first", {{"b", "1"}, {nullptr, "2"}, {"a", "3"}}},
        {"long value", {{"sha256", longValue.c_str()}, {"size", "70000"}}},
        {"eight attributes",
         {{"created", "1"},
          {"group", "0"},
          {"lastModified", "1700000000000"},
          {"owner", "0"},
          {"permissions", "0644"},
          {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          {"size", "0"},
          {"symLinkPath", ""}}},
    };
    long long entityId = 1000;
    for (const Case& c : cases) {
        ++entityId;
        std::vector<std::string> names, values;
        names.reserve(c.rows.size());
        values.reserve(c.rows.size());
        std::vector<Scanner::AttributeBytes> bytes;
        for (const Row& row : c.rows) {
            // Inserts directly rather than through WriteAttribute, so NULL names and values can be
            // stored exactly.
            wxSQLite3Statement insert = Db().PrepareStatement(
                "INSERT INTO Attributes (entityId, name, value, attributeId) VALUES (?1, ?2, "
                "?3, ?4);");
            insert.Bind(1, L(entityId));
            // Rows of one name are told apart, and ordered, by their ids.
            insert.Bind(4, static_cast<int>(names.size()));
            if (row.name)
                insert.Bind(2, row.name);
            else
                insert.BindNull(2);
            if (row.value)
                insert.Bind(3, row.value);
            else
                insert.BindNull(3);
            insert.ExecuteUpdate();
            // NULL goes into the vectors as an empty string so every index lines up. The pointers
            // into these vectors are taken only after both are full, so growth cannot leave them
            // dangling.
            names.push_back(row.name ? row.name : "");
            values.push_back(row.value ? row.value : "");
        }
        // A null pointer marks a NULL column. This keeps NULL distinct from an empty string in the
        // digest, which the "NULL and empty are different" case needs.
        for (size_t i = 0; i < c.rows.size(); ++i)
            bytes.push_back({c.rows[i].name ? &names[i] : nullptr, c.rows[i].value ? &values[i] : nullptr});
        std::string stored;
        {
            OrvCore::CSqliteStatementUse use(Statement(S::StmtAttributeHash));
            use->Bind(1, L(entityId));
            wxSQLite3ResultSet row = use->ExecuteQuery();
            ASSERT_TRUE(row.NextRow()) << c.what;
            int length = 0;
            const unsigned char* blob = row.GetBlob(0, length);
            stored.assign(reinterpret_cast<const char*>(blob), static_cast<size_t>(length));
        }
        // SHA-1 digests are 20 bytes long.
        EXPECT_EQ(stored.size(), 20u) << c.what;
        EXPECT_EQ(Scanner::HexText(Scanner::AttributeDigest(bytes)), Scanner::HexText(stored)) << c.what;
    }
}

// WriteAttribute stores each text as the row class's binding of a wxString
// did (UTF-8, cut at an embedded NUL, empty friendly and internal values
// NULL), and TextBytes gives those stored bytes, which the digest frames.
// Closing the connection with the scanner's write transaction still open
// rolls it back first (the transaction never outlives its connection: the
// sanitizer build reported a use after free here) and the rows are gone.
TEST_F(ScannerStatements, ClosingWithAnOpenTransactionRollsItBack)
{
    // Version inserts inside the scanner's write transaction. The close must not commit it, so a
    // separate connection must find no such row.
    scanner->BeginTransactionIfNeeded();
    Version("/inside-the-open-transaction", kNull);
    scanner->CloseSystemIntegrityDb();
    EXPECT_EQ(scanner->GetDb(), nullptr);
    wxSQLite3Database check;
    check.Open(wxString::FromUTF8(dbPath));
    EXPECT_EQ(check.ExecuteScalar(
                  "SELECT count(*) FROM Entitys WHERE keyCanonical='/inside-the-open-transaction';"),
              0);
    check.Close();
}

// For each text, a plain wxString bind into a temporary table records the stored bytes.
// WriteAttribute's value and friendlyValue must match them in type and bytes. An empty friendly
// value is bound as NULL. The name given as monitorSize is stored as "size".
TEST_F(ScannerStatements, WriteAttributeStoresTheBytesTheRowBindingStored)
{
    // A lone high surrogate is not valid Unicode. It tests how such a text is stored.
    const wxString surrogate(static_cast<wchar_t>(0xD800));
    const struct Case
    {
        const char* what;
        wxString value;
        wxString friendly;
    } cases[] = {
        {"ASCII", "plain", "friendly"},
        {"empty", "", ""},
        {"non-ASCII", wxString::FromUTF8("J\xc3\xb6rg \xe6\x97\xa5\xf0\x9f\x98\x80"),
         wxString::FromUTF8("\xc3\xa9")},
        {"embedded NUL", wxString("a\0b", 3), wxString("c\0d", 3)},
        {"lone surrogate", wxString("x") + surrogate, surrogate},
        {"NUL first", wxString("\0ab", 3), wxString("\0", 1)},
        {"NUL before a lone surrogate", wxString("a\0b", 3) + surrogate, wxString("c\0", 2) + surrogate},
        {"NUL before non-ASCII", wxString("a\0", 2) + wxString::FromUTF8("\xc3\xa9"), wxString("x")},
    };
    Db().ExecuteUpdate("CREATE TEMP TABLE old (value TEXT, friendlyValue TEXT);");
    OrvCore::Int64Set ids;
    long long id = 5000;
    for (const Case& c : cases) {
        ++id;
        // What the row class bound before.
        CSqlAttribute row;
        row.SetAttributeValue(&row.m_value, c.value);
        if (c.friendly.empty())
            row.SetAttributeNull(&row.m_friendlyValue);
        else
            row.SetAttributeValue(&row.m_friendlyValue, c.friendly);
        wxSQLite3Statement old = Db().PrepareStatement("INSERT INTO old VALUES (?1, ?2);");
        old.Bind(1, c.value);
        if (c.friendly.empty())
            old.BindNull(2);
        else
            old.Bind(2, c.friendly);
        old.ExecuteUpdate();
        const long long oldRow = Db().GetLastRowId().GetValue();

        // Writes one attribute for the single entity id in the set.
        scanner->WriteAttribute("monitorSize", c.value, c.friendly, OrvCore::Int64Set{id});
        auto stored = [&](const wxString& sql) {
            wxSQLite3ResultSet r = Db().ExecuteQuery(sql);
            EXPECT_TRUE(r.NextRow()) << c.what;
            return r.GetAsString(0).utf8_string();
        };
        const wxString mine = wxString::Format("FROM Attributes WHERE entityId=%lld", id);
        const wxString before = wxString::Format("FROM old WHERE rowid=%lld", oldRow);
        for (const char* column : {"value", "friendlyValue"}) {
            // typeof plus hex tells NULL, empty text and byte content apart. A NULL reads as
            // "null:" and empty text as "text:".
            const wxString expr = wxString::Format("typeof(%s) || ':' || ifnull(hex(%s),'')", column, column);
            EXPECT_EQ(stored("SELECT " + expr + " " + mine), stored("SELECT " + expr + " " + before))
                << c.what << " " << column;
        }
        EXPECT_EQ(stored("SELECT name " + mine), "size") << c.what;
        std::string bytes;
        // TextBytes returns false for a text that is stored as NULL. Otherwise it fills bytes,
        // whose lowercase hex must equal the stored value's.
        const bool notNull = Scanner::TextBytes(c.value, bytes);
        EXPECT_EQ(stored("SELECT typeof(value) || ':' || ifnull(lower(hex(value)),'') " + mine),
                  std::string(notNull ? "text:" : "null:") + Scanner::HexText(bytes))
            << c.what;
    }
}

// InsertEntity binds the row's columns itself (the key's bytes converted
// once when it equals the canonical key): every column stores what the row
// class's own insert stored, for texts of every kind, NULL columns, blobs
// and ids.
TEST_F(ScannerStatements, InsertEntityStoresWhatTheRowBindingStored)
{
    const wxString surrogate(static_cast<wchar_t>(0xD800));
    const wxString nonAscii = wxString::FromUTF8("/J\xc3\xb6rg/\xe6\x97\xa5\xf0\x9f\x98\x80");
    const struct Case
    {
        const char* what;
        wxString type;
        wxString canonical;
        wxString key;  // "=" for the canonical key
        bool keyNull;
        const char* digest;      // nullptr: NULL
        long long supercededBy;  // kNull: NULL
        long long presetId;      // 0: SQLite assigns it
    } cases[] = {
        {"key equals canonical", "File", "/etc/passwd", "=", false, nullptr, kNull, 0},
        {"key differs", "User", "root", "Root", false, nullptr, kNull, 0},
        {"non-ASCII", "File", nonAscii, "=", false, "\x01\x02", 0, 0},
        {"non-ASCII key only", "File", "/x", nonAscii, false, "", kNull, 0},
        {"empty texts", "", "", "=", false, nullptr, kNull, 0},
        {"embedded NUL", "File", wxString("/a\0b", 3), "=", false, nullptr, kNull, 0},
        {"lone surrogate", "File", wxString("/s") + surrogate, "=", false, nullptr, -1, 0},
        {"lone surrogate, other key", "File", wxString("/s") + surrogate, "/s", false, nullptr, kNull, 0},
        {"key NULL", "-ScanStart-", "-ScanStart-", "", true, nullptr, -1, 0},
        {"preset id", "File", "/preset", "=", false, "abc", 7, 90001},
    };
    long long index = 0;
    for (const Case& c : cases) {
        // With a preset id, the scanner's copy gets that id plus 1, so both inserts can hold their
        // ids.
        auto fill = [&](CSqlEntity& e, long long offset) {
            e.SetAttributeValue(&e.m_entityType, c.type);
            e.SetAttributeValue(&e.m_entitySetId, setId);
            e.SetAttributeValue(&e.m_integrityRuleId, 3LL);
            e.SetAttributeValue(&e.m_integrityRuleSeverity, 2);
            e.SetAttributeValue(&e.m_keyCanonical, c.canonical);
            if (c.keyNull)
                e.SetAttributeNull(&e.m_key);
            else
                e.SetAttributeValue(&e.m_key, c.key == "=" ? c.canonical : c.key);
            e.SetAttributeValue(&e.m_whenScanned, 1700000000000LL + index);
            if (c.digest) e.SetAttributeHash(c.digest);
            if (c.supercededBy != kNull) e.SetSupercededBy(c.supercededBy);
            // eventDropped alternates between 0 and 1 across the cases, so both values are
            // compared.
            e.SetAttributeValue(&e.m_eventDropped, index % 2);
            if (c.presetId) e.SetAttributeValue(&e.m_entityId, c.presetId + offset);
        };
        ++index;
        CSqlEntity byRow, byScanner;
        fill(byRow, 0);
        fill(byScanner, 1);
        const long long rowId = byRow.SQLInsert(Db(), CSqlEntitys::ElementName());
        const long long scannerId = scanner->InsertEntity(byScanner);
        EXPECT_EQ(byScanner.m_entityId, scannerId) << c.what;
        EXPECT_FALSE(byScanner.IsAttributeNull(&byScanner.m_entityId)) << c.what;
        if (c.presetId)
            EXPECT_EQ(scannerId, c.presetId + 1) << c.what;
        else
            EXPECT_GT(scannerId, rowId) << c.what;
        auto stored = [&](long long id) {
            wxSQLite3ResultSet r = Db().ExecuteQuery(wxString::Format(
                "SELECT typeof(entityType)||':'||ifnull(hex(entityType),''), entitySetId, integrityRuleId, "
                "integrityRuleSeverity, typeof(keyCanonical)||':'||ifnull(hex(keyCanonical),''), "
                "typeof(key)||':'||ifnull(hex(key),''), whenScanned, typeof(attributeHash)||':'||"
                "ifnull(hex(attributeHash),''), quote(supercededBy), eventDropped FROM Entitys WHERE "
                "entityId=%lld;",
                id));
            std::string line;
            EXPECT_TRUE(r.NextRow()) << c.what;
            for (int i = 0; i < r.GetColumnCount(); ++i) line += "|" + r.GetAsString(i).utf8_string();
            return line;
        };
        // A version without its digest gets the pending placeholder
        // instead of NULL (both read as "not computed yet").
        std::string expected = stored(rowId);
        if (!c.digest) {
            // The placeholder is a blob of 20 zero bytes, which hex shows as 40 zeros.
            const std::string null = "|null:|", pending = "|blob:" + std::string(40, '0') + "|";
            // rfind finds the last match. In the "key NULL" case the key column also reads
            // "|null:|", and the digest column is the later one.
            const size_t at = expected.rfind(null);  // the digest comes after the texts
            ASSERT_NE(at, std::string::npos) << c.what;
            expected.replace(at, null.size(), pending);
        }
        EXPECT_EQ(stored(scannerId), expected) << c.what;
        // Both row objects must report a missing digest the same way after the insert.
        EXPECT_EQ(byScanner.IsAttributeHashNull(), byRow.IsAttributeHashNull()) << c.what;
    }
}

// The table's key is (entityId, name, attributeId): a version may still hold
// a name twice (an external producer may send it twice), each row numbered
// by the rows of its name before it; another version numbers its rows from
// 0 again, and a copy keeps the numbers of its source.
TEST_F(ScannerStatements, ANameWrittenTwiceForAVersionKeepsBothRows)
{
    const long long first = Version("/twice", kNull), second = Version("/other", kNull);
    const struct
    {
        const char* name;
        long long id;
        const char* value;
    } writes[] = {
        {"monitorSize", first, "1"}, {"monitorOwner", first, "0"}, {"monitorSize", first, "2"},
        {"size", first, "3"},        {"monitorSize", second, "9"}, {"monitorSize", first, "4"},
    };
    for (const auto& w : writes) scanner->WriteAttribute(w.name, w.value, "", OrvCore::Int64Set{w.id});
    // One write for two versions.
    const long long third = Version("/three", kNull), fourth = Version("/four", kNull);
    for (const char* value : {"5", "6"})
        scanner->WriteAttribute("monitorSize", value, "", OrvCore::Int64Set{third, fourth});
    const long long copy = Version("/twice", kNull);
    {
        OrvCore::CSqliteStatementUse use(Statement(S::StmtCopyAttributes));
        use->Bind(1, L(copy));
        use->Bind(2, L(first));
        // The copy reproduces all five of first's rows with their attributeIds.
        EXPECT_EQ(use->ExecuteUpdate(), 5);
    }
    auto rows = [&](long long id) {
        std::vector<std::string> out;
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            wxString::Format("SELECT name, attributeId, value FROM Attributes WHERE entityId=%lld;", id));
        while (r.NextRow())
            out.push_back(r.GetAsString(0).utf8_string() + "|" + r.GetAsString(1).utf8_string() + "|" +
                          r.GetAsString(2).utf8_string());
        return out;
    };
    const std::vector<std::string> firstRows = {"owner|0|0", "size|0|1", "size|1|2", "size|2|3", "size|3|4"};
    EXPECT_EQ(rows(first), firstRows);
    EXPECT_EQ(rows(second), std::vector<std::string>{"size|0|9"});
    EXPECT_EQ(rows(third), (std::vector<std::string>{"size|0|5", "size|1|6"}));
    EXPECT_EQ(rows(fourth), (std::vector<std::string>{"size|0|5", "size|1|6"}));
    EXPECT_EQ(rows(copy), firstRows);
}

// Inserting an attribute evaluates the partial index's condition: it must
// not build a temporary table per row (an IN list of constants does).
TEST_F(ScannerStatements, InsertingAnAttributeBuildsNoTemporaryTable)
{
    const std::vector<wxString> texts = S::BuildStatementTexts(CSqlFileEntitySet());
    // (The copy statement reads the table it writes, so it buffers the rows
    // in a temporary table whatever the indices are.)
    for (const S::Statement s : {S::StmtInsertAttribute}) {
        wxSQLite3ResultSet ops = Db().ExecuteQuery("EXPLAIN " + texts[s]);
        int count = 0;
        while (ops.NextRow()) {
            ++count;
            EXPECT_NE(ops.GetString(1), "OpenEphemeral") << texts[s].utf8_string();
        }
        // The program must have at least one instruction, so the loop cannot pass just because
        // EXPLAIN returned nothing.
        EXPECT_GT(count, 0) << texts[s].utf8_string();
    }
}
