// Integrity events of the scanner base: normalized rows, denormalized
// documents on the event channel, CEF messages to a UDP collector, the change
// description of updates, dropped updates, the operation filter, event ids,
// and the rule that nothing leaves the process before the commit that
// records it.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

using namespace OrvPluginIm;

namespace {

// Upper bound on how long ReceiveCef waits for a datagram, so a test whose message never arrives
// fails after five seconds instead of blocking forever.
const int kWaitMs = 5000;

// A scanner of one entity type without a scan loop; exposes its syslog counters.
class EventScanner : public CIntegrityScanThread
{
  public:
    // Builds a subscan that carries only the entity type and hands it to the base class. The same
    // type string later picks the entity set class in CreateEntitySetObject.
    EventScanner(const OrvCore::CDom& dom, const wxString& type) : CIntegrityScanThread(dom), m_type(type)
    {
        CSqlSubscan subscan;
        subscan.SetAttributeValue(&subscan.m_entityType, type);
        SetSubscan(subscan);
    }
    // Releases the unique_ptr, so the caller of this override becomes the owner of the returned
    // set.
    CSqlEntitySet* CreateEntitySetObject() const override { return CreateSqlEntitySet(m_type).release(); }
    wxString GetThreadName() const override { return "event-scanner"; }
    OrvCore::CSyslogger::Counters SyslogCounters() const { return m_syslog.GetCounters(); }
    // Messages handed to the syslog sender (sent, waiting or dropped).
    uint64_t SyslogHandedOver() const
    {
        OrvCore::CSyslogger::Counters c = m_syslog.GetCounters();
        // Summing all three states makes the count independent of how far the sender has got. A
        // test can therefore assert zero, or an exact total, right after a flush.
        return c.sent + c.queued + c.dropped;
    }

  protected:
    // Not driven through the step machine here: events are reported directly.
    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet&, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        // Returning false means no set ever matches, so no part of a scan runs through this
        // double.
        return false;
    }
    void GatherAttributes(const wxString&, EntityInfoList&) override {}
    void RecordAttribute(const wxString&, const wxString&, const OrvCore::Int64Set&) override {}
    // The thread body returns at once; the tests call the reporting methods directly on the test
    // thread.
    int OnRun() override { return 0; }

