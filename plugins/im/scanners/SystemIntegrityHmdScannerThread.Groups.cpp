// CGroupIntegrityScanThread: groups: the group files (/etc/group, /etc/gshadow); keys are group names.
#include <wx/filename.h>

#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"

namespace OrvPluginIm {

// Trace mask for this scanner's trace output, in the same dotted form as the other scanners'
// masks.
const char* const CGroupIntegrityScanThread::s_Trace = "orp.im.scanner.group";

// The key matcher is bound to this scanner at construction, and the subscan is handed to the base
// unchanged.
CGroupIntegrityScanThread::CGroupIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan)
    : CHostMetaDataIntegrityScanThread(dom, subscan), m_matcher(this)
{
}

bool CGroupIntegrityScanThread::GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const
{
    // Empty and passed with an option count of 0. Being static, its address stays valid for every
    // call.
    static const wxString options;
    return OrvCore::GetHmdGroups(result, 0, &options, GetHostRoot());
}

void CGroupIntegrityScanThread::PopulateAttributesOfInterest(const CSqlEntity& entity,
                                                             const CSqlEntitySet& set,
                                                             OrvCore::MapStringToInt64Set& attributes) const
{
    const CSqlGroupEntitySet& row = static_cast<const CSqlGroupEntitySet&>(set);
    // Each true flag adds the entity's id under the attribute named for that flag. With only
    // m_monitorMembers set, one name maps to the id.
    const bool* const flags[] = {&row.m_monitorDescription, &row.m_monitorGroup, &row.m_monitorMembers,
                                 &row.m_monitorSubGroups};
    for (const bool* flag : flags)
        if (*flag) OrvCore::AddToMapSet(attributes, row.GetAttributeName(flag), entity.m_entityId);
}

bool CGroupIntegrityScanThread::CKeyMatch::EntityKeysAreCaseSensitive() const
{
    // Group-name case sensitivity follows the native file-name rule.
    return wxFileName::IsCaseSensitive(wxPATH_NATIVE);
}

namespace {

// Runs at static initialization. The bool only makes the registration call happen, which pairs
// this scanner with CSqlGroupEntitySet.
const bool s_registered = RegisterHostMetaDataScanner<CGroupIntegrityScanThread, CSqlGroupEntitySet>();

}  // namespace

}  // namespace OrvPluginIm
