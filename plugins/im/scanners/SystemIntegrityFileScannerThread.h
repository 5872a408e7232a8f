// CFileIntegrityScanThread: the scanner of "File" entities. It walks like the
// directory scanner (the walk is shared, SystemIntegrityFileScannerThread.Walk.cpp)
// but records the files of each directory, and adds the file attributes: size,
// blocks allocated and the content digests.
//
// Digests come from CContentHasher (pread windows, so a file truncated while
// it is read never raises SIGBUS; FIFOs, sockets and device nodes are never
// read; size-0 files are read with poll and a time limit). MD5 is never asked
// for while the cryptographic library runs in FIPS mode. A set that follows
// symbolic links has a link's target hashed; a set that does not has no
// digests for a link.
//
// Ownership: the scanner owns its hashers (one per combination of digests
// and link handling, made on first use) and its two growth statements
// (prepared at startup on its connection, finalized before it closes). Threads: the scanner's own thread.
// Errors: a file that cannot be read is recorded with what can be read (no
// digests); a file gone when it is gathered has its new rows dropped.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "plugins/im/scanners/ContentHasher.h"
#include "plugins/im/scanners/HashAhead.h"
#include "plugins/im/scanners/SystemIntegrityDirectoryScannerThread.h"

namespace OrvPluginIm {

class CFileIntegrityScanThread : public CDirectoryIntegrityScanThread
{
  public:
    explicit CFileIntegrityScanThread(const OrvCore::CDom& dom);

