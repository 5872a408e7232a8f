// Process starts and ends end to end: the on-change object's poll of the
// process list journals them, Close moves them into si.db, and a realtime
// scan of the process scanner records them and reports them. Both read the
// same fake /proc below a temp directory (the scanners through their root
// setting, the on-change object through its replaced process query), and the
// object's clock is replaced so that the poll's minute passes at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"
#include "tests/im/OnChangeFixture.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using OrvTest::W;

namespace {

class FakeProcOnChange : public CSystemIntegrityOnChangeThread
{
  public:
    FakeProcOnChange(const OrvCore::CDom& dom, const std::string& root)
        : CSystemIntegrityOnChangeThread(dom, 0, 1000), m_root(W(root))
    {
    }
    std::atomic<uint32_t> tick{1000};

  protected:
    uint32_t TickCount() const override { return tick; }
    bool QueryProcesses(OrvCore::CHostMetaDataQueryResult& result) const override
    {
        const wxString options = wxT("integrityFormat");
        return OrvCore::GetHmdRunningProcesses(result, 1, &options, m_root);
    }

  private:
    wxString m_root;
};

class OnChangeProcessScan : public OrvTest::RulesAndTree
{
  protected:
    void SetUp() override
    {
        RulesAndTree::SetUp();
        root = tmp / "root";
        for (const std::string& d : {root, root + "/proc", root + "/etc"}) mkdir(d.c_str(), 0755);
        OrvTest::WriteTextFile(root + "/proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        OrvTest::WriteTextFile(root + "/etc/passwd",
                               "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33:www:/var/www:/bin/false\n");
        OrvTest::WriteTextFile(root + "/etc/group", "root:x:0:\nwww-data:x:33:\n");
        dom.Set(CHostMetaDataIntegrityScanThread::s_RootSetting, W(root));
        WriteProcess(1, "systemd", 0, std::string("/sbin/init\0splash\0", 18), "/usr/lib/systemd/systemd");
        WriteProcess(50, "sshd", 0, std::string("/usr/sbin/sshd\0-D\0", 18), "/usr/sbin/sshd");
    }

    // A fake /proc/<pid>.
    void WriteProcess(int pid, const std::string& comm, int uid, const std::string& cmdline,
                      const std::string& exe)
    {
        const long long hz = sysconf(_SC_CLK_TCK);
        const std::string p = root + "/proc/" + std::to_string(pid);
        mkdir(p.c_str(), 0755);
        const std::string id = std::to_string(uid);
        OrvTest::WriteTextFile(p + "/stat", std::to_string(pid) + " (" + comm +
                                                ") S 1 0 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                                std::to_string(10 * hz + pid) +
                                                " 1000 200 18446744073709551615 0 0\n");
        OrvTest::WriteTextFile(p + "/status", "Name:\t" + comm + "\nUid:\t" + id + "\t" + id + "\t" + id +
                                                  "\t" + id + "\nGid:\t" + id + "\t" + id + "\t" + id + "\t" +
                                                  id + "\nThreads:\t1\n");
        OrvTest::WriteTextFile(p + "/cmdline", cmdline);
        ASSERT_EQ(symlink(exe.c_str(), (p + "/exe").c_str()), 0);
    }
    void EndProcess(int pid)
    {
        const std::string p = root + "/proc/" + std::to_string(pid);
        for (const char* f : {"/stat", "/status", "/cmdline", "/exe"}) unlink((p + f).c_str());
        rmdir(p.c_str());
    }

    // A realtime scan of the type run to its end, as the controller would.
    void RealtimeScan(const std::string& entityType)
    {
        const long long subscanId =
            OrvTest::StartScan(Db(), CIntegrityScanThread::ScanRealtime, entityType, {});
        for (int run = 0; run < 20; ++run) {
            OrvPluginIm::CSqlSubscan stored;
            stored.m_subscanId = subscanId;
            ASSERT_TRUE(stored.SQLLoad(Db(), OrvPluginIm::CSqlSubscans::ElementName()));
            if (stored.m_scanStep == CIntegrityScanThread::StepFinished) return;
            std::unique_ptr<CIntegrityScanThread> scanner(
                CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, stored));
            ASSERT_NE(scanner, nullptr);
            ASSERT_TRUE(scanner->start());
            scanner->join();
            ASSERT_FALSE(scanner->WasAborted());
        }
        FAIL() << "the realtime scan did not finish";
    }

