// Key matching over real rows: include/exclude entries, patterns (translated
// by the controller) and features are written to a temporary si.db, loaded
// back with the matcher's loaders and matched against keys; the executable
// feature runs on real files. Also the unmatched reasons, the pruning of
// hierarchical walks, relative names and key ordering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Dom.h"
#include "core/Log.h"
#include "core/SqliteDatabase.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

// After wxsqlite3.h, whose enumerations reuse names that sqlite3.h defines as macros.
#include <sqlite3.h>

using namespace OrvPluginIm;
using OrvCore::CSqliteDatabase;
using OrvCore::Int64Set;
using OrvTest::TempDir;

namespace {

// An all-ones handle that the tests pass when no descriptor is open. The last checks of
// ExecutableFeatureOnRealFiles show what it does: with this value, HostFileIsExecutable judges
// notes.txt and run.sh by their own files.
const unsigned long kNoHandle = static_cast<unsigned long>(-1);

// Turns the UTF-8 text of test literals and temporary paths into the wxString that the matcher and
// row classes take.
wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

// The reverse of W, so that gtest can compare and print wx strings as std::string.
std::string U(const wxString& text)
{
    return text.utf8_string();
}

using OrvTest::Controller;

// A matcher for keys that are not paths, like a user scanner's.
class UserLikeKeyMatch : public CSystemIntegrityKeyMatch
{
  public:
    // Lets the tests choose key case sensitivity and separator, which a fixed type cannot. An
    // empty separator is used in CompareStringsAndKeys to make keys compare as plain strings.
    explicit UserLikeKeyMatch(bool caseSensitive, const wxString& separator = wxT("/"))
        : m_caseSensitive(caseSensitive), m_separator(separator)
    {
    }
    bool EntityKeysAreCaseSensitive() const override { return m_caseSensitive; }
    wxString GetEntityKeySeparator() const override { return m_separator; }
    // Gives the user set's type, so that the loaders and entries written with
    // CSqlUserEntitySet::EntityType() line up with this matcher.
    wxString GetEntityType() const override { return CSqlUserEntitySet::EntityType(); }

  private:
    bool m_caseSensitive;
    wxString m_separator;
};

// One key pattern of an entry: the pattern as stored, its case code, and
// the stored expression (null: the controller's translation).
struct Pattern
{
    // The pattern text that is stored in the row's pattern column and also given to the controller
    // for translation.
    std::string text;
    // The case code stored with the pattern. In the tables, 1 compares as written, 0 ignores case,
    // and the default 2 follows the matcher's key case sensitivity.
    int code = 2;
    // When set, this text is stored as the expression as it stands. A broken one such as "(["
    // tests refusal, and "" stores an empty expression, as in the UnmatchedReasons case "an
    // include without expression".
    const char* regEx = nullptr;
};

struct Feature
{
    std::string name;
    // Compared against what the matcher finds for the key. The cases write "true", "TRUE", "True"
    // and "false" and expect the same outcome for each case spelling.
    std::string value;
};

struct Entry
{
    // Written to the entry row's exclude column; one Entry becomes one include/exclude row.
    bool exclude = false;
    // All patterns of one entry must match for the entry to apply, as the "both are required"
    // cases expect.
    std::vector<Pattern> patterns;
    // Features of the entry. An entry may hold features and no patterns, which tests the feature
    // alone.
    std::vector<Feature> features;
};

// Builds an include entry. The features default to none so that most cases list only patterns.
Entry Include(std::vector<Pattern> patterns, std::vector<Feature> features = {})
{
    return Entry{false, std::move(patterns), std::move(features)};
}

// Builds an exclude entry, for the same brace-initialised case tables as Include.
Entry Exclude(std::vector<Pattern> patterns, std::vector<Feature> features = {})
{
    return Entry{true, std::move(patterns), std::move(features)};
}

// A set's entries as the scanners hold them.
struct Loaded
{
    // Feature rows of one set, ordered by exclude so that includes come first.
    CSqlIncludeExcludeFeatures features;
    // Pattern rows of one set, ordered by entry id and then exclude, each with its compiled
    // expression when it has one.
    CSqlIncludeExcludePatterns patterns;
    // The distinct include/exclude ids found in both lists, computed only after both loaders have
    // run.
    Int64Set ids;
};

// Collects the warnings written while it lives.
class WarningCollector
{
  public:
    // Installs a single global log observer. A second collector replaces the first one's observer,
    // and any destructor clears it, so collectors must not overlap: the test closes the first
    // one's block before making the second.
    WarningCollector()
    {
        OrvCore::SetLogObserver([this](OrvCore::LogLevel level, const wxString&, const wxString& message) {
            // Only warnings are kept; other levels pass without being recorded.
            if (level == OrvCore::LogLevel::Warning) m_lines.push_back(U(message));
        });
    }
    // Clears the observer so that later log calls do not reach a destroyed object.
    ~WarningCollector() { OrvCore::SetLogObserver(nullptr); }
    // Counts the lines that contain the text at least once, not the occurrences. A warning that
    // mentions the text twice counts as 1.
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& line : m_lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

  private:
    std::vector<std::string> m_lines;
};

// A temporary si.db and the controller that translates patterns.
class KeyMatchDb : public ::testing::Test
{
  protected:
    // Gives each test a new si.db in its own temporary directory, so set and entry ids start
    // afresh per test. Within one test the rows of earlier cases stay in the same database.
    void SetUp() override
    {
        // The database gets its own isolated DOM, separate from the one handed to the controller
        // below.
        m_db.reset(new CSqliteDatabase(OrvCore::CDom::CreateIsolated(), wxT("orp.im.test")));
        ASSERT_TRUE(m_db->Open(W(m_dir / "si.db")));
        wxString error;
        // Creates the system-integrity tables. The test stops here with the schema error if that
        // fails.
        ASSERT_TRUE(EnsureSystemIntegritySchema(Db(), error)) << U(error);
        m_dom = OrvCore::CDom::CreateIsolated();
        // The work path is set before the controller is built, so the controller sees it from
        // construction on.
        m_dom.Set("app.path.work", W(m_dir / "work"));
        m_controller.reset(new Controller(m_dom));
    }

    // The underlying wxSQLite3 handle that the row classes and the matcher's static loaders read
    // and write.
    wxSQLite3Database& Db() { return m_db->Db(); }

    // Inserts a path set of the given row type with rule id 1. The base is both the directory and
    // the search base. Returns the new row id, which the callers use as the set id.
    template <class Row>
    long long AddPathSet(const std::string& base, const std::string& regEx = std::string())
    {
        Row row;
        row.m_integrityRuleId = 1;
        row.SetDirectory(W(base));
        row.SetDirectorySearchBase(W(base));
        // An empty expression leaves the set without a base expression. KeyPathMatchesSearchBase
        // then tests only the search-base prefix.
        if (!regEx.empty()) row.SetDirectoryRegEx(W(regEx));
        return row.SQLInsert(Db(), row.GetTableName());
    }

    // User sets carry no directory, so only the rule id is filled before insertion.
    long long AddUserSet()
    {
        CSqlUserEntitySet row;
        row.m_integrityRuleId = 1;
        return row.SQLInsert(Db(), row.GetTableName());
    }

    // Writes each entry row first, because its id links the pattern and feature rows. The
    // hierarchical flag is passed on to the pattern translation: path sets use true and user sets
    // false.
    void AddEntries(const wxString& entityType, long long setId, const std::vector<Entry>& entries,
                    bool hierarchical)
    {
        for (const Entry& e : entries) {
            CSqlIncludeExclude entry;
            entry.m_entityType = entityType;
            entry.m_entitySetId = setId;
            entry.m_exclude = e.exclude;
            // The returned id is the include/exclude id that the loaders later collect into
            // Loaded::ids.
            const long long entryId = entry.SQLInsert(Db(), CSqlIncludeExcludes::ElementName());
            for (const Pattern& p : e.patterns) {
                CSqlPattern pattern;
                pattern.m_includeExcludeId = entryId;
                pattern.m_pattern = W(p.text);
                // Uses the stored expression when given, otherwise the controller's translation
                // for Unix paths. The flag before hierarchical is fixed at false for every row
                // this helper writes.
                pattern.m_regExPattern =
                    p.regEx ? W(p.regEx)
                            : m_controller->PatternToRegEx(W(p.text), wxPATH_UNIX, false, hierarchical);
                pattern.m_caseSensitive = p.code;
                pattern.SQLInsert(Db(), CSqlPatterns::ElementName());
            }
            for (const Feature& f : e.features) {
                CSqlFeature feature;
                feature.m_includeExcludeId = entryId;
                feature.m_name = W(f.name);
                feature.m_value = W(f.value);
                // Features get case code 2 whatever the entry, so these tests do not vary feature
                // case codes.
                feature.m_caseSensitive = 2;
                feature.SQLInsert(Db(), CSqlFeatures::ElementName());
            }
        }
    }

