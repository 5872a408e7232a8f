// CSystemIntegrityThread: construction, and the controller's connection to si.db.
#include "plugins/im/controller/SystemIntegrityThread.h"

#include <sqlite3.h>
#include <wx/thread.h>

#include <cstdio>

#include "core/Log.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThreadLegacy.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityThread";
}

const char* const CSystemIntegrityThread::s_Trace = "orp.im.ImThread";

CSystemIntegrityThread::CSystemIntegrityThread() : CSystemIntegrityThread(*OrvCore::CDom::This()) {}

CSystemIntegrityThread::CSystemIntegrityThread(const OrvCore::CDom& dom)
    : OrvCore::CRunnable(false, -1, false)
{
    SetDom(dom);
    ORV_TRACE(s_Trace, kSource, "CSystemIntegrityThread()");
    // cpus x "orp.im.SystemIntegrity.ThreadsPerCpu" scanners at once; 1 when
    // the setting is absent, not a number, or the product is not positive.
    long cpus = wxThread::GetCPUCount();
    if (cpus <= 0) cpus = 1;
    long long limit = 1;
    long long perCpu = 0;
    wxString perCpuText;
    if (GetDom().Get("orp.im.SystemIntegrity.ThreadsPerCpu", perCpu)) {
        limit = cpus * perCpu;
    } else if (GetDom().Get("orp.im.SystemIntegrity.ThreadsPerCpu", perCpuText) &&
               perCpuText.ToLongLong(&perCpu)) {
        limit = cpus * perCpu;  // the agent may seed the setting as text
    }
    m_scannersRunningLimit = limit > 0 ? static_cast<size_t>(limit) : 1;
    ORV_TRACE(s_Trace, kSource, "IM ScannersRunningLimit is %d", static_cast<int>(m_scannersRunningLimit));
    m_vmsafeGuest = GetDom().GET<bool>("orv.mode.vmsafeGuest");
    m_lastPseudoRealtimeEndTick = OrvCore::SystemTickCount();
}

CSystemIntegrityThread::~CSystemIntegrityThread()
{
    CloseSystemIntegrityDb();
}

bool CSystemIntegrityThread::OpenSystemIntegrityDb()
{
    if (!m_connection) {
        m_connection.reset(new CSystemIntegrityConnection(GetDom(), s_Trace,
                                                          CSystemIntegrityConnection::Mode::CreateOrOpen));
    }
    if (!m_connection->Open().IsOk()) return false;  // logged by the connection
    if (m_connection->AreStatementsPrepared()) return true;
    std::vector<wxString> texts(StmtCount);
    // The rules for which no current entity exists. The condition on the
    // entity is part of the join, so that a rule whose entities are all
    // history counts as having none.
    CSqlIntegrityRule rule;
    CSqlEntity entity;
    const wxString ruleId = rule.GetAttributeName(&rule.m_integrityRuleId);
    texts[StmtRulesWithoutEntities] = wxString::Format(
        "SELECT r.[%s],r.[%s] FROM [%ss] AS r LEFT JOIN [%ss] AS e ON e.[%s]=r.[%s] AND e.[%s] IS NULL "
        "WHERE e.[%s] IS NULL;",
        ruleId, rule.GetAttributeName(&rule.m_name), CSqlIntegrityRule::ElementName(),
        CSqlEntity::ElementName(), entity.GetAttributeName(&entity.m_integrityRuleId), ruleId,
        entity.GetAttributeName(&entity.m_supercededBy), entity.GetAttributeName(&entity.m_entityId));
    for (const wxString& text : texts) ORV_TRACE(s_Trace, kSource, "preparing %s", text);
    m_connection->PrepareStatements(texts);
    return true;
}

void CSystemIntegrityThread::CloseSystemIntegrityDb()
{
    if (!m_connection) return;
    m_connection->Close();
    m_connection.reset();
}

int CSystemIntegrityThread::TraceHandler(unsigned mask, void* /*context*/, void* p, void* /*x*/)
{
    if (mask == SQLITE_TRACE_STMT) {
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        printf("IM SQL [%s]\n", expanded ? expanded : sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
        sqlite3_free(expanded);
    } else if (mask == SQLITE_TRACE_CLOSE) {
        printf("IM DB CLOSE\n");
    }
    return 0;
}

long long CSystemIntegrityThread::MarkExistingEntitiesAsDeprecated(wxSQLite3Database& db,
                                                                   const wxString& condition)
{
    return CIntegrityScanThread::MarkExistingEntitiesAsDeprecated(db, condition);
}

}  // namespace OrvPluginIm
