// The unmatched reasons that key matching reports, as the real-time miss
// cache records them: whatever a key that no set includes makes the cache
// drop, no key that some set includes may ever be dropped. Checked over a
// table of rule shapes (wildcards, extensions, directories, recursive and
// not, features, excludes, several sets) and a fixed list of keys, with the
// rules stored in a real si.db and translated by the controller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Dom.h"
#include "core/SqliteDatabase.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "plugins/im/realtime/RtimMissCache.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"

using namespace OrvPluginIm;

namespace {

// Converts the UTF-8 text of the tables below to wxString, so keys and patterns reach the wx and
// database calls exactly as they are written here.
wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

struct Pattern
{
    std::string text;
    const char* regEx = nullptr;  // null: the controller's translation
};

// One include or exclude row of a set; AddSet turns it into an include/exclude row plus one
// pattern row per pattern and one feature row per feature, all linked by the row's id.
struct Entry
{
    bool exclude = false;
    std::vector<Pattern> patterns;
    std::vector<std::pair<std::string, std::string>> features;
};

// Features default to none, so most cases give only patterns; a feature-only include passes an
// empty pattern list instead.
Entry Include(std::vector<Pattern> patterns, std::vector<std::pair<std::string, std::string>> features = {})
{
    return Entry{false, std::move(patterns), std::move(features)};
}

Entry Exclude(std::vector<Pattern> patterns)
{
    return Entry{true, std::move(patterns), {}};
}

// One file set under /etc with its entries.
typedef std::vector<Entry> SetShape;

// The keys every shape is tried on. Files whose name starts with "run" are
// executable.
const char* const kKeys[] = {
    "/etc/hosts.conf",
    "/etc/resolv.conf",
    "/etc/hosts",
    "/etc/hosts.txt",
    "/etc/a.log",
    "/etc/x.sh",
    "/etc/run.sh",
    "/etc/run",
    "/etc/b.cpp",
    "/etc/a.c",
    "/etc/ssh/sshd.conf",
    "/etc/ssh/sshd_config",
    "/etc/ssh/x.txt",
    "/etc/ssh/sub/a.conf",
    "/etc/ssl/x.conf",
    "/etc/data/file",
    "/etc/data/sub/deep.log",
    "/etc/data/sub/x.conf",
    "/etc/data/run.sh",
    "/etc/.bashrc",
    "/etc/x.",
    "/etc/.a.conf",
    "/etc/A.CONF",
};

// Decides by the name alone and ignores its unsigned long argument, so no key needs a file on
// disk; wxPATH_UNIX keeps the slash-separated keys parsed the same on any host.
bool IsExecutable(const wxString& path, unsigned long)
{
    return wxFileName(path, wxPATH_UNIX).GetFullName().StartsWith(wxT("run"));
}

// Each test gets its own si.db in a temporary directory, with the schema the real-time path reads,
// and a controller whose translation supplies the stored expressions.
class MissReasonInvariant : public ::testing::Test
{
  protected:
    // The database and its schema come first; the controller's dom is given a work path inside the
    // same temporary directory before the controller is built from it.
    void SetUp() override
    {
        m_db.reset(new OrvCore::CSqliteDatabase(OrvCore::CDom::CreateIsolated(), wxT("orp.im.test")));
        ASSERT_TRUE(m_db->Open(W(m_dir / "si.db")));
        wxString error;
        // If the schema cannot be created, the assertion ends the test before any case runs and
        // prints the database's error text.
        ASSERT_TRUE(EnsureSystemIntegritySchema(m_db->Db(), error)) << error.utf8_string();
        m_dom = OrvCore::CDom::CreateIsolated();
        m_dom.Set("app.path.work", W(m_dir / "work"));
        m_controller.reset(new OrvTest::Controller(m_dom));
    }