    // Loads the features first and then the patterns. GetUniqueIncludeExcludeIds runs last because
    // it reads both lists.
    std::unique_ptr<Loaded> Load(const wxString& entityType, long long setId)
    {
        std::unique_ptr<Loaded> loaded(new Loaded);
        CSystemIntegrityKeyMatch::GetFeatures(Db(), entityType, setId, loaded->features);
        CSystemIntegrityKeyMatch::GetPatterns(Db(), entityType, setId, loaded->patterns);
        CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(loaded->features, loaded->patterns, loaded->ids);
        return loaded;
    }

    // A file set with base and entries, loaded back: the set list, the set and its entries.
    struct FileSet
    {
        // All file sets in the database, not just this one, so that searches for a base in another
        // set see their neighbours.
        CSqlFileEntitySets sets;
        // Points into sets and is valid only while sets lives. It stays null if no loaded row has
        // the new id, which the callers assert against.
        CSqlFileEntitySet* set = nullptr;
        std::unique_ptr<Loaded> loaded;
    };
    // Inserts a file set at base with the given entries, reloads every file set, and picks the new
    // one by id before loading its entries.
    void MakeFileSet(const std::string& base, const std::vector<Entry>& entries, FileSet& out)
    {
        const long long setId = AddPathSet<CSqlFileEntitySet>(base);
        AddEntries(CSqlFileEntitySet::EntityType(), setId, entries, true);
        out.sets.SQLLoad(Db());
        for (size_t i = 0; i < out.sets.GetCount(); ++i) {
            if (out.sets.Item(i)->m_entitySetId == setId) out.set = out.sets.Item(i);
        }
        out.loaded = Load(CSqlFileEntitySet::EntityType(), setId);
    }

    // Passes the set's stored search base rather than the base string. This makes the matcher see
    // exactly what was written to si.db.
    bool Matches(const CSystemIntegrityKeyMatch& matcher, FileSet& fs, const std::string& key, int& reason,
                 unsigned long handle = kNoHandle)
    {
        return matcher.EntityMatches(fs.set->GetSearchBase(), W(key), handle, fs.sets, *fs.set,
                                     fs.loaded->features, fs.loaded->patterns, fs.loaded->ids, reason);
    }