    // Events since the last call as "change:key|user", sorted.
    std::vector<std::string> NewEvents()
    {
        std::vector<std::string> events;
        wxSQLite3ResultSet r = Db().ExecuteQuery(wxString::Format(
            "SELECT change || ':' || key || '|' || ifnull(user,'') FROM IntegrityEvents WHERE "
            "integrityEventId>%lld AND change<5 ORDER BY 1;",
            m_lastEvent));
        while (r.NextRow()) events.push_back(r.GetAsString(0).utf8_string());
        m_lastEvent = Scalar("SELECT ifnull(max(integrityEventId),0) FROM IntegrityEvents;");
        return events;
    }

    // The journal's poll after a minute, then everything moved into si.db.
    void PollAndMove(FakeProcOnChange& journal)
    {
        journal.tick += 61000;
        journal.Update();
        journal.MoveOnChangeRecords(true);
    }

    std::string root;
    long long m_lastEvent = 0;
};

}  // namespace

// A process that starts is recorded with the attributes its set monitors
// and reported as created (by its parent's user); when it ends, its version
// is retired and it is reported as deleted; the processes that ran all along
// are not touched, and no record stays behind.
TEST_F(OnChangeProcessScan, StartsAndEndsBecomeVersionsAndEvents)
{
    StoreRule(
        "<ProcessSet><Include key=\"/usr/sbin/*\"/><Attributes><path/><commandLine/><user/></Attributes>"
        "</ProcessSet>");
    Baseline("Process");
    const std::vector<std::string> before = Recorded("Process");
    ASSERT_EQ(before.size(), 1u) << "only sshd is below /usr/sbin";
    const long long versions = Scalar("SELECT COUNT(*) FROM Entitys WHERE entityType='Process';");

    FakeProcOnChange journal(dom, root);
    journal.Open();
    ASSERT_TRUE(journal.IsOpen());
    WriteProcess(70, "nginx", 33, std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 31), "/usr/sbin/nginx");
    WriteProcess(71, "bash", 0, std::string("/bin/bash\0", 10), "/bin/bash");  // no set watches it
    PollAndMove(journal);
    ASSERT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 1);

    RealtimeScan("Process");
    std::vector<std::string> now = Recorded("Process");
    ASSERT_EQ(now.size(), 2u);
    const std::string started = now[0] == before[0] ? now[1] : now[0];
    EXPECT_NE(started.find("/usr/sbin/nginx"), std::string::npos) << started;
    EXPECT_EQ(NewEvents(), std::vector<std::string>{"1:" + started + "|root"});
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys e JOIN Attributes a ON a.entityId=e.entityId WHERE "
                     "e.supercededBy ISNULL AND e.keyCanonical='" +
                     started + "' AND a.name='path' AND a.value='/usr/sbin/nginx';"),
              1)
        << "the new version holds the attributes its set monitors";
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 0);

    EndProcess(70);
    EndProcess(71);
    PollAndMove(journal);
    RealtimeScan("Process");
    EXPECT_EQ(Recorded("Process"), before);
    EXPECT_EQ(NewEvents(), std::vector<std::string>{"3:" + started + "|"});
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE entityType='Process';") - versions, 1)
        << "one version for the process that came and went";
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 0);

    // Started and ended before the changes were scanned: both are reported,
    // and nothing of it stays current.
    WriteProcess(80, "nginx", 33, std::string("/usr/sbin/nginx\0-t\0", 20), "/usr/sbin/nginx");
    journal.tick += 61000;
    journal.Update();
    EndProcess(80);
    PollAndMove(journal);
    RealtimeScan("Process");
    EXPECT_EQ(Recorded("Process"), before);
    const std::vector<std::string> events = NewEvents();
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0].substr(0, 18), "1:/usr/sbin/nginx|") << events[0];
    EXPECT_EQ(events[1].substr(0, 18), "3:/usr/sbin/nginx|") << events[1];
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy>0 AND supercededBy<=entityId;"), 0);
    journal.Close();
}