    // A set's rows as the real-time path holds them.
    struct LoadedSet
    {
        // The set's row id, which IsIncluded uses to find the set among all loaded file sets.
        long long id = 0;
        CSqlIncludeExcludeFeatures features;
        CSqlIncludeExcludePatterns patterns;
        // Filled by GetUniqueIncludeExcludeIds from the loaded features and patterns.
        OrvCore::Int64Set ids;
    };

    // Inserts one file set rooted at /etc, then each entry's include/exclude row and its patterns
    // and features, linking every child through the id SQLInsert returned for its parent; returns
    // the new set's id.
    long long AddSet(const SetShape& shape)
    {
        wxSQLite3Database& db = m_db->Db();
        CSqlFileEntitySet row;
        row.m_integrityRuleId = 1;
        row.SetDirectory(wxT("/etc"));
        row.SetDirectorySearchBase(wxT("/etc"));
        const long long setId = row.SQLInsert(db, row.GetTableName());
        for (const Entry& e : shape) {
            CSqlIncludeExclude entry;
            entry.m_entityType = CSqlFileEntitySet::EntityType();
            entry.m_entitySetId = setId;
            entry.m_exclude = e.exclude;
            const long long entryId = entry.SQLInsert(db, CSqlIncludeExcludes::ElementName());
            for (const Pattern& p : e.patterns) {
                CSqlPattern pattern;
                pattern.m_includeExcludeId = entryId;
                pattern.m_pattern = W(p.text);
                // Without an explicit expression, the controller's PatternToRegEx translates the
                // glob for Unix paths, so the cases check the expressions the controller really
                // produces.
                pattern.m_regExPattern =
                    p.regEx ? W(p.regEx) : m_controller->PatternToRegEx(W(p.text), wxPATH_UNIX, false, true);
                pattern.m_caseSensitive = 2;
                pattern.SQLInsert(db, CSqlPatterns::ElementName());
            }
            for (const auto& f : e.features) {
                CSqlFeature feature;
                feature.m_includeExcludeId = entryId;
                feature.m_name = W(f.first);
                feature.m_value = W(f.second);
                feature.m_caseSensitive = 2;
                feature.SQLInsert(db, CSqlFeatures::ElementName());
            }
        }
        return setId;
    }

    // Whether any of the loaded sets includes key (the sets of earlier cases
    // stay in the database but are not consulted); reason collects the unmatched reasons of
    // all sets, as the real-time path does for keys in every set's scope.
    bool IsIncluded(const CSqlFileEntitySets& sets, const std::vector<std::unique_ptr<LoadedSet>>& loaded,
                    const wxString& key, int& reason) const
    {
        // Starting from the reset value means the reason left by the previous key never carries
        // into this key's combined reason.
        CSystemIntegrityKeyMatch::SetUnmatchedReason(-1, reason);
        bool included = false;
        // The loop keeps going after a set includes the key, so every set's report still reaches
        // reason, and included stays true once any set matched.
        for (const auto& l : loaded) {
            const CSqlEntitySet* set = nullptr;
            // Looks the set up by id among every loaded file set row, which also holds the sets of
            // earlier cases.
            for (size_t i = 0; i < sets.GetCount(); ++i)
                if (sets.Item(i)->m_entitySetId == l->id) set = sets.Item(i);
            // Each set is matched against its own search base, /etc here; the unsigned long passed
            // has all bits set and only reaches IsExecutable, which ignores it.
            if (m_matcher.EntityMatches(set->GetSearchBase(), key, static_cast<unsigned long>(-1), sets, *set,
                                        l->features, l->patterns, l->ids, reason))
                included = true;
        }
        return included;
    }

    OrvTest::TempDir m_dir;
    std::unique_ptr<OrvCore::CSqliteDatabase> m_db;
    OrvCore::CDom m_dom;
    std::unique_ptr<OrvTest::Controller> m_controller;
    // One matcher serves every case; with IsExecutable and wxPATH_UNIX its result depends only on
    // the key text and the stored rules.
    CFileIntegrityKeyMatch m_matcher{&IsExecutable, wxPATH_UNIX};
};

}  // namespace