    // Declared first, so it is destroyed last, after the database that lives inside it has closed.
    TempDir m_dir;
    std::unique_ptr<CSqliteDatabase> m_db;
    OrvCore::CDom m_dom;
    std::unique_ptr<Controller> m_controller;
};

// An sqlite3_trace_v2 callback. For SQLITE_TRACE_STMT, x holds the statement's unexpanded SQL
// text, so "?1" placeholders stay as written. The statements are appended in the order they are
// prepared.
int CaptureStatement(unsigned mask, void* context, void* p, void* x)
{
    (void)p;
    if (mask == SQLITE_TRACE_STMT && x != nullptr) {
        static_cast<std::vector<std::string>*>(context)->push_back(static_cast<const char*>(x));
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- loading

TEST_F(KeyMatchDb, LoadersReadOnlyTheSetsRowsInOrderAndAppend)
{
    // With a new database per test, this is the first file set, so its id is the first one the
    // table hands out.
    const long long fileSet = AddPathSet<CSqlFileEntitySet>("/etc");
    // A second file set whose rows must not appear when the first set is loaded, until it is
    // loaded on purpose below.
    const long long otherFileSet = AddPathSet<CSqlFileEntitySet>("/var");
    // A directory set whose id equals the file set's: the type tells them apart.
    long long directorySet = 0;
    while (directorySet < fileSet) directorySet = AddPathSet<CSqlDirectoryEntitySet>("/etc");
    // Each table numbers its own rows, so the loop adds directory sets until one reaches the file
    // set's id. The assert catches an id that skips past it.
    ASSERT_EQ(directorySet, fileSet);

    // The exclude entry is written first, so it has the lowest entry id. The pattern order below
    // depends on that.
    AddEntries(CSqlFileEntitySet::EntityType(), fileSet,
               {Exclude({{"*.tmp"}}, {{"executable", "true"}}),
                Include({{"*.conf"}, {"h*"}}, {{"executable", "false"}}), Include({{"x"}})},
               true);
    // Rows of the same type under another set id, which the set filter must skip.
    AddEntries(CSqlFileEntitySet::EntityType(), otherFileSet,
               {Include({{"other"}}, {{"executable", "true"}})}, true);
    // Rows under the same set id but the directory type, which the type filter must skip.
    AddEntries(CSqlDirectoryEntitySet::EntityType(), directorySet,
               {Include({{"dir"}}, {{"whereBaseInOtherSet", "x"}})}, true);

    std::vector<std::string> statements;
    // Tracing is on only around Load, so the list holds the loaders' own statements.
    m_db->SetTraceCallback(SQLITE_TRACE_STMT, &CaptureStatement, &statements);
    std::unique_ptr<Loaded> loaded = Load(CSqlFileEntitySet::EntityType(), fileSet);
    // A zero mask and null callback switch tracing off again before the assertions run their own
    // queries.
    m_db->SetTraceCallback(0, nullptr, nullptr);

    // Exactly two statements are expected: one per loader, both filtered by set and type. The
    // unique-id step issues none.
    EXPECT_EQ(
        statements,
        (std::vector<std::string>{
            "SELECT * FROM [IncludeExcludeFeatures] WHERE [entitySetId]=?1 AND [entityType]=?2 ORDER BY "
            "[exclude];",
            "SELECT * FROM [IncludeExcludePatterns] WHERE [entitySetId]=?1 AND [entityType]=?2 ORDER BY "
            "[includeExcludeId],[exclude];"}));

    // Features: includes first.
    ASSERT_EQ(loaded->features.GetCount(), 2u);
    EXPECT_FALSE(loaded->features.Item(0)->m_exclude);
    // The include's feature comes first even though its entry was written second, because the
    // features are ordered by exclude.
    EXPECT_EQ(U(loaded->features.Item(0)->m_value), "false");
    EXPECT_TRUE(loaded->features.Item(1)->m_exclude);
    // Patterns: by entry, then include before exclude.
    ASSERT_EQ(loaded->patterns.GetCount(), 4u);
    std::vector<std::string> texts;
    for (size_t i = 0; i < loaded->patterns.GetCount(); ++i) {
        const CSqlIncludeExcludePattern& row = *loaded->patterns.Item(i);
        texts.push_back(U(row.m_pattern));
        EXPECT_EQ(row.m_entitySetId, fileSet);
        EXPECT_EQ(U(row.m_entityType), "File");
        // Every hierarchical pattern here got a compiled expression when the row was read.
        EXPECT_NE(row.GetRegEx(), nullptr) << U(row.m_pattern);
        if (i > 0) {
            // Entry ids never decrease along the list, which matches the ORDER BY of the pattern
            // statement.
            EXPECT_LE(loaded->patterns.Item(i - 1)->m_includeExcludeId, row.m_includeExcludeId);
        }
    }
    // "*.tmp" leads because its exclude entry has the smallest id. The ordering by entry comes
    // before the ordering by exclude.
    EXPECT_EQ(texts, (std::vector<std::string>{"*.tmp", "*.conf", "h*", "x"}));
    // Four patterns come from three entries, since "*.conf" and "h*" share one.
    EXPECT_EQ(loaded->ids.size(), 3u);
    for (size_t i = 0; i < loaded->patterns.GetCount(); ++i)
        EXPECT_EQ(loaded->ids.count(loaded->patterns.Item(i)->m_includeExcludeId), 1u);

    // The loaders append; the id set is recomputed from scratch.
    CSystemIntegrityKeyMatch::GetPatterns(Db(), CSqlFileEntitySet::EntityType(), otherFileSet,
                                          loaded->patterns);
    // The earlier four rows are kept and the other set's single pattern is added at the end.
    ASSERT_EQ(loaded->patterns.GetCount(), 5u);
    EXPECT_EQ(U(loaded->patterns.Item(4)->m_pattern), "other");
    EXPECT_EQ(U(loaded->patterns.Item(0)->m_pattern), "*.tmp");
    CSqlIncludeExcludeFeatures none;
    // With no features and five patterns from four entries (three here and one from the other
    // set), recomputing gives 4. This shows the set is rebuilt from the lists passed, not added
    // to.
    CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(none, loaded->patterns, loaded->ids);
    EXPECT_EQ(loaded->ids.size(), 4u);

    // A set of another type with the same id, and an unknown set, load their own rows only.
    std::unique_ptr<Loaded> directory = Load(CSqlDirectoryEntitySet::EntityType(), directorySet);
    ASSERT_EQ(directory->patterns.GetCount(), 1u);
    EXPECT_EQ(U(directory->patterns.Item(0)->m_pattern), "dir");
    ASSERT_EQ(directory->features.GetCount(), 1u);
    // No set has id 999, so both loaders append nothing and the id set stays empty.
    std::unique_ptr<Loaded> unknown = Load(CSqlFileEntitySet::EntityType(), 999);
    EXPECT_EQ(unknown->patterns.GetCount(), 0u);
    EXPECT_EQ(unknown->features.GetCount(), 0u);
    EXPECT_TRUE(unknown->ids.empty());
}

// ---------------------------------------------------------------- file sets

TEST_F(KeyMatchDb, FileSetPatternsExcludesAndEmptySets)
{
    // A key and whether EntityMatches should take it for the case's entries.
    struct Key
    {
        const char* key;
        bool matches;
    };
    struct Case
    {
        const char* name;
        std::vector<Entry> entries;
        std::vector<Key> keys;
    } cases[] = {
        {"*.conf does not cross a separator",
         {Include({{"*.conf"}})},
         {{"/etc/hosts.conf", true},
          {"/etc/ssh/sshd.conf", false},
          {"/etc/hosts", false},
          {"/etc/a.conf.bak", false}}},
        {"two patterns of one include are both required",
         {Include({{"*.conf"}, {"h*"}})},
         {{"/etc/hosts.conf", true}, {"/etc/resolv.conf", false}, {"/etc/hosts", false}}},
        {"two includes: either one",
         {Include({{"*.conf"}}), Include({{"h*"}})},
         {{"/etc/hosts.conf", true},
          {"/etc/resolv.conf", true},
          {"/etc/hosts", true},
          {"/etc/passwd", false}}},
        {"**/*.log at any depth",
         {Include({{"**/*.log"}})},
         {{"/etc/a.log", true}, {"/etc/a/b/c.log", true}, {"/etc/a/b/c.txt", false}}},
        {"sub/** takes everything below sub",
         {Include({{"ssh/**"}})},
         {{"/etc/ssh/sshd_config", true}, {"/etc/ssh/a/b", true}, {"/etc/sshd", false}}},
        {"an exclude wins over every matching include",
         {Include({{"**"}}), Include({{"*.conf"}}), Include({{"hosts.*"}}), Exclude({{"hosts.conf"}})},
         {{"/etc/hosts.conf", false}, {"/etc/hosts.allow", true}, {"/etc/a.conf", true}}},
        {"an exclude with two patterns needs both",
         {Include({{"**"}}), Exclude({{"*.conf"}, {"a*"}})},
         {{"/etc/a.conf", false}, {"/etc/b.conf", true}, {"/etc/a.txt", true}}},
        {"a set with only excludes matches nothing",
         {Exclude({{"*.tmp"}})},
         {{"/etc/x.conf", false}, {"/etc/x.tmp", false}}},
        {"a set without entries matches everything", {}, {{"/etc/x.conf", true}, {"/etc/a/b/c", true}}},
        {"an expression that does not compile fails its entry",
         {Include({{"broken", 2, "(["}, {"*.conf"}})},
         {{"/etc/hosts.conf", false}, {"/etc/hosts", false}}},
        {"an include whose only expression does not compile takes nothing",
         {Include({{"broken", 2, "(["}})},
         {{"/etc/anything", false}, {"/etc/a/b", false}}},
        {"code 1 compares as written",
         {Include({{"*.CONF", 1}})},
         {{"/etc/hosts.conf", false}, {"/etc/hosts.CONF", true}}},
        {"code 0 ignores case (stored lower-cased)",
         {Include({{"*.conf", 0}})},
         {{"/etc/HOSTS.CONF", true}, {"/etc/hosts.conf", true}}},
        {"code 2: file keys are case-sensitive here",
         {Include({{"*.CONF", 2}})},
         {{"/etc/hosts.conf", false}, {"/etc/a.CONF", true}}},
        {"a feature the type does not support fails its entry",
         {Include({{"*.conf"}}, {{"owner", "root"}}), Include({{"h*"}})},
         {{"/etc/a.conf", false}, {"/etc/hosts.conf", true}}},
        {"the search base itself has the empty relative name",
         {Include({{""}})},
         {{"/etc", true}, {"/etc/x", false}}},
    };
    // Uses the default executable test with Unix paths. No case here reaches that test, because
    // the only feature used is unsupported.
    CFileIntegrityKeyMatch matcher(CFileIntegrityKeyMatch::IsExecutableFunction(), wxPATH_UNIX);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSet fs;
        // Each case adds a new set to the same database; only that set's entries are loaded.
        MakeFileSet("/etc", c.entries, fs);
        ASSERT_NE(fs.set, nullptr);
        for (const Key& k : c.keys) {
            SCOPED_TRACE(k.key);
            // -1 is the "no reason" value that SetUnmatchedReason resets to.
            int reason = -1;
            EXPECT_EQ(Matches(matcher, fs, k.key, reason), k.matches);
            int excludedReason = -1;
            // Checked for every key, because its result must agree with EntityMatches in the two
            // ways tested below.
            const bool excluded = matcher.EntityIsExcluded(
                fs.set->GetSearchBase(), W(k.key), kNoHandle, fs.sets, *fs.set, fs.loaded->features,
                fs.loaded->patterns, fs.loaded->ids, excludedReason);
            // Excluded keys never match; a set without entries excludes nothing.
            if (excluded) {
                EXPECT_FALSE(k.matches);
            }
            if (c.entries.empty()) {
                EXPECT_FALSE(excluded);
            }
        }
    }
}

// A directory is one entity whether its key is written "/etc/ssh" (as the
// walk builds it) or "/etc/ssh/" (as the real-time monitor reports it):
// patterns written for directories ("**/", "ssh/", "*/") and patterns
// written like file patterns ("*", "ssh") both match it in either form.
TEST_F(KeyMatchDb, DirectoryPatternsMatchBothKeyForms)
{
    struct Case
    {
        const char* name;
        std::vector<Entry> entries;
        std::vector<const char*> matching;  // each also checked with a trailing "/"
        std::vector<const char*> notMatching;
    } cases[] = {
        {"**/ takes every directory", {Include({{"**/"}})}, {"/etc/ssh", "/etc/a/b/c"}, {}},
        {"*/ takes the first level only", {Include({{"*/"}})}, {"/etc/ssh"}, {"/etc/a/b"}},
        {"* takes the first level only", {Include({{"*"}})}, {"/etc/ssh"}, {"/etc/a/b"}},
        {"a name with a separator", {Include({{"ssh/"}})}, {"/etc/ssh"}, {"/etc/sshd", "/etc/a/ssh"}},
        {"a name without one", {Include({{"ssh"}})}, {"/etc/ssh"}, {"/etc/sshd"}},
        {"logs/**/ takes logs and what is below it",
         {Include({{"logs/**/"}})},
         {"/etc/logs", "/etc/logs/a", "/etc/logs/a/b"},
         {"/etc/logsx", "/etc/logs_old/a", "/etc/other/a"}},
        {"an exclude written for directories",
         {Include({{"**"}}), Exclude({{"cache/"}})},
         {"/etc/ssh", "/etc/cache/x"},
         {"/etc/cache"}},
        {"an exclude written like a file pattern",
         {Include({{"**/"}}), Exclude({{"*/tmp"}})},
         {"/etc/a", "/etc/a/tmpx"},
         {"/etc/a/tmp"}},
    };
    // Directory keys with Unix paths. The same matcher object serves every case.
    CDirectoryIntegrityKeyMatch matcher(wxPATH_UNIX);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One new directory set per case, so the entries of earlier cases do not reach the current
        // set.
        const long long setId = AddPathSet<CSqlDirectoryEntitySet>("/etc");
        AddEntries(CSqlDirectoryEntitySet::EntityType(), setId, c.entries, true);
        CSqlDirectoryEntitySets sets;
        ASSERT_TRUE(sets.SQLLoad(Db()));
        const CSqlDirectoryEntitySet* set = nullptr;
        for (size_t i = 0; i < sets.GetCount(); ++i) {
            if (sets.Item(i)->m_entitySetId == setId) set = sets.Item(i);
        }
        ASSERT_NE(set, nullptr);
        std::unique_ptr<Loaded> loaded = Load(CSqlDirectoryEntitySet::EntityType(), setId);
        // Runs the matching keys (expected 1) and then the non-matching keys (expected 0) with the
        // same inner loop.
        for (int expected = 1; expected >= 0; --expected) {
            for (const char* key : expected ? c.matching : c.notMatching) {
                // Each key is tried both bare and with a trailing "/", the two key forms named
                // above.
                for (const std::string& form : {std::string(key), std::string(key) + "/"}) {
                    SCOPED_TRACE(form);
                    int reason = -1;
                    // Handle 0 is passed. These patterns carry no features, so no case here uses
                    // the handle.
                    EXPECT_EQ(matcher.EntityMatches(wxT("/etc"), W(form), 0, sets, *set, loaded->features,
                                                    loaded->patterns, loaded->ids, reason),
                              expected == 1);
                }
            }
        }
    }
}

TEST_F(KeyMatchDb, EntityIsExcludedTestsOnlyTheExcludes)
{
    struct Case
    {
        const char* key;
        bool excluded;
    } cases[] = {
        {"/etc/hosts.tmp", true},
        {"/etc/hosts.conf", false},
        {"/etc/sub/x.tmp", false},
        {"/etc/readme", false},
    };
    // Only "/etc/hosts.tmp" is excluded: "*.tmp" does not cross a separator, so "/etc/sub/x.tmp"
    // stays out of it.
    FileSet fs;
    MakeFileSet("/etc", {Include({{"*.conf"}}), Exclude({{"*.tmp"}})}, fs);
    CFileIntegrityKeyMatch matcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        int reason = -1;
        EXPECT_EQ(matcher.EntityIsExcluded(wxT("/etc"), W(c.key), kNoHandle, fs.sets, *fs.set,
                                           fs.loaded->features, fs.loaded->patterns, fs.loaded->ids, reason),
                  c.excluded);
        EXPECT_EQ(reason, -1);  // excludes explain nothing
    }
}