  private:
    wxString m_type;
};

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
class UdpCollector
{
  public:
    UdpCollector()
    {
        // The address is zero-initialised, so port 0 lets the kernel choose a free port, and
        // getsockname reads it back. If socket, bind or getsockname fails, m_port stays -1, which
        // the tests catch with Port() > 0.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~UdpCollector()
    {
        if (m_fd >= 0) close(m_fd);
    }
    int Port() const { return m_port; }
    // The CEF part of the next datagram ("CEF:0|..."), waiting up to timeoutMs.
    bool ReceiveCef(std::string& cef, int timeoutMs = kWaitMs)
    {
        // Polling with a timeout lets a missing message turn into a false return instead of a
        // blocked recv.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        // The buffer is larger than any UDP payload, so recv never truncates a datagram, even a
        // CEF message cut at 65535 bytes.
        char buffer[65536 + 1024];
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        if (n < 0) return false;
        std::string datagram(buffer, static_cast<size_t>(n));
        // Anything before "CEF:0|" (the syslog header) is dropped. If the marker is missing, the
        // whole datagram is returned so a failing assertion prints it.
        size_t at = datagram.find("CEF:0|");
        cef = at == std::string::npos ? datagram : datagram.substr(at);
        return true;
    }

  private:
    int m_fd = -1;
    int m_port = -1;
};

// One attribute row as the tests insert it: name, stored value and friendly value. An empty
// friendly value is passed as "" rather than null.
struct Attr
{
    const char* name;
    const char* value;
    const char* friendly;
};

// Keys of a parsed JSON object, in document order.
std::vector<std::string> KeysOf(const cJSON* object)
{
    std::vector<std::string> keys;
    // Walks the child list of the object; a null object yields an empty vector.
    for (const cJSON* item = object ? object->child : nullptr; item; item = item->next)
        keys.push_back(item->string);
    return keys;
}

std::string StringOf(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    // Missing keys and non-string values both read as "<absent>". An expectation such as "7"
    // therefore also proves that the document stores the value as a JSON string.
    return cJSON_IsString(item) ? item->valuestring : std::string("<absent>");
}

// "name=value[/friendly]" of each element of an attribute array.
std::vector<std::string> AttributesOf(const cJSON* object, const char* key)
{
    std::vector<std::string> out;
    const cJSON* array = cJSON_GetObjectItemCaseSensitive(object, key);
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, array)
    {
        std::string text = StringOf(element, "name") + "=" + StringOf(element, "value");
        // The suffix depends on whether the key is present, not on its value. A row inserted with
        // an empty friendly value yields plain "name=value", as in "lastModified=1690000000999".
        if (cJSON_GetObjectItemCaseSensitive(element, "friendlyValue"))
            text += "/" + StringOf(element, "friendlyValue");
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are skipped, so a trailing newline or blank line adds no element; for
        // example "a\n\nb\n" yields {"a", "b"}.
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string B64(const char* text)
{
    // Base64 of the UTF-8 text. It builds expected descriptions such as "size:" + B64("10") + "_"
    // + B64("11"), which is "size:MTA=_MTE=".
    return OrvCore::toBase64String(wxString::FromUTF8(text)).utf8_string();
}

}  // namespace

class IntegrityEvents : public ::testing::Test
{
  public:
    void SetUp() override
    {
        // An isolated DOM keeps these settings away from other tests. The work directory receives
        // the channel files and dbPath names the database, both inside the temporary directory.
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", wxString::FromUTF8(dir / "work"));
        dom.Set("orp.im.dbPath", wxString::FromUTF8(dir / "si.db"));
        {
            // The database is opened and closed once through the controller double, inside its own
            // scope, before the scanner opens the same path.
            OrvTest::Controller controller(dom);
            ASSERT_TRUE(controller.OpenSystemIntegrityDb());
            controller.CloseSystemIntegrityDb();
        }
        // The event mode is process-wide (see EventModeIsProcessWide), so each test starts from
        // the normalized form. TearDown resets it again so a test that switches to the
        // denormalized form does not leak into the next one.
        CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeNormalized);
        scanner.reset(new EventScanner(dom, "File"));
        ASSERT_TRUE(scanner->OpenSystemIntegrityDb());
        // Rule 7 is the rule nearly every report names. Its identifier 4711 becomes the CEF
        // signature and "Watch etc" the CEF name, as CefMessageForEachChange expects.
        InsertRule(7, "Watch etc", "4711", 3);
    }
    void TearDown() override
    {
        // The scanner is destroyed first, while the mode it may read is still the one the test
        // set.
        scanner.reset();
        CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeNormalized);
    }

    wxSQLite3Database& Db() { return scanner->GetDb()->Db(); }

    // Writes the rule row directly into the scanner's database.
    void InsertRule(long long id, const char* name, const char* identifier, int severity)
    {
        CSqlIntegrityRule rule;
        rule.SetAttributeValue(&rule.m_integrityRuleId, id);
        rule.SetAttributeValue(&rule.m_name, wxString::FromUTF8(name));
        rule.SetAttributeValue(&rule.m_identifier, wxString::FromUTF8(identifier));
        rule.SetAttributeValue(&rule.m_severity, severity);
        rule.SQLInsert(Db(), CSqlIntegrityRules::ElementName());
    }

    // Inserts one entity row, then one attribute row per entry. Each attribute row is tied to the
    // m_entityId that SQLInsert gave the entity, so the order of these inserts matters.
    std::unique_ptr<CSqlEntity> InsertEntity(const char* key, const std::vector<Attr>& attributes,
                                             int severity = 3, long long setId = 1, const char* type = "File")
    {
        std::unique_ptr<CSqlEntity> entity(new CSqlEntity);
        entity->SetAttributeValue(&entity->m_entityType, wxString(type));
        entity->SetAttributeValue(&entity->m_entitySetId, setId);
        entity->SetAttributeValue(&entity->m_integrityRuleId, 7LL);
        entity->SetAttributeValue(&entity->m_integrityRuleSeverity, severity);
        entity->SetAttributeValue(&entity->m_keyCanonical, wxString::FromUTF8(key));
        entity->SetAttributeValue(&entity->m_key, wxString::FromUTF8(key));
        entity->SetAttributeValue(&entity->m_whenScanned, 1700000000000LL);
        // Two fixed bytes followed by the key give each key its own hash. The denormalized tests
        // compare the hex of this value with wasFastHash and isFastHash.
        entity->SetAttributeHash(std::string("\x01\xab", 2) + key);
        entity->SQLInsert(Db(), CSqlEntitys::ElementName());
        for (const Attr& a : attributes) {
            CSqlAttribute row;
            row.SetAttributeValue(&row.m_entityId, entity->m_entityId);
            row.SetAttributeValue(&row.m_name, wxString::FromUTF8(a.name));
            row.SetAttributeValue(&row.m_value, wxString::FromUTF8(a.value));
            row.SetAttributeValue(&row.m_friendlyValue, wxString::FromUTF8(a.friendly));
            row.SQLInsert(Db(), CSqlAttributes::ElementName());
        }
        return entity;
    }

    std::vector<std::unique_ptr<CSqlIntegrityEvent>> EventRows()
    {
        CSqlIntegrityEvents list;
        // Loads every row of the IntegrityEvents table.
        list.SQLLoad(Db());
        std::vector<std::unique_ptr<CSqlIntegrityEvent>> rows;
        for (size_t i = 0; i < list.GetCount(); ++i) {
            rows.emplace_back(new CSqlIntegrityEvent);
            // Each row is copied into its own object, so the result does not depend on the
            // lifetime of the local list.
            rows.back()->CopyFrom(*list.Item(i));
        }
        return rows;
    }

    long long EventDroppedOf(long long entityId)
    {
        CSqlEntity row;
        row.SetAttributeValue(&row.m_entityId, entityId);
        EXPECT_TRUE(row.SQLLoad(Db(), CSqlEntitys::ElementName()));
        // Returns -1 for a NULL column, so callers can tell "never marked" apart from 0 and 1.
        // EXPECT_NE(..., 1) accepts either of the first two.
        return row.IsAttributeNull(&row.m_eventDropped) ? -1 : row.m_eventDropped;
    }

    std::vector<std::string> ChannelDocuments()
    {
        // Documents of the event channel, one JSON object per line. A missing or empty file gives
        // an empty vector.
        return Lines(OrvTest::ReadFile(dir / "work/events.jsonl"));
    }

    void ConfigureSyslog(int port, int format)
    {
        // Setting a host turns the syslog path on; NoSyslogWhenNotConfigured shows that nothing is
        // handed over without it. The format selects between the two CEF extension layouts the
        // tests expect.
        dom.Set("app.syslog.host", "127.0.0.1");
        dom.Set("app.syslog.port", port);
        dom.Set("app.syslog.protocol", "udp");
        dom.Set("app.syslog.format", format);
    }

    // Reports inside a transaction and flushes after its commit, as the scanner does.
    bool ReportCommitted(const CSqlEntity* was, CSqlEntity* is, int change, const wxString& user = wxString(),
                         const wxString& process = wxString())
    {
        scanner->GetDb()->Begin();
        // Fixed values: status -1, rule 7, and time 1700000001234, which the tests read back as
        // m_recorded or eventTime.
        bool produced = scanner->ReportIntegrityEvent(was, is, -1, 7, change, 1700000001234LL, user, process);
        scanner->GetDb()->Commit();
        // The flush must follow the commit: reports made inside a transaction stay pending until
        // FlushPendingEvents, as NothingLeavesBeforeCommitNorAfterRollback checks.
        scanner->FlushPendingEvents();
        return produced;
    }

    OrvTest::TempDir dir;
    OrvCore::CDom dom;
    std::unique_ptr<EventScanner> scanner;
};

// The four change kinds: an old version "a" and a new version "b" of one file.
struct ChangeCase
{
    const char* name;
    int change;
    bool hasWas, hasIs;
    const char* key;
};
// Change codes are 1 create, 2 update, 3 delete and 4 rename. The expected key is the new path,
// except that a delete names the old path and a rename shows "old -> new".
const ChangeCase kChanges[] = {
    {"create", 1, false, true, "/etc/b"},
    {"update", 2, true, true, "/etc/b"},
    {"delete", 3, true, false, "/etc/a"},
    {"rename", 4, true, true, "/etc/a -> /etc/b"},
};