// For each case the sets are stored and loaded back, the keys are split into included and missed,
// and each miss is cached with its reason to check that no included key is then dropped.
TEST_F(MissReasonInvariant, NoMissRecordedForAnExcludedKeyMakesAnIncludedKeyAMiss)
{
    struct Case
    {
        const char* name;
        // Each SetShape becomes its own set, so cases with two shapes test how the reasons of two
        // sets combine.
        std::vector<SetShape> sets;
    } cases[] = {
        {"an extension include with one name excluded", {{Include({{"*.conf"}}), Exclude({{"hosts.conf"}})}}},
        {"a recursive include with an extension excluded", {{Include({{"**/*"}}), Exclude({{"**/*.conf"}})}}},
        {"an include without expression and an exclude", {{Include({{"**", ""}}), Exclude({{"*.conf"}})}}},
        {"a recursive include with a directory excluded", {{Include({{"**"}}), Exclude({{"ssh/**"}})}}},
        {"a directory include with a subdirectory excluded",
         {{Include({{"data/**"}}), Exclude({{"data/sub/**"}})}}},
        {"a name prefix included, a narrower one excluded", {{Include({{"h*"}}), Exclude({{"hosts.*"}})}}},
        {"any name here, one excluded", {{Include({{"*"}}), Exclude({{"hosts"}})}}},
        {"names by prefix, an extension excluded", {{Include({{"hosts.*"}}), Exclude({{"*.txt"}})}}},
        {"a feature with an extension", {{Include({{"*.sh"}}, {{"executable", "true"}})}}},
        {"a feature alone", {{Include({}, {{"executable", "true"}})}}},
        {"a feature alone beside a pattern include",
         {{Include({}, {{"executable", "true"}}), Include({{"*.c"}})}}},
        {"two patterns in one include", {{Include({{"**/*"}, {"a*"}})}}},
        {"two includes: extension here, recursive extension",
         {{Include({{"*.conf"}}), Include({{"**/*.log"}})}}},
        {"a subdirectory's extension", {{Include({{"ssh/*.conf"}})}}},
        {"a recursive extension with a directory excluded",
         {{Include({{"**/*.conf"}}), Exclude({{"ssh/**"}})}}},
        {"a wildcard extension", {{Include({{"*.c*"}})}}},
        {"a name prefix with an extension", {{Include({{"a*.c"}}), Include({{"ssh/x.*"}})}}},
        {"a subdirectory's names with some excluded", {{Include({{"ssh/*"}}), Exclude({{"ssh/x*"}})}}},
        {"a recursive extension with one name excluded",
         {{Include({{"**/*.conf"}}), Exclude({{"**/sshd.conf"}})}}},
        {"a recursive directory's names", {{Include({{"data/**/*.log"}})}}},
        {"a name without extension anywhere", {{Include({{"**/run"}}), Include({{"**/file"}})}}},
        {"a single-character wildcard", {{Include({{"a.?"}}), Include({{"ss?/*.conf"}})}}},
        {"alternatives", {{Include({{"*.conf|*.log"}})}}},
        {"names without extension", {{Include({{"hosts"}}), Include({{"*."}}), Include({{".*"}})}}},
        {"two sets: one excludes a name, the other takes a directory",
         {{Include({{"*.conf"}}), Exclude({{"hosts.conf"}})}, {Include({{"ssh/**"}})}}},
        {"two sets: a feature and a recursive exclude",
         {{Include({}, {{"executable", "true"}})}, {Include({{"**/*"}}), Exclude({{"**/*.sh"}})}}},
        {"two sets: an exact name and a wildcard with its extension excluded",
         {{Include({{"hosts.conf"}})}, {Include({{"*.conf"}}), Exclude({{"resolv.conf"}})}}},
    };
    // Sets of earlier cases stay in si.db; only the ids added here go into loaded, so they take
    // part in no later match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<long long> ids;
        for (const SetShape& shape : c.sets) ids.push_back(AddSet(shape));
        CSqlFileEntitySets sets;
        sets.SQLLoad(m_db->Db());
        std::vector<std::unique_ptr<LoadedSet>> loaded;
        for (long long id : ids) {
            std::unique_ptr<LoadedSet> l(new LoadedSet);
            l->id = id;
            // The features and patterns are read back by entity type and set id, as the real-time
            // path loads them, rather than taken from the table.
            CSystemIntegrityKeyMatch::GetFeatures(m_db->Db(), CSqlFileEntitySet::EntityType(), id,
                                                  l->features);
            CSystemIntegrityKeyMatch::GetPatterns(m_db->Db(), CSqlFileEntitySet::EntityType(), id,
                                                  l->patterns);
            // With features and patterns loaded, the set's distinct include/exclude ids are
            // collected from them for EntityMatches.
            CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(l->features, l->patterns, l->ids);
            loaded.push_back(std::move(l));
        }

        std::vector<wxString> included;
        std::vector<std::pair<wxString, int>> missed;
        for (const char* key : kKeys) {
            int reason = -1;
            if (IsIncluded(sets, loaded, W(key), reason))
                included.push_back(W(key));
            else
                missed.emplace_back(W(key), reason);
        }
        // Both guards keep a case meaningful: the invariant needs at least one included key and
        // one missed key to compare.
        ASSERT_FALSE(included.empty()) << "a shape that includes nothing proves nothing";
        ASSERT_FALSE(missed.empty()) << "a shape that misses nothing proves nothing";
        // Each miss gets a fresh cache of its own, so a failure names the single miss and reason
        // that dropped the included key.
        for (const auto& miss : missed) {
            CRtimMissCache cache;
            cache.Add(miss.first, miss.second);
            for (const wxString& key : included)
                EXPECT_FALSE(cache.Check(key)) << "the miss of " << miss.first.utf8_string() << " (reason "
                                               << miss.second << ") drops the included " << key.utf8_string();
        }
    }
}

