// The controller's configuration and rule-change processing on a real si.db:
// the tuning values of the agent configuration, the start-up check, which
// stored rules count as changed, how changed and removed rules are retired
// (their current versions obsolete, with range events) and written again,
// which rules the next baseline covers, the deprecated-hash events, the
// "contents" mapping across restarts, and configurations that are empty or
// cannot be read.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "core/Log.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

using namespace OrvPluginIm;

namespace {

// The controller with the rule list of a pending request settable.
class ConfigController : public OrvTest::Controller
{
  public:
    explicit ConfigController(const OrvCore::CDom& dom) : OrvTest::Controller(dom) {}
    void SetRuleIdsToScan(const OrvCore::Int64Set& ids) { m_ruleIdsToScan = ids; }
};

wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

std::string U(const wxString& text)
{
    return text.utf8_string();
}

// One configured rule, written as XML by Xml().
struct RuleSpec
{
    long long id;
    std::string name;
    std::string hash;
    std::string identifier;
    int severity;
    bool allowOnChange;
    bool confidential;
    int type;
    std::string sets;

    std::string Xml() const
    {
        return "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"" + name + "\" hash=\"" + hash +
               "\" identifier=\"" + identifier + "\" severity=\"" + std::to_string(severity) +
               "\" allowOnChange=\"" + (allowOnChange ? "true" : "false") + "\" confidential=\"" +
               (confidential ? "true" : "false") + "\" type=\"" + std::to_string(type) + "\">" + sets +
               "</IntegrityRule>";
    }
};

std::string RulesXml(const std::vector<RuleSpec>& rules)
{
    std::string xml;
    for (const RuleSpec& rule : rules) xml += rule.Xml();
    return xml;
}

// Four rules of different set types.
std::vector<RuleSpec> FourRules()
{
    return {
        {1, "Etc", "h1", "1001", 2, true, false, 0,
         "<FileSet base=\"/etc\"><Include key=\"*.conf\" executable=\"false\"/><Exclude key=\"*.swp\"/>"
         "<Attributes><size/><contents/></Attributes></FileSet>"},
        {2, "Bin", "h2", "1002", 3, false, false, 1,
         "<FileSet base=\"/usr/bin\"><Attributes><sha256/></Attributes></FileSet>"
         "<DirectorySet base=\"/usr\"><Attributes><owner/></Attributes></DirectorySet>"},
        {3, "Users", "h3", "1003", 1, true, true, 0,
         "<UserSet><Include key=\"*\"/><Attributes><logonShell/></Attributes></UserSet>"},
        {4, "Groups", "h4", "1004", 4, false, false, 2,
         "<GroupSet><Include key=\"wheel\"/><Attributes><members/></Attributes></GroupSet>"},
    };
}

std::vector<long long> Sorted(const OrvCore::Int64Set& ids)
{
    std::vector<long long> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Restores the process's default FIPS property at the end of a scope.
class FipsScope
{
  public:
    explicit FipsScope(bool on) : m_was(EVP_default_properties_is_fips_enabled(nullptr) != 0)
    {
        EVP_default_properties_enable_fips(nullptr, on ? 1 : 0);
    }
    ~FipsScope() { EVP_default_properties_enable_fips(nullptr, m_was ? 1 : 0); }

  private:
    bool m_was;
};

// Collects the log lines written while it lives.
class LogCollector
{
  public:
    LogCollector()
    {
        OrvCore::SetLogObserver([this](OrvCore::LogLevel level, const wxString&, const wxString& message) {
            if (level >= OrvCore::LogLevel::Warning) lines.push_back(U(message));
        });
    }
    ~LogCollector() { OrvCore::SetLogObserver(nullptr); }
    bool Contains(const std::string& text) const
    {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

}  // namespace

class ControllerConfig : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ResetAllStatistics();
        CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeNormalized);
        Start();
    }
    void TearDown() override
    {
        controller.reset();
        ResetAllStatistics();
        CIntegrityScanThread::SetEventMode(CIntegrityScanThread::EventModeNormalized);
    }

