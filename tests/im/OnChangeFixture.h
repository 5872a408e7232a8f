// A work directory with a real si.db, rules stored as the controller stores
// them, a tree of real files to watch, and scans of it run by the real file
// and directory scanners: what the real-time tests compare with.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/scanners/FileKey.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

namespace OrvTest {

inline wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

inline void WriteTextFile(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

class RulesAndTree : public ::testing::Test
{
  protected:
    void SetUp() override { Fresh(); }
    void TearDown() override
    {
        if (controller) controller->CloseSystemIntegrityDb();
    }

    // A new tree, work directory and si.db (for each case of a table).
    void Fresh()
    {
        if (controller) controller->CloseSystemIntegrityDb();
        controller.reset();
        const std::string n = std::to_string(++m_fresh);
        work = tmp / ("work" + n);
        mkdir(work.c_str(), 0700);
        tree = tmp / ("tree" + n);
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        dbPath = tmp / ("si" + n + ".db");
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(dbPath));
        dom.Set("app.sqlite.busyTimeoutMs", 5000);
        controller.reset(new Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    std::string Text(const std::string& sql)
    {
        wxSQLite3ResultSet r = Db().ExecuteQuery(W(sql));
        return r.NextRow() ? r.GetAsString(0).utf8_string() : std::string();
    }

    // Stores a rule whose body (sets with their entries) is given as XML;
    // "TREE" in it stands for the tree's path.
    void StoreRule(std::string body, int id = 1, const std::string& name = "Rule")
    {
        for (size_t at; (at = body.find("TREE")) != std::string::npos;) body.replace(at, 4, tree);
        OrvPluginIm::CIntegrityRule rule;
        const std::string xml = "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"" + name +
                                "\" allowOnChange=\"true\">" + body + "</IntegrityRule>";
        ASSERT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
    }

    // A baseline of the entity type, run by its real scanner to its end.
    void Baseline(const std::string& entityType)
    {
        OrvTest::ScanStart start;
        start.type = OrvPluginIm::CIntegrityScanThread::ScanBaseline;
        start.entityTypes = {entityType};
        const OrvTest::OpenedScan scan = OrvTest::OpenScan(Db(), start);
        for (int run = 0; run < 50; ++run) {
            OrvPluginIm::CSqlSubscan stored;
            stored.m_subscanId = scan.subscanId;
            ASSERT_TRUE(stored.SQLLoad(Db(), OrvPluginIm::CSqlSubscans::ElementName()));
            if (stored.m_scanStep == OrvPluginIm::CIntegrityScanThread::StepFinished) {
                Db().ExecuteUpdate(
                    W("UPDATE Scans SET endTime=1 WHERE scanId=" + std::to_string(scan.scanId)));
                return;
            }
            std::unique_ptr<OrvPluginIm::CIntegrityScanThread> scanner(
                OrvPluginIm::CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, stored));
            ASSERT_NE(scanner, nullptr);
            scanner->SetSubscan(stored);
            ASSERT_TRUE(scanner->start());
            scanner->join();
        }
        FAIL() << "the scan did not finish";
    }

    // The keys of the current versions of the type.
    std::vector<std::string> Recorded(const std::string& entityType)
    {
        std::vector<std::string> keys;
        wxSQLite3Statement select = Db().PrepareStatement(
            "SELECT keyCanonical FROM Entitys WHERE entityType=?1 AND supercededBy ISNULL;");
        select.Bind(1, W(entityType));
        wxSQLite3ResultSet r = select.ExecuteQuery();
        while (r.NextRow()) keys.push_back(r.GetAsString(0).utf8_string());
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    TempDir tmp;
    std::string work, tree, dbPath;
    OrvCore::CDom dom;
    std::unique_ptr<Controller> controller;
    int m_fresh = 0;
};

}  // namespace OrvTest