TEST_F(IntegrityEvents, NormalizedRowForEachChange)
{
    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.name);
        // The table is emptied on each pass so exactly one row belongs to the current case. The
        // entities inserted below still accumulate.
        Db().ExecuteUpdate("DELETE FROM IntegrityEvents;");
        auto was = InsertEntity("/etc/a", {{"size", "10", ""}, {"owner", "0", "root"}}, 2);
        auto is = InsertEntity("/etc/b", {{"size", "11", ""}, {"owner", "0", "root"}}, 4);
        // Only the delete case carries a user and a process, so the same loop checks both the NULL
        // columns and the filled ones.
        const bool user = c.change == 3;  // one case with user and process
        ASSERT_TRUE(ReportCommitted(c.hasWas ? was.get() : nullptr, c.hasIs ? is.get() : nullptr, c.change,
                                    user ? "alice" : "", user ? "/bin/rm" : ""));
        auto rows = EventRows();
        ASSERT_EQ(rows.size(), 1u);
        const CSqlIntegrityEvent& e = *rows[0];
        EXPECT_GT(e.m_integrityEventId, 0);
        EXPECT_EQ(e.m_recorded, 1700000001234LL);
        EXPECT_EQ(e.m_status, -1);
        EXPECT_EQ(e.m_integrityRuleId, 7);
        EXPECT_EQ(e.m_change, c.change);
        EXPECT_EQ(e.m_entityType, "File");
        EXPECT_EQ(e.m_key.utf8_string(), c.key);
        // The new version has severity 4 and the old one 2. Every case with a new version gives 4,
        // and only delete falls back to the old version's 2.
        EXPECT_EQ(e.m_severity, c.hasIs ? 4 : 2);  // the new version wins
        EXPECT_EQ(e.IsAttributeNull(&e.m_wasEntity), !c.hasWas);
        EXPECT_EQ(e.IsAttributeNull(&e.m_isEntity), !c.hasIs);
        // A missing side reads 0 while its column is flagged NULL.
        EXPECT_EQ(e.m_wasEntity, c.hasWas ? was->m_entityId : 0);
        EXPECT_EQ(e.m_isEntity, c.hasIs ? is->m_entityId : 0);
        EXPECT_EQ(e.IsAttributeNull(&e.m_user), !user);
        EXPECT_EQ(e.IsAttributeNull(&e.m_process), !user);
        EXPECT_EQ(e.m_user, user ? "alice" : "");
        EXPECT_EQ(e.m_process, user ? "/bin/rm" : "");
        if (c.change == 2) {
            // Only the size changed (10 to 11); owner is equal in both versions and is left out of
            // the description.
            EXPECT_EQ(e.m_description.utf8_string(), "size:" + B64("10") + "_" + B64("11"));
        } else {
            EXPECT_TRUE(e.IsAttributeNull(&e.m_description));
        }
        EXPECT_TRUE(ChannelDocuments().empty()) << "the normalized form writes no document";
    }
}

TEST_F(IntegrityEvents, DenormalizedDocumentForEachChange)
{
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);
    // Keys are compared as an ordered list, so this checks the order of the document's keys as
    // well as which ones exist. The "was" keys appear only when there is an old version, and the
    // "is" keys only when there is a new one.
    const std::vector<std::string> head = {"integrityEventId", "eventTime",       "eventType",
                                           "entityType",       "integrityRuleId", "operationType"};
    const std::map<int, std::vector<std::string>> tail = {
        {1, {"processName", "user", "severity", "key", "isKey", "isFastHash", "isAttributes"}},
        {2,
         {"processName", "user", "severity", "key", "wasKey", "wasFastHash", "isKey", "isFastHash",
          "wasAttributes", "isAttributes"}},
        {3, {"processName", "user", "severity", "key", "wasKey", "wasFastHash", "wasAttributes"}},
        {4,
         {"processName", "user", "severity", "key", "wasKey", "wasFastHash", "isKey", "isFastHash",
          "wasAttributes", "isAttributes"}},
    };
    long long lastId = 0;
    size_t documents = 0;
    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.name);
        auto was = InsertEntity(
            "/etc/a", {{"size", "10", ""}, {"lastModified", "1690000000123", "2023-07-22"}, {"md5", "", ""}},
            2);
        auto is = InsertEntity("/etc/b", {{"size", "11", ""}, {"lastModified", "1690000000999", ""}}, 4);
        ASSERT_TRUE(ReportCommitted(c.hasWas ? was.get() : nullptr, c.hasIs ? is.get() : nullptr, c.change,
                                    "bob", "/usr/bin/mv"));
        std::vector<std::string> docs = ChannelDocuments();
        // The channel file is never cleared between cases, so one more document is expected on
        // each pass, and the last line is the current one.
        ASSERT_EQ(docs.size(), ++documents);
        cJSON* doc = cJSON_Parse(docs.back().c_str());
        ASSERT_NE(doc, nullptr) << docs.back();
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), tail.at(c.change).begin(), tail.at(c.change).end());
        EXPECT_EQ(KeysOf(doc), expected);
        // The id is a string in the document, and each report gets a larger id than the one
        // before.
        long long id = std::stoll(StringOf(doc, "integrityEventId"));
        EXPECT_GT(id, lastId);
        lastId = id;
        EXPECT_EQ(StringOf(doc, "eventTime"), "1700000001234");
        EXPECT_EQ(StringOf(doc, "eventType"), "integrityMonitoring");
        EXPECT_EQ(StringOf(doc, "entityType"), "File");
        EXPECT_EQ(StringOf(doc, "integrityRuleId"), "7");
        EXPECT_EQ(StringOf(doc, "operationType"), c.name);
        EXPECT_EQ(StringOf(doc, "processName"), "/usr/bin/mv");
        EXPECT_EQ(StringOf(doc, "user"), "bob");
        EXPECT_EQ(StringOf(doc, "severity"), c.hasWas ? "2" : "4");  // the old version wins here
        EXPECT_EQ(StringOf(doc, "key"), c.key);
        if (c.hasWas) {
            EXPECT_EQ(StringOf(doc, "wasKey"), "/etc/a");
            EXPECT_EQ(StringOf(doc, "wasFastHash"), OrvCore::toHexString(was->m_attributeHash).utf8_string());
            // In name order; the row without a value is left out.
            EXPECT_EQ(AttributesOf(doc, "wasAttributes"),
                      (std::vector<std::string>{"lastModified=1690000000123/2023-07-22", "size=10"}));
        }
        if (c.hasIs) {
            EXPECT_EQ(StringOf(doc, "isKey"), "/etc/b");
            EXPECT_EQ(StringOf(doc, "isFastHash"), OrvCore::toHexString(is->m_attributeHash).utf8_string());
            EXPECT_EQ(AttributesOf(doc, "isAttributes"),
                      (std::vector<std::string>{"lastModified=1690000000999", "size=11"}));
        }
        cJSON_Delete(doc);
    }
    EXPECT_TRUE(EventRows().empty()) << "the denormalized form writes no IntegrityEvents row";
}