// Tries every ordered pair of the codes 0 to 6, 49 pairs in all, combining the pair into one
// reason and caching the same key with the combined reason and with each code alone.
TEST(MissReasonCombining, CombiningNeverWidensWhatIsCached)
{
    // Whatever order two failing sets report in, the combined reason covers
    // no more than either of them: the miss it records is a miss for both.
    // (-1 is the reset that starts a key, not a reason a set reports.)
    const int codes[] = {0, 1, 2, 3, 4, 5, 6};
    // The cached key itself, a key sharing its directory and extension, one sharing only its
    // directory, and one in a subdirectory.
    const char* const neighbours[] = {"/d/x.c", "/d/y.c", "/d/y.h", "/d/sub/z"};
    for (int first : codes) {
        for (int second : codes) {
            SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
            // The combining starts from the reset value, as IsIncluded does for each key.
            int reason = -1;
            CSystemIntegrityKeyMatch::SetUnmatchedReason(first, reason);
            CSystemIntegrityKeyMatch::SetUnmatchedReason(second, reason);
            for (const char* key : neighbours) {
                CRtimMissCache combined, alone1, alone2;
                combined.Add(wxT("/d/x.c"), reason);
                alone1.Add(wxT("/d/x.c"), first);
                alone2.Add(wxT("/d/x.c"), second);
                // A key counts as a miss for both only when the cache of each reason alone drops
                // it.
                const bool missForBoth = alone1.Check(W(key)) && alone2.Check(W(key));
                // If either reason alone keeps the key, the combined reason must keep it too; when
                // both drop it, the combined cache may do either.
                if (!missForBoth) {
                    EXPECT_FALSE(combined.Check(W(key))) << key << " with combined reason " << reason;
                }
            }
        }
    }
}
