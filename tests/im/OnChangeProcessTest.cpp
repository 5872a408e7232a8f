// Process starts and ends found by the on-change object's poll of the
// process list, with the host's clock and process list replaced, so that
// the poll's minute-long interval passes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "plugins/im/realtime/RtimMissCache.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"
#include "tests/im/OnChangeFixture.h"

using namespace OrvPluginIm;
using OrvTest::W;

namespace {

OrvCore::CHostMetaData Process(const char* path, const char* user, int pid, int parent, long long created)
{
    OrvCore::CHostMetaData record(wxString::Format("%s|%s|%s", path, user, path));
    record.AppendAttribute("path", path);
    record.AppendAttribute("user", user);
    record.AppendAttribute("pid", wxString::Format("%d", pid));
    record.AppendAttribute("parent", wxString::Format("%d", parent));
    record.AppendAttribute("created", wxString::Format("%lld", created));
    return record;
}

class ClockedOnChange : public CSystemIntegrityOnChangeThread
{
  public:
    using CSystemIntegrityOnChangeThread::CSystemIntegrityOnChangeThread;
    std::atomic<uint32_t> tick{1000};
    void SetProcesses(std::vector<OrvCore::CHostMetaData> processes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_processes = std::move(processes);
    }

  protected:
    uint32_t TickCount() const override { return tick; }
    bool QueryProcesses(OrvCore::CHostMetaDataQueryResult& result) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const OrvCore::CHostMetaData& p : m_processes) result.Add(p);
        return true;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<OrvCore::CHostMetaData> m_processes;
};

class OnChangeProcesses : public OrvTest::RulesAndTree
{
  protected:
    // Runs Update on another thread; false when it has not returned by the deadline.
    bool UpdateReturns(ClockedOnChange& object)
    {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread([&object, finished]() {
            object.Update();
            *finished = true;
        }).detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!*finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return *finished;
    }
};

}  // namespace

// With process sets, Update reports a started process (created, at its own
// start time, by its parent) and an ended one (deleted) through the journal
// while it holds the object's lock, and returns.
TEST_F(OnChangeProcesses, UpdateReportsStartsAndEndsWithoutDeadlock)
{
    StoreRule("<ProcessSet><Include key=\"/usr/bin/sleeper*\"/></ProcessSet>");
    ClockedOnChange object(dom, 60000, 600000);
    const OrvCore::CHostMetaData init = Process("/sbin/init", "root", 1, 0, 1000);
    object.SetProcesses({init});
    object.Open();
    ASSERT_TRUE(object.IsOpen());

    object.SetProcesses({init, Process("/usr/bin/sleeper", "bob", 100, 1, 5000),
                         Process("/usr/bin/other", "bob", 101, 1, 5000)});
    object.tick += 61000;
    ASSERT_TRUE(UpdateReturns(object)) << "Update did not return: the poll waits for its own lock";
    object.SetProcesses({init});
    object.tick += 61000;
    ASSERT_TRUE(UpdateReturns(object));
    object.Close();

    EXPECT_EQ(
        Text("SELECT group_concat(keyCanonical) FROM (SELECT DISTINCT keyCanonical FROM RealtimeChanges)"),
        "/usr/bin/sleeper|bob|/usr/bin/sleeper");
    EXPECT_EQ(
        Text("SELECT group_concat(change||' '||ifnull(user,'NULL')||' '||ifnull(process,'NULL'), ';') FROM "
             "(SELECT * FROM ChangeDetails ORDER BY whenChangedFirst)"),
        "1 root /sbin/init/1;3 NULL NULL");
    EXPECT_EQ(Scalar("SELECT min(whenChangedFirst) FROM ChangeDetails"), 5000);
}

// Without process sets the poll reports nothing.
TEST_F(OnChangeProcesses, NoProcessSetsNothingRecorded)
{
    StoreRule("<FileSet base=\"TREE\"><Attributes><size/></Attributes></FileSet>");
    ClockedOnChange object(dom, 60000, 600000);
    object.Open();
    object.SetProcesses({Process("/usr/bin/sleeper", "bob", 100, 1, 5000)});
    object.tick += 61000;
    ASSERT_TRUE(UpdateReturns(object));
    object.Close();
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges"), 0);
}