TEST_F(IntegrityEvents, DenormalizedDocumentWithoutUserAndProcessOmitsThem)
{
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);
    auto is = InsertEntity("/etc/b", {{"size", "11", ""}});
    // Create with no user and no process (both empty strings).
    ASSERT_TRUE(ReportCommitted(nullptr, is.get(), 1));
    std::vector<std::string> docs = ChannelDocuments();
    ASSERT_EQ(docs.size(), 1u);
    cJSON* doc = cJSON_Parse(docs[0].c_str());
    ASSERT_NE(doc, nullptr);
    std::vector<std::string> keys = KeysOf(doc);
    // Empty user and process leave the keys out entirely, rather than writing them with empty
    // values.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "user"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "processName"), 0);
    cJSON_Delete(doc);
}

TEST_F(IntegrityEvents, DocumentGoesToTheChannelsTheHostRoutes)
{
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);
    struct Case
    {
        const char* name;
        bool heartbeat, iot;
    } cases[] = {{"heartbeat only", true, false}, {"iot only", false, true}, {"both", true, true}};
    // The host's routing flags decide which files get the document: heartbeat writes events.jsonl
    // and iot writes iot_events.jsonl. Both files grow across cases, so the expected counts are
    // running sums.
    size_t heartbeatDocs = 0, iotDocs = 0;
    for (const Case& c : cases) {
        dom.Set("app.events.im.heartbeat", c.heartbeat);
        dom.Set("app.events.im.iot", c.iot);
        auto is = InsertEntity("/etc/b", {{"size", "11", ""}});
        ASSERT_TRUE(ReportCommitted(nullptr, is.get(), 1)) << c.name;
        heartbeatDocs += c.heartbeat;
        iotDocs += c.iot;
        EXPECT_EQ(ChannelDocuments().size(), heartbeatDocs) << c.name;
        EXPECT_EQ(Lines(OrvTest::ReadFile(dir / "work/iot_events.jsonl")).size(), iotDocs) << c.name;
    }
}

TEST_F(IntegrityEvents, CefMessageForEachChange)
{
    // One collector serves every case, and each case reads exactly one datagram from it.
    UdpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    struct Case
    {
        const char* name;
        int change;
        bool hasWas, hasIs;
        int format;
        const char* user;
        const char* act;  // after " act="
    } cases[] = {
        {"create f1", 1, false, true, 1, "", "created fname=/etc/b"},
        {"create f2 user", 1, false, true, 2, "eve", "created suser=eve sproc=/bin/sh filePath=/etc/b"},
        {"update f1", 2, true, true, 1, "", nullptr},
        {"delete f1", 3, true, false, 1, "", "deleted fname=/etc/a"},
        {"delete f2", 3, true, false, 2, "", "deleted filePath=/etc/a"},
        {"rename f1", 4, true, true, 1, "", "renamed fname=/etc/a -> /etc/b"},
        {"rename f2", 4, true, true, 2, "", "renamed oldfilePath=/etc/a filePath=/etc/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigureSyslog(collector.Port(), c.format);
        auto was = InsertEntity("/etc/a", {{"size", "10", ""}}, 1);
        auto is = InsertEntity("/etc/b", {{"size", "11", ""}}, 4);
        // An empty user means no process either, so only the "create f2 user" case carries suser
        // and sproc.
        const bool who = *c.user != 0;
        ASSERT_TRUE(ReportCommitted(c.hasWas ? was.get() : nullptr, c.hasIs ? is.get() : nullptr, c.change,
                                    c.user, who ? "/bin/sh" : ""));
        std::string cef;
        ASSERT_TRUE(collector.ReceiveCef(cef));
        // Signature 4711 from the identifier, the rule's name, severity of the new version (else the old).
        const std::string prefix = "|4711|Watch etc|" + std::to_string(c.hasIs ? 10 : 3) + "|dvchost=";
        EXPECT_NE(cef.find(prefix), std::string::npos) << cef;
        EXPECT_EQ(cef.compare(0, 6, "CEF:0|"), 0) << cef;
        // Only format 2 includes the dvcpid field.
        EXPECT_EQ(cef.find(" dvcpid=") != std::string::npos, c.format >= 2) << cef;
        const std::string act =
            c.act ? c.act
                  : "updated fname=/etc/b msg=" +
                        OrvCore::CSyslogger::EscapeCEFExtension("size:" + B64("10") + "_" + B64("11"));
        const size_t at = cef.find(" act=");
        ASSERT_NE(at, std::string::npos) << cef;
        // Comparing everything after " act=" also proves that act and what follows it end the
        // message.
        EXPECT_EQ(cef.substr(at + 5), act);
    }
}

TEST_F(IntegrityEvents, CefEscapesTheRuleNameAndExtensionValues)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    // Rule 8's name contains a pipe and a backslash, and both must be escaped in the CEF header.
    // Its identifier 12 becomes the signature.
    InsertRule(8, "a|b\\c", "12", 1);
    auto is = InsertEntity("/etc/x=y", {{"size", "1", ""}});
    scanner->GetDb()->Begin();
    // Time 0 is passed directly to ReportIntegrityEvent. The user "u=v" and the key "/etc/x=y"
    // check that '=' is escaped in extension values.
    ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, is.get(), -1, 8, 1, 0, wxT("u=v"), wxString()));
    scanner->GetDb()->Commit();
    scanner->FlushPendingEvents();
    std::string cef;
    ASSERT_TRUE(collector.ReceiveCef(cef));
    EXPECT_NE(cef.find("|12|a\\|b\\\\c|"), std::string::npos) << cef;
    EXPECT_NE(cef.find(" act=created suser=u\\=v fname=/etc/x\\=y"), std::string::npos) << cef;
}