    // A new agent, work directory and si.db, and a controller on them.
    void Start()
    {
        controller.reset();
        const std::string n = std::to_string(++m_agents);
        dom = OrvCore::CDom::CreateIsolated();
        work = tmp / ("work" + n);
        mkdir(work.c_str(), 0700);
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(tmp / ("si" + n + ".db")));
        Restart();
    }
    // A new controller on the same agent and si.db (a restart of the agent).
    void Restart()
    {
        controller.reset();
        controller.reset(new ConfigController(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        controller->UpdateSettingsFromConfig();  // as the loop does when it starts
    }

    void Configure(const std::string& rules, const std::string& agentAttributes = "")
    {
        ASSERT_TRUE(
            dom.SetConfigXml(W("<SecurityConfiguration><AgentConfiguration " + agentAttributes +
                               "/><IntegrityRules>" + rules + "</IntegrityRules></SecurityConfiguration>")));
    }

    wxSQLite3Database& Db() { return controller->GetDb()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    std::vector<std::string> Column(const std::string& sql)
    {
        std::vector<std::string> values;
        wxSQLite3ResultSet rows = Db().ExecuteQuery(W(sql));
        while (rows.NextRow()) values.push_back(U(rows.GetAsString(0)));
        return values;
    }

    // A current version of a rule's entity.
    long long AddVersion(long long ruleId, const std::string& key)
    {
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
        entity.SetAttributeValue(&entity.m_integrityRuleId, ruleId);
        entity.SetAttributeValue(&entity.m_keyCanonical, W(key));
        entity.SetAttributeValue(&entity.m_key, W(key));
        entity.SetAttributeHash(std::string(20, 'x'));
        entity.SQLInsert(Db(), CSqlEntitys::ElementName());
        return entity.m_entityId;
    }

    // "ruleId:supercededBy" of every version, in id order ("N" for NULL).
    std::vector<std::string> Versions()
    {
        return Column(
            "SELECT integrityRuleId || ':' || ifnull(supercededBy, 'N') FROM Entitys ORDER BY entityId;");
    }
    // The deprecation events as "first-last".
    std::vector<std::string> Ranges()
    {
        return Column(
            "SELECT wasEntity || '-' || isEntity FROM IntegrityEvents WHERE change=5 "
            "ORDER BY integrityEventId;");
    }
    // Every stored rule as "id name hash identifier severity allowOnChange".
    std::vector<std::string> StoredRules()
    {
        return Column(
            "SELECT integrityRuleId || ' ' || name || ' ' || hash || ' ' || identifier || ' ' || "
            "severity || ' ' || allowOnChange FROM IntegrityRules ORDER BY integrityRuleId;");
    }
    bool Flag(const char* key) { return dom.GET<bool>(key); }
    unsigned long long Raised(const char* condition)
    {
        unsigned long long counter = 0;
        dom.ConditionQuery(condition, counter);
        return counter;
    }

    // The agent events written since the last call, as "<code> <text>".
    std::vector<std::string> Events()
    {
        std::vector<std::string> events;
        const std::string log = work + "/agent_events.jsonl";
        const std::string content = OrvTest::ReadFile(log);
        remove(log.c_str());
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            cJSON* event = cJSON_Parse(content.substr(start, end - start).c_str());
            if (event != nullptr) {
                const cJSON* code = cJSON_GetObjectItemCaseSensitive(event, "code");
                const cJSON* text = cJSON_GetObjectItemCaseSensitive(event, "text");
                events.push_back(std::to_string(cJSON_IsNumber(code) ? code->valueint : -1) + " " +
                                 (cJSON_IsString(text) ? text->valuestring : "?"));
                cJSON_Delete(event);
            }
            start = end + 1;
        }
        return events;
    }
    // The events with one of the codes, in order.
    std::vector<std::string> EventsWithCode(const std::vector<std::string>& events, int code)
    {
        std::vector<std::string> found;
        for (const std::string& event : events)
            if (event.rfind(std::to_string(code) + " ", 0) == 0) found.push_back(event);
        return found;
    }

    OrvTest::TempDir tmp;
    std::string work;
    OrvCore::CDom dom;
    std::unique_ptr<ConfigController> controller;
    int m_agents = 0;
};

// ---- the tuning values

TEST_F(ControllerConfig, SettingsFromTheAgentConfiguration)
{
    struct Case
    {
        const char* name;
        std::string attributes;
        bool allowOnChange;
        int backoffMin, backoffMax, freeMbMin;
        unsigned cpuLimit;
        int eventMode;
        const char* mapping;
    } cases[] = {
        {"absent: defaults", "", false, 5000, 30000, 5, 100, 1, "sha1"},
        {"every value",
         "systemIntegrityAllowOnChange=\"true\" systemIntegrityOnchangeBackoffMinMS=\"10\" "
         "systemIntegrityOnchangeBackoffMaxMS=\"20\" systemIntegrityFreeMbMin=\"30\" "
         "systemIntegrityCPULimit=\"40\" "
         "systemIntegrityEventMode=\"2\" contentShortHandMapping=\"sha256,md5\"",
         true, 10, 20, 30, 40, 2, "sha256,md5"},
        {"capital True is not true", "systemIntegrityAllowOnChange=\"True\"", false, 5000, 30000, 5, 100, 1,
         "sha1"},
        {"event mode 3 is 1", "systemIntegrityEventMode=\"3\"", false, 5000, 30000, 5, 100, 1, "sha1"},
        {"unparsable numbers keep the defaults",
         "systemIntegrityFreeMbMin=\"abc\" systemIntegrityCPULimit=\"\" systemIntegrityEventMode=\"x\" "
         "systemIntegrityOnchangeBackoffMinMS=\"12ms\"",
         false, 5000, 30000, 5, 100, 1, "sha1"},
        {"empty mapping is sha1", "contentShortHandMapping=\"\"", false, 5000, 30000, 5, 100, 1, "sha1"},
    };
    for (const Case& c : cases) {
        // Start from values that differ from every expectation, so that a
        // value that is not reset shows.
        Configure(
            "",
            "systemIntegrityAllowOnChange=\"true\" systemIntegrityFreeMbMin=\"77\" "
            "systemIntegrityEventMode=\"2\" contentShortHandMapping=\"md5\" systemIntegrityCPULimit=\"9\"");
        controller->UpdateSettingsFromConfig();
        Configure("", c.attributes);
        controller->UpdateSettingsFromConfig();
        EXPECT_EQ(controller->GetAllowOnChange(), c.allowOnChange) << c.name;
        EXPECT_EQ(controller->GetOnChangeBackoffMinMs(), c.backoffMin) << c.name;
        EXPECT_EQ(controller->GetOnChangeBackoffMaxMs(), c.backoffMax) << c.name;
        EXPECT_EQ(controller->GetFreeMbMin(), c.freeMbMin) << c.name;
        EXPECT_EQ(controller->GetCpuLimitPercent(), c.cpuLimit) << c.name;
        EXPECT_EQ(CIntegrityScanThread::GetEventMode(), c.eventMode) << c.name;
        EXPECT_EQ(U(controller->GetContentShortHandMapping()), c.mapping) << c.name;
    }
}

// ---- the start-up check

TEST_F(ControllerConfig, StartupCheckFlagsChangedRulesOnly)
{
    struct Case
    {
        const char* name;
        std::function<void(std::vector<RuleSpec>&)> change;
        bool flagged;
    } cases[] = {
        {"same rules", [](std::vector<RuleSpec>&) {}, false},
        {"hash", [](std::vector<RuleSpec>& r) { r[0].hash = "new"; }, true},
        {"allowOnChange", [](std::vector<RuleSpec>& r) { r[1].allowOnChange = true; }, true},
        {"identifier", [](std::vector<RuleSpec>& r) { r[2].identifier = "9"; }, true},
        {"name", [](std::vector<RuleSpec>& r) { r[3].name = "Other"; }, true},
        {"severity", [](std::vector<RuleSpec>& r) { r[0].severity = 4; }, true},
        {"confidential only", [](std::vector<RuleSpec>& r) { r[0].confidential = true; }, false},
        {"type only", [](std::vector<RuleSpec>& r) { r[1].type = 7; }, false},
        {"sets only", [](std::vector<RuleSpec>& r) { r[3].sets = "<GroupSet/>"; }, false},
        {"one removed", [](std::vector<RuleSpec>& r) { r.pop_back(); }, true},
        {"one replaced", [](std::vector<RuleSpec>& r) { r[3].id = 5; }, true},
    };
    for (const Case& c : cases) {
        Start();
        Configure(RulesXml(FourRules()));
        controller->OnRulesChanged();
        std::vector<RuleSpec> rules = FourRules();
        c.change(rules);
        Configure(RulesXml(rules));
        Restart();
        controller->OnStartupConfigCheck();
        EXPECT_EQ(Flag("orp.im.bRulesChanged"), c.flagged) << c.name;
    }
}

// ---- which rules change, what is retired, what the baseline covers

TEST_F(ControllerConfig, RuleChangesRetireWriteAndRequestBaselines)
{
    struct Case
    {
        const char* name;
        size_t initialRules;  // how many of the four rules are configured first
        std::function<void(std::vector<RuleSpec>&)> change;
        std::vector<long long> retired;
        std::vector<long long> toScan;
        bool baseline;
    } cases[] = {
        {"unchanged", 4, [](std::vector<RuleSpec>&) {}, {}, {}, false},
        {"hash", 4, [](std::vector<RuleSpec>& r) { r[0].hash = "x"; }, {1}, {1}, true},
        {"allowOnChange", 4, [](std::vector<RuleSpec>& r) { r[1].allowOnChange = true; }, {2}, {2}, true},
        {"identifier", 4, [](std::vector<RuleSpec>& r) { r[2].identifier = "7"; }, {3}, {3}, true},
        {"name", 4, [](std::vector<RuleSpec>& r) { r[3].name = "Renamed"; }, {4}, {4}, true},
        {"severity", 4, [](std::vector<RuleSpec>& r) { r[1].severity = 1; }, {2}, {2}, true},
        {"confidential and type only",
         4,
         [](std::vector<RuleSpec>& r) {
             r[0].confidential = true;
             r[0].type = 3;
         },
         {},
         {},
         false},
        {"two changed",
         4,
         [](std::vector<RuleSpec>& r) {
             r[0].hash = "x";
             r[2].hash = "y";
         },
         {1, 3},
         {1, 3},
         true},
        {"removed: obsolete, no baseline",
         4,
         [](std::vector<RuleSpec>& r) { r.erase(r.begin() + 1); },
         {2},
         {},
         false},
        {"one new of four", 3, [](std::vector<RuleSpec>&) {}, {}, {4}, true},
        {"all four changed: every rule",
         4,
         [](std::vector<RuleSpec>& r) {
             for (RuleSpec& rule : r) rule.hash += "x";
         },
         {1, 2, 3, 4},
         {},
         true},
        {"all four new: every rule", 0, [](std::vector<RuleSpec>&) {}, {}, {}, true},
    };
    for (const Case& c : cases) {
        Start();
        std::vector<RuleSpec> initial = FourRules();
        initial.resize(c.initialRules);
        std::vector<long long> versions;
        if (!initial.empty()) {
            Configure(RulesXml(initial));
            controller->OnRulesChanged();
            dom.SetNil("orp.im.bNeedRebuildBaseline");
            // Two current versions and one history version per rule.
            for (const RuleSpec& rule : initial) {
                versions.push_back(AddVersion(rule.id, "/a" + std::to_string(rule.id)));
                versions.push_back(AddVersion(rule.id, "/b" + std::to_string(rule.id)));
            }
        }
        const long long history = AddVersion(9, "/history");
        Db().ExecuteUpdate(
            wxString::Format("UPDATE Entitys SET supercededBy=-1 WHERE entityId=%lld;", history));
        Events();

        std::vector<RuleSpec> rules = FourRules();
        c.change(rules);
        Configure(RulesXml(rules));
        controller->OnRulesChanged();

        EXPECT_EQ(Sorted(controller->GetRuleIdsToScan()), c.toScan) << c.name;
        EXPECT_EQ(Flag("orp.im.bNeedRebuildBaseline"), c.baseline) << c.name;
        EXPECT_FALSE(Flag("orp.im.bRulesChanged")) << c.name;
        // The stored rules are the configured ones.
        std::vector<std::string> expectedRules;
        for (const RuleSpec& rule : rules)
            expectedRules.push_back(std::to_string(rule.id) + " " + rule.name + " " + rule.hash + " " +
                                    rule.identifier + " " + std::to_string(rule.severity) + " " +
                                    (rule.allowOnChange ? "1" : "0"));
        std::sort(expectedRules.begin(), expectedRules.end());
        EXPECT_EQ(StoredRules(), expectedRules) << c.name;
        // The retired rules' versions are obsolete, one range event per run.
        std::vector<std::string> expectedVersions;
        std::vector<std::string> expectedRanges;
        long long runStart = -1, runEnd = -1;
        for (size_t i = 0; i < initial.size(); ++i) {
            const bool retired =
                std::find(c.retired.begin(), c.retired.end(), initial[i].id) != c.retired.end();
            for (int k = 0; k < 2; ++k) {
                const long long id = versions[2 * i + k];
                expectedVersions.push_back(std::to_string(initial[i].id) + (retired ? ":-1" : ":N"));
                if (retired && runEnd == id - 1) {
                    runEnd = id;
                } else if (retired) {
                    if (runStart > 0)
                        expectedRanges.push_back(std::to_string(runStart) + "-" + std::to_string(runEnd));
                    runStart = runEnd = id;
                }
            }
        }
        if (runStart > 0) expectedRanges.push_back(std::to_string(runStart) + "-" + std::to_string(runEnd));
        expectedVersions.push_back("9:-1");
        EXPECT_EQ(Versions(), expectedVersions) << c.name;
        EXPECT_EQ(Ranges(), expectedRanges) << c.name;
        EXPECT_TRUE(EventsWithCode(Events(), 8012).empty()) << c.name;
    }
}

// A changed rule's old set rows, with their include/exclude, pattern and
// feature rows, go before the rule is written again: one copy remains.
TEST_F(ControllerConfig, RetiredRulesLeaveNoSetRowsBehind)
{
    Configure(RulesXml(FourRules()));
    controller->OnRulesChanged();
    const char* const tables[] = {"FileSets",        "DirectorySets", "UserSets", "GroupSets",
                                  "IncludeExcludes", "Patterns",      "Features"};
    std::map<std::string, long long> counts;
    for (const char* table : tables)
        counts[table] = Scalar(std::string("SELECT count(*) FROM ") + table + ";");
    ASSERT_GT(counts["Features"], 0);
    ASSERT_GT(counts["Patterns"], 0);

    std::vector<RuleSpec> rules = FourRules();
    for (RuleSpec& rule : rules) rule.hash += "2";
    Configure(RulesXml(rules));
    controller->OnRulesChanged();
    for (const char* table : tables)
        EXPECT_EQ(Scalar(std::string("SELECT count(*) FROM ") + table + ";"), counts[table]) << table;
    // Every entry belongs to a stored set, every pattern and feature to an entry.
    EXPECT_EQ(Scalar("SELECT count(*) FROM Patterns WHERE includeExcludeId NOT IN "
                     "(SELECT includeExcludeId FROM IncludeExcludes);"),
              0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Features WHERE includeExcludeId NOT IN "
                     "(SELECT includeExcludeId FROM IncludeExcludes);"),
              0);

    // A removed rule leaves nothing either.
    rules.erase(rules.begin());
    Configure(RulesXml(rules));
    controller->OnRulesChanged();
    EXPECT_EQ(Scalar("SELECT count(*) FROM FileSets WHERE integrityRuleId=1;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Features;"), 0);  // only rule 1 had a feature
}

