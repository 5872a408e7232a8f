/*
 * Drives an owned CSystemIntegrityOnChangeThread as a thread. The constructor sets the journal up
 * for legacy behaviour. OnRun opens the journal on the thread itself, starts the platform's
 * monitoring for the directory and file sets, and then loops: it calls Update and sleeps for the
 * interval Update returns. OnExit closes the journal. The notification and inclusion calls forward
 * straight to the journal, and each notification is traced on entry and exit under "imlock".
 */
#include "plugins/im/realtime/SystemIntegrityOnChangeThreadLegacy.h"

#include "core/Log.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityOnChangeThreadLegacy";
}

CSystemIntegrityOnChangeThreadLegacy* CSystemIntegrityOnChangeThreadLegacy::CreateOnChangeThread(
    OrvCore::CDom& host, int quietTimeMs, int maxDelayMs)
{
    // On this platform the factory always builds the Unix subclass, whose monitoring hook does
    // nothing.
    return new CSystemIntegrityOnChangeThreadUnix(host, quietTimeMs, maxDelayMs);
}

CSystemIntegrityOnChangeThreadLegacy::CSystemIntegrityOnChangeThreadLegacy(const OrvCore::CDom& host,
                                                                           int quietTimeMs, int maxDelayMs)
    : m_journal(new CSystemIntegrityOnChangeThread(host, quietTimeMs, maxDelayMs))
{
    // Stores the host so that GetDom() in OnRun, which asks whether the host is exiting, reads
    // this host.
    SetDom(host);
    // The thread polls processes as often as its setting says.
    m_journal->SetProcessCheckFloor(0);
    // An entity some set already records is journalled for those sets.
    m_journal->SetLookUpRecordedEntities(true);
}

CSystemIntegrityOnChangeThreadLegacy::~CSystemIntegrityOnChangeThreadLegacy() = default;

int CSystemIntegrityOnChangeThreadLegacy::OnRun()
{
    ORV_TRACE(CSystemIntegrityOnChangeThread::s_Trace, kSource, "OnRun()");
    m_journal->Open();
    // A failed Open ends the thread's work at once, without starting monitoring or entering the
    // loop.
    if (!m_journal->IsOpen()) return 0;
    // A type info is null when Open built none. Each set list is handed to monitoring once, before
    // the loop, and is not read again while the loop runs.
    if (m_journal->DirectoryInfo()) StartMonitoring(m_journal->DirectoryInfo()->SetInfos());
    if (m_journal->FileInfo()) StartMonitoring(m_journal->FileInfo()->SetInfos());
    // TestDestroy(0) only checks for a stop request without waiting. Either an exiting host or a
    // stop request ends the loop.
    while (!GetDom().ShouldExit(0) && !TestDestroy(0)) {
        const uint32_t sleep = m_journal->Update();
        // Update's return value paces the loop, and a stop request cuts the sleep short.
        OnMainLoopSleep(sleep);
    }
    return 0;
}

int CSystemIntegrityOnChangeThreadLegacy::OnExit()
{
    // Every journalled change, settled or not, goes to si.db.
    m_journal->Close();
    return 0;
}

bool CSystemIntegrityOnChangeThreadLegacy::OnEntityChanged(const OrvCore::CHostMetaData& record, int change,
                                                           long long time, const wxString& user,
                                                           const wxString& process, const wxString& pid)
{
    ORV_TRACE("imlock", kSource, "OnEntityChanged Begin");
    const bool recorded = m_journal->OnEntityChanged(record, change, time, user, process, pid);
    ORV_TRACE("imlock", kSource, "OnEntityChanged End");
    return recorded;
}

bool CSystemIntegrityOnChangeThreadLegacy::IsIncluded(const wxString& type, const wxString& key,
                                                      OrvCore::Int64Set& setIds, int& reason) const
{
    return m_journal->IsIncluded(type, key, setIds, reason);
}

bool CSystemIntegrityOnChangeThreadLegacy::IsIncluded(const OrvCore::CHostMetaData& record,
                                                      OrvCore::Int64Set& setIds, int& reason) const
{
    return m_journal->IsIncluded(record, setIds, reason);
}

bool CSystemIntegrityOnChangeThreadLegacy::IsOurFile(const wxString& key) const
{
    return m_journal->IsOurFile(key);
}

}  // namespace OrvPluginIm
