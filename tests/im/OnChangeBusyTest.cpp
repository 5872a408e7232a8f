// The on-change object while another connection holds si.db's write lock (a
// scanner's transaction, which may last seconds, or longer under load): the
// notifications keep coming, so neither Change nor Update may wait for the
// lock as long as a connection's busy timeout allows; what could not be
// moved stays journalled and is moved once si.db is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