// A base whose environment variable changed value makes its rule changed;
// the same value does not, and a set whose base cannot be used (never
// stored) does not make its rule change at every processing.
TEST_F(ControllerConfig, ExpansionOfAnEnvironmentVariableInABase)
{
    const std::string variable = "ORV_TEST_BASE_" + std::to_string(getpid());
    const std::string missing = "ORV_TEST_MISSING_" + std::to_string(getpid());
    unsetenv(missing.c_str());
    setenv(variable.c_str(), "/srv/one", 1);
    std::vector<RuleSpec> rules = FourRules();
    rules[0].sets = "<FileSet base=\"${env." + variable +
                    "}/data\"><Attributes><size/></Attributes></FileSet>"
                    "<FileSet base=\"${env." +
                    missing + "}/data\"/>";
    rules[1].sets = "<DirectorySet base=\"${env." + variable + "}\"/>";
    Configure(RulesXml(rules));
    controller->OnRulesChanged();
    EXPECT_EQ(Column("SELECT directorySearchBase FROM FileSets WHERE integrityRuleId=1;"),
              std::vector<std::string>{"/srv/one/data"});

    struct Case
    {
        const char* name;
        const char* value;
        std::vector<long long> toScan;
    } cases[] = {
        {"same value", "/srv/one", {}},
        {"new value", "/srv/two", {1, 2}},
        {"same new value again", "/srv/two", {}},
    };
    for (const Case& c : cases) {
        setenv(variable.c_str(), c.value, 1);
        dom.SetNil("orp.im.bNeedRebuildBaseline");
        controller->OnRulesChanged();
        EXPECT_EQ(Sorted(controller->GetRuleIdsToScan()), c.toScan) << c.name;
        EXPECT_EQ(Flag("orp.im.bNeedRebuildBaseline"), !c.toScan.empty()) << c.name;
    }
    EXPECT_EQ(Column("SELECT directorySearchBase FROM FileSets WHERE integrityRuleId=1;"),
              std::vector<std::string>{"/srv/two/data"});
    unsetenv(variable.c_str());
}