TEST_F(IntegrityEvents, SignatureIdFromTheRuleIdentifier)
{
    std::vector<wxString> warnings;
    // The observer captures the local vector by reference. It is removed at the end so later log
    // calls do not write into a destroyed vector.
    OrvCore::SetLogObserver([&](OrvCore::LogLevel level, const wxString&, const wxString& message) {
        if (level == OrvCore::LogLevel::Warning) warnings.push_back(message);
    });
    struct Case
    {
        const char* identifier;
        long signature;
        const char* warning;  // a part of the expected warning, or null
    } cases[] = {
        {"", 30, nullptr},
        {"12", 12, nullptr},
        {"999999", 999999, nullptr},
        {"1000000", 2000000, nullptr},
        {"1000001", 2000001, nullptr},
        {"abc", 30, "Identifier for SI rule (id=5) is not a number: abc"},
        {"12x", 30, "is not a number"},
        {"99999999999999999999999", 30, "Identifier for SI rule (id=5) is invalid: 99999999999999999999999"},
    };
    // An empty identifier gives 30 with no warning, and 12 and 999999 pass through unchanged. The
    // two cases at 1000000 and above come out 1000000 higher. A non-number gives 30 with a "not a
    // number" warning; a number too large to parse gives 30 with an "invalid" warning naming the
    // rule id 5.
    for (const Case& c : cases) {
        warnings.clear();
        EXPECT_EQ(CIntegrityScanThread::SignatureId(5, c.identifier), c.signature) << c.identifier;
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.identifier;
            EXPECT_NE(warnings[0].Find(c.warning), wxNOT_FOUND) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << c.identifier;
        }
    }
    OrvCore::SetLogObserver(nullptr);
}

TEST_F(IntegrityEvents, CefSeverityFromRuleSeverity)
{
    struct Case
    {
        int ruleSeverity;
        int cef;
    } cases[] = {{0, 9}, {1, 3}, {2, 6}, {3, 8}, {4, 10}, {5, 9}, {-1, 9}};
    for (const Case& c : cases) {
        CSqlEntity version;
        version.m_integrityRuleSeverity = c.ruleSeverity;
        CSqlEntity other;
        other.m_integrityRuleSeverity = 1;
        EXPECT_EQ(CIntegrityScanThread::CefSeverity(nullptr, &version), c.cef) << c.ruleSeverity;
        EXPECT_EQ(CIntegrityScanThread::CefSeverity(&version, nullptr), c.cef) << c.ruleSeverity;
        // The old version has severity 1, which alone would give 3. Getting the new version's
        // mapping shows that the new version decides when both exist.
        EXPECT_EQ(CIntegrityScanThread::CefSeverity(&other, &version), c.cef)
            << "new wins, " << c.ruleSeverity;
    }
    EXPECT_EQ(CIntegrityScanThread::CefSeverity(nullptr, nullptr), 9);
}

TEST_F(IntegrityEvents, NoSyslogWhenNotConfigured)
{
    auto is = InsertEntity("/etc/b", {{"size", "11", ""}});
    ASSERT_TRUE(ReportCommitted(nullptr, is.get(), 1));
    // Without a configured host, nothing reaches the sender and nothing is left pending after the
    // flush.
    EXPECT_EQ(scanner->SyslogHandedOver(), 0u);
    EXPECT_EQ(scanner->GetPendingEventCount(), 0u);
}

TEST_F(IntegrityEvents, UpdatedEventDescription)
{
    struct Case
    {
        const char* name;
        std::vector<Attr> was, is;
        const char* description;  // null: no difference
    } cases[] = {
        {"same values", {{"size", "1", ""}}, {{"size", "1", "x"}}, nullptr},
        {"value differs", {{"size", "1", ""}}, {{"size", "2", ""}}, "size:MQ==_Mg=="},
        {"only in new", {{"size", "1", ""}}, {{"owner", "0", "root"}, {"size", "1", ""}}, "owner:_MA=="},
        {"group only in new", {{"size", "1", ""}}, {{"group", "0", ""}, {"size", "1", ""}}, nullptr},
        {"created only in new", {{"size", "1", ""}}, {{"created", "5", ""}, {"size", "1", ""}}, nullptr},
        {"only in old", {{"group", "0", ""}, {"size", "1", ""}}, {{"size", "1", ""}}, "group:MA==_"},
        {"created later", {{"created", "999", ""}}, {{"created", "1000", ""}}, "created:OTk5_MTAwMA=="},
        {"created earlier", {{"created", "1000", ""}}, {{"created", "999", ""}}, nullptr},
        {"created from empty", {{"created", "", ""}}, {{"created", "1000", ""}}, nullptr},
        {"two attributes",
         {{"md5", "aa", ""}, {"size", "1", ""}},
         {{"md5", "bb", ""}, {"size", "2", ""}},
         "md5:YWE=_YmI=\nsize:MQ==_Mg=="},
        {"timestamp as milliseconds",
         {{"lastModified", "17", ""}},
         {{"lastModified", "18", ""}},
         "lastModified:MTc=_MTg="},
    };
    // Each description line has the form "name:base64(old)_base64(new)", with an empty side for a
    // missing value, and lines are joined by '\n'. A change only in the friendly value is not
    // reported. "group" and "created" are not reported when only the new version has them.
    // "created" counts only when it grows, and not when the old value is empty. The count equals
    // the number of lines.
    for (const Case& c : cases) {
        auto was = InsertEntity("/etc/a", c.was);
        auto is = InsertEntity("/etc/a", c.is);
        wxString description;
        int count = -1;
        // The return value says whether anything was described. An empty description and a count
        // of 0 go with false.
        const bool differs = scanner->GetUpdatedEventDescription(*was, *is, description, count);
        EXPECT_EQ(differs, c.description != nullptr) << c.name;
        EXPECT_EQ(description.utf8_string(), c.description ? c.description : "") << c.name;
        const int lines =
            c.description ? 1 + std::count(c.description, c.description + strlen(c.description), '\n') : 0;
        EXPECT_EQ(count, lines) << c.name;
    }
}

TEST_F(IntegrityEvents, AppendChangeDetailsListsNamesAndLines)
{
    wxString description, names;
    // The first call starts both the name list and the description. The second call adds "," to
    // the names and '\n' before its line; an empty new value leaves nothing after "_", as in
    // "owner:MA==_".
    CIntegrityScanThread::AppendChangeDetails(description, names, "size", "1", "", "2", "");
    CIntegrityScanThread::AppendChangeDetails(description, names, "owner", "0", "root", "", "");
    EXPECT_EQ(names, "size,owner");
    EXPECT_EQ(description, "size:MQ==_Mg==\nowner:MA==_");
}