TEST_F(KeyMatchDb, ExecutableFeatureOnRealFiles)
{
    // A separate temporary tree that holds real files. The set's base is this directory.
    TempDir tree;
    OrvTest::WriteFile(tree / "run.sh", "#!/bin/sh\n");
    OrvTest::WriteFile(tree / "notes.txt", "text\n");
    OrvTest::WriteFile(tree / "tool", "#!/bin/sh\n");
    // The modes are set explicitly after the write, so the outcome does not depend on the mode the
    // files were created with.
    ASSERT_EQ(chmod((tree / "run.sh").c_str(), 0755), 0);
    ASSERT_EQ(chmod((tree / "notes.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod((tree / "tool").c_str(), 0700), 0);
    // A directory with execute bits, to show that its mode alone does not make it an executable
    // file.
    ASSERT_EQ(mkdir((tree / "bin").c_str(), 0755), 0);

    struct Case
    {
        const char* name;
        std::vector<Entry> entries;
        const char* file;
        bool matches;
    } cases[] = {
        {"executable=true, mode 0755", {Include({}, {{"executable", "true"}})}, "run.sh", true},
        {"executable=true, mode 0700", {Include({}, {{"executable", "TRUE"}})}, "tool", true},
        {"executable=true, mode 0644", {Include({}, {{"executable", "true"}})}, "notes.txt", false},
        {"executable=true, a directory is no executable file",
         {Include({}, {{"executable", "true"}})},
         "bin",
         false},
        {"executable=true, missing file", {Include({}, {{"executable", "true"}})}, "gone", false},
        {"executable=false, mode 0644", {Include({}, {{"executable", "false"}})}, "notes.txt", true},
        {"executable=false, mode 0755", {Include({}, {{"executable", "false"}})}, "run.sh", false},
        {"pattern and feature", {Include({{"*.sh"}}, {{"Executable", "true"}})}, "run.sh", true},
        {"pattern and feature, pattern fails",
         {Include({{"*.sh"}}, {{"executable", "true"}})},
         "tool",
         false},
        {"executable files excluded",
         {Include({{"**"}}), Exclude({}, {{"executable", "true"}})},
         "run.sh",
         false},
        {"non-executable files kept",
         {Include({{"**"}}), Exclude({}, {{"executable", "true"}})},
         "notes.txt",
         true},
    };
    CFileIntegrityKeyMatch matcher;  // the host's test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSet fs;
        // A new file set per case with the tree as its base, so "**" and "*.sh" are taken relative
        // to the tree.
        MakeFileSet(tree.path(), c.entries, fs);
        int reason = -1;
        const std::string path = tree / c.file;
        // "gone" does not exist, so the later open fails and only this path-based call checks it.
        EXPECT_EQ(Matches(matcher, fs, path, reason), c.matches);
        // With an open descriptor as handle the answer is the same.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            int fdReason = -1;
            EXPECT_EQ(Matches(matcher, fs, path, fdReason, static_cast<unsigned long>(fd)), c.matches);
            close(fd);
        }
    }

    // The descriptor is what is tested: an executable's descriptor under another name.
    const int fd = open((tree / "run.sh").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(
        CFileIntegrityKeyMatch::HostFileIsExecutable(W(tree / "notes.txt"), static_cast<unsigned long>(fd)));
    close(fd);
    // With kNoHandle, the same name gives the 0644 file's answer.
    EXPECT_FALSE(CFileIntegrityKeyMatch::HostFileIsExecutable(W(tree / "notes.txt"), kNoHandle));
    EXPECT_TRUE(CFileIntegrityKeyMatch::HostFileIsExecutable(W(tree / "run.sh"), kNoHandle));
}

TEST_F(KeyMatchDb, ExecutableFeatureAsksTheScannersCallback)
{
    std::vector<std::pair<std::string, unsigned long>> calls;
    // Records each call and answers by suffix, so the test sees exactly what the matcher passes
    // through and what it decides with it.
    CFileIntegrityKeyMatch matcher(
        [&](const wxString& path, unsigned long handle) {
            calls.emplace_back(U(path), handle);
            return path.EndsWith(wxT(".sh"));
        },
        wxPATH_UNIX);
    FileSet fs;
    MakeFileSet("/opt/app", {Include({}, {{"executable", "true"}})}, fs);
    int reason = -1;
    // The handles 42 and 43 are not descriptors; they must only reach the callback unchanged.
    EXPECT_TRUE(Matches(matcher, fs, "/opt/app/bin/start.sh", reason, 42));
    EXPECT_FALSE(Matches(matcher, fs, "/opt/app/readme", reason, 43));
    // One call per match: the single entry's feature is evaluated once for each key.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<std::string, unsigned long>("/opt/app/bin/start.sh", 42)));
    EXPECT_EQ(calls[1], (std::pair<std::string, unsigned long>("/opt/app/readme", 43)));
}

TEST_F(KeyMatchDb, UnsupportedFeatureAndBrokenExpressionAreLoggedOnce)
{
    CFileIntegrityKeyMatch matcher;
    FileSet fs;
    {
        // Held in its own block so that it is destroyed, and the observer cleared, before the
        // second collector installs its own.
        WarningCollector warnings;
        // The broken expression "([" is compiled while the rows load inside MakeFileSet. That is
        // where its warning is expected.
        MakeFileSet("/etc",
                    {Include({{"*.conf"}}, {{"owner", "root"}}), Include({{"broken", 2, "(["}, {"*.x"}})},
                    fs);
        EXPECT_EQ(warnings.Count("(["), 1u);  // compiled (and refused) once, when the row was read
    }
    // Starts an empty count, so loading warnings are not counted against matching.
    WarningCollector warnings;
    // Ten matches on one matcher must still give a single warning about the unsupported feature.
    for (int i = 0; i < 5; ++i) {
        int reason = -1;
        EXPECT_FALSE(Matches(matcher, fs, "/etc/a.conf", reason));
        // The entry with the broken pattern matches nothing.
        EXPECT_FALSE(Matches(matcher, fs, "/etc/a.x", reason));
    }
    EXPECT_EQ(warnings.Count("Integrity monitoring 'owner' feature not supported for entities of type File"),
              1u);
    // The broken expression is not compiled again while matching, so no new warning mentions it.
    EXPECT_EQ(warnings.Count("(["), 0u);

    // Another matcher reports it again, once.
    CFileIntegrityKeyMatch other;
    int reason = -1;
    EXPECT_FALSE(Matches(other, fs, "/etc/a.conf", reason));
    // A second key on the same matcher adds no warning. The expected count stays at 2: one from
    // each matcher.
    EXPECT_FALSE(Matches(other, fs, "/etc/b.conf", reason));
    EXPECT_EQ(warnings.Count("Integrity monitoring 'owner' feature not supported for entities of type File"),
              2u);
}

// A pattern whose expression does not compile matches no key: an exclude
// with it excludes nothing, an include with it includes nothing through its
// entry; the other entries work as usual.
TEST_F(KeyMatchDb, PatternsThatDoNotCompileMatchNothing)
{
    const Pattern broken{"broken", 2, "(["};
    const Pattern plus{"+x"};  // the controller's expression "^+x$" does not compile
    struct Case
    {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::pair<const char*, bool>> keys;  // key, included
        // Whether EntityIsExcluded reports "/etc/a.conf" for the case's entries, checked after the
        // key table.
        bool excluded;                                   // EntityIsExcluded of /etc/a.conf
    } cases[] = {
        {"broken exclude", {Include({{"*.conf"}}), Exclude({broken})}, {{"/etc/a.conf", true}}, false},
        {"translated broken exclude",
         {Include({{"*"}}), Exclude({plus})},
         {{"/etc/a.conf", true}, {"/etc/+x", true}, {"/etc/x", true}},
         false},
        {"broken exclude beside a working one",
         {Include({{"*"}}), Exclude({broken}), Exclude({{"*.bak"}})},
         {{"/etc/a.conf", true}, {"/etc/a.bak", false}},
         false},
        {"broken pattern in an exclude entry with a working one",
         {Include({{"*"}}), Exclude({broken, {"*.conf"}})},
         {{"/etc/a.conf", true}, {"/etc/a.bak", true}},
         false},
        {"broken include only", {Include({broken})}, {{"/etc/a.conf", false}, {"/etc/x", false}}, false},
        {"translated broken include", {Include({plus})}, {{"/etc/+x", false}, {"/etc/x", false}}, false},
        {"broken include beside a working one",
         {Include({broken}), Include({{"*.conf"}})},
         {{"/etc/a.conf", true}, {"/etc/a.bak", false}},
         false},
        {"broken pattern in an include entry with a working one",
         {Include({broken, {"*.conf"}})},
         {{"/etc/a.conf", false}},
         false},
        {"working exclude still excludes",
         {Include({{"*"}}), Exclude({{"*.conf"}})},
         {{"/etc/a.conf", false}},
         true},
    };
    CFileIntegrityKeyMatch matcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSet fs;
        MakeFileSet("/etc", c.entries, fs);
        for (const auto& key : c.keys) {
            int reason = -1;
            // The key is streamed as well, because SCOPED_TRACE shows only the case name.
            EXPECT_EQ(Matches(matcher, fs, key.first, reason), key.second) << key.first;
        }
        int reason = -1;
        // Only the last case has a working exclude that applies to "/etc/a.conf", so only there is
        // it reported as excluded.
        EXPECT_EQ(
            matcher.EntityIsExcluded(fs.set->GetSearchBase(), wxT("/etc/a.conf"), kNoHandle, fs.sets, *fs.set,
                                     fs.loaded->features, fs.loaded->patterns, fs.loaded->ids, reason),
            c.excluded);
    }
}

// ---------------------------------------------------------------- non-hierarchical sets

TEST_F(KeyMatchDb, UserSetWildcardPatternsAndCaseCodes)
{
    // One pattern written as an include, or as an exclude behind an include of "*", and whether
    // the key should match.
    struct Case
    {
        const char* name;
        Pattern pattern;
        bool exclude;
        const char* key;
        bool matcherCaseSensitive;
        bool matches;
    } cases[] = {
        {"ADM*, code 2, insensitive matcher", {"ADM*", 2}, false, "admin", false, true},
        {"ADM*, code 2, sensitive matcher", {"ADM*", 2}, false, "admin", true, false},
        {"ADM*, code 2, sensitive matcher, same case", {"ADM*", 2}, false, "ADMIN", true, true},
        {"ADM*, code 1, insensitive matcher", {"ADM*", 1}, false, "admin", false, false},
        {"ADM*, code 1, same case", {"ADM*", 1}, false, "ADMx", false, true},
        {"adm* (code 0, stored lower-cased), sensitive matcher", {"adm*", 0}, false, "ADMIN", true, true},
        {"? is one character", {"us?r", 2}, false, "user", true, true},
        {"? is not zero characters", {"us?r", 2}, false, "usr", true, false},
        {"? is not two characters", {"us?r", 2}, false, "useer", true, false},
        {"* is any run, also empty", {"*adm*", 2}, false, "adm", true, true},
        {"no expression is used", {"a.c", 2}, false, "abc", true, false},
        {"literal dot", {"a.c", 2}, false, "a.c", true, true},
        {"whole key", {"root", 2}, false, "rootkit", true, false},
        {"an exclude pattern", {"svc*", 2}, true, "svc-web", true, false},
        {"an exclude pattern that does not match", {"svc*", 2}, true, "alice", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new user set per case, so earlier cases' entries stay under other set ids.
        const long long setId = AddUserSet();
        std::vector<Entry> entries;
        // An exclude is paired with an include of "*" because a set with only excludes matches
        // nothing, so the exclude alone decides the result.
        if (c.exclude)
            entries = {Include({{"*"}}), Exclude({c.pattern})};
        else
            entries = {Include({c.pattern})};
        // hierarchical is false because user keys are not paths.
        AddEntries(CSqlUserEntitySet::EntityType(), setId, entries, false);
        CSqlUserEntitySets sets;
        sets.SQLLoad(Db());
        const CSqlUserEntitySet* set = nullptr;
        for (size_t i = 0; i < sets.GetCount(); ++i)
            if (sets.Item(i)->m_entitySetId == setId) set = sets.Item(i);
        ASSERT_NE(set, nullptr);
        std::unique_ptr<Loaded> loaded = Load(CSqlUserEntitySet::EntityType(), setId);
        for (size_t i = 0; i < loaded->patterns.GetCount(); ++i)
            EXPECT_EQ(loaded->patterns.Item(i)->GetRegEx(), nullptr);  // user patterns have no expression

        // The matcher's sensitivity matters only for code 2, as the "ADM*" rows show.
        UserLikeKeyMatch matcher(c.matcherCaseSensitive);
        int reason = -1;
        // User sets have no search base, so an empty base is passed; the handle is unused without
        // features.
        EXPECT_EQ(matcher.EntityMatches(wxString(), W(c.key), 0, sets, *set, loaded->features,
                                        loaded->patterns, loaded->ids, reason),
                  c.matches);
        // None of these user cases reports an unmatched reason, whether the key matched or not.
        EXPECT_EQ(reason, -1);
    }
}

// Wildcard matching without translation to an expression: "*" is any run, including "/", and "?"
// is exactly one character.
TEST(KeyMatchWildcard, Table)
{
    struct Case
    {
        const char* pattern;
        const char* text;
        bool caseSensitive;
        bool escapes;
        bool matches;
    } cases[] = {
        {"", "", true, false, true},
        {"", "a", true, false, false},
        {"*", "", true, false, true},
        {"*", "anything/at all", true, false, true},
        {"a*b*c", "aXXbYYc", true, false, true},
        {"a*b*c", "aXXbYY", true, false, false},
        {"*a", "banana", true, false, true},
        {"*an*na", "banana", true, false, true},
        {"b*n?", "banana", true, false, true},
        {"?", "", true, false, false},
        {"??", "ab", true, false, true},
        {"A*", "abc", true, false, false},
        {"A*", "abc", false, false, true},
        {"*B?", "xbY", false, false, true},
        {"*B?", "xbY", true, false, false},
        {"a\\*b", "a\\Xb", true, false, true},
        {"a\\*b", "a*b", true, true, true},
        {"a\\*b", "aXb", true, true, false},
        {"a\\?", "a?", true, true, true},
        {"a\\?", "ab", true, true, false},
        {"ab\\", "ab", true, true, true},
        {"**", "x", true, false, true},
    };
    // Each case names its pattern and text in the trace, so a failing row can be found.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.pattern + "' vs '" + c.text + "'");
        EXPECT_EQ(
            CSystemIntegrityKeyMatch::WildcardMatches(W(c.pattern), W(c.text), c.caseSensitive, c.escapes),
            c.matches);
    }
}

// A backtracking matcher would not finish this in any useful time; the test's
// own timeout catches that, so no clock is read here.
TEST(KeyMatchWildcard, ManyStarsOnALongText)
{
    // Twenty thousand 'a' characters. With ten stars, a matcher that retries every split of the
    // text would not finish.
    const wxString text(wxT('a'), 20000);
    // There is no 'b' in the text, so the trailing 'b' cannot match. The run must fail after
    // scanning, not after trying the splits.
    EXPECT_FALSE(CSystemIntegrityKeyMatch::WildcardMatches(wxT("*a*a*a*a*a*a*a*a*a*a*b"), text, true));
    // Every "*a" finds an 'a' and the last star takes the rest, so the match succeeds.
    EXPECT_TRUE(CSystemIntegrityKeyMatch::WildcardMatches(wxT("*a*a*a*a*a*a*a*a*a*a"), text, true));
}

// ---------------------------------------------------------------- whereBaseInOtherSet

TEST_F(KeyMatchDb, WhereBaseInOtherSetWithTwoDirectorySets)
{
    // A set over the whole tree whose include sets whereBaseInOtherSet to false.
    const long long everywhere = AddPathSet<CSqlDirectoryEntitySet>("/");
    const long long app = AddPathSet<CSqlDirectoryEntitySet>("/opt/app");
    // A base expression with no entries. It makes a key count as below /var/log only one level
    // down, as in "/var/log/nginx/old".
    const long long logs = AddPathSet<CSqlDirectoryEntitySet>("/var/log", "^/var/log/([^/]*)(/.+)?$");
    AddEntries(CSqlDirectoryEntitySet::EntityType(), everywhere,
               {Include({{"**"}}, {{"whereBaseInOtherSet", "false"}})}, true);
    // whereBaseInOtherSet written as "True", expected to act like "true".
    AddEntries(CSqlDirectoryEntitySet::EntityType(), app,
               {Include({{"**"}}, {{"whereBaseInOtherSet", "True"}})}, true);
    CSqlDirectoryEntitySets sets;
    ASSERT_TRUE(sets.SQLLoad(Db()));
    // The test's new database holds just these three directory sets.
    ASSERT_EQ(sets.GetCount(), 3u);
    const CSqlDirectoryEntitySet* everywhereSet = nullptr;
    const CSqlDirectoryEntitySet* appSet = nullptr;
    for (size_t i = 0; i < sets.GetCount(); ++i) {
        if (sets.Item(i)->m_entitySetId == everywhere) everywhereSet = sets.Item(i);
        if (sets.Item(i)->m_entitySetId == app) appSet = sets.Item(i);
        if (sets.Item(i)->m_entitySetId == logs) {
            // The base expression given to AddPathSet was compiled when the set was loaded.
            EXPECT_NE(sets.Item(i)->GetSearchRegEx(), nullptr);
        }
    }
    ASSERT_NE(everywhereSet, nullptr);
    ASSERT_NE(appSet, nullptr);
    std::unique_ptr<Loaded> everywhereEntries = Load(CSqlDirectoryEntitySet::EntityType(), everywhere);
    std::unique_ptr<Loaded> appEntries = Load(CSqlDirectoryEntitySet::EntityType(), app);

    // The "/" set takes the directories outside the bases of the other sets.
    struct Case
    {
        const char* key;
        bool inOtherSet;
    } cases[] = {
        {"/usr/share", false},         {"/opt/app/bin", true},
        {"/opt/app/bin/tools", true},  {"/opt/app", false},  // its parent /opt is not below /opt/app
        {"/opt/application/x", false},                       // /opt/application is not /opt/app
        {"/var/log/nginx/old", true},  // /var/log/nginx matches the base expression of /var/log
        {"/var/log/nginx", false},     // /var/log itself does not
    };
    CDirectoryIntegrityKeyMatch matcher(wxPATH_UNIX);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // IsBaseInOtherSet is checked directly and through EntityMatches. With "**" included and
        // whereBaseInOtherSet false, a key matches exactly when no other set's base holds it.
        EXPECT_EQ(matcher.IsBaseInOtherSet(W(c.key), sets, *everywhereSet), c.inOtherSet);
        int reason = -1;
        EXPECT_EQ(
            matcher.EntityMatches(wxT("/"), W(c.key), 0, sets, *everywhereSet, everywhereEntries->features,
                                  everywhereEntries->patterns, everywhereEntries->ids, reason),
            !c.inOtherSet);
    }

    // For the /opt/app set (whereBaseInOtherSet="true") the "/" set is another set holding every key.
    for (const char* key : {"/opt/app/bin", "/opt/app/x/y"}) {
        SCOPED_TRACE(key);
        int reason = -1;
        EXPECT_TRUE(matcher.IsBaseInOtherSet(W(key), sets, *appSet));
        EXPECT_TRUE(matcher.EntityMatches(wxT("/opt/app"), W(key), 0, sets, *appSet, appEntries->features,
                                          appEntries->patterns, appEntries->ids, reason));
    }

    // A type without a search-base test never finds a base in another set.
    UserLikeKeyMatch users(true);
    // The base KeyPathMatchesSearchBase says no, so no set counts as holding the key.
    EXPECT_FALSE(users.IsBaseInOtherSet(wxT("/opt/app/bin"), sets, *everywhereSet));
    // whereBaseInOtherSet needs hierarchical names: on a user set it is not supported.
    const long long userSet = AddUserSet();
    // A feature-only entry, so the unsupported whereBaseInOtherSet alone decides the match.
    AddEntries(CSqlUserEntitySet::EntityType(), userSet, {Include({}, {{"whereBaseInOtherSet", "false"}})},
               false);
    CSqlUserEntitySets userSets;
    ASSERT_TRUE(userSets.SQLLoad(Db()));
    std::unique_ptr<Loaded> userEntries = Load(CSqlUserEntitySet::EntityType(), userSet);
    int reason = -1;
    // Item(0) is the only user set in this test's database.
    EXPECT_FALSE(users.EntityMatches(wxString(), wxT("alice"), 0, userSets, *userSets.Item(0),
                                     userEntries->features, userEntries->patterns, userEntries->ids, reason));
}

