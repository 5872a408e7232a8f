// The file and directory scanners as real threads on a real si.db over real
// trees in temp directories, with rules stored as the controller stores them.
// What is recorded is compared with an oracle computed here from the file
// system (lstat, readlink and an OpenSSL digest per regular file).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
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

// The attributes the test rules monitor.
const char* const kFileAttributes =
    "<size/><sha256/><permissions/><lastModified/><owner/><group/><symLinkPath/>";
const char* const kDirectoryAttributes = "<permissions/><lastModified/><owner/><group/><symLinkPath/>";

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
    return OrvTest::Oracle(
        root, files, {"size", "sha256", "permissions", "lastModified", "owner", "group", "symLinkPath"});
}

// A scanner of the type with the test's probes: commits after every
// directory and key, can stop itself after n files met in matching or n
// keys gathered, can read directories as nobody while matching, and runs a
// hook before each key is gathered.
template <class Base>
class Probe : public Base
{
  public:
    explicit Probe(const OrvCore::CDom& dom) : Base(dom) {}
    int stopAfterFiles = -1;
    int stopAfterGathers = -1;
    bool matchAsNobody = false;
    std::function<void(const wxString& key)> beforeGather;
    std::function<void()> onFileMatched;  // each file entry met in matching
    std::function<void()> onExit;         // on the scanner's thread, as it ends

  protected:
    bool OnThreadStartup() override
    {
        const bool ok = Base::OnThreadStartup();
        this->SetCommitInterval(0);
        return ok;
    }
    bool MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                  const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
                  const CSqlIntegrityRule& rule, int maxDepth, const OrvCore::Int64Set& ids) override
    {
        if (matchAsNobody) {
            setfsgid(65534);
            setfsuid(65534);
        }
        const bool ok = Base::MatchSet(sets, set, features, patterns, rule, maxDepth, ids);
        if (matchAsNobody) {
            setfsuid(geteuid());
            setfsgid(getegid());
        }
        return ok;
    }
    bool WantFiles() const override
    {
        if (stopAfterFiles >= 0 && ++m_files == stopAfterFiles) const_cast<Probe*>(this)->requestExit();
        if (onFileMatched) onFileMatched();
        return Base::WantFiles();
    }
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override
    {
        if (beforeGather) beforeGather(key);
        Base::GatherAttributes(key, entities);
        if (stopAfterGathers >= 0 && ++m_gathers == stopAfterGathers) this->requestExit();
    }

    int OnExit() override
    {
        if (onExit) onExit();
        return Base::OnExit();
    }

  private:
    mutable int m_files = 0;
    int m_gathers = 0;
};

class FileScanner : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The database directory is open to nobody: a scanner reading the
        // tree as nobody still writes its journal there.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
        Fresh();
    }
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
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(tmp / ("si" + n + ".db")));
        dom.Set("app.sqlite.busyTimeoutMs", 2000);
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        chmod((tmp / ("si" + n + ".db")).c_str(), 0666);
        m_lastEvent = 0;
    }
    void TearDown() override
    {
        controller->CloseSystemIntegrityDb();
        chmod_all(tree);
    }
    static void chmod_all(const std::string& dir)
    {
        chmod(dir.c_str(), 0755);
        DIR* d = opendir(dir.c_str());
        if (!d) return;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
            chmod_all(dir + "/" + name);
        }
        closedir(d);
    }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    std::string Text(const std::string& sql)
    {
        wxSQLite3ResultSet r = Db().ExecuteQuery(W(sql));
        return r.NextRow() ? r.GetAsString(0).utf8_string() : std::string();
    }

    void StoreRule(const std::string& setElement, const std::string& setAttributes,
                   const std::string& attributes, int id = 1)
    {
        CIntegrityRule rule;
        const std::string xml = "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"Tree " +
                                std::to_string(id) + "\"><" + setElement + " base=\"" + tree + "\" " +
                                setAttributes + "><Attributes>" + attributes + "</Attributes></" +
                                setElement + "></IntegrityRule>";
        ASSERT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
    }

    // A scan as the controller starts it (every stored rule, one subscan of
    // the type), run to its end through the factory's scanner; make, when
    // given, makes the scanner of each run instead (a probe), and the scan
    // is resumed by further runs until it finishes. Returns the number of runs.
    int Scan(int type, const std::string& entityType,
             const std::function<CIntegrityScanThread*(int run)>& make = {})
    {
        const long long subscanId = OrvTest::StartScan(Db(), type, entityType, OrvTest::StoredRuleIds(Db()));
        const OrvTest::SubscanRuns runs = OrvTest::RunToFinish(dom, Db(), subscanId, 200, make);
        EXPECT_EQ(runs.faults, std::vector<std::string>());
        return runs.runs;
    }

    // The current versions of the type, as the oracle writes them.
    std::vector<std::string> Current(const std::string& entityType)
    {
        return OrvTest::CurrentVersions(Db(), entityType);
    }

    // The events of scans since the last call, as "change:key" (a rename's
    // key is "old -> new"), sorted.
    std::vector<std::string> NewEvents() { return OrvTest::NewEvents(Db(), m_lastEvent); }
    std::string Key(const std::string& relative)
    {
        return CFileKey::RawToKey(tree + "/" + relative).utf8_string();
    }

    OrvTest::TempDir tmp;
    std::string work, tree;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
    long long m_lastEvent = 0;
    int m_fresh = 0;
};