// An update whose versions differ only where the walk does not report (here a
// creation time that moved backwards) is dropped in both modes.
TEST_F(IntegrityEvents, UpdateWithoutDifferenceIsDroppedInBothModes)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    // Mode 1 is the normalized form and mode 2 the denormalized one; these are the values
    // EventModeIsProcessWide and TimeZeroMeansNow rely on.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        CIntegrityScanThread::SetEventMode(mode);
        auto was = InsertEntity("/etc/a", {{"created", "1000", ""}, {"size", "1", ""}});
        auto is = InsertEntity("/etc/a", {{"created", "999", ""}, {"size", "1", ""}});
        // A dropped update makes the report return false and sets m_eventDropped to 1 on the new
        // version, both in memory and in its table row. The old version's row is not marked.
        EXPECT_FALSE(ReportCommitted(was.get(), is.get(), 2));
        EXPECT_EQ(is->m_eventDropped, 1);
        EXPECT_EQ(EventDroppedOf(is->m_entityId), 1);
        EXPECT_NE(EventDroppedOf(was->m_entityId), 1);
    }
    // Neither mode produced anything: no IntegrityEvents row, no document and no syslog message.
    EXPECT_TRUE(EventRows().empty());
    EXPECT_TRUE(ChannelDocuments().empty());
    EXPECT_EQ(scanner->SyslogHandedOver(), 0u);
}

// The denormalized form reports an update whose attributes differ.
TEST_F(IntegrityEvents, DenormalizedUpdateIsReported)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);
    auto was = InsertEntity("/etc/a", {{"size", "1", ""}});
    auto is = InsertEntity("/etc/a", {{"size", "2", ""}});
    EXPECT_TRUE(ReportCommitted(was.get(), is.get(), 2));
    // A reported update leaves the new version unmarked, either NULL or 0.
    EXPECT_NE(EventDroppedOf(is->m_entityId), 1);
    std::vector<std::string> docs = ChannelDocuments();
    ASSERT_EQ(docs.size(), 1u);
    cJSON* doc = cJSON_Parse(docs[0].c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(StringOf(doc, "operationType"), "update");
    cJSON_Delete(doc);
    std::string cef;
    ASSERT_TRUE(collector.ReceiveCef(cef));
    // Inside msg, each '=' of the base64 padding appears as "\=".
    EXPECT_NE(cef.find(" act=updated fname=/etc/a msg=size:MQ\\=\\=_Mg\\=\\="), std::string::npos) << cef;
}

TEST_F(IntegrityEvents, OperationFilter)
{
    // One list holds directory, file and group sets; an entity is matched by its type together
    // with its set id.
    CSqlFileEntitySets sets;
    struct SetRow
    {
        bool directory;
        long long id;
        const char* operations;
    } rows[] = {{true, 1, "create,delete"}, {true, 2, ""}, {false, 1, "update"}, {false, 3, "rename"}};
    // The file set converts to CSqlDirectoryEntitySet*, so one pointer type serves both kinds when
    // the set id and operations are filled in.
    for (const SetRow& r : rows) {
        CSqlDirectoryEntitySet* set = r.directory ? new CSqlDirectoryEntitySet : new CSqlFileEntitySet;
        set->SetAttributeValue(&set->m_entitySetId, r.id);
        set->SetAttributeValue(&set->m_operations, wxString(r.operations));
        sets.Append(set);
    }
    CSqlGroupEntitySet* group = new CSqlGroupEntitySet;  // not a set with operations
    group->SetAttributeValue(&group->m_entitySetId, 1LL);
    sets.Append(group);

    struct Case
    {
        const char* type;
        long long setId;
        int change;
        bool suppressed;
    } cases[] = {
        {"Directory", 1, 1, false}, {"Directory", 1, 2, true},  {"Directory", 1, 3, false},
        {"Directory", 1, 4, true},  {"Directory", 2, 2, false}, {"Directory", 2, 4, false},
        {"File", 1, 2, false},      {"File", 1, 1, true},       {"File", 3, 4, false},
        {"File", 3, 3, true},       {"File", 9, 2, false},      {"Directory", 3, 2, false},
        {"Group", 1, 2, false},     {"Directory", 1, 7, true},
    };
    // Directory set 1 allows create and delete, so update, rename and the unknown change 7 are
    // suppressed. Directory set 2 has an empty list and suppresses nothing. File set 1 allows only
    // update, and file set 3 only rename. An id with no set of the entity's type (file 9,
    // directory 3) and the group type are never suppressed.
    for (const Case& c : cases) {
        CSqlEntity entity;
        entity.m_entityType = c.type;
        entity.m_entitySetId = c.setId;
        entity.m_key = "/k";
        EXPECT_EQ(CIntegrityScanThread::CheckOperationFilter(sets, c.change, &entity), c.suppressed)
            << c.type << " set " << c.setId << " change " << c.change;
    }
    // A null entity is never suppressed.
    EXPECT_FALSE(CIntegrityScanThread::CheckOperationFilter(sets, 2, nullptr));
}

TEST_F(IntegrityEvents, EventIdsIncreaseAcrossThreads)
{
    // Consecutive calls return consecutive ids, so the first two calls differ by exactly 1.
    const long long first = CIntegrityScanThread::GetIntegrityEventId();
    EXPECT_GT(first, 0);
    EXPECT_EQ(CIntegrityScanThread::GetIntegrityEventId(), first + 1);
    const int kThreads = 4, kEach = 2000;
    std::vector<std::vector<long long>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t]() {
            // 4 threads draw 2000 ids each at the same time.
            for (int i = 0; i < kEach; ++i) seen[t].push_back(CIntegrityScanThread::GetIntegrityEventId());
        });
    for (std::thread& t : threads) t.join();
    std::set<long long> all;
    for (const auto& ids : seen) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    // 8000 distinct values, each thread's own sequence increasing, and the next id exactly one
    // past the largest. Together these show no duplicates and no gaps across threads.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_GT(*all.begin(), first + 1);
    EXPECT_EQ(CIntegrityScanThread::GetIntegrityEventId(), *all.rbegin() + 1);
}