    wxString GetThreadName() const override { return wxT("CFileIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override;

    // Test hook: the read-mode time limit of the hashers made after the call.
    void SetContentPollTimeoutMs(int milliseconds) { m_pollTimeoutMs = milliseconds; }
    // The number of hashing threads working ahead of gathering (0: every
    // file is hashed on the scanner's thread). Before the thread starts.
    void SetHashAheadThreads(unsigned threads) { m_aheadThreads = threads; }
    // Files whose digests came from the hashing threads (for tests).
    size_t GetHashedAheadCount() const { return m_hashedAhead; }
    // Files handed to the hashing threads so far (scanner's thread only; for tests).
    size_t GetHashAheadClaimed() const { return m_ahead ? m_ahead->Claimed() : 0; }

  protected:
    wxString GetTraceMask() const override { return wxT("orp.im.scanner.file"); }
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override;
    void RecordAttribute(const wxString& key, const wxString& attributeName,
                         const OrvCore::Int64Set& entityIds) override;
    void ClearEntityAttributeData() override;

    // Prepares the growth statements (after the base's startup).
    bool OnThreadStartup() override;
    // Finalizes the growth statements before the base closes si.db.
    int OnExit() override;
    // Also where the scanner's thread charges its own CPU time to the budget
    // it shares with its hashing threads, and pauses while the total is over
    // the CPU limit (every check for a stop comes through here).
    bool TestDestroy(uint32_t milliseconds = 0, bool* woken = nullptr) override;
    // Growth tracking: an unchanged file whose size moved carries its new
    // size on the surviving version's growing and shrinking attributes, so
    // the next comparison is against it.
    void OnEntityUnchanged(CSqlEntity& old, const CSqlEntity& fresh) override;

    bool WantDirectories() const override { return false; }
    bool WantFiles() const override { return true; }
    bool FeaturesRequireFileOpen(const CSqlIncludeExcludeFeatures& features) const override;

    // Hashes rawPath with the chosen digests; false when the file is gone.
    bool HashFile(const std::string& rawPath, bool md5, bool sha1, bool sha256, bool followLinks);
    // Takes the digests of the current key from the hashing threads when
    // they hashed it and the file's status (m_status) is still the one they
    // read; false: hash it here (SystemIntegrityFileScannerThread.Contents.cpp).
    bool TakeHashedAhead(const wxString& key, int digestMask, HashResult& result);
    // Keeps the keys after the last one added flowing to the hashing threads.
    void TopUpHashAhead();
    void StopHashAhead();
    // Stores the digests of a read (Ok or Changed); false when the file is gone.
    bool ApplyHashResult(const wxString& key, const HashResult& result);
    // After the content was found gone: whether the entry itself (lstat) is
    // still there, so it is recorded without a digest (a link whose target
    // does not exist); false only for ENOENT or ENOTDIR of the entry.
    bool KeepWithoutDigest(const wxString& key, bool link);

    // ---- entities supplied from outside (SystemIntegrityFileScannerThread.External.cpp)
  public:
    // The text of the Lua call that asks the host's anti-malware module to
    // send the file entities of this machine: kind "baseline" or
    // "incremental", uuid the machine's identifier, written as a Lua string
    // literal (quotes, backslashes and control bytes escaped).
    static wxString EnqueueScript(const wxString& kind, const wxString& uuid);
    // The number the last enqueue call returned (for tests), -1 before.
    long long GetLastEnqueueResult() const { return m_lastEnqueueResult; }

  protected:
    // On a host in "orv.mode.vmsafeGuest" mode the files of the machine are
    // not walked: the scanner asks the host's anti-malware module for them
    // (RequestExternalEntities) and stores step 350000, whose entities then
    // arrive on the message bus. "orp.im.testExternalEntities" takes the
    // same path without the request. Otherwise the walk.
    bool OnMatchEntities() override;
    // A scanner that resumes step 350000 on a guest goes on with the queue
    // when this agent made the request (it is still being answered: asking
    // again would bring a second list after the step ended, and dropping
    // what is queued would lose entities); when the request died with an
    // earlier agent it asks again (repeats of what was recorded are
    // skipped). Then the base's step.
    bool OnProcessExternalEntities() override;
    // The settings-store key that marks the scan's request as made by this
    // agent (set after the request, removed when the step is over).
    wxString RequestedMark() const;
    // "growing" and "shrinking" (the internal value is the size) compare
    // with the size at the last recorded version as the walk does; "flags"
    // (bits 0x20 and 0x80 cleared) and "flagsAll" record the mask with the
    // names of its bits; any other name is the base's.
    bool ProcessExternalEntityAttribute(const CSqlEntity& entity, const OrvCore::Int64Set& entityIds,
                                        const CSqlAttribute& attribute) override;
    // Drops what is left on the queue from earlier requests, then runs the
    // enqueue call in the thread's Lua state. False (logged) when the call
    // fails or does not return the number 0.
    bool RequestExternalEntities();
    // Whether this scanner sent the request (or was told to take the
    // external path) in its own matching step.
    bool m_externalEntities = false;
    long long m_lastEnqueueResult = -1;
    // ---- end of entities supplied from outside

  private:
    // The size recorded for key at its last version (the internal value of
    // its growing or shrinking attribute, else its size), -1 when unknown.
    long long LookUpPreviousSize(const wxString& key);

    std::unique_ptr<wxSQLite3Statement> m_previousSizeStatement, m_growthUpdateStatement;
    long long m_previousSize = -1;
    // ---- hashing ahead: only the digests of one mask (the first met), only
    // files hashed without following links. Under a CPU limit the pool and
    // the scanner's thread charge one budget (m_cpuBudget), so the limit
    // holds for all of them together. Keys are compared by code point, the
    // order of the UTF-8 bytes si.db sorts them by.
    void ShareCpuWithHashingThreads();
    unsigned m_aheadThreads = 2;
    CCpuBudget m_cpuBudget;
    int64_t m_cpuCharged = 0;  // the scanner thread's CPU time when it last charged the budget
    int m_aheadMask = -1;
    std::unique_ptr<CContentHasher> m_aheadHasher;
    std::unique_ptr<CHashAhead> m_ahead;
    std::deque<wxString> m_aheadKeys;  // keys added and not taken, in order
    wxString m_aheadLastKey;
    bool m_aheadExhausted = false;
    size_t m_hashedAhead = 0;
    std::unique_ptr<wxSQLite3Statement> m_aheadStatement;

    std::map<int, std::unique_ptr<CContentHasher>> m_hashers;  // by digest mask and link handling
    int m_pollTimeoutMs = 10000;
    unsigned long long m_size = 0;
};

}  // namespace OrvPluginIm