// The rule-hash comparison of a "contents" mapping change: only rules whose
// sets monitor "contents" change, and only when the hash names differ.
TEST_F(ControllerConfig, ContentMappingChangeRewritesRulesMonitoringContents)
{
    struct Case
    {
        const char* name;
        const char* from;
        const char* to;
        std::vector<long long> toScan;
    } cases[] = {
        {"empty to sha1", "", "sha1", {}},
        {"sha1 to sha256", "sha1", "sha256", {1}},
        {"same names in another order and case", "sha1,md5", "MD5, sha1", {}},
        {"sha256 to sha1,sha256", "sha256", "sha1,sha256", {1}},
    };
    for (const Case& c : cases) {
        Start();
        Configure(RulesXml(FourRules()), std::string("contentShortHandMapping=\"") + c.from + "\"");
        controller->UpdateSettingsFromConfig();
        controller->OnRulesChanged();
        dom.SetNil("orp.im.bNeedRebuildBaseline");
        Configure(RulesXml(FourRules()), std::string("contentShortHandMapping=\"") + c.to + "\"");
        controller->OnRulesChanged();
        EXPECT_EQ(Sorted(controller->GetRuleIdsToScan()), c.toScan) << c.name;
        EXPECT_EQ(Flag("orp.im.bNeedRebuildBaseline"), !c.toScan.empty()) << c.name;
    }
    // The rewritten rule monitors the new digest.
    EXPECT_EQ(Scalar("SELECT monitorSha1 || monitorSha256 FROM FileSets WHERE integrityRuleId=1;"), 11);
}