TEST_F(IntegrityEvents, NothingLeavesBeforeCommitNorAfterRollback)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);

    // Rolled back: reported, then discarded.
    scanner->GetDb()->Begin();
    auto lost = InsertEntity("/etc/lost", {{"size", "1", ""}});
    ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, lost.get(), -1, 7, 1, 0, wxString(), wxString()));
    // In the denormalized form with syslog configured, one report queues two items: a channel
    // document and a CEF message. Neither has left yet.
    EXPECT_EQ(scanner->GetPendingEventCount(), 2u);  // a document and a message
    EXPECT_TRUE(ChannelDocuments().empty());
    EXPECT_EQ(scanner->SyslogHandedOver(), 0u);
    scanner->GetDb()->Rollback();
    // The test drops the pending items itself after the rollback; the count check right after
    // confirms none remain.
    scanner->DiscardPendingEvents();
    EXPECT_EQ(scanner->GetPendingEventCount(), 0u);

    // Committed: nothing before the flush, everything after it.
    scanner->GetDb()->Begin();
    auto kept = InsertEntity("/etc/kept", {{"size", "1", ""}});
    ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, kept.get(), -1, 7, 1, 0, wxString(), wxString()));
    EXPECT_TRUE(ChannelDocuments().empty());
    EXPECT_EQ(scanner->SyslogHandedOver(), 0u);
    scanner->GetDb()->Commit();
    scanner->FlushPendingEvents();
    EXPECT_EQ(scanner->GetPendingEventCount(), 0u);

    std::vector<std::string> docs = ChannelDocuments();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("/etc/kept"), std::string::npos);
    std::string cef;
    // The rolled-back message was never handed to the sender, so the first datagram must belong to
    // the committed report.
    ASSERT_TRUE(collector.ReceiveCef(cef));  // the first message to arrive is the committed one
    EXPECT_NE(cef.find("fname=/etc/kept"), std::string::npos) << cef;
    scanner->FlushPendingEvents();  // a second flush sends nothing again
    EXPECT_EQ(ChannelDocuments().size(), 1u);
    // Exactly one message was handed over in the whole test, the committed one, even after the
    // repeated flush.
    EXPECT_EQ(scanner->SyslogHandedOver(), 1u);
}

TEST_F(IntegrityEvents, ReportedOutsideATransactionLeavesAtOnce)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);
    auto is = InsertEntity("/etc/now", {{"size", "1", ""}});
    // No Begin here: a report outside a transaction is not queued and leaves during the call
    // itself.
    ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, is.get(), -1, 7, 1, 0, wxString(), wxString()));
    EXPECT_EQ(scanner->GetPendingEventCount(), 0u);
    EXPECT_EQ(ChannelDocuments().size(), 1u);
    std::string cef;
    ASSERT_TRUE(collector.ReceiveCef(cef));
    EXPECT_NE(cef.find("fname=/etc/now"), std::string::npos) << cef;
}

TEST_F(IntegrityEvents, EventModeIsProcessWide)
{
    // 1 is the normalized mode that SetUp sets.
    EXPECT_EQ(CIntegrityScanThread::GetEventMode(), 1);
    CIntegrityScanThread::SetEventMode(2);
    int seen = 0;
    // A read on another thread sees the value set on this one, so the mode is not per thread.
    // TearDown restores it afterwards.
    std::thread other([&seen]() { seen = CIntegrityScanThread::GetEventMode(); });
    other.join();
    EXPECT_EQ(seen, 2);
}

TEST_F(IntegrityEvents, TimeZeroMeansNow)
{
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        CIntegrityScanThread::SetEventMode(mode);
        Db().ExecuteUpdate("DELETE FROM IntegrityEvents;");
        auto is = InsertEntity("/etc/b", {{"size", "1", ""}});
        // The bounds are taken before the report and after the flush; a time of 0 must be replaced
        // by a current time in milliseconds between them.
        const long long before = OrvCore::TimeNowMillis();
        scanner->GetDb()->Begin();
        ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, is.get(), -1, 7, 1, 0, wxString(), wxString()));
        scanner->GetDb()->Commit();
        scanner->FlushPendingEvents();
        const long long after = OrvCore::TimeNowMillis();
        long long recorded = -1;
        if (mode == 1) {
            auto rows = EventRows();
            ASSERT_EQ(rows.size(), 1u);
            recorded = rows[0]->m_recorded;
        } else {
            std::vector<std::string> docs = ChannelDocuments();
            ASSERT_EQ(docs.size(), 1u);
            cJSON* doc = cJSON_Parse(docs[0].c_str());
            ASSERT_NE(doc, nullptr);
            recorded = std::stoll(StringOf(doc, "eventTime"));
            cJSON_Delete(doc);
        }
        EXPECT_GE(recorded, before);
        EXPECT_LE(recorded, after);
    }
}

TEST_F(IntegrityEvents, CefMessageIsCutToItsBuffer)
{
    // A rule name of escaped characters is cut at 128 bytes without
    // splitting an escape; a huge key leaves the message at 65535 bytes.
    InsertRule(9, std::string(200, '|').c_str(), "1", 1);
    auto is = InsertEntity(("/" + std::string(100000, 'k')).c_str(), {{"size", "1", ""}});
    std::string out;
    // SyslogFormat builds the message without sending it: no old version, the new version, rule 9,
    // create, format 1.
    ASSERT_TRUE(scanner->SyslogFormat(out, nullptr, is.get(), 9, 1, wxString(), wxString(), wxString(), 1));
    EXPECT_EQ(out.size(), 65535u);
    std::string expectedName;
    for (int i = 0; i < 64; ++i) expectedName += "\\|";
    // The signature 1 comes from the identifier. The severity 8 is the entity's default severity 3
    // mapped to CEF, not the rule's own severity 1.
    EXPECT_NE(out.find("|1|" + expectedName + "|8|dvchost="), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find(" act=created fname=/kkkk"), std::string::npos);
}

