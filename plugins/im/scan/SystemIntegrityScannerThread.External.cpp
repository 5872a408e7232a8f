// CIntegrityScanThread: the external-entity step (350000). The entities of
// the subscan arrive, already described, on the host's message bus; each is
// recorded as a gathered entity would be (attributes, digest, change
// decision, events) and committed before the next is taken. The protocol a
// producer follows is in SystemIntegrityScannerThread.h.
//
// Why the step is strict about its end: post-processing reports every
// current version the scan did not meet as deleted. A step that ended as
// complete without the producer's end marker (a silent producer, a database
// error) would report every entity not yet received as deleted. So only
// the end marker completes the step; anything else fails it (the controller
// sees an aborted subscan) or, on a stop, leaves it to be resumed.
#include <climits>
#include <memory>
#include <string>

#include "core/Dom.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityScannerThread";

// At most this many characters of a message that does not parse go to the log.
const size_t kLoggedMessageChars = 200;

wxString Excerpt(const std::string& data)
{
    wxString text = wxString::FromUTF8(data.data(), data.size());
    if (text.empty() && !data.empty()) text = wxString::From8BitData(data.data(), data.size());
    if (text.length() > kLoggedMessageChars) text = text.Left(kLoggedMessageChars) + wxT("...");
    return text;
}
}  // namespace