// Names a user meets: newlines, SQL wildcards, backslashes, quotes, bytes
// that are not UTF-8, a literal escape-range character, a 255-byte name.
const std::vector<std::string> kHostileNames = {
    "plain.txt",           "new\nline",   "100%_x", "back\\slash", "quo\"te's",           "bad\xff\xfe",
    "\xef\x9e\x80literal", "caf\xc3\xa9", " lead",  "*star?",      std::string(255, 'n'),
};

void BuildHostileTree(const std::string& tree)
{
    int i = 0;
    for (const std::string& name : kHostileNames)
        WriteFile(tree + "/" + name, "content " + std::to_string(i++));
    ASSERT_EQ(mkdir((tree + "/sub\ndir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub\ndir/deeper\xff").c_str(), 0755), 0);
    for (const std::string& name : kHostileNames) WriteFile(tree + "/sub\ndir/deeper\xff/" + name, name);
    WriteFile(tree + "/empty", "");
    // A time before 1970: a negative number in the recorded text.
    WriteFile(tree + "/before-1970", "old");
    const timespec old[2] = {{-315619200, 0}, {-315619200, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/before-1970").c_str(), old, 0), 0);
    ASSERT_EQ(symlink("plain.txt", (tree + "/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub\ndir", (tree + "/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing\xff", (tree + "/dangling").c_str()), 0);
    // Special files: never read, never a hang.
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0644), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tree + "/socket";
    if (socketPath.size() < sizeof(address.sun_path)) {
        memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    close(s);
    mknod((tree + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3));  // where the container allows it
}

}  // namespace

// A baseline of a hostile tree records every file exactly once with the
// oracle's values (names of any bytes, links, FIFO, socket, device node),
// and nothing else; an unchanged incremental scan reports nothing.
TEST_F(FileScanner, BaselineOfAHostileTreeIsExactlyTheOracle)
{
    BuildHostileTree(tree);
    StoreRule("FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND supercededBy ISNULL"),
              static_cast<long long>(Oracle(tree, true).size()));
    // The friendly values name the owner and group (looked up once per id).
    const passwd* user = getpwuid(geteuid());
    const group* grp = getgrgid(getegid());
    if (user && grp) {
        EXPECT_EQ(Text("SELECT group_concat(DISTINCT friendlyValue) FROM Attributes WHERE name='owner'"),
                  user->pw_name);
        EXPECT_EQ(Text("SELECT group_concat(DISTINCT friendlyValue) FROM Attributes WHERE name='group'"),
                  grp->gr_name);
    }
    NewEvents();
    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), std::vector<std::string>());
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

TEST_F(FileScanner, DirectoryBaselineIsExactlyTheOracle)
{
    BuildHostileTree(tree);
    StoreRule("DirectorySet", "", kDirectoryAttributes);
    Scan(S::ScanBaseline, "Directory");
    EXPECT_EQ(Current("Directory"), Oracle(tree, false));
    NewEvents();
    Scan(S::ScanIncremental, "Directory");
    EXPECT_EQ(NewEvents(), std::vector<std::string>());
}

// The incremental scan after a set of changes reports exactly them: one
// event per changed key with the right kind, renames of content of at
// least 17 bytes, delete and create below that.
TEST_F(FileScanner, IncrementalScanReportsExactlyTheChanges)
{
    BuildHostileTree(tree);
    WriteFile(tree + "/content.txt", "old content");
    WriteFile(tree + "/mode.txt", "mode");
    WriteFile(tree + "/owner.txt", "owner");
    WriteFile(tree + "/mtime.txt", "mtime");
    WriteFile(tree + "/gone.txt", "gone");
    WriteFile(tree + "/big.txt", "a file of well over seventeen bytes, unique");
    WriteFile(tree + "/small.txt", "tiny");
    ASSERT_EQ(mkdir((tree + "/dir1").c_str(), 0755), 0);
    WriteFile(tree + "/dir1/inner-big", "another file of more than seventeen bytes");
    WriteFile(tree + "/dir1/inner-small", "wee");
    StoreRule("FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    ASSERT_EQ(Current("File"), Oracle(tree, true));
    NewEvents();

    WriteFile(tree + "/content.txt", "new content!");
    ASSERT_EQ(chmod((tree + "/mode.txt").c_str(), 0600), 0);
    const bool root = geteuid() == 0;  // only root gives a file away
    if (root) {
        ASSERT_EQ(chown((tree + "/owner.txt").c_str(), 65534, 65534), 0);
    }
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/mtime.txt").c_str(), times, 0), 0);
    WriteFile(tree + "/new.txt", "new");
    ASSERT_EQ(unlink((tree + "/gone.txt").c_str()), 0);
    ASSERT_EQ(rename((tree + "/big.txt").c_str(), (tree + "/big-moved.txt").c_str()), 0);
    ASSERT_EQ(rename((tree + "/small.txt").c_str(), (tree + "/small-moved.txt").c_str()), 0);
    ASSERT_EQ(rename((tree + "/dir1").c_str(), (tree + "/dir2").c_str()), 0);
    Scan(S::ScanIncremental, "File");
    std::vector<std::string> expected = {
        "1:" + Key("dir2/inner-small"),
        "1:" + Key("new.txt"),
        "1:" + Key("small-moved.txt"),
        "2:" + Key("content.txt"),
        "2:" + Key("mode.txt"),
        "2:" + Key("mtime.txt"),
        "2:" + Key("owner.txt"),
        "3:" + Key("dir1/inner-small"),
        "3:" + Key("gone.txt"),
        "3:" + Key("small.txt"),
        "4:" + Key("big.txt") + " -> " + Key("big-moved.txt"),
        "4:" + Key("dir1/inner-big") + " -> " + Key("dir2/inner-big"),
    };
    if (!root) expected.erase(std::find(expected.begin(), expected.end(), "2:" + Key("owner.txt")));
    EXPECT_EQ(NewEvents(), expected);
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// Stopping the scanner in the middle of matching, and again in the middle
// of gathering, then resuming, ends with the same rows as one uninterrupted
// run: the oracle's, each key once.
TEST_F(FileScanner, StopInMatchingAndGatheringThenResumeGivesTheSameRows)
{
    BuildHostileTree(tree);
    for (int d = 0; d < 4; ++d) {
        const std::string dir = tree + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 5; ++f) WriteFile(dir + "/f" + std::to_string(f), std::to_string(d * 10 + f));
    }
    StoreRule("FileSet", "", kFileAttributes);
    const int runs = Scan(S::ScanBaseline, "File", [&](int run) -> CIntegrityScanThread* {
        // A directory cut short is redone whole: later runs go further.
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->stopAfterFiles = 3 * (run + 1);
        probe->stopAfterGathers = 4;
        return probe;
    });
    EXPECT_GT(runs, 10);  // stopped many times in both steps
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    NewEvents();

    // The same for an incremental scan with changes.
    WriteFile(tree + "/d1/f1", "changed");
    ASSERT_EQ(unlink((tree + "/d2/f2").c_str()), 0);
    WriteFile(tree + "/d3/new", "new");
    Scan(S::ScanIncremental, "File", [&](int run) -> CIntegrityScanThread* {
        // A directory cut short is redone whole: later runs go further.
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->stopAfterFiles = 3 * (run + 1);
        probe->stopAfterGathers = 4;
        return probe;
    });
    EXPECT_EQ(NewEvents(),
              (std::vector<std::string>{"1:" + Key("d3/new"), "2:" + Key("d1/f1"), "3:" + Key("d2/f2")}));
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// A file that vanishes between matching and gathering is reported deleted,
// never recorded as an empty version (an update of every attribute).
TEST_F(FileScanner, FileVanishingBeforeGatheringIsReportedDeleted)
{
    WriteFile(tree + "/a", "a");
    WriteFile(tree + "/vanishing", "soon gone");
    ASSERT_EQ(mkdir((tree + "/zdir").c_str(), 0755), 0);
    WriteFile(tree + "/zdir/inside", "inside");
    StoreRule("FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    NewEvents();
    Scan(S::ScanIncremental, "File", [&](int) -> CIntegrityScanThread* {
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->beforeGather = [&](const wxString& key) {
            // Matched, then gone: the file, and a whole directory (ENOTDIR
            // would come from a file put in its place).
            if (key.utf8_string() == Key("a")) {
                unlink((tree + "/vanishing").c_str());
                unlink((tree + "/zdir/inside").c_str());
                rmdir((tree + "/zdir").c_str());
                WriteFile(tree + "/zdir", "now a file");
            }
        };
        return probe;
    });
    EXPECT_EQ(NewEvents(), (std::vector<std::string>{"3:" + Key("vanishing"), "3:" + Key("zdir/inside")}));
    std::vector<std::string> oracle = Oracle(tree, true);
    // zdir (now a file) was created after matching: the next scan sees it.
    oracle.erase(std::remove_if(oracle.begin(), oracle.end(),
                                [&](const std::string& line) { return line.rfind(tree + "/zdir|", 0) == 0; }),
                 oracle.end());
    EXPECT_EQ(Current("File"), oracle);
}

// A directory that cannot be read (EACCES) is not a directory without
// entries: what was recorded below it stays, and nothing is reported.
TEST_F(FileScanner, UnreadableDirectoryKeepsItsVersions)
{
    WriteFile(tree + "/a", "a");
    ASSERT_EQ(mkdir((tree + "/locked").c_str(), 0755), 0);
    WriteFile(tree + "/locked/inside", "inside");
    ASSERT_EQ(mkdir((tree + "/locked/below").c_str(), 0755), 0);
    WriteFile(tree + "/locked/below/deeper", "deeper");
    StoreRule("FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    const std::vector<std::string> before = Current("File");
    ASSERT_EQ(before.size(), 3u);
    NewEvents();
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0), 0);
    for (int scan = 0; scan < 2; ++scan) {
        Scan(S::ScanIncremental, "File", [&](int) -> CIntegrityScanThread* {
            auto* probe = new Probe<CFileIntegrityScanThread>(dom);
            probe->matchAsNobody = true;  // root would read it anyway
            return probe;
        });
        EXPECT_EQ(NewEvents(), std::vector<std::string>()) << "scan " << scan;
        EXPECT_EQ(Current("File"), before) << "scan " << scan;
    }
    // Readable again: nothing changed, nothing to report.
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0755), 0);
    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), std::vector<std::string>());
    EXPECT_EQ(Current("File"), before);
}