// The scan hands messages to the sender and goes on: a collector that
// refuses every connection holds up no report and no flush.
TEST_F(IntegrityEvents, SyslogNeverHoldsUpTheScan)
{
    // The socket is bound to a free loopback port and then closed, so nothing listens there and a
    // TCP connection to it is refused.
    int port = 0;
    {
        // A TCP port on which nothing listens.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        close(fd);
    }
    dom.Set("app.syslog.host", "127.0.0.1");
    dom.Set("app.syslog.port", port);
    dom.Set("app.syslog.protocol", "tcp");
    // With a 60-second minimum retry, the sender does not connect again within this test.
    dom.Set("app.syslog.retryMinMs", 60000);
    dom.Set("app.syslog.closeTimeoutMs", 100);  // the scanner gives up what is left when it closes
    const int kEvents = 50;
    scanner->GetDb()->Begin();
    for (int i = 0; i < kEvents; ++i) {
        auto is = InsertEntity(("/etc/f" + std::to_string(i)).c_str(), {{"size", "1", ""}});
        ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, is.get(), -1, 7, 1, 0, wxString(), wxString()));
    }
    scanner->GetDb()->Commit();
    scanner->FlushPendingEvents();
    OrvCore::CSyslogger::Counters counters = scanner->SyslogCounters();
    // Nothing was delivered, yet every message was accepted by the sender as queued or dropped.
    // All 50 reports and the flush returned, and every row was written.
    EXPECT_EQ(counters.sent, 0u);
    EXPECT_EQ(counters.queued + counters.dropped, static_cast<uint64_t>(kEvents));
    // The fixture's normalized mode also writes one IntegrityEvents row per report.
    EXPECT_EQ(EventRows().size(), static_cast<size_t>(kEvents));
}

// The signature id in the message comes from the identifier of the event's
// rule; a rule with a bad identifier is warned about once per scanner.
TEST_F(IntegrityEvents, CefSignatureIdOfEachRule)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    std::atomic<int> warnings{0};  // the observer may be called on the sender's thread too
    OrvCore::SetLogObserver([&](OrvCore::LogLevel level, const wxString&, const wxString& message) {
        if (level == OrvCore::LogLevel::Warning && message.Contains("Identifier for SI rule")) ++warnings;
    });
    struct Case
    {
        long long ruleId;
        const char* identifier;
        const char* signature;
        int warnings;
    } cases[] = {
        {20, "999999", "999999", 0}, {21, "1000000", "2000000", 0}, {22, "", "30", 0},
        {23, "abc", "30", 1},        {24, "42", "42", 0},
    };
    // All rules exist before any report. Rule 25 also has a non-numeric identifier, but since only
    // rule 23's report may warn, a rule that no event names triggers no warning.
    for (const Case& c : cases) InsertRule(c.ruleId, "r", c.identifier, 2);
    InsertRule(25, "unused", "x", 2);
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            warnings = 0;
            auto is = InsertEntity("/etc/s", {{"size", "1", ""}});
            scanner->GetDb()->Begin();
            ASSERT_TRUE(
                scanner->ReportIntegrityEvent(nullptr, is.get(), -1, c.ruleId, 1, 0, wxString(), wxString()));
            scanner->GetDb()->Commit();
            scanner->FlushPendingEvents();
            std::string cef;
            ASSERT_TRUE(collector.ReceiveCef(cef)) << c.identifier;
            EXPECT_NE(cef.find(std::string("|") + c.signature + "|r|"), std::string::npos)
                << c.identifier << ": " << cef;
            // The second round with the same rule must not warn again.
            EXPECT_EQ(warnings, round == 0 ? c.warnings : 0) << c.identifier << " round " << round;
        }
    }
    OrvCore::SetLogObserver(nullptr);
}

// Cutting the message never splits an escape or a UTF-8 character.
TEST_F(IntegrityEvents, CefMessageCutKeepsEscapesAndCharacters)
{
    // 40000 characters, each two bytes once escaped or encoded, which is far more than the
    // 65535-byte limit. The "shifted" keys add one byte so the cut falls on the other half of a
    // pair.
    std::string equals, accents;
    for (int i = 0; i < 40000; ++i) equals += "=";
    for (int i = 0; i < 40000; ++i) accents += "\xc3\xa9";  // U+00E9
    struct Case
    {
        const char* name;
        std::string key;
    } cases[] = {
        {"escapes", "/" + equals},
        {"escapes shifted", "/x" + equals},
        {"two-byte characters", "/" + accents},
        {"two-byte characters shifted", "/x" + accents},
    };
    for (const Case& c : cases) {
        auto is = InsertEntity(c.key.c_str(), {{"size", "1", ""}});
        std::string out;
        ASSERT_TRUE(
            scanner->SyslogFormat(out, nullptr, is.get(), 7, 1, wxString(), wxString(), wxString(), 1));
        EXPECT_LE(out.size(), 65535u) << c.name;
        // The cut may give up at most two bytes to avoid splitting a pair, hence the 65533 to
        // 65535 range.
        EXPECT_GE(out.size(), 65533u) << c.name;
        EXPECT_TRUE(OrvCore::isLegalUTF8String(out)) << c.name;
        // Counts the backslashes at the very end of the message. An odd count would leave a lone
        // escape backslash without the character it escapes.
        size_t backslashes = 0;
        while (out[out.size() - 1 - backslashes] == '\\') ++backslashes;
        EXPECT_EQ(backslashes % 2, 0u) << c.name;
    }
}

// What one transaction queued leaves in report order after its commit.
TEST_F(IntegrityEvents, FlushSendsInReportOrder)
{
    UdpCollector collector;
    ConfigureSyslog(collector.Port(), 1);
    CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeDenormalized);
    const char* keys[] = {"/etc/1", "/etc/2", "/etc/3", "/etc/4"};
    scanner->GetDb()->Begin();
    // Four creates inside one transaction, all pending until the flush.
    for (const char* key : keys) {
        auto is = InsertEntity(key, {{"size", "1", ""}});
        ASSERT_TRUE(scanner->ReportIntegrityEvent(nullptr, is.get(), -1, 7, 1, 0, wxString(), wxString()));
    }
    scanner->GetDb()->Commit();
    scanner->FlushPendingEvents();
    std::vector<std::string> docs = ChannelDocuments();
    ASSERT_EQ(docs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Documents are written without spaces, so the key appears as "key":"/etc/N". Document i
        // and datagram i must both name the i-th key.
        EXPECT_NE(docs[i].find(std::string("\"key\":\"") + keys[i] + "\""), std::string::npos) << docs[i];
        std::string cef;
        ASSERT_TRUE(collector.ReceiveCef(cef)) << keys[i];
        EXPECT_NE(cef.find(std::string("fname=") + keys[i]), std::string::npos) << cef;
    }
}
