// The entity-type table: every entry agrees with the classes it stands for
// (rule set elements and lists, set rows and lists, key matchers), and its
// case rule is the one that stored pattern rows and the key matchers apply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/model/IntegrityRules.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

using namespace OrvPluginIm;

namespace {

wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

std::string U(const wxString& text)
{
    return text.utf8_string();
}

const bool kNative = wxFileName::IsCaseSensitive(wxPATH_NATIVE);

struct Case
{
    const char* name;
    const char* ruleSetElement;
    bool hierarchical;
    bool stored;
    bool caseSensitiveUnix;  // keys in Unix path format
    bool caseSensitiveDos;   // keys in DOS path format
    bool windowsOnly;        // a rule has the list only under the Windows model
    bool keyMatch;           // a matcher is registered
};

const Case kCases[] = {
    {"File", "FileSet", true, true, true, false, false, true},
    {"Directory", "DirectorySet", true, true, true, false, false, true},
    {"Group", "GroupSet", false, true, kNative, kNative, false, true},
    {"InstalledSoftware", "InstalledSoftwareSet", false, true, true, true, false, true},
    {"Port", "PortSet", false, true, true, true, false, true},
    {"Process", "ProcessSet", false, true, kNative, kNative, false, true},
    {"User", "UserSet", false, true, kNative, kNative, false, true},
    {"RegistryKey", "RegistryKeySet", true, false, false, false, true, false},
    {"RegistryValue", "RegistryValueSet", true, false, false, false, true, false},
    {"Service", "ServiceSet", false, false, false, false, true, false},
    {"Wql", "WQLSet", false, false, false, false, true, false},
};

// A rule with one set of every type; the Windows ones are kept only when
// the rule is built under the Windows model.
const char* const kOneOfEach =
    "<IntegrityRule id=\"5\" name=\"each\" allowOnChange=\"true\">"
    "<FileSet base=\"/etc\"><Include key=\"Ab*\"/></FileSet>"
    "<DirectorySet base=\"/var\"><Include key=\"Ab*\"/></DirectorySet>"
    "<GroupSet><Include key=\"Ab*\"/></GroupSet>"
    "<InstalledSoftwareSet><Include key=\"Ab*\"/></InstalledSoftwareSet>"
    "<PortSet><Include key=\"Ab*\"/></PortSet>"
    "<ProcessSet><Include key=\"Ab*\"/></ProcessSet>"
    "<UserSet><Include key=\"Ab*\"/></UserSet>"
    "<RegistryKeySet base=\"HKLM\\Software\"/><RegistryValueSet base=\"HKLM\\Software\"/>"
    "<ServiceSet/><WQLSet/>"
    "</IntegrityRule>";

}  // namespace

