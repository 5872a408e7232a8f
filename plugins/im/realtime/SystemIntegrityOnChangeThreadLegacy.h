// CSystemIntegrityOnChangeThreadLegacy: the change journal run as a thread of
// the plugin's own, for hosts without a real-time monitoring engine. The
// controller creates it (CreateOnChangeThread), starts it with priority 50
// when real-time monitoring falls back to the legacy mode, and stops it with
// StopThread; it owns the object.
//
// The thread keeps the same journal as the on-change object
// (CSystemIntegrityOnChangeThread, which it owns and drives): it opens it on
// its own thread, moves settled changes into si.db and prunes the cache every
// half quiet time, polls the process list as often as the setting
// "orp.im.OnChange.ProcessCheckFrequency" says (at least every 5 s), and on
// exit moves every journalled change into si.db, so a stop (a rule change
// restarts the thread) loses nothing. A platform subclass feeds file changes
// through OnEntityChanged from StartMonitoring; on this platform
// (CSystemIntegrityOnChangeThreadUnix) there is none, so the thread records
// the starts and ends of processes that process sets watch.
//
// Threads: OnEntityChanged may be called from any thread (the journal
// serialises); IsIncluded and IsOurFile read the current rule view without
// the journal's lock and belong to the thread itself (its monitoring). As for
// every CRunnable, the owner stops and joins the thread before deleting it. Errors are logged by
// the journal; nothing throws out of the thread.
#pragma once

#include <memory>

#include "core/Runnable.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"

namespace OrvPluginIm {

class CSystemIntegrityOnChangeThreadLegacy : public OrvCore::CRunnable
{
  public:
    // A new thread of this platform (not started); the caller owns it.
    static CSystemIntegrityOnChangeThreadLegacy* CreateOnChangeThread(OrvCore::CDom& host, int quietTimeMs,
                                                                      int maxDelayMs);

    CSystemIntegrityOnChangeThreadLegacy(const OrvCore::CDom& host, int quietTimeMs, int maxDelayMs);
    ~CSystemIntegrityOnChangeThreadLegacy() override;

    wxString GetThreadName() const override { return wxT("CSystemIntegrityOnChangeThreadLegacy"); }

    // One notification (the platform's monitoring).
    bool OnEntityChanged(const OrvCore::CHostMetaData& record, int change, long long time,
                         const wxString& user, const wxString& process, const wxString& pid);
    bool IsIncluded(const wxString& type, const wxString& key, OrvCore::Int64Set& setIds, int& reason) const;
    bool IsIncluded(const OrvCore::CHostMetaData& record, OrvCore::Int64Set& setIds, int& reason) const;
    bool IsOurFile(const wxString& key) const;
    // Whether the journal is open (the thread has started its loop).
    bool IsJournalOpen() const { return m_journal->IsOpen(); }

  protected:
    // Waits between passes of the loop; a stop request ends the wait.
    virtual void OnMainLoopSleep(uint32_t milliseconds) = 0;
    // Starts the platform's file monitoring for the sets of a type.
    virtual void StartMonitoring(const CEntitySetInfoPtrList& sets) = 0;

    int OnRun() override;
    int OnExit() override;

  private:
    std::unique_ptr<CSystemIntegrityOnChangeThread> m_journal;
};

// This platform's legacy thread: no file monitoring of its own.
class CSystemIntegrityOnChangeThreadUnix : public CSystemIntegrityOnChangeThreadLegacy
{
  public:
    using CSystemIntegrityOnChangeThreadLegacy::CSystemIntegrityOnChangeThreadLegacy;

  protected:
    void OnMainLoopSleep(uint32_t milliseconds) override { TestDestroy(milliseconds); }
    void StartMonitoring(const CEntitySetInfoPtrList& sets) override { (void)sets; }
};

}  // namespace OrvPluginIm