TEST_F(KeyMatchDb, KeyPathMatchesSearchBase)
{
    // A path format, a search base with an optional base expression, and whether the key lies
    // below that base.
    struct Case
    {
        const char* name;
        wxPathFormat format;
        const char* searchBase;
        const char* regEx;
        const char* key;
        bool matches;
    } cases[] = {
        {"directly below the base", wxPATH_UNIX, "/etc", "", "/etc/hosts", true},
        {"deeper", wxPATH_UNIX, "/etc", "", "/etc/ssh/sshd_config", true},
        {"the base itself is not below it", wxPATH_UNIX, "/etc", "", "/etc", false},
        {"a sibling with the base as prefix", wxPATH_UNIX, "/etc", "", "/etcetera/x", false},
        {"root base", wxPATH_UNIX, "/", "", "/x", true},
        {"case counts on Unix", wxPATH_UNIX, "/Etc", "", "/etc/hosts", false},
        {"base expression accepts", wxPATH_UNIX, "/var/log", "^/var/log/([^/]*)(/.+)?$", "/var/log/a/b",
         true},
        {"base expression rejects", wxPATH_UNIX, "/var/log", "^/var/log/([^/]*)(/.+)?$", "/var/log/a", false},
        {"DOS ignores case", wxPATH_DOS, "c:\\windows", "", "C:\\Windows\\System32\\x.dll", true},
        {"DOS other volume", wxPATH_DOS, "c:\\windows", "", "D:\\Windows\\x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory set per case, reloaded below so that its base expression is compiled
        // from the stored text.
        const long long id = AddPathSet<CSqlDirectoryEntitySet>(c.searchBase, c.regEx);
        CSqlDirectoryEntitySet set;
        // Loading a single row by id takes the id set here first.
        set.m_entitySetId = id;
        ASSERT_TRUE(set.SQLLoad(Db(), set.GetTableName()));
        // The path format decides separator and case handling, as the DOS rows show.
        CDirectoryIntegrityKeyMatch matcher(c.format);
        EXPECT_EQ(matcher.KeyPathMatchesSearchBase(W(c.key), set), c.matches);
    }
    // A type that does not override KeyPathMatchesSearchBase answers false even for a key plainly
    // below the base.
    UserLikeKeyMatch base(true);
    CSqlDirectoryEntitySet set;
    set.SetDirectorySearchBase(wxT("/etc"));
    EXPECT_FALSE(base.KeyPathMatchesSearchBase(wxT("/etc/hosts"), set));
}

// ---------------------------------------------------------------- unmatched reasons

TEST(KeyMatchReason, SetUnmatchedReason)
{
    // A code, the reason before the call, and the reason after it.
    struct Case
    {
        int code;
        int before;
        int after;
    } cases[] = {{-1, 5, -1}, {3, -1, 3}, {2, 4, 4}, {0, -1, 0}, {6, 6, 6}, {-1, -1, -1}, {1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " on " + std::to_string(c.before));
        int reason = c.before;
        CSystemIntegrityKeyMatch::SetUnmatchedReason(c.code, reason);
        EXPECT_EQ(reason, c.after);
    }
}

TEST_F(KeyMatchDb, UnmatchedReasons)
{
    // An entry list, a key, whether it matches, and the unmatched reason the matcher leaves
    // behind.
    struct Case
    {
        const char* name;
        std::vector<Entry> entries;
        const char* key;
        bool matches;
        int reason;
    } cases[] = {
        {"1: the pattern is for the base directory, the key lies deeper",
         {Include({{"*.conf"}})},
         "/etc/ssh/sshd.conf",
         false,
         1},
        {"1: another subdirectory", {Include({{"ssh/*.conf"}})}, "/etc/ssl/x.conf", false, 1},
        {"1: deeper than the pattern reaches", {Include({{"ssh/*.conf"}})}, "/etc/ssh/sub/a.conf", false, 1},
        {"2: same directory, other extension", {Include({{"*.conf"}})}, "/etc/hosts.txt", false, 2},
        {"2: same directory, no extension", {Include({{"*.conf"}})}, "/etc/hosts", false, 2},
        {"2: ** directory part, other extension", {Include({{"**/*.conf"}})}, "/etc/ssh/x.txt", false, 2},
        {"3: same directory and extension", {Include({{"hosts.conf"}})}, "/etc/resolv.conf", false, 3},
        {"3: a subdirectory pattern can still match below the key's directory",
         {Include({{"ssh/sshd_config"}})},
         "/etc/hosts",
         false,
         3},
        {"3: a wildcard extension may match the key's", {Include({{"a*.c*"}})}, "/etc/b.cpp", false, 3},
        {"3: a wildcard name may hold the key's extension", {Include({{"x*"}})}, "/etc/y.txt", false, 3},
        {"the highest of two includes (1 and 2)",
         {Include({{"*.conf"}}), Include({{"**/*.conf"}})},
         "/etc/ssh/x.txt",
         false,
         2},
        {"4: a matching * pattern, key in a subdirectory, other extension",
         {Include({{"**/*"}}), Exclude({{"**/*.conf"}})},
         "/etc/ssh/sshd.conf",
         false,
         4},
        {"5: a matching * pattern with the key's extension",
         {Include({{"*.conf"}}), Exclude({{"hosts.conf"}})},
         "/etc/hosts.conf",
         false,
         5},
        {"5: also when the key is included", {Include({{"*.conf"}})}, "/etc/hosts.conf", true, 5},
        {"5: the entry's feature rejects the key",
         {Include({{"*.sh"}}, {{"executable", "true"}})},
         "/etc/x.sh",
         false,
         5},
        {"6: the matching pattern names the key",
         {Include({{"hosts.conf"}}), Exclude({{"*.conf"}})},
         "/etc/hosts.conf",
         false,
         6},
        {"6: a matching pattern with another name",
         {Include({{"h*"}}), Exclude({{"h*"}})},
         "/etc/hosts",
         false,
         6},
        {"6: an include without expression took the key, an exclude rejected it",
         {Include({{"**", 2, ""}}), Exclude({{"*.conf"}})},
         "/etc/a.conf",
         false,
         6},
        {"6: an entry without patterns whose feature rejects the key",
         {Include({}, {{"executable", "true"}})},
         "/etc/x",
         false,
         6},
        {"a set without entries raises nothing", {}, "/etc/x", true, -1},
    };
    // Nothing is executable here.
    CFileIntegrityKeyMatch matcher([](const wxString&, unsigned long) { return false; }, wxPATH_UNIX);
    // Each case gets a new file set at "/etc"; earlier sets stay in the database but are not
    // matched against.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSet fs;
        MakeFileSet("/etc", c.entries, fs);
        // The reason starts at -1, so a case that raises none leaves -1, as in the last row.
        int reason = -1;
        EXPECT_EQ(Matches(matcher, fs, c.key, reason), c.matches);
        // The reason is checked even when the key matches: "5: also when the key is included"
        // expects 5 with a true result.
        EXPECT_EQ(reason, c.reason);
    }
}