TEST(EntityTypes, EveryEntryIsConsistent)
{
    const std::vector<const CEntityType*>& types = EntityTypes();
    ASSERT_EQ(types.size(), sizeof(kCases) / sizeof(kCases[0]));
    std::vector<wxString> withRows;
    for (size_t i = 0; i < types.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const CEntityType& type = *types[i];
        EXPECT_EQ(U(type.Name()), c.name);  // storage order
        EXPECT_EQ(FindEntityType(W(c.name)), &type);
        EXPECT_EQ(FindEntityType(W(c.name).Lower()), nullptr);  // names compare exactly
        EXPECT_EQ(U(type.RuleSetElement()), c.ruleSetElement);
        EXPECT_TRUE(IsKnownName(KnownEntitySetNames, type.RuleSetElement()));
        EXPECT_EQ(type.IsHierarchical(), c.hierarchical);
        EXPECT_EQ(type.IsStored(), c.stored);
        EXPECT_EQ(type.KeysAreCaseSensitive(wxPATH_UNIX), c.caseSensitiveUnix);
        EXPECT_EQ(type.KeysAreCaseSensitive(wxPATH_DOS), c.caseSensitiveDos);
        EXPECT_EQ(EntityTypeKeysAreCaseSensitive(type.Name()), type.KeysAreCaseSensitive(wxPATH_NATIVE));
        EXPECT_EQ(U(type.SetTableName()), std::string(c.name) + "Sets");

        // The set row and its list, registered by the database layer.
        ASSERT_NE(type.createSetRow, nullptr);
        ASSERT_NE(type.createSetList, nullptr);
        withRows.push_back(type.Name());
        std::unique_ptr<CSqlEntitySet> row = CreateSqlEntitySet(type);
        ASSERT_TRUE(row);
        EXPECT_EQ(U(row->GetEntityType()), c.name);
        EXPECT_EQ(U(row->GetElementName()), std::string(c.name) + "Set");
        EXPECT_EQ(row->GetTableName(), type.SetTableName());
        EXPECT_EQ(row->HasHierarchicalNames(), c.hierarchical);
        std::unique_ptr<OrvCore::XMLObjectList> list = CreateSqlEntitySetList(type);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->GetElementName(), type.SetTableName());
        EXPECT_EQ(list->ChildElementName(), row->GetElementName());
        std::unique_ptr<OrvCore::XMLObject> item(list->CreateListElement());
        const CSqlEntitySet* itemRow = dynamic_cast<const CSqlEntitySet*>(item.get());
        ASSERT_NE(itemRow, nullptr);
        EXPECT_EQ(U(itemRow->GetEntityType()), c.name);

        // The key matcher, where one is registered, follows the table's case rule.
        EXPECT_EQ(type.createKeyMatch != nullptr, c.keyMatch);
        if (type.createKeyMatch != nullptr) {
            std::unique_ptr<CSystemIntegrityKeyMatch> matcher(type.createKeyMatch());
            ASSERT_TRUE(matcher);
            EXPECT_EQ(U(matcher->GetEntityType()), c.name);
            EXPECT_EQ(matcher->EntityKeysAreCaseSensitive(), type.KeysAreCaseSensitive(wxPATH_NATIVE));
            if (auto* paths = dynamic_cast<CDirectoryIntegrityKeyMatch*>(matcher.get())) {
                paths->SetPathFormat(wxPATH_DOS);
                EXPECT_EQ(paths->EntityKeysAreCaseSensitive(), c.caseSensitiveDos);
            }
        }
    }
    EXPECT_EQ(SqlEntitySetTypes(), withRows);
    EXPECT_EQ(FindEntityType(wxT("SharedDirectory")), nullptr);
    EXPECT_FALSE(CreateSqlEntitySet(wxT("SharedDirectory")));
    // A type the table does not know follows this platform's file names.
    EXPECT_EQ(EntityTypeKeysAreCaseSensitive(wxT("SharedDirectory")), kNative);
}

// The rule-list accessor gives the rule's list of the type, whose items are
// the type's set elements; the Windows model's lists exist only under it.
TEST(EntityTypes, RuleListsHoldTheTypesSets)
{
    for (int force : {0, 1}) {
        SCOPED_TRACE(force ? "Windows model" : "Linux model");
        SetForcePlatform(force);
        CIntegrityRule rule;
        const bool parsed = rule.FromXML(W(kOneOfEach));
        SetForcePlatform(0);
        ASSERT_TRUE(parsed);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            const OrvCore::XMLObjectList* sets = EntityTypeNamed(W(c.name)).GetRuleSets(rule);
            if (c.windowsOnly && force == 0) {
                EXPECT_EQ(sets, nullptr);
                EXPECT_EQ(rule.GetUnsupportedSetNames().count(W(c.ruleSetElement)), 1u);
                continue;
            }
            ASSERT_NE(sets, nullptr);
            EXPECT_EQ(U(sets->ChildElementName()), c.ruleSetElement);
            ASSERT_EQ(sets->GetCount(), 1u);
            EXPECT_EQ(U(sets->Children()[0]->GetElementName()), c.ruleSetElement);
            EXPECT_NE(dynamic_cast<const CEntitySet*>(sets->Children()[0]), nullptr);
        }
    }
}