// A file set monitoring md5 (in any letter case) is reported at every
// processing, unchanged rules too: 8018 in FIPS mode, 8017 otherwise.
TEST_F(ControllerConfig, DeprecatedHashEventsDependOnFipsMode)
{
    std::vector<RuleSpec> rules = FourRules();
    rules[0].sets = "<FileSet base=\"/etc\"><Attributes><MD5/></Attributes></FileSet>";
    rules[1].sets = "<FileSet base=\"/bin\"><Attributes><md5/><size/></Attributes></FileSet>";
    rules[2].name = "Users | all";
    rules[2].sets =
        "<FileSet base=\"/home\"><Attributes><md5/></Attributes></FileSet>"
        "<UserSet><Attributes><logonShell/></Attributes></UserSet>";
    Configure(RulesXml(rules));
    struct Case
    {
        const char* name;
        bool fips;
        int code;
    } cases[] = {{"not FIPS", false, 8017}, {"FIPS", true, 8018}, {"not FIPS again", false, 8017}};
    for (const Case& c : cases) {
        Events();
        {
            FipsScope fips(c.fips);
            controller->OnRulesChanged();
        }
        const std::string code = std::to_string(c.code);
        EXPECT_EQ(EventsWithCode(Events(), c.code),
                  (std::vector<std::string>{code + " 1|Etc", code + " 2|Bin", code + " 3|Users \\| all"}))
            << c.name;
    }
    EXPECT_TRUE(controller->GetRuleIdsToScan().empty());  // the later processings changed nothing
}