// ---------------------------------------------------------------- descent pruning

TEST_F(KeyMatchDb, PatternWillNeverMatchDescendents)
{
    // A pattern with its case code, a directory relative to the set's base, and whether nothing
    // below that directory can match.
    struct Case
    {
        Pattern pattern;
        const char* relativeDir;
        bool never;
    } cases[] = {
        {{"*.conf"}, "", false},
        {{"*.conf"}, "ssh", true},
        {{"ssh/*.conf"}, "ssh", false},
        {{"ssh/*.conf"}, "ssl", true},
        {{"ssh/*.conf"}, "ssh/sub", true},
        {{"s?h/*"}, "ssh", false},
        {{"**/*.log"}, "a/b/c", false},
        {{"etc/**"}, "etc/x/y", false},
        {{"etc/**"}, "etcx", true},
        {{"a/**/b"}, "a/x/y/z", false},
        {{"a/**/b"}, "b", true},
        {{"a"}, "a/b", true},
        {{"/etc//ssh/x"}, "etc/ssh", false},
        {{""}, "", true},
        {{"/"}, "x", true},
        {{"SSH/*", 1}, "ssh", true},
        {{"ssh/*", 0}, "SSH", false},
        {{"SSH/*", 2}, "ssh", true},  // directory keys are case-sensitive here
        {{"we\\*ird/x"}, "we*ird", false},
        {{"we\\*ird/x"}, "weXird", true},
        {{"x+y/*"}, "xxy", false},  // "+" repeats in the expression: undecidable, so descend
        {{"a|b/c"}, "zzz/q", false},
    };
    // One directory set whose entries are all the case patterns, so they are loaded in one go.
    const long long setId = AddPathSet<CSqlDirectoryEntitySet>("/base");
    std::vector<Entry> entries;
    // One include per case, so entry ids rise with the case index and the loaded rows line up with
    // the cases.
    for (const Case& c : cases) entries.push_back(Include({c.pattern}));
    AddEntries(CSqlDirectoryEntitySet::EntityType(), setId, entries, true);
    std::unique_ptr<Loaded> loaded = Load(CSqlDirectoryEntitySet::EntityType(), setId);
    // One row per case, so the index pairing below stays valid.
    ASSERT_EQ(loaded->patterns.GetCount(), sizeof(cases) / sizeof(cases[0]));
    CDirectoryIntegrityKeyMatch matcher(wxPATH_UNIX);
    for (size_t i = 0; i < loaded->patterns.GetCount(); ++i) {
        // Rows come back in entry order, which is insertion order here.
        const Case& c = cases[i];
        const CSqlIncludeExcludePattern& row = *loaded->patterns.Item(i);
        SCOPED_TRACE("'" + c.pattern.text + "' code " + std::to_string(c.pattern.code) + " below '" +
                     c.relativeDir + "'");
        // Guards the pairing of rows and cases by index before the result is trusted.
        ASSERT_EQ(U(row.m_pattern), c.pattern.text);
        // Only a true result allows the walk to skip the directory. The undecidable cases in the
        // table expect false.
        EXPECT_EQ(matcher.PatternWillNeverMatchDescendents(row, W(c.relativeDir)), c.never);
    }
}

