// CIntegrityScanThread: the scanner's connection to si.db and its prepared statements.
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

#include "core/Log.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"

namespace OrvPluginIm {

namespace {
// Source tag passed to ORV_TRACE together with s_Trace when each statement text is traced before
// it is prepared.
const char* const kSource = "plugins/im/SystemIntegrityScannerThread";
// Digest name given to HASH in the attribute-hash statement; AttributeDigest must return what that
// statement returns, so changing this name alone would make the two digests disagree.
const char* const kAttributeDigest = "sha1";
}  // namespace

const char* const CIntegrityScanThread::s_Trace = "orp.im.scanner";

CIntegrityScanThread::CIntegrityScanThread(const OrvCore::CDom& dom)
    : OrvCore::CRunnable(false, -1, false), m_syslog(wxT("integrity"), dom)
{
    SetDom(dom);
}

// Copies the row under the same mutex that GetScanId and GetEntityType take, so a reader on the
// controller's thread never sees a half-copied row.
void CIntegrityScanThread::SetSubscan(const CSqlSubscan& subscan)
{
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    m_subscan.CopyFrom(subscan);
}

long long CIntegrityScanThread::GetScanId() const
{
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    return m_subscan.m_scanId;
}

wxString CIntegrityScanThread::GetEntityType() const
{
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    return m_subscan.m_entityType;
}

CIntegrityScanThread::~CIntegrityScanThread()
{
    // Closing here releases the open transaction and the prepared statements while the connection
    // still exists, even when the owner never called CloseSystemIntegrityDb.
    CloseSystemIntegrityDb();
}

// Fills one slot per Statement value: the vector is sized StmtCount and each text is stored at its
// enum index, so prepared statements are found by that index. The default row objects below supply
// table-independent column names through member pointers.
std::vector<wxString> CIntegrityScanThread::BuildStatementTexts(const CSqlEntitySet& setRow)
{
    const CSqlAttribute a;
    const CSqlEntity e;
    const CSqlEntityAttribute ea;
    const CSqlRealtimeChange rc;
    const CSqlChangeDetail cd;
    const CSqlRealtimeChangeDetail rcd;
    const CSqlIntegrityEvent ev;
    const CSqlSubscan sub;

    const wxString attributes = CSqlAttributes::ElementName();
    const wxString entitys = CSqlEntitys::ElementName();
    const wxString entityAttributes = CSqlEntityAttributes::ElementName();
    const wxString realtimeChanges = CSqlRealtimeChanges::ElementName();
    const wxString changeDetails = CSqlChangeDetails::ElementName();
    const wxString realtimeChangeDetails = CSqlRealtimeChangeDetails::ElementName();

    const wxString aEntityId = a.GetAttributeName(&a.m_entityId), aName = a.GetAttributeName(&a.m_name),
                   aValue = a.GetAttributeName(&a.m_value);
    const wxString eEntityId = e.GetAttributeName(&e.m_entityId), eType = e.GetAttributeName(&e.m_entityType),
                   eSetId = e.GetAttributeName(&e.m_entitySetId),
                   eRuleId = e.GetAttributeName(&e.m_integrityRuleId),
                   eKeyCanonical = e.GetAttributeName(&e.m_keyCanonical),
                   eSuperceded = e.GetAttributeName(&e.m_supercededBy);

    // The per-key statements name the key index: see SystemIntegrityEntityKeyIndexName.
    const wxString byKey = wxT("INDEXED BY [") + SystemIntegrityEntityKeyIndexName() + wxT("]");

    std::vector<wxString> texts(StmtCount);
    // The inner select orders one version's values by attribute name, so the digest does not
    // depend on the order the rows were inserted in; ?1 is the version's entityId.
    texts[StmtAttributeHash] =
        wxString::Format("SELECT HASH([%s], '%s') FROM (SELECT [%s] FROM [%s] WHERE [%s]=?1 ORDER BY [%s]);",
                         aValue, kAttributeDigest, aValue, attributes, aEntityId, aName);
    // A copy keeps the ids of its source: they tell its rows of one name apart.
    texts[StmtCopyAttributes] = wxString::Format(
        "INSERT INTO [%s] SELECT [%s],?1 AS [%s],[%s],[%s],[%s],[%s] FROM [%s] where [%s]=?2", attributes,
        a.GetAttributeName(&a.m_attributeId), aEntityId, aName, aValue,
        a.GetAttributeName(&a.m_friendlyValue), a.GetAttributeName(&a.m_internalValue), attributes,
        aEntityId);
    texts[StmtDeleteEntity] = e.GetSQLDeleteStatement(entitys);
    // The type and key terms make the delete a no-op for a record that was moved to another key
    // after it was loaded, so that record survives.
    texts[StmtDeleteRealtimeChanges] =
        wxString::Format("DELETE FROM [%s] WHERE [%s]=?1 AND [%s]=?2 AND [%s]=?3;", realtimeChanges,
                         rc.GetAttributeName(&rc.m_entityType), rc.GetAttributeName(&rc.m_keyCanonical),
                         rc.GetAttributeName(&rc.m_realtimeChangeId));
    // The digest-name term and the prefix term let the planner use the
    // partial index on digest value prefixes; ?3 is always one of those names.
    texts[StmtSameContent] = wxString::Format(
        "SELECT [%s],[%s] FROM [%s] WHERE [%s]<?1 AND [%s]=?2 AND [%s]=?3 AND %s AND %s AND ([%s]=0 OR [%s] "
        "ISNULL);",
        ea.GetAttributeName(&ea.m_entityId), ea.GetAttributeName(&ea.m_entitySetId), entityAttributes,
        ea.GetAttributeName(&ea.m_entityId), ea.GetAttributeName(&ea.m_entityType),
        ea.GetAttributeName(&ea.m_name), SystemIntegrityDigestNameCondition(),
        SystemIntegrityDigestValueTerms(), ea.GetAttributeName(&ea.m_supercededBy),
        ea.GetAttributeName(&ea.m_supercededBy));
    // A supercededBy of 0 marks a version awaiting confirmation. ?1 keeps only ids below a bound,
    // and LIMIT 1 returns at most one such version per key, set and rule.
    texts[StmtPreviousAwaiting] = wxString::Format(
        "SELECT * FROM [%s] %s WHERE [%s]<?1 AND [%s]=?2 AND [%s]=0 AND [%s]=?3 AND [%s]=?4 AND [%s]=?5 "
        "LIMIT "
        "1;",
        entitys, byKey, eEntityId, eKeyCanonical, eSuperceded, eType, eSetId, eRuleId);
    // Current versions are those with supercededBy NULL. Ordering by entityId DESC puts the newest
    // first.
    texts[StmtCurrentVersions] = wxString::Format(
        "SELECT * FROM [%s] %s WHERE [%s]<?1 AND [%s]=?2 AND [%s] ISNULL AND [%s]=?3 AND [%s]=?4 AND [%s]=?5 "
        "ORDER BY "
        "[%s] DESC;",
        entitys, byKey, eEntityId, eKeyCanonical, eSuperceded, eType, eSetId, eRuleId, eEntityId);
    // Live means supercededBy NULL or not negative. Versions retired with -1 are left out, and the
    // rest come oldest first.
    texts[StmtLiveVersions] = wxString::Format(
        "SELECT * FROM [%s] %s WHERE [%s]<?1 AND [%s]=?2 AND ( [%s] ISNULL OR [%s]>=0 ) AND [%s]=?3 AND "
        "[%s]=?4 "
        "AND "
        "[%s]=?5 ORDER BY [%s] ;",
        entitys, byKey, eEntityId, eKeyCanonical, eSuperceded, eSuperceded, eType, eSetId, eRuleId,
        eEntityId);
    texts[StmtAttributesOfVersion] = wxString::Format("SELECT * FROM [%s] WHERE [%s]=?1 ORDER BY [%s],[%s];",
                                                      attributes, aEntityId, aName, aEntityId);
    // Ordering by name, then entityId, places the rows of both versions for one name next to each
    // other, so a single pass can compare old and new values name by name.
    texts[StmtAttributesOfTwoVersions] =
        wxString::Format("SELECT * FROM [%s] WHERE [%s]=?1 OR [%s]=?2 ORDER BY [%s],[%s];", attributes,
                         aEntityId, aEntityId, aName, aEntityId);
    texts[StmtOneAttribute] =
        wxString::Format("SELECT * FROM [%s] WHERE [%s]=?1 AND [%s]=?2;", attributes, aEntityId, aName);
    // Unlike the per-set statements, this one has no set, rule or id bound, so it finds the
    // current versions of a key in every set of the type.
    texts[StmtCurrentVersionAnySet] =
        wxString::Format("SELECT * FROM [%s] %s WHERE [%s]=?1 AND [%s]=?2 AND [%s] ISNULL;", entitys, byKey,
                         eType, eKeyCanonical, eSuperceded);
    const wxString rcKey = rc.GetAttributeName(&rc.m_keyCanonical),
                   rcIds = rc.GetAttributeName(&rc.m_entitySetIds),
                   rcId = rc.GetAttributeName(&rc.m_realtimeChangeId),
                   rcType = rc.GetAttributeName(&rc.m_entityType),
                   cdId = cd.GetAttributeName(&cd.m_realtimeChangeId),
                   cdLast = cd.GetAttributeName(&cd.m_whenChangedLast);
    // Gives each distinct pair of key and set-id list of the type bound to ?1 among records that
    // have change details; each pair is then handled by ProcessRealtimeChanges.
    texts[StmtChangedKeys] = wxString::Format(
        "SELECT DISTINCT %s.%s,%s.%s FROM %s INNER JOIN %s ON %s.%s=%s.%s WHERE %s.%s=?1 ORDER BY %s.%s",
        realtimeChanges, rcKey, realtimeChanges, rcIds, realtimeChanges, changeDetails, realtimeChanges, rcId,
        changeDetails, cdId, realtimeChanges, rcType, changeDetails, cdLast);
    texts[StmtChangeDetailsOfKey] = wxString::Format(
        "SELECT * FROM [%s] WHERE [%s]=?1 AND [%s]=?2 ORDER BY [%s] ASC;", realtimeChangeDetails,
        rcd.GetAttributeName(&rcd.m_entityType), rcd.GetAttributeName(&rcd.m_keyCanonical),
        rcd.GetAttributeName(&rcd.m_whenChangedFirst));
    // The set table is named by the set row's element name plus "s", and the NATURAL JOIN joins on
    // the columns both tables share. Rows come after entityId ?1 and key ?2, in key order, which
    // lets a scan resume past its checkpoint.
    texts[StmtResumeEntities] = wxString::Format(
        "SELECT * FROM [%s] %s NATURAL JOIN [%ss] WHERE [%s]>?1 AND [%s]>?2 AND [%s]=?3 ORDER BY [%s];",
        entitys, byKey, setRow.GetElementName(), eEntityId, eKeyCanonical, eType, eKeyCanonical);
    texts[StmtInsertAttribute] = a.GetSQLInsertStatement(attributes);
    texts[StmtInsertEntity] = e.GetSQLInsertStatement(entitys);
    texts[StmtInsertIntegrityEvent] = ev.GetSQLInsertStatement(CSqlIntegrityEvents::ElementName());
    // Writes only the digest and scan time of version ?3, leaving the rest of the row as stored.
    texts[StmtStoreDigest] = wxString::Format("UPDATE [%s] SET [%s]=?1, [%s]=?2 WHERE [%s]=?3;", entitys,
                                              e.GetAttributeName(&e.m_attributeHash),
                                              e.GetAttributeName(&e.m_whenScanned), eEntityId);
    texts[StmtUpdateEntity] = e.GetSQLUpdateStatement(entitys);
    texts[StmtUpdateSubscan] = sub.GetSQLUpdateStatement(CSqlSubscans::ElementName());
    return texts;
}

bool CIntegrityScanThread::OpenSystemIntegrityDb()
{
    // The connection object is created once and reused until CloseSystemIntegrityDb resets it;
    // Open is still called on every call.
    if (!m_connection) {
        m_connection.reset(new CSystemIntegrityConnection(GetDom(), GetThreadName(),
                                                          CSystemIntegrityConnection::Mode::OpenExisting));
        // Only this thread uses it (the hashing threads never touch si.db).
        m_connection->SetOwnerThreadOnly(true);
    }
    if (!m_connection->Open().IsOk()) return false;  // logged by the connection
    // A connection that already holds its statements returns at once, so calling this again never
    // re-prepares them.
    if (m_connection->AreStatementsPrepared()) return true;
    // The set row is needed only for its element name in the resume-entities text. A null result
    // fails the open with nothing prepared.
    std::unique_ptr<CSqlEntitySet> setRow(CreateEntitySetObject());
    if (!setRow) return false;
    const std::vector<wxString> texts = BuildStatementTexts(*setRow);
    // All texts are traced before any is prepared, so the trace shows the full set even when a
    // later prepare throws.
    for (const wxString& text : texts) ORV_TRACE(s_Trace, kSource, "preparing %s", text);
    m_connection->PrepareStatements(texts);
    return true;
}

// The order matters: the transaction goes first (see below), then the statements this scanner
// prepared on the connection, and the connection last.
void CIntegrityScanThread::CloseSystemIntegrityDb()
{
    // A write transaction still open is rolled back while its connection
    // exists (never by a transaction object outliving the connection), and
    // what it would have sent is forgotten.
    if (m_transaction) {
        m_transaction.reset();
        DiscardPendingEvents();
    }
    // These statements belong to the current connection and must be finalized before it closes;
    // they are prepared again on first use with the next connection.
    m_insertAttributes.clear();  // statements of this connection
    m_insertEntity.reset();
    m_insertNumberedAttribute.reset();
    m_clearSupercededBy.reset();
    m_batchVersions.reset();
    m_deleteRange.reset();
    m_clearRange.reset();
    // Held-back ids and written-row counts describe work on this connection's rolled-back or
    // finished transaction. Clearing them keeps a later connection from running or digesting stale
    // rows.
    m_deferredDeletes.clear();
    m_deferredClears.clear();
    m_writtenCount = m_insertedCount = 0;
    // A scanner that is already closed stops here, so a second call (for example from the
    // destructor) does nothing more.
    if (!m_connection) return;
    m_connection->Close(true, s_Trace);
    m_connection.reset();
}

}  // namespace OrvPluginIm