// The rule-name map follows the stored rules unless the agent has a uuid.
TEST_F(ControllerConfig, RuleNamesReloadedWithoutUuid)
{
    Configure(RulesXml(FourRules()));
    controller->OnRulesChanged();
    const std::map<long long, wxString> expected = {
        {1, "1001 - Etc"}, {2, "1002 - Bin"}, {3, "1003 - Users"}, {4, "1004 - Groups"}};
    EXPECT_EQ(CStatistics::Process().GetRuleIdAndName(), expected);

    std::vector<RuleSpec> rules = FourRules();
    rules.pop_back();
    rules[0].name = "Etc2";
    dom.Set("uuid", wxString("agent-1"));
    Configure(RulesXml(rules));
    controller->OnRulesChanged();
    EXPECT_EQ(CStatistics::Process().GetRuleIdAndName(), expected);  // untouched
    dom.SetNil("uuid");
    rules[0].name = "Etc3";
    Configure(RulesXml(rules));
    controller->OnRulesChanged();
    const std::map<long long, wxString> after = {{1, "1001 - Etc3"}, {2, "1002 - Bin"}, {3, "1003 - Users"}};
    EXPECT_EQ(CStatistics::Process().GetRuleIdAndName(), after);
}

// Processing leaves the processed condition raised, the schedule reset and
// the rules-changed flag removed.
TEST_F(ControllerConfig, ProcessingRaisesConfigProcessed)
{
    Configure(RulesXml(FourRules()));
    dom.Set("orp.im.bRulesChanged", true);
    const unsigned long long before = Raised("orp.im.configProcessed");
    controller->OnRulesChanged();
    EXPECT_EQ(Raised("orp.im.configProcessed"), before + 1);
    EXPECT_FALSE(Flag("orp.im.bRulesChanged"));
    EXPECT_TRUE(Flag("orp.im.bNeedRebuildBaseline"));
}

// ---- configurations that are empty or cannot be read

// A configuration whose rules cannot be read changes nothing: the stored
// rules and every version stay, no baseline is requested, the problem is
// reported once (agent event and log line naming it), and the next readable
// configuration is processed as usual.
TEST_F(ControllerConfig, UnreadableRulesKeepTheStoredRulesAndBaseline)
{
    struct Case
    {
        const char* name;
        std::string rules;
        std::string problem;  // in the event and the log line
    } cases[] = {
        {"id not a number",
         "<IntegrityRule id=\"abc\" name=\"A\" hash=\"h\"><FileSet base=\"/etc\"/></IntegrityRule>",
         "\"abc\""},
        {"no id", FourRules()[0].Xml() + "<IntegrityRule name=\"B\" hash=\"h\"/>", "integrity rule 2"},
        {"id zero", "<IntegrityRule id=\"0\" name=\"Z\"/>", "\"0\""},
        {"negative id", "<IntegrityRule id=\"-3\" name=\"Z\"/>", "\"-3\""},
        {"two rules, one id", FourRules()[0].Xml() + FourRules()[0].Xml(), "same id 1"},
        {"no rule among the elements", "<IntegrityRul id=\"1\" name=\"Typo\"/>", "<IntegrityRul>"},
    };
    for (const Case& c : cases) {
        Start();
        std::vector<RuleSpec> rules = FourRules();
        Configure(RulesXml(rules));
        controller->OnRulesChanged();
        dom.SetNil("orp.im.bNeedRebuildBaseline");
        for (const RuleSpec& rule : rules) AddVersion(rule.id, "/k" + std::to_string(rule.id));
        const std::vector<std::string> storedRules = StoredRules();
        const long long sets = Scalar("SELECT count(*) FROM FileSets;");
        const std::vector<std::string> versions = Versions();
        Events();

        LogCollector log;
        Configure(c.rules);
        Restart();
        controller->OnStartupConfigCheck();
        EXPECT_FALSE(Flag("orp.im.bRulesChanged")) << c.name;
        controller->OnRulesChanged();  // the loop's first pass
        EXPECT_EQ(StoredRules(), storedRules) << c.name;
        EXPECT_EQ(Scalar("SELECT count(*) FROM FileSets;"), sets) << c.name;
        EXPECT_EQ(Versions(), versions) << c.name;
        EXPECT_TRUE(Ranges().empty()) << c.name;
        EXPECT_FALSE(Flag("orp.im.bNeedRebuildBaseline")) << c.name;
        EXPECT_FALSE(Flag("orp.im.bRulesChanged")) << c.name;
        const std::vector<std::string> reported = EventsWithCode(Events(), 8012);
        ASSERT_EQ(reported.size(), 1u) << c.name;
        EXPECT_NE(reported[0].find(c.problem), std::string::npos) << c.name << ": " << reported[0];
        EXPECT_TRUE(log.Contains(c.problem)) << c.name;

        // A readable configuration is processed again.
        rules[1].hash = "changed";
        Configure(RulesXml(rules));
        controller->OnRulesChanged();
        EXPECT_EQ(Sorted(controller->GetRuleIdsToScan()), std::vector<long long>{2}) << c.name;
        EXPECT_EQ(Versions(), (std::vector<std::string>{"1:N", "2:-1", "3:N", "4:N"})) << c.name;
    }
}