TEST_F(KeyMatchDb, EntityPotentiallyMatchesAll)
{
    // One entry, a directory relative to "/etc", and whether everything below it may still be
    // matched by the entry.
    struct Case
    {
        const char* name;
        Entry entry;
        const char* relativeDir;
        bool potentially;
    } cases[] = {
        {"a pattern for this subdirectory", Include({{"ssh/*.conf"}}), "ssh", true},
        {"a pattern for another subdirectory", Include({{"ssh/*.conf"}}), "ssl", false},
        {"one of two patterns never matches", Include({{"**/*.conf"}, {"ssh/*"}}), "ssl", false},
        {"both patterns may match", Include({{"**/*.conf"}, {"s*/*"}}), "ssl", true},
        {"a feature only", Include({}, {{"executable", "true"}}), "any/where", true},
        {"a pattern that prunes and a feature", Include({{"x/*"}}, {{"executable", "true"}}), "y", false},
        {"an exclude entry never says yes", Exclude({{"**"}}), "a", false},
    };
    CFileIntegrityKeyMatch matcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file set per case with a single entry, so that entry's id is the only one loaded.
        const long long setId = AddPathSet<CSqlFileEntitySet>("/etc");
        AddEntries(CSqlFileEntitySet::EntityType(), setId, {c.entry}, true);
        std::unique_ptr<Loaded> loaded = Load(CSqlFileEntitySet::EntityType(), setId);
        ASSERT_EQ(loaded->ids.size(), 1u);
        // The single entry's id, taken from the loaded set.
        const long long id = *loaded->ids.begin();
        // The relative directory and its absolute form under "/etc/" are both passed.
        EXPECT_EQ(matcher.EntityPotentiallyMatchesAll(id, W(c.relativeDir), wxT("/etc/") + W(c.relativeDir),
                                                      loaded->features, loaded->patterns),
                  c.potentially);
        // An id no loaded row carries (id + 1000) gives false.
        EXPECT_FALSE(matcher.EntityPotentiallyMatchesAll(id + 1000, W(c.relativeDir), wxT("/etc"),
                                                         loaded->features, loaded->patterns));
    }
}