// What the rule writer stores for each type agrees with the table: every
// entry row names a type of the table and a set row of its table, and a
// pattern without a case code compares as the type's rule says, both in its
// compiled expression and in the type's key matcher.
TEST(EntityTypes, CaseRuleMatchesTheStoredPatternRows)
{
    OrvTest::TempDir dir;
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    mkdir((dir.path() + "/work").c_str(), 0700);
    dom.Set(wxT("app.path.work"), W(dir.path() + "/work"));
    dom.Set(wxT("orp.im.dbPath"), W(dir.path() + "/si.db"));
    OrvTest::Controller controller(dom);
    ASSERT_TRUE(controller.OpenSystemIntegrityDb());
    CIntegrityRule rule;
    ASSERT_TRUE(rule.FromXML(W(kOneOfEach)));
    controller.AddRuleToDb(rule);
    wxSQLite3Database& db = controller.GetDb()->Db();

    CSqlIncludeExcludePatterns patterns;
    wxSQLite3ResultSet rows = db.ExecuteQuery(
        wxString::Format(wxT("SELECT * FROM [%s];"), CSqlIncludeExcludePatterns::ElementName()));
    patterns.SQLLoad(rows);
    std::vector<std::string> typesSeen;
    for (size_t i = 0; i < patterns.GetCount(); ++i) {
        const CSqlIncludeExcludePattern& pattern = *patterns.Item(i);
        SCOPED_TRACE(U(pattern.m_entityType));
        const CEntityType* type = FindEntityType(pattern.m_entityType);
        ASSERT_NE(type, nullptr);
        EXPECT_TRUE(type->IsStored());
        typesSeen.push_back(U(type->Name()));
        EXPECT_EQ(db.ExecuteScalar(wxString::Format(wxT("SELECT COUNT(*) FROM [%s] WHERE entitySetId=%lld;"),
                                                    type->SetTableName(), pattern.m_entitySetId)),
                  1);
        EXPECT_EQ(pattern.m_caseSensitive, 2);
        const bool caseSensitive = type->KeysAreCaseSensitive();
        EXPECT_EQ(pattern.IsCaseSensitive(EntityTypeKeysAreCaseSensitive(pattern.m_entityType)),
                  caseSensitive);
        if (!type->IsHierarchical()) {
            EXPECT_EQ(U(pattern.m_regExPattern), "");  // compared as a wildcard pattern
            continue;
        }
        ASSERT_NE(pattern.GetRegEx(), nullptr);
        EXPECT_TRUE(pattern.GetRegEx()->Matches(wxT("Abc")));
        EXPECT_EQ(pattern.GetRegEx()->Matches(wxT("abc")), !caseSensitive);

        // The type's matcher on the stored rows.
        ASSERT_NE(type->createKeyMatch, nullptr);
        std::unique_ptr<CSystemIntegrityKeyMatch> matcher(type->createKeyMatch());
        std::unique_ptr<OrvCore::XMLObjectList> sets = CreateSqlEntitySetList(*type);
        ASSERT_TRUE(sets->SQLLoad(db, type->SetTableName()));
        ASSERT_EQ(sets->GetCount(), 1u);
        const CSqlEntitySet& set = *static_cast<const CSqlEntitySet*>(sets->Children()[0]);
        CSqlIncludeExcludeFeatures features;
        CSqlIncludeExcludePatterns setPatterns;
        OrvCore::Int64Set ids;
        CSystemIntegrityKeyMatch::GetFeatures(db, type->Name(), set.m_entitySetId, features);
        CSystemIntegrityKeyMatch::GetPatterns(db, type->Name(), set.m_entitySetId, setPatterns);
        CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(features, setPatterns, ids);
        const wxString base = set.GetSearchBase();
        int reason = -1;
        EXPECT_TRUE(matcher->EntityMatches(base, base + wxT("/Abc"), static_cast<unsigned long>(-1), *sets,
                                           set, features, setPatterns, ids, reason));
        EXPECT_EQ(matcher->EntityMatches(base, base + wxT("/abc"), static_cast<unsigned long>(-1), *sets, set,
                                         features, setPatterns, ids, reason),
                  !caseSensitive);
    }
    std::vector<std::string> stored;
    for (const Case& c : kCases)
        if (c.stored) stored.push_back(c.name);
    EXPECT_EQ(typesSeen.size(), stored.size());
    for (const std::string& name : stored)
        EXPECT_EQ(std::count(typesSeen.begin(), typesSeen.end(), name), 1) << name;
}