int CIntegrityScanThread::GetMaxDequeueErrors()
{
    long long value = 0;
    if (!GetDom().Get(wxT("orp.im.MaxDequeueErrors"), value) || value < 1) return kDefaultMaxDequeueErrors;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool CIntegrityScanThread::OnProcessExternalEntities()
{
    const wxString type = GetEntityType();
    const wxString queue = ExternalEntityQueueName(type);
    ORV_TRACE(GetTraceMask(), kSource, "OnProcessExternalEntities() - waiting for data on queue %s", queue);
    const int maxErrors = GetMaxDequeueErrors();
    m_externalDropped = 0;
    m_externalRepeats = 0;
    // The repeat query lives for the step: finalized before the connection closes.
    struct QueryRelease
    {
        std::unique_ptr<wxSQLite3Statement>& query;
        ~QueryRelease() { query.reset(); }
    } release{m_externalRepeatQuery};

    int errors = 0, emptyWakeups = 0, unparsed = 0;  // consecutive dequeues without a usable entity
    bool ended = false;
    // An entity an earlier scanner took from the queue and could not record.
    std::string pending = GetCheckpoint().utf8_string();
    while (!ShouldShutdown()) {
        std::string data;
        size_t length = 0;
        bool received = false;
        const bool fromPending = !pending.empty();
        if (fromPending) {
            ORV_TRACE(GetTraceMask(), kSource, "Recording the entity received before the interruption first");
            data.swap(pending);
            received = true;
        } else {
            received = GetDom().MsgBusDequeue(queue, 0xFFFFFFFFu, data, length, true);
        }
        if (!received && ShouldShutdown()) break;  // a stop, not an empty wake-up
        CSqlEntity entity;
        bool usable = false;
        if (received) {
            if (!entity.FromXML(wxString::FromUTF8(data.data(), data.size()))) {
                OrvCore::LogError(GetTraceMask(), wxString::Format("Error parsing external entity data - "
                                                                   "ignoring it: %s",
                                                                   Excerpt(data)));
            } else if (!entity.m_entityType.empty() && entity.m_entityType.CmpNoCase(type) != 0) {
                OrvCore::LogError(GetTraceMask(),
                                  wxString::Format("External entity of type '%s' on the %s queue - ignoring "
                                                   "it: %s",
                                                   entity.m_entityType, type, Excerpt(data)));
            } else {
                usable = true;
            }
            if (!usable) {
                ++m_externalDropped;
                ++unparsed;
                if (fromPending) {
                    // Not kept for another try: it would fail the same way.
                    BeginTransactionIfNeeded();
                    ForgetPendingEntity();
                    CommitTransaction();
                }
            }
        } else {
            ++emptyWakeups;
        }
        if (!usable) {
            if (++errors >= maxErrors) {
                OrvCore::LogError(GetTraceMask(),
                                  wxString::Format("%d consecutive wake-ups of CDom::MsgBusDequeue() without "
                                                   "data (%d without a message, %d not usable). Aborting "
                                                   "processing of external entity data.",
                                                   errors, emptyWakeups, unparsed));
                break;
            }
            continue;
        }
        errors = emptyWakeups = unparsed = 0;
        entity.SetAttributeValue(&entity.m_entityType, type);
        const ExternalEntityResult result = ProcessExternalEntity(entity);
        if (result == ExternalEntityResult::EndOfData) {
            ended = true;
            break;
        }
        if (result == ExternalEntityResult::Failed) {
            KeepPendingEntity(data, entity);
            break;
        }
    }
    if (ended) {
        CommitTransaction();
        if (m_externalDropped > 0)
            OrvCore::LogError(GetTraceMask(),
                              wxString::Format("%zu external %s entity messages could not be used and were "
                                               "dropped; what they described was not recorded",
                                               m_externalDropped.load(), type));
        StoreStep(StepPostProcessing);
        return true;
    }
    if (ShouldShutdown()) return true;  // the stored step stays: the next scanner goes on
    OrvCore::LogError(GetTraceMask(),
                      wxString::Format("External %s entity data ended without its end marker; the step "
                                       "fails so that no entity is reported deleted",
                                       type));
    return false;
}

CIntegrityScanThread::ExternalEntityResult CIntegrityScanThread::ProcessExternalEntity(CSqlEntity& entity)
{
    if (entity.m_key.empty() && entity.m_keyCanonical.empty()) {
        ORV_TRACE(GetTraceMask(), kSource, "Received special empty key in external entity data.");
        return ExternalEntityResult::EndOfData;
    }
    if (entity.m_keyCanonical.empty()) entity.SetAttributeValue(&entity.m_keyCanonical, entity.m_key);
    if (entity.m_key.empty()) entity.SetAttributeValue(&entity.m_key, entity.m_keyCanonical);
    if (entity.m_entityType.empty()) entity.SetAttributeValue(&entity.m_entityType, GetEntityType());
    ORV_TRACE(GetTraceMask(), kSource, "ProcessExternalEntities() - handling %s '%s'", entity.m_entityType,
              entity.m_key);

    const CSqlEntity e;
    bool repeat = false, recorded = false;
    const bool ok = RunEntityWithRetry(entity.m_keyCanonical, [&] {
        repeat = recorded = false;
        // The version's identity, digest and chain are the scanner's.
        entity.SetAttributeValue(&entity.m_entityId, 0LL);
        entity.SetAttributeNull(&entity.m_attributeHash);
        entity.m_attributeHash.clear();
        entity.SetSupercededByNull();
        entity.SetAttributeValue(&entity.m_whenScanned, OrvCore::TimeNowMillis());
        entity.SetAttributeValue(&entity.m_eventDropped, 0LL);
        BeginTransactionIfNeeded();
        {
            // A key, set and rule this scan recorded already (a producer that
            // sends its list again after a resume): the first stays.
            if (!m_externalRepeatQuery)
                m_externalRepeatQuery.reset(
                    new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(wxString::Format(
                        "SELECT 1 FROM [%s] WHERE [%s]>?1 AND [%s]=?2 AND [%s]=?3 AND [%s]=?4 AND "
                        "[%s]=?5 LIMIT 1;",
                        CSqlEntitys::ElementName(), e.GetAttributeName(&e.m_entityId),
                        e.GetAttributeName(&e.m_keyCanonical), e.GetAttributeName(&e.m_entityType),
                        e.GetAttributeName(&e.m_entitySetId), e.GetAttributeName(&e.m_integrityRuleId)))));
            OrvCore::CSqliteStatementUse use(*m_externalRepeatQuery);
            use->Bind(1, wxLongLong(m_highestEntityIdAtStartOfScan));
            use->Bind(2, entity.m_keyCanonical);
            use->Bind(3, entity.m_entityType);
            use->Bind(4, wxLongLong(entity.m_entitySetId));
            use->Bind(5, wxLongLong(entity.m_integrityRuleId));
            wxSQLite3ResultSet row = use->ExecuteQuery();
            repeat = row.NextRow();
        }
        if (repeat) {
            ForgetPendingEntity();
            CommitTransaction();
            return;
        }
        InsertEntity(entity);
        ClearEntityAttributeData();
        OrvCore::Int64Set ids;
        ids.insert(entity.m_entityId);
        for (const OrvCore::XMLObject* child : entity.m_attributes.Children())
            ProcessExternalEntityAttribute(entity, ids, static_cast<const CSqlAttribute&>(*child));
        SetAttributeHash(entity);
        DoPerEntityIncrementalScanProcessing(entity);
        ForgetPendingEntity();
        CommitTransaction();
        recorded = true;
    });
    if (!ok) return ExternalEntityResult::Failed;  // given up, or stopped during a retry pause
    if (repeat) {
        ++m_externalRepeats;
        ORV_TRACE(GetTraceMask(), kSource, "%s '%s' was recorded by this scan already; repeat skipped",
                  entity.m_entityType, entity.m_key);
    }
    if (recorded) IncEntitiesTotalCount();
    return ExternalEntityResult::Recorded;
}