// An explicitly empty configuration switches integrity monitoring off: at
// start-up and when the rules are processed, si.db is emptied.
TEST_F(ControllerConfig, ExplicitlyEmptyConfigurationsDeactivate)
{
    struct Case
    {
        const char* name;
        std::function<void(OrvCore::CDom&)> configure;
    } cases[] = {
        {"no configuration", [](OrvCore::CDom& d) { d.ClearConfig(); }},
        {"no IntegrityRules element",
         [](OrvCore::CDom& d) {
             d.SetConfigXml(W("<SecurityConfiguration><AgentConfiguration/></SecurityConfiguration>"));
         }},
        {"an empty IntegrityRules element",
         [](OrvCore::CDom& d) {
             d.SetConfigXml(W("<SecurityConfiguration><IntegrityRules/></SecurityConfiguration>"));
         }},
    };
    for (const Case& c : cases) {
        for (int startup = 0; startup < 2; ++startup) {
            Start();
            Configure(RulesXml(FourRules()));
            controller->OnRulesChanged();
            AddVersion(1, "/x");
            c.configure(dom);
            const unsigned long long before = Raised("orp.im.configProcessed");
            if (startup) {
                Restart();
                controller->OnStartupConfigCheck();
            } else {
                controller->OnRulesChanged();
            }
            EXPECT_EQ(Scalar("SELECT count(*) FROM IntegrityRules;"), 0) << c.name << startup;
            EXPECT_EQ(Scalar("SELECT count(*) FROM FileSets;"), 0) << c.name << startup;
            EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), 0) << c.name << startup;
            EXPECT_FALSE(Flag("orp.im.bNeedRebuildBaseline")) << c.name << startup;
            EXPECT_EQ(Raised("orp.im.configProcessed"), before + 1) << c.name << startup;
            EXPECT_TRUE(EventsWithCode(Events(), 8012).empty()) << c.name << startup;
        }
    }
}

// ---- the "contents" mapping the stored rules were built with

// The mapping is kept in si.db with the rules: a mapping changed while the
// agent was down is seen at the next start (the configuration's new value
// is read before the first processing compares with it).
TEST_F(ControllerConfig, ContentMappingChangeSurvivesARestart)
{
    struct Case
    {
        const char* name;
        const char* before;
        const char* after;
        bool flagged;
        std::vector<long long> toScan;
        const char* digests;  // monitorMd5, monitorSha1, monitorSha256 of rule 1's file set afterwards
    } cases[] = {
        {"same mapping", "sha1", "sha1", false, {}, "010"},
        {"md5 to sha256", "md5", "sha256", true, {1}, "001"},
        {"sha256 to default", "sha256", "", true, {1}, "010"},
    };
    for (const Case& c : cases) {
        Start();
        Configure(RulesXml(FourRules()), std::string("contentShortHandMapping=\"") + c.before + "\"");
        Restart();
        controller->OnStartupConfigCheck();
        controller->OnRulesChanged();
        dom.SetNil("orp.im.bNeedRebuildBaseline");
        dom.SetNil("orp.im.bRulesChanged");

        Configure(RulesXml(FourRules()), std::string("contentShortHandMapping=\"") + c.after + "\"");
        Restart();
        controller->OnStartupConfigCheck();
        EXPECT_EQ(Flag("orp.im.bRulesChanged"), c.flagged) << c.name;
        controller->OnRulesChanged();  // the loop's first pass
        EXPECT_EQ(Sorted(controller->GetRuleIdsToScan()), c.toScan) << c.name;
        EXPECT_EQ(Flag("orp.im.bNeedRebuildBaseline"), !c.toScan.empty()) << c.name;
        EXPECT_EQ(
            Column(
                "SELECT monitorMd5 || monitorSha1 || monitorSha256 FROM FileSets WHERE integrityRuleId=1;"),
            std::vector<std::string>{c.digests})
            << c.name;
        // Rule 2 monitors sha256 by name: never rewritten for the mapping.
        EXPECT_EQ(Scalar("SELECT monitorSha256 FROM FileSets WHERE integrityRuleId=2;"), 1) << c.name;
    }
}