// Symbolic links back to an ancestor with followLinks on: the walk ends and
// records each file once (by its real path), not down to PATH_MAX.
TEST_F(FileScanner, SymlinkLoopsWithFollowLinksEnd)
{
    WriteFile(tree + "/a", "a");
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    WriteFile(tree + "/sub/b", "b");
    ASSERT_EQ(symlink(".", (tree + "/self").c_str()), 0);
    ASSERT_EQ(symlink("..", (tree + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("..", (tree + "/sub/up2").c_str()), 0);
    StoreRule("FileSet", "followLinks=\"true\"", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// A symbolic link whose target does not exist, with followLinks on and a
// digest monitored: still an entry the rule covers, recorded with the link's
// own attributes and target (no digest), and reported created and deleted
// like any file.
TEST_F(FileScanner, DanglingLinksWithFollowLinksAreRecorded)
{
    WriteFile(tree + "/a", "a");
    ASSERT_EQ(symlink("nowhere", (tree + "/x").c_str()), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../missing/deeper", (tree + "/sub/y").c_str()), 0);
    StoreRule("FileSet", "followLinks=\"true\"", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    NewEvents();

    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), std::vector<std::string>());

    ASSERT_EQ(unlink((tree + "/x").c_str()), 0);
    ASSERT_EQ(symlink("nothing", (tree + "/z").c_str()), 0);
    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), (std::vector<std::string>{"1:" + Key("z"), "3:" + Key("x")}));
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// What the walk covers for a set: its search base (missing: nothing, the
// scan completes), the depth limit of its patterns, a base with a wildcard
// component (each matching directory walked, links not followed), and a
// directory expression that does not compile (agent event 8050, nothing).
TEST_F(FileScanner, WalkCoversWhatTheSetSays)
{
    struct Case
    {
        const char* name;
        const char* base;                   // below the tree
        const char* inside;                 // entries of the set
        const char* badRegEx;               // stored over the set's expression, when given
        std::vector<std::string> expected;  // files recorded, below the tree
    } cases[] = {
        {"missing search base", "/missing", "", nullptr, {}},
        {"depth limit of the patterns", "", "<Include key=\"*\"/>", nullptr, {"d1.txt", "top"}},
        {"pattern below one level", "", "<Include key=\"d1/*\"/>", nullptr, {"d1/f"}},
        {"wildcard base", "/d*", "", nullptr, {"d1/f", "d1/sub/deep", "d2/g"}},
        {"directory expression that does not compile", "/d*", "", "([", {}},
        {"executable feature (the file opened for the test)",
         "",
         "<Include key=\"**\" executable=\"true\"/>",
         nullptr,
         {"d1/sub/deep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        WriteFile(tree + "/top", "t");
        WriteFile(tree + "/d1.txt", "t");
        for (const char* dir : {"/d1", "/d1/sub", "/d2", "/e1"})
            ASSERT_EQ(mkdir((tree + dir).c_str(), 0755), 0);
        WriteFile(tree + "/d1/f", "f");
        WriteFile(tree + "/d1/sub/deep", "deep");
        ASSERT_EQ(chmod((tree + "/d1/sub/deep").c_str(), 0755), 0);
        WriteFile(tree + "/d2/g", "g");
        WriteFile(tree + "/e1/h", "h");
        ASSERT_EQ(symlink("d1", (tree + "/d3-link").c_str()), 0);
        CIntegrityRule rule;
        const std::string xml = std::string("<IntegrityRule id=\"7\" name=\"Walk\"><FileSet base=\"") + tree +
                                c.base + "\">" + c.inside + "<Attributes>" + kFileAttributes +
                                "</Attributes></FileSet></IntegrityRule>";
        ASSERT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
        if (c.badRegEx) {
            wxSQLite3Statement update = Db().PrepareStatement("UPDATE FileSets SET directoryRegEx=?1;");
            update.Bind(1, W(c.badRegEx));
            update.ExecuteUpdate();
        }
        Scan(S::ScanBaseline, "File");
        std::vector<std::string> keys;
        for (const std::string& line : Current("File"))
            keys.push_back(line.substr(tree.size() + 1, line.find('|') - tree.size() - 1));
        EXPECT_EQ(keys, c.expected);
        const std::string agentEvents = OrvTest::ReadFile(work + "/agent_events.jsonl");
        EXPECT_EQ(agentEvents.find("8050") != std::string::npos, c.badRegEx != nullptr) << agentEvents;
    }
}

// A set whose base does not exist (a typo, a path not yet made, a file
// where a directory was meant) monitors nothing: the scan completes, the
// other sets are recorded, and one warning per set names the rule and the
// base, so the user can see why.
TEST_F(FileScanner, MissingSearchBaseIsWarnedOncePerSet)
{
    WriteFile(tree + "/present", "p");
    WriteFile(tree + "/afile", "f");
    struct Base
    {
        const char* name;
        const char* base;    // below the tree
        const char* logged;  // the base as the warning names it; nullptr: no warning
    } bases[] = {
        {"missing base", "/missing", "/missing"},
        {"missing base with a wildcard", "/typo/d*", "/typo"},
        {"a file as base", "/afile", "/afile"},
        {"base that exists", "", nullptr},
    };
    // Directories for the walk of the last set to be stopped in.
    for (int d = 0; d < 3; ++d) {
        const std::string dir = tree + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 4; ++f) WriteFile(dir + "/f" + std::to_string(f), "f");
    }
    std::string sets;
    for (const Base& b : bases)
        sets += std::string("<FileSet base=\"") + tree + b.base +
                "\"><Include key=\"**/present\"/><Attributes>" + kFileAttributes + "</Attributes></FileSet>";
    CIntegrityRule rule;
    const std::string xml = "<IntegrityRule id=\"9\" name=\"Typo rule\">" + sets + "</IntegrityRule>";
    ASSERT_TRUE(rule.FromXML(W(xml))) << xml;
    controller->AddRuleToDb(rule);

    std::mutex lock;
    std::vector<std::string> warnings;
    OrvCore::SetLogObserver([&](OrvCore::LogLevel level, const wxString&, const wxString& message) {
        if (level != OrvCore::LogLevel::Warning) return;
        std::lock_guard<std::mutex> hold(lock);
        warnings.push_back(message.utf8_string());
    });
    struct Reset
    {
        ~Reset() { OrvCore::SetLogObserver({}); }
    } reset;
    // A baseline, an incremental scan, and one stopped and resumed many
    // times (still one warning per set: the scan's, not each run's).
    for (int scan = 0; scan < 3; ++scan) {
        SCOPED_TRACE(scan == 0 ? "baseline" : scan == 1 ? "incremental" : "resumed incremental");
        {
            std::lock_guard<std::mutex> hold(lock);
            warnings.clear();
        }
        const int runs = Scan(scan == 0 ? S::ScanBaseline : S::ScanIncremental, "File",
                              [&](int run) -> CIntegrityScanThread* {
                                  auto* probe = new Probe<CFileIntegrityScanThread>(dom);
                                  if (scan == 2) probe->stopAfterFiles = 2 * (run + 1);
                                  return probe;
                              });
        if (scan == 2) {
            EXPECT_GT(runs, 3);
        }
        EXPECT_EQ(Current("File").size(), 1u);
        std::lock_guard<std::mutex> hold(lock);
        for (const Base& b : bases) {
            SCOPED_TRACE(b.name);
            const std::string base = tree + (b.logged ? b.logged : b.base);
            size_t count = 0;
            for (const std::string& line : warnings)
                if (line.find("Typo rule") != std::string::npos && line.find(base + " ") != std::string::npos)
                    ++count;
            EXPECT_EQ(count, b.logged ? 1u : 0u) << ::testing::PrintToString(warnings);
        }
    }
}

// Growing and shrinking compare a file's size with the size at its last
// recorded version; an unchanged version carries a moved size forward.
TEST_F(FileScanner, GrowingAndShrinkingFollowTheLastRecordedSize)
{
    StoreRule("FileSet", "", "<growing/><shrinking/>");
    const std::string file = tree + "/log";
    struct Step
    {
        const char* name;
        size_t size;
        std::vector<std::string> events;
        const char* current;  // name=value/internalValue of the current version
    } steps[] = {
        {"first version: both true", 10, {}, "growing=true/10,shrinking=true/10"},
        {"grown", 20, {"2:"}, "growing=true/20,shrinking=false/20"},
        {"same size keeps both true", 20, {"2:"}, "growing=true/20,shrinking=true/20"},
        {"grown again", 30, {"2:"}, "growing=true/30,shrinking=false/30"},
        {"grown, values unchanged: the size moves on", 40, {}, "growing=true/40,shrinking=false/40"},
        {"smaller than the moved size: not growing", 35, {"2:"}, "growing=false/35,shrinking=true/35"},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        WriteFile(file, std::string(s.size, 'x'));
        Scan(n++ == 0 ? S::ScanBaseline : S::ScanIncremental, "File");
        std::vector<std::string> expected;
        for (const std::string& e : s.events) expected.push_back(e + Key("log"));
        EXPECT_EQ(NewEvents(), expected);
        EXPECT_EQ(Text(std::string("SELECT group_concat(name||'='||value||'/'||internalValue, ',') FROM "
                                   "(SELECT a.* FROM Attributes a JOIN Entitys e ON "
                                   "a.entityId=e.entityId WHERE e.supercededBy ISNULL AND "
                                   "e.entityType='File' ORDER BY a.name);")),
                  s.current);
    }
}

// Files of /proc report size 0: they are read (never mapped) to their end
// and get the digest of what was read; the scan completes.
TEST_F(FileScanner, SizeZeroFilesOfProcAreReadToTheEnd)
{
    CIntegrityRule rule;
    const std::string xml =
        "<IntegrityRule id=\"8\" name=\"Proc\"><FileSet base=\"/proc/sys/kernel\"><Include key=\"ostype\"/>"
        "<Attributes><size/><sha256/></Attributes></FileSet></IntegrityRule>";
    ASSERT_TRUE(rule.FromXML(W(xml)));
    controller->AddRuleToDb(rule);
    Scan(S::ScanBaseline, "File");
    std::string ostype;
    {
        FILE* f = fopen("/proc/sys/kernel/ostype", "rb");
        ASSERT_NE(f, nullptr);
        char buffer[256];
        const size_t n = fread(buffer, 1, sizeof(buffer), f);
        fclose(f);
        ostype.assign(buffer, n);
    }
    ASSERT_FALSE(ostype.empty());
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(ostype.data(), ostype.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    EXPECT_EQ(Current("File"), std::vector<std::string>{"/proc/sys/kernel/ostype|sha256=" + hex + ",size=0"});
}

// The directory scanner's incremental scan: a new, a removed, a changed and
// a moved directory (with one below it), and nothing else.
TEST_F(FileScanner, DirectoryIncrementalScanReportsExactlyTheChanges)
{
    for (const char* dir : {"/mode", "/gone", "/dir1", "/dir1/inner", "/same\nname\xff"})
        ASSERT_EQ(mkdir((tree + dir).c_str(), 0755), 0);
    StoreRule("DirectorySet", "", kDirectoryAttributes);
    Scan(S::ScanBaseline, "Directory");
    ASSERT_EQ(Current("Directory"), Oracle(tree, false));
    NewEvents();

    ASSERT_EQ(mkdir((tree + "/new").c_str(), 0755), 0);
    ASSERT_EQ(rmdir((tree + "/gone").c_str()), 0);
    ASSERT_EQ(chmod((tree + "/mode").c_str(), 0700), 0);
    ASSERT_EQ(rename((tree + "/dir1").c_str(), (tree + "/dir2").c_str()), 0);
    Scan(S::ScanIncremental, "Directory");
    EXPECT_EQ(NewEvents(),
              (std::vector<std::string>{"1:" + Key("dir2"), "1:" + Key("dir2/inner"), "1:" + Key("new"),
                                        "2:" + Key("mode"), "3:" + Key("dir1"), "3:" + Key("dir1/inner"),
                                        "3:" + Key("gone")}));
    EXPECT_EQ(Current("Directory"), Oracle(tree, false));
}

// Paths near and beyond 4096 bytes: what can be reached is recorded, what
// cannot is never taken for gone, and the scans complete without events.
TEST_F(FileScanner, PathsBeyondPathMaxNeverFailOrFlap)
{
    const std::string component(200, 'p');
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t length = tree.size();
    for (int level = 0; level < 22; ++level) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        length += 1 + component.size();
        const int file = openat(fd, "f", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "x", 1), 1);
        close(file);
    }
    close(fd);
    ASSERT_GT(length, 4096u);
    StoreRule("FileSet", "", kFileAttributes);
    Scan(S::ScanBaseline, "File");
    const std::vector<std::string> baseline = Current("File");
    EXPECT_GE(baseline.size(), 19u);  // every f whose path fits
    for (const std::string& line : baseline) {
        if (line.find('|') < 4096) {
            EXPECT_NE(line.find("sha256="), std::string::npos) << line.substr(0, 80);
        }
    }
    NewEvents();
    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), std::vector<std::string>());
    EXPECT_EQ(Current("File"), baseline);
}

// A directory renamed while the walk is in its parent: its old name is gone
// when the walk gets there (nothing below it recorded, no failure), and the
// next scan finds the new name.
TEST_F(FileScanner, DirectoryRenamedDuringTheWalk)
{
    WriteFile(tree + "/f", "f");
    ASSERT_EQ(mkdir((tree + "/a-dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/b-dir").c_str(), 0755), 0);
    WriteFile(tree + "/a-dir/x", "x");
    WriteFile(tree + "/b-dir/y", "y");
    StoreRule("FileSet", "", kFileAttributes);
    bool renamed = false;
    Scan(S::ScanBaseline, "File", [&](int) -> CIntegrityScanThread* {
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->onFileMatched = [&] {
            if (!renamed) renamed = rename((tree + "/b-dir").c_str(), (tree + "/c-dir").c_str()) == 0;
        };
        return probe;
    });
    ASSERT_TRUE(renamed);
    std::vector<std::string> keys;
    for (const std::string& line : Current("File")) keys.push_back(line.substr(0, line.find('|')));
    EXPECT_EQ(keys, (std::vector<std::string>{tree + "/a-dir/x", tree + "/f"}));
    NewEvents();
    Scan(S::ScanIncremental, "File");
    EXPECT_EQ(NewEvents(), std::vector<std::string>{"1:" + Key("c-dir/y")});
    EXPECT_EQ(Current("File"), Oracle(tree, true));
}

// Hashing ahead of gathering: digests of the hashing threads are used, but
// never for a file that changed after it was hashed; the scanner's thread
// alone gives the same rows.
TEST_F(FileScanner, HashingAheadNeverGivesDigestsOfAnOlderFile)
{
    for (int i = 0; i < 40; ++i)
        WriteFile(tree + "/f" + std::to_string(100 + i), "content " + std::to_string(i));
    StoreRule("FileSet", "", kFileAttributes);
    size_t hashedAhead = 0;
    bool changed = false;
    Scan(S::ScanBaseline, "File", [&](int) -> CIntegrityScanThread* {
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->beforeGather = [&, probe](const wxString& key) {
            if (key.utf8_string() != Key("f101")) return;
            // Once the threads took f120 (and likely hashed it), it changes.
            for (int i = 0; i < 500 && probe->GetHashAheadClaimed() < 30; ++i) usleep(10000);
            EXPECT_GE(probe->GetHashAheadClaimed(), 30u);
            WriteFile(tree + "/f120", "CONTENT 20");
            changed = true;
        };
        probe->onExit = [&, probe] { hashedAhead += probe->GetHashedAheadCount(); };
        return probe;
    });
    EXPECT_TRUE(changed);
    EXPECT_GT(hashedAhead, 30u);
    EXPECT_EQ(Current("File"), Oracle(tree, true));

    // One thread only: the same rows.
    const std::vector<std::string> ahead = Current("File");
    NewEvents();
    Scan(S::ScanIncremental, "File", [&](int) -> CIntegrityScanThread* {
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->SetHashAheadThreads(0);
        return probe;
    });
    EXPECT_EQ(NewEvents(), std::vector<std::string>());
    EXPECT_EQ(Current("File"), ahead);
}

// A CPU limit holds for the scanner's thread and its hashing threads
// together, and the hashing threads keep working under it. The CPU time of
// the whole process during the scan is compared with the limit's share of the
// scan's wall time (with a little room for the files in flight).
TEST_F(FileScanner, CpuLimitHoldsForTheScannerAndItsHashingThreadsTogether)
{
    std::string content(2 << 20, 'x');
    for (int i = 0; i < 40; ++i) {
        content[static_cast<size_t>(i)] = 'y';
        WriteFile(tree + "/f" + std::to_string(100 + i), content);
    }
    StoreRule("FileSet", "", kFileAttributes);
    const int limit = 10;
    size_t hashedAhead = 0;
    auto cpuSeconds = [] {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Scan(S::ScanBaseline, "File", [&](int) -> CIntegrityScanThread* {
        auto* probe = new Probe<CFileIntegrityScanThread>(dom);
        probe->SetCPULimit(limit);
        probe->onExit = [&, probe] { hashedAhead += probe->GetHashedAheadCount(); };
        return probe;
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    EXPECT_EQ(Current("File"), Oracle(tree, true));
    EXPECT_GT(hashedAhead, 20u) << "the hashing threads were not used under the limit";
    // Twice the share leaves room for the test's own thread and a slow
    // (sanitized) build; threads outside the budget use several times it.
    EXPECT_LE(cpu, wall * limit / 100.0 * 2.0 + 0.03)
        << "cpu " << cpu << " s in " << wall << " s of wall time";
}
