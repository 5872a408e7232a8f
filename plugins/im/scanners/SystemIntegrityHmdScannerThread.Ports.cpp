// CPortIntegrityScanThread: listening ports with their owning process; keys are
// "<protocol>:<address>:<port>", compared case-sensitively.
#include <wx/filename.h>

#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"

namespace OrvPluginIm {

const char* const CPortIntegrityScanThread::s_Trace = "orp.im.scanner.port";

// The matcher is bound to this scanner, and the subscan goes to the base.
CPortIntegrityScanThread::CPortIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan)
    : CHostMetaDataIntegrityScanThread(dom, subscan), m_matcher(this)
{
}

bool CPortIntegrityScanThread::GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const
{
    // The single option "detailed", hence the count of 1 below. Being static, the pointer stays
    // valid for every call.
    static const wxString options(wxT("detailed"));
    return OrvCore::GetHmdListenPorts(result, 1, &options, GetHostRoot());
}

void CPortIntegrityScanThread::PopulateAttributesOfInterest(const CSqlEntity& entity,
                                                            const CSqlEntitySet& set,
                                                            OrvCore::MapStringToInt64Set& attributes) const
{
    // The cast holds because the registration below pairs this scanner with CSqlPortEntitySet.
    const CSqlPortEntitySet& row = static_cast<const CSqlPortEntitySet&>(set);
    // Each true flag adds the entity's id under that flag's attribute name. With m_monitorUser and
    // m_monitorPath set, two names map to the id.
    const bool* const flags[] = {&row.m_monitorCreated, &row.m_monitorGroup,   &row.m_monitorListeners,
                                 &row.m_monitorPath,    &row.m_monitorProcess, &row.m_monitorProcessId,
                                 &row.m_monitorUser};
    for (const bool* flag : flags)
        if (*flag) OrvCore::AddToMapSet(attributes, row.GetAttributeName(flag), entity.m_entityId);
}

bool CPortIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
    const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
    const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set, const CSqlIncludeExcludeFeature& feature,
    const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
    const OrvCore::Int64Set& ids) const
{
    // user and group are matched with useFriendly true, path and process with false. Names compare
    // case-insensitively, so "User" also matches.
    static const struct
    {
        const wchar_t* name;
        bool useFriendly;
    } kFeatures[] = {{L"user", true}, {L"group", true}, {L"path", false}, {L"process", false}};
    for (const auto& known : kFeatures)
        if (feature.m_name.CmpNoCase(known.name) == 0)
            return FeatureMatchesRecord(feature, handle, known.useFriendly);
    // Other feature names go to the base matcher unchanged.
    return CHostMetaDataIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
        relativeKey, fullKey, handle, allSets, set, feature, features, patterns, ids);
}

namespace {

// Registers at static initialization; the bool only forces the call.
const bool s_registered = RegisterHostMetaDataScanner<CPortIntegrityScanThread, CSqlPortEntitySet>();

}  // namespace

}  // namespace OrvPluginIm
