// The on-change object while another connection holds si.db's write lock (a
// scanner's transaction, which may last seconds, or longer under load): the
// notifications keep coming, so neither Change nor Update may wait for the
// lock as long as a connection's busy timeout allows; what could not be
// moved stays journalled and is moved once si.db is free. Close and Open
// wait the whole busy timeout, and when even that is not enough the changes
// are kept for the next object, never dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <wx/filefn.h>

#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"
#include "tests/im/OnChangeFixture.h"

using namespace OrvPluginIm;
using OrvTest::W;

namespace {

class OnChangeBusy : public OrvTest::RulesAndTree
{
  protected:
    bool Change(CSystemIntegrityOnChangeThread& journal, const std::string& name)
    {
        OrvCore::CHostMetaData record(W(tree + "/" + name));
        record.SetType(wxT("File"));
        return journal.OnEntityChanged(record, CSystemIntegrityOnChangeThread::ChangeCreate, 0, wxT("root"),
                                       wxT("/bin/sh"), wxT("1"));
    }
};

}  // namespace

TEST_F(OnChangeBusy, UpdateDoesNotWaitOutTheBusyTimeoutWhileAScannerWrites)
{
    StoreRule("<FileSet base=\"TREE\"><Attributes><size/></Attributes></FileSet>");
    dom.Set("app.sqlite.busyTimeoutMs", 60000);  // as long as an agent may wait elsewhere
    CSystemIntegrityOnChangeThread journal(dom, 0, 1000);
    journal.Open();
    ASSERT_TRUE(journal.IsOpen());
    ASSERT_TRUE(Change(journal, "before"));

    wxSQLite3Database writer;
    writer.Open(W(dbPath));
    writer.ExecuteUpdate("BEGIN IMMEDIATE;");  // held like a scanner's transaction

    std::atomic<int> updates(0);
    std::thread updater([&] {
        for (int i = 0; i < 3; ++i) {
            journal.Update();
            ++updates;
        }
    });
    const bool returned = OrvTest::WaitFor([&] { return updates.load() == 3; }, std::chrono::seconds(20));
    EXPECT_TRUE(returned) << "Update waited for si.db's write lock";
    int changed = 0;
    for (int i = 0; returned && i < 50; ++i) changed += Change(journal, "during" + std::to_string(i)) ? 1 : 0;
    writer.ExecuteUpdate("COMMIT;");
    updater.join();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 0) << "nothing moved while si.db was locked";

    // Once si.db is free, the next Update moves every journalled change, once.
    EXPECT_TRUE(OrvTest::WaitFor(
        [&] {
            journal.Update();
            return Scalar("SELECT COUNT(*) FROM RealtimeChanges;") == 1 + changed;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ChangeDetails;"), 1 + changed);
    EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT keyCanonical) FROM RealtimeChanges;"), 1 + changed);
    journal.Close();
    writer.Close();
}

// Close moves every journalled change; when si.db stays locked beyond the
// busy timeout the changes are kept in the journal file, which the next Open
// moves; when si.db is still locked then, that object journals them itself
// and moves them with its own changes. With the journal in memory and in a
// file alike.
TEST_F(OnChangeBusy, ChangesThatCloseOrOpenCannotMoveAreKeptForTheNextMove)
{
    struct Case
    {
        const char* name;
        bool inMemory;
        bool lockedAtOpen;  // the next Open finds si.db locked too
    };
    const Case cases[] = {
        {"memory journal, next Open free", true, false},
        {"memory journal, next Open locked", true, true},
        {"journal file, next Open free", false, false},
        {"journal file, next Open locked", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        StoreRule("<FileSet base=\"TREE\"><Attributes><size/></Attributes></FileSet>");
        dom.Set("app.sqlite.busyTimeoutMs", 300);
        dom.Set("orp.im.OnChange.UseMemoryDb", c.inMemory ? 1LL : 0LL);
        wxSQLite3Database writer;
        writer.Open(W(dbPath));
        {
            CSystemIntegrityOnChangeThread journal(dom, 0, 1000);
            journal.Open();
            ASSERT_TRUE(journal.IsOpen());
            ASSERT_EQ(journal.JournalInMemory(), c.inMemory);
            for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Change(journal, name)) << name;
            writer.ExecuteUpdate("BEGIN IMMEDIATE;");  // a scanner's long transaction
            journal.Close();
            writer.ExecuteUpdate("COMMIT;");
        }
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 0)
            << "nothing moved while si.db was locked";

        CSystemIntegrityOnChangeThread next(dom, 0, 1000);
        if (c.lockedAtOpen) writer.ExecuteUpdate("BEGIN IMMEDIATE;");
        next.Open();
        ASSERT_TRUE(next.IsOpen());
        if (c.lockedAtOpen) {
            writer.ExecuteUpdate("COMMIT;");
            EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RealtimeChanges;"), 0);
            ASSERT_TRUE(Change(next, "d"));
            EXPECT_TRUE(OrvTest::WaitFor(
                [&] {
                    next.Update();
                    return Scalar("SELECT COUNT(*) FROM RealtimeChanges;") >= 4;
                },
                std::chrono::seconds(20)));
        }
        std::vector<std::string> expected;
        for (const char* name : {"a", "b", "c", "d"})
            if (name[0] != 'd' || c.lockedAtOpen) expected.push_back(tree + "/" + name);
        std::vector<std::string> keys;
        {
            wxSQLite3ResultSet rows = Db().ExecuteQuery(
                "SELECT r.keyCanonical FROM RealtimeChanges r JOIN ChangeDetails d ON "
                "d.realtimeChangeId=r.realtimeChangeId ORDER BY 1;");
            while (rows.NextRow()) keys.push_back(rows.GetAsString(0).utf8_string());
        }
        EXPECT_EQ(keys, expected) << "each change once, with its detail";
        next.Close();
        EXPECT_FALSE(wxFileExists(next.JournalPath())) << "the journal file is gone once its changes moved";
        writer.Close();
    }
}
