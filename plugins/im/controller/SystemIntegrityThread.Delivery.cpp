// Delivery operations of the controller that the host and the rule processing
// call at class level, each on a short-lived connection of its own.
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "core/Log.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

void CSystemIntegrityThread::GetNames(OrvCore::CDom& dom)
{
    CSystemIntegrityConnection connection(dom, s_Trace, CSystemIntegrityConnection::Mode::OpenExisting);
    if (!connection.Open().IsOk()) return;  // logged by the connection
    const CImStatus status = RunImOperation(wxT("getNames() error accessing si.db"), [&] {
        CSqlIntegrityRules rules;
        {
            wxSQLite3ResultSet rows = connection.Db().ExecuteQuery(
                wxString::Format(wxT("SELECT * FROM [%s];"), CSqlIntegrityRules::ElementName()));
            rules.SQLLoad(rows);
        }
        // The map is replaced only once the rules were read.
        ClearRuleIDandNameMap();
        for (size_t i = 0; i < rules.GetCount(); ++i) {
            const CSqlIntegrityRule& rule = *rules.Item(i);
            AddRuleIDandName(rule.m_integrityRuleId, rule.m_identifier + wxT(" - ") + rule.m_name);
        }
    });
    if (!status)
        dom.AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error, status.GetMessage());
    connection.Close();
}

}  // namespace OrvPluginIm