// ---------------------------------------------------------------- keys

TEST(KeyMatchKeys, GetRelativeName)
{
    // Three matchers: Unix paths, DOS paths, and a non-path type with case-insensitive keys and
    // "/" as separator.
    CDirectoryIntegrityKeyMatch unixDirs(wxPATH_UNIX);
    CDirectoryIntegrityKeyMatch dos(wxPATH_DOS);
    UserLikeKeyMatch insensitive(false);
    struct Case
    {
        const char* name;
        const CSystemIntegrityKeyMatch* matcher;
        const char* base;
        const char* key;
        const char* relative;
    } cases[] = {
        {"empty base", &unixDirs, "", "/etc/hosts", "/etc/hosts"},
        {"below the base", &unixDirs, "/etc", "/etc/hosts", "hosts"},
        {"deeper", &unixDirs, "/etc", "/etc/ssh/sshd_config", "ssh/sshd_config"},
        {"base with separator", &unixDirs, "/etc/", "/etc/hosts", "hosts"},
        {"the base itself", &unixDirs, "/etc", "/etc", ""},
        {"root", &unixDirs, "/", "/etc/hosts", "etc/hosts"},
        {"not below", &unixDirs, "/var", "/etc/hosts", "/etc/hosts"},
        {"prefix without separator", &unixDirs, "/etc", "/etcetera/x", "etera/x"},
        {"case-sensitive keys: no fallback", &unixDirs, "/ETC", "/etc/hosts", "/etc/hosts"},
        {"case-insensitive fallback, tail as written", &insensitive, "/ETC", "/etc/Hosts", "Hosts"},
        {"DOS: case-insensitive, own separator", &dos, "c:\\windows", "C:\\Windows\\System32\\x.dll",
         "System32\\x.dll"},
        {"DOS: a slash is not its key separator", &dos, "c:", "c:/x", "/x"},
        {"key shorter than base", &insensitive, "/etc/hosts", "/ETC", "/ETC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The relative name comes from the given matcher's own separator and case rules.
        EXPECT_EQ(U(c.matcher->GetRelativeName(W(c.base), W(c.key))), c.relative);
    }
}

TEST(KeyMatchKeys, CompareStringsAndKeys)
{
    // Unix paths, a case-insensitive "/" type, and a case-sensitive type with an empty separator,
    // whose keys are not split.
    CDirectoryIntegrityKeyMatch unixDirs(wxPATH_UNIX);
    UserLikeKeyMatch insensitive(false);
    UserLikeKeyMatch flat(true, wxString());
    struct Case
    {
        const char* name;
        const CSystemIntegrityKeyMatch* matcher;
        const char* a;
        const char* b;
        int keys;
        int strings;
    } cases[] = {
        {"a/b sorts before a-b", &unixDirs, "a/b", "a-b", -1, 1},
        {"and the other way round", &unixDirs, "a-b", "a/b", 1, -1},
        {"equal", &unixDirs, "/etc/hosts", "/etc/hosts", 0, 0},
        {"empty pieces are skipped", &unixDirs, "a//b/", "a/b", 0, -1},
        {"a prefix sorts first", &unixDirs, "/etc", "/etc/hosts", -1, -1},
        {"longer sorts last", &unixDirs, "/etc/hosts", "/etc", 1, 1},
        {"case-sensitive", &unixDirs, "/Etc/x", "/etc/x", -1, -1},
        {"case-insensitive", &insensitive, "/Etc/X", "/etc/x", 0, 0},
        {"case-insensitive order", &insensitive, "/B", "/a", 1, 1},
        {"no separator: plain strings", &flat, "a/b", "a-b", 1, 1},
        {"both empty", &unixDirs, "", "/", 0, -1},
    };
    // Each pair is compared both ways, so a case shows where splitting at the separator changes
    // the order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.matcher->CompareKeys(W(c.a), W(c.b)), c.keys);
        EXPECT_EQ(c.matcher->CompareStrings(W(c.a), W(c.b)), c.strings);
    }
}

TEST(KeyMatchKeys, TypePolicies)
{
    CDirectoryIntegrityKeyMatch directories(wxPATH_UNIX);
    CFileIntegrityKeyMatch files(CFileIntegrityKeyMatch::IsExecutableFunction(), wxPATH_UNIX);
    UserLikeKeyMatch users(false);
    // A directory matcher's leaf type is File, while files and users have no leaf type.
    EXPECT_EQ(U(directories.GetEntityType()), "Directory");
    EXPECT_EQ(U(directories.GetEntityLeafType()), "File");
    EXPECT_EQ(U(directories.GetEntityKeySeparator()), "/");
    EXPECT_TRUE(directories.EntityKeysAreCaseSensitive());
    EXPECT_EQ(U(files.GetEntityType()), "File");
    EXPECT_EQ(U(files.GetEntityLeafType()), "");
    EXPECT_EQ(files.GetPathFormat(), wxPATH_UNIX);
    EXPECT_EQ(U(users.GetEntityLeafType()), "");
    EXPECT_EQ(U(users.GetEntityKeySeparator()), "/");

    // Switching to DOS paths changes the separator to a backslash and turns off key case
    // sensitivity on the same object.
    directories.SetPathFormat(wxPATH_DOS);
    EXPECT_EQ(directories.GetPathFormat(), wxPATH_DOS);
    EXPECT_EQ(U(directories.GetEntityKeySeparator()), "\\");
    EXPECT_FALSE(directories.EntityKeysAreCaseSensitive());
    // The DOS rules apply at once: "C:\\TEMP" prefixes "c:\\temp\\a" ignoring case, leaving "a".
    EXPECT_EQ(U(directories.GetRelativeName(wxT("C:\\TEMP"), wxT("c:\\temp\\a"))), "a");
    // Switching back restores the "/" separator, so the format alone drives these policies.
    directories.SetPathFormat(wxPATH_UNIX);
    EXPECT_EQ(U(directories.GetEntityKeySeparator()), "/");
}