void CIntegrityScanThread::KeepPendingEntity(const std::string& data, const CSqlEntity& entity)
{
    // The message left the queue: without this the entity would be lost, and
    // reported deleted when the step completes.
    try {
        RollbackTransaction();
        SetCheckpoint(wxString::FromUTF8(data.data(), data.size()));
        BeginTransactionIfNeeded();
        WriteSubscan();
        CommitTransaction();
        OrvCore::LogWarning(GetTraceMask(),
                            wxString::Format("External %s entity '%s' is kept to be recorded when the step "
                                             "is resumed",
                                             entity.m_entityType, entity.m_key));
    } catch (const wxSQLite3Exception& e) {
        RollbackTransaction();
        OrvCore::LogError(GetTraceMask(),
                          wxString::Format("External %s entity '%s' was not recorded: %s",
                                           entity.m_entityType, entity.m_key, e.GetMessage()));
    }
}

void CIntegrityScanThread::ForgetPendingEntity()
{
    {
        std::lock_guard<std::mutex> lock(m_subscanMutex);
        if (m_subscan.IsAttributeNull(&m_subscan.m_checkpointInfo) && m_subscan.m_checkpointInfo.empty())
            return;
        m_subscan.m_checkpointInfo.clear();
        m_subscan.SetAttributeNull(&m_subscan.m_checkpointInfo);
    }
    WriteSubscan();  // in the transaction that records the entity
}

bool CIntegrityScanThread::ProcessExternalEntityAttribute(const CSqlEntity& entity,
                                                          const OrvCore::Int64Set& entityIds,
                                                          const CSqlAttribute& attribute)
{
    (void)entity;
    const wxString& name = attribute.m_name;
    wxString value = attribute.m_value, friendly = attribute.m_friendlyValue;
    if (name == wxT("size")) {
        unsigned long long size = 0;
        if (value.ToULongLong(&size)) {
            m_contentSize = size;
            m_hasContentSize = true;
        }
    } else if (name == wxT("sha1") || name == wxT("sha256") || name == wxT("md5")) {
        std::string digest;
        if (!value.empty() && OrvCore::fromHexString(value, digest)) {
            (name == wxT("sha1") ? m_sha1 : name == wxT("sha256") ? m_sha256 : m_md5) = digest;
            // Stored as a computed digest is, so versions and content
            // searches compare equal whatever case the producer wrote.
            value = wxString::FromAscii(HexText(digest).c_str());
        } else if (!value.empty()) {
            OrvCore::LogWarning(
                GetTraceMask(),
                wxString::Format("External %s of '%s' is not hexadecimal: '%s'", name, entity.m_key, value));
        }
    } else if ((name == wxT("owner") || name == wxT("group")) && friendly.empty() && !value.empty()) {
        wxString lookedUp;
        if (name == wxT("owner") ? OrvCore::CDom::LookupUserId(value, lookedUp)
                                 : OrvCore::CDom::LookupGroupId(value, lookedUp))
            friendly = lookedUp;
    }
    WriteAttribute(name, value, friendly, entityIds, attribute.m_internalValue);
    return true;
}

}  // namespace OrvPluginIm
