// Hashing ahead of gathering: a small pool of hashing threads (CHashAhead)
// reads and hashes the files of the keys that gathering will reach next, in
// key order, while the scanner's thread does the database work. A result is
// used only when the file's status at gathering is the one the hashing
// thread read; anything else is hashed again on the scanner's thread.
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"

#include <string>

#include "core/Log.h"
#include "core/SqliteStatement.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scanners/FileKey.h"

namespace OrvPluginIm {

namespace {
// Files hashed beyond the one being gathered: enough that the threads stay
// ahead across a run of large files, so the scanner's thread rarely waits
// (128 left it waiting about a tenth of the gathering of /usr/share; a place
// holds a path and its digests, about 200 bytes).
const size_t kLookahead = 1024;
const int kBatch = 128;  // keys read ahead per query

// The key in a column: an ASCII key (most) widened from its bytes, others
// through the result set's conversion, which measured, converted and
// allocated for every key (about 5,000 instructions a key).
void ReadKey(wxSQLite3ResultSet& rows, int column, wxString& key)
{
    int length = 0;
    const unsigned char* bytes = rows.GetBlob(column, length);
    if (!bytes) {
        key = rows.GetString(column);
        return;
    }
    thread_local std::wstring wide;
    wide.resize(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        if (bytes[i] == 0 || bytes[i] >= 0x80) {
            key = rows.GetString(column);
            return;
        }
        wide[static_cast<size_t>(i)] = static_cast<wchar_t>(bytes[i]);
    }
    key.assign(wide.data(), wide.size());
}
}  // namespace

void CFileIntegrityScanThread::StopHashAhead()
{
    m_ahead.reset();  // cancels and joins the hashing threads
    m_aheadKeys.clear();
    if (m_aheadStatement) m_aheadStatement->Finalize();
    m_aheadStatement.reset();
}

void CFileIntegrityScanThread::TopUpHashAhead()
{
    while (!m_aheadExhausted && m_aheadKeys.size() < 2 * kLookahead) {
        OrvCore::CSqliteStatementUse use(*m_aheadStatement);
        use->Bind(1, wxLongLong(m_highestEntityIdAtStartOfScan));
        use->Bind(2, GetEntityType());
        use->Bind(3, m_aheadLastKey);
        use->Bind(4, kBatch);
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        int count = 0;
        while (rows.NextRow()) {
            ReadKey(rows, 0, m_aheadLastKey);
            m_ahead->Add(CFileKey::KeyToRaw(m_aheadLastKey));
            m_aheadKeys.push_back(m_aheadLastKey);
            ++count;
        }
        if (count < kBatch) m_aheadExhausted = true;
    }
}

bool CFileIntegrityScanThread::TestDestroy(uint32_t milliseconds, bool* woken)
{
    ShareCpuWithHashingThreads();
    return CDirectoryIntegrityScanThread::TestDestroy(milliseconds, woken);
}

void CFileIntegrityScanThread::ShareCpuWithHashingThreads()
{
    if (!m_ahead || OrvCore::CRunnable::This() != this) return;
    m_cpuBudget.SetLimit(GetCPULimit());  // the controller may change it while the scan runs
    if (!m_cpuBudget.IsLimited()) return;
    const int64_t cpu = CCpuBudget::ThreadCpuNs();
    const int64_t resumeAt = m_cpuBudget.Charge(cpu - m_cpuCharged, CCpuBudget::MonotonicNs());
    m_cpuCharged = cpu;
    if (resumeAt <= 0) return;
    // Over the shared limit: wait (a stop ends the wait) until the total of
    // all the scanner's threads is back under it.
    const int64_t pauseNs = resumeAt - CCpuBudget::MonotonicNs();
    if (pauseNs > 0) Wait(static_cast<uint32_t>(pauseNs / 1000000 + 1), nullptr);
}

bool CFileIntegrityScanThread::TakeHashedAhead(const wxString& key, int digestMask, HashResult& result)
{
    if (m_aheadThreads == 0 || digestMask == 0) return false;
    if (m_scanType == ScanRealtime) return false;  // keys come in change order, not key order
    if (m_aheadMask != -1 && digestMask != m_aheadMask) return false;
    if (!m_ahead) {
        if (m_aheadMask != -1) return false;  // stopped after a failure: stay on this thread
        m_aheadMask = digestMask;
        m_aheadHasher.reset(new CContentHasher);
        std::vector<std::string> names;
        if (digestMask & 1) names.push_back("md5");
        if (digestMask & 2) names.push_back("sha1");
        if (digestMask & 4) names.push_back("sha256");
        std::string error;
        if (!m_aheadHasher->Init(names, error) || !m_aheadHasher->IsAvailable()) return false;
        CContentHasher::Options options;
        options.pollTimeoutMs = m_pollTimeoutMs;
        m_aheadHasher->SetOptions(options);
        const CSqlEntity e;
        m_aheadStatement.reset(new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(wxString::Format(
            "SELECT DISTINCT [%s] FROM [%s] WHERE [%s]>?1 AND [%s]=?2 AND [%s]>?3 ORDER BY [%s] LIMIT ?4;",
            e.GetAttributeName(&e.m_keyCanonical), CSqlEntitys::ElementName(),
            e.GetAttributeName(&e.m_entityId), e.GetAttributeName(&e.m_entityType),
            e.GetAttributeName(&e.m_keyCanonical), e.GetAttributeName(&e.m_keyCanonical)))));
        m_cpuBudget.SetLimit(GetCPULimit());
        m_cpuCharged = CCpuBudget::ThreadCpuNs();
        m_ahead.reset(new CHashAhead(*m_aheadHasher, m_aheadThreads, kLookahead, &m_cpuBudget));
        // The current key first, then the keys after it.
        m_ahead->Add(CFileKey::KeyToRaw(key));
        m_aheadKeys.push_back(key);
        m_aheadLastKey = key;
        m_aheadExhausted = false;
    }
    TopUpHashAhead();
    std::string path;
    // Keys passed over (dropped, or of another digest mask) are taken and discarded.
    while (!m_aheadKeys.empty() && m_aheadKeys.front().compare(key) < 0) {
        if (!m_ahead->Next(path, result)) {
            StopHashAhead();
            return false;
        }
        m_aheadKeys.pop_front();
        TopUpHashAhead();
    }
    // Behind the pool (a redo after a rollback): hash here until gathering catches up.
    if (m_aheadKeys.empty() || m_aheadKeys.front() != key) return false;
    if (!m_ahead->Next(path, result)) {
        StopHashAhead();
        return false;
    }
    m_aheadKeys.pop_front();
    TopUpHashAhead();
    if (!CHashAhead::Usable(result, m_status)) return false;
    ++m_hashedAhead;
    return true;
}

}  // namespace OrvPluginIm
