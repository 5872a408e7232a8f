// The legacy on-change thread on this platform: a real thread over a real
// si.db, polling the real process list, records the start and the end of a
// process that a process set watches and moves them into si.db; a stop
// moves what is still journalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "plugins/im/realtime/SystemIntegrityOnChangeThreadLegacy.h"
#include "tests/im/OnChangeFixture.h"

using namespace OrvPluginIm;

namespace {

class OnChangeLegacy : public OrvTest::RulesAndTree
{
  protected:
    // Waits until the query's value reaches at least count.
    bool WaitFor(const std::string& sql, long long count, int seconds = 30)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Scalar(sql) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

}  // namespace

TEST_F(OnChangeLegacy, RecordsProcessStartsAndEnds)
{
    // A command line no other process has.
    const std::string argument = "3" + std::to_string(getpid()) + ".25";
    StoreRule("<ProcessSet><Include key=\"*|sleep " + argument + "\"/></ProcessSet>");
    dom.Set("orp.im.OnChange.ProcessCheckFrequency", 5LL);
    std::unique_ptr<CSystemIntegrityOnChangeThreadLegacy> thread(
        CSystemIntegrityOnChangeThreadLegacy::CreateOnChangeThread(dom, 200, 1000));
    ASSERT_TRUE(thread->start(50, true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thread->IsJournalOpen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(thread->IsJournalOpen());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execlp("sleep", "sleep", argument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string created =
        "SELECT count(*) FROM ChangeDetails d JOIN RealtimeChanges c USING "
        "(realtimeChangeId) WHERE c.entityType='Process' AND d.change=1";
    EXPECT_TRUE(WaitFor(created, 1)) << "the start reached si.db";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The end is journalled at the next poll; the stop moves it even before it settles.
    const std::string deleted = "SELECT count(*) FROM ChangeDetails WHERE change=3";
    const auto pollDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    while (std::chrono::steady_clock::now() < pollDeadline && Scalar(deleted) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(thread->StopThread("test"));
    EXPECT_EQ(Scalar(deleted), 1);
    EXPECT_EQ(Scalar(created), 1);
    EXPECT_EQ(Text("SELECT DISTINCT keyCanonical FROM RealtimeChanges").find("|sleep " + argument) !=
                  std::string::npos,
              true);
}

// A stop (the controller restarts the thread on every rule change) moves the
// changes still waiting for their quiet time into si.db.
TEST_F(OnChangeLegacy, StopMovesWhatIsJournalled)
{
    StoreRule("<ProcessSet><Include key=\"/opt/tool|*\"/></ProcessSet>");
    std::unique_ptr<CSystemIntegrityOnChangeThreadLegacy> thread(
        CSystemIntegrityOnChangeThreadLegacy::CreateOnChangeThread(dom, 60000, 600000));
    ASSERT_TRUE(thread->start(50, true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thread->IsJournalOpen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(thread->IsJournalOpen());
    OrvCore::CHostMetaData started(wxT("/opt/tool|bob|/opt/tool --run"));
    started.SetType(wxT("Process"));
    EXPECT_TRUE(thread->OnEntityChanged(started, 1, 1234, wxT("bob"), wxT("/bin/sh"), wxT("1")));
    OrvCore::CHostMetaData other(wxT("/opt/other|bob|/opt/other"));
    other.SetType(wxT("Process"));
    EXPECT_FALSE(thread->OnEntityChanged(other, 1, 1234, wxT("bob"), wxT("/bin/sh"), wxT("1")));
    ASSERT_TRUE(thread->StopThread("test"));
    EXPECT_EQ(
        Text(
            "SELECT c.keyCanonical||' '||d.change||' '||d.whenChangedFirst||' '||d.user||' '||d.process FROM "
            "RealtimeChanges c JOIN ChangeDetails d USING (realtimeChangeId)"),
        "/opt/tool|bob|/opt/tool --run 1 1234 bob /bin/sh/1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges"), 1);
}

// A key that some set already records in si.db (a current version) is
// journalled for the sets of its current versions without consulting the
// rules; a superseded version does not count.
TEST_F(OnChangeLegacy, RecordedEntitiesKeepTheirSets)
{
    StoreRule("<ProcessSet><Include key=\"/opt/tool|*\"/></ProcessSet>");
    Db().ExecuteUpdate(
        "INSERT INTO Entitys (entityType, entitySetId, keyCanonical, supercededBy) VALUES "
        "('Process', 777, '/opt/kept|bob|x', NULL), ('Process', 778, '/opt/kept|bob|x', 5), "
        "('Process', 779, '/opt/old|bob|x', 5);");
    std::unique_ptr<CSystemIntegrityOnChangeThreadLegacy> thread(
        CSystemIntegrityOnChangeThreadLegacy::CreateOnChangeThread(dom, 60000, 600000));
    ASSERT_TRUE(thread->start(50, true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thread->IsJournalOpen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(thread->IsJournalOpen());
    for (const char* key : {"/opt/kept|bob|x", "/opt/old|bob|x"}) {
        OrvCore::CHostMetaData record{wxString(key)};
        record.SetType(wxT("Process"));
        thread->OnEntityChanged(record, 2, 1000, wxString(), wxString(), wxString());
    }
    ASSERT_TRUE(thread->StopThread("test"));
    EXPECT_EQ(Text("SELECT group_concat(keyCanonical||' '||entitySetIds) FROM RealtimeChanges"),
              "/opt/kept|bob|x (777)");
}