// A file of schema version 2 (before the mapping was stored) is upgraded in
// place: its rules and versions stay, and the first processing stores the
// mapping without changing a rule.
TEST_F(ControllerConfig, VersionTwoFileIsUpgradedInPlace)
{
    Configure(RulesXml(FourRules()), "contentShortHandMapping=\"sha256\"");
    controller->UpdateSettingsFromConfig();
    controller->OnRulesChanged();
    dom.SetNil("orp.im.bNeedRebuildBaseline");
    for (const RuleSpec& rule : FourRules()) AddVersion(rule.id, "/v" + std::to_string(rule.id));
    const std::vector<std::string> rules = StoredRules();
    const std::vector<std::string> versions = Versions();
    // What a version-2 file holds: no settings table.
    Db().ExecuteUpdate("DROP TABLE DbSettings;");
    Db().ExecuteUpdate("PRAGMA user_version=2;");

    Restart();
    EXPECT_EQ(GetSystemIntegritySchemaVersion(Db()), 3);
    EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name='DbSettings';"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM DbSettings;"), 0);
    EXPECT_EQ(StoredRules(), rules);
    EXPECT_EQ(Versions(), versions);

    controller->OnStartupConfigCheck();
    EXPECT_FALSE(Flag("orp.im.bRulesChanged"));
    controller->OnRulesChanged();
    EXPECT_TRUE(controller->GetRuleIdsToScan().empty());
    EXPECT_FALSE(Flag("orp.im.bNeedRebuildBaseline"));
    EXPECT_EQ(Versions(), versions);
    EXPECT_EQ(Column("SELECT value FROM DbSettings WHERE name='contentShortHandMapping';"),
              std::vector<std::string>{"sha256"});
}

// A baseline request still pending when rules change keeps what it was to
// cover: its rules and the rules written (an empty list covers every rule).
TEST_F(ControllerConfig, PendingBaselineListIsMergedNotReplaced)
{
    struct Case
    {
        const char* name;
        bool pending;
        std::vector<long long> before;  // ruleIdsToScan before the processing
        bool changeRule1;
        std::vector<long long> after;
        bool baseline;
    } cases[] = {
        {"pending for rule 2, rule 1 changes", true, {2}, true, {1, 2}, true},
        {"pending for every rule, rule 1 changes", true, {}, true, {}, true},
        {"pending for rule 2, nothing changes", true, {2}, false, {2}, true},
        {"a stale list without a request, rule 1 changes", false, {3}, true, {1}, true},
        {"a stale list without a request, nothing changes", false, {3}, false, {}, false},
    };
    for (const Case& c : cases) {
        Start();
        Configure(RulesXml(FourRules()));
        controller->OnRulesChanged();
        dom.SetNil("orp.im.bNeedRebuildBaseline");
        if (c.pending) dom.Set("orp.im.bNeedRebuildBaseline", true);
        // The list a pending request left (as the loop fills it).
        controller->SetRuleIdsToScan(OrvCore::Int64Set(c.before.begin(), c.before.end()));
        std::vector<RuleSpec> rules = FourRules();
        if (c.changeRule1) rules[0].hash = "changed";
        Configure(RulesXml(rules));
        controller->OnRulesChanged();
        EXPECT_EQ(Sorted(controller->GetRuleIdsToScan()), c.after) << c.name;
        EXPECT_EQ(Flag("orp.im.bNeedRebuildBaseline"), c.baseline) << c.name;
    }
}

// A rule problem reported while rules are written asks the agent for a heartbeat.
TEST_F(ControllerConfig, RuleWarningRaisesAHeartbeat)
{
    struct Case
    {
        const char* name;
        std::string sets;
        bool warned;
    } cases[] = {
        {"good rule", "<FileSet base=\"/etc\"/>", false},
        {"relative base", "<FileSet base=\"etc\"/>", true},
        {"unknown attribute", "<FileSet base=\"/etc\"><Attributes><colour/></Attributes></FileSet>", true},
    };
    for (const Case& c : cases) {
        Start();
        std::vector<RuleSpec> rules = FourRules();
        rules[0].sets = c.sets;
        Configure(RulesXml(rules));
        const unsigned long long before = Raised("orv.HeartbeatNow");
        controller->OnRulesChanged();
        EXPECT_EQ(controller->GetRuleWarning(), c.warned) << c.name;
        EXPECT_EQ(Raised("orv.HeartbeatNow"), before + (c.warned ? 1 : 0)) << c.name;
    }
}

// A VMsafe guest stores only file sets: its directory sets are never
// compared, so a rule with directory sets does not change at every processing.
TEST_F(ControllerConfig, VmsafeGuestComparesFileSetsOnly)
{
    dom.Set("orv.mode.vmsafeGuest", true);
    Restart();
    ASSERT_TRUE(controller->IsVmsafeGuest());
    Configure(RulesXml(FourRules()));
    controller->OnRulesChanged();
    EXPECT_EQ(Scalar("SELECT count(*) FROM DirectorySets;"), 0);
    dom.SetNil("orp.im.bNeedRebuildBaseline");
    controller->OnRulesChanged();
    EXPECT_TRUE(controller->GetRuleIdsToScan().empty());
    EXPECT_FALSE(Flag("orp.im.bNeedRebuildBaseline"));
}
