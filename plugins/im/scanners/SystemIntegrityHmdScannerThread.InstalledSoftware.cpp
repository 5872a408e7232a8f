// CInstalledSoftwareIntegrityScanThread: installed software: the package databases; keys are
// "<name>:<architecture>", compared case-sensitively.
#include <wx/filename.h>

#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"

namespace OrvPluginIm {

const char* const CInstalledSoftwareIntegrityScanThread::s_Trace = "orp.im.scanner.instSW";

// As with the other scanners, the matcher is bound to this scanner and the subscan goes to the
// base.
CInstalledSoftwareIntegrityScanThread::CInstalledSoftwareIntegrityScanThread(const OrvCore::CDom& dom,
                                                                             CSqlSubscan* subscan)
    : CHostMetaDataIntegrityScanThread(dom, subscan), m_matcher(this)
{
}

bool CInstalledSoftwareIntegrityScanThread::GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const
{
    // Empty option string, passed with an option count of 0. Being static, its address stays valid
    // across calls.
    static const wxString options;
    return OrvCore::GetHmdInstalledSoftware(result, 0, &options, GetHostRoot());
}

void CInstalledSoftwareIntegrityScanThread::PopulateAttributesOfInterest(
    const CSqlEntity& entity, const CSqlEntitySet& set, OrvCore::MapStringToInt64Set& attributes) const
{
    // The cast holds because the registration below pairs this scanner with
    // CSqlInstalledSoftwareEntitySet.
    const CSqlInstalledSoftwareEntitySet& row = static_cast<const CSqlInstalledSoftwareEntitySet&>(set);
    // Seven monitor flags. Each true one adds the entity's id under that flag's attribute name, so
    // a set that monitors only version and size yields two names, each mapping to the id.
    const bool* const flags[] = {&row.m_monitorInstalledDate, &row.m_monitorInstallLocation,
                                 &row.m_monitorManufacturer,  &row.m_monitorName,
                                 &row.m_monitorParent,        &row.m_monitorSize,
                                 &row.m_monitorVersion};
    for (const bool* flag : flags)
        if (*flag) OrvCore::AddToMapSet(attributes, row.GetAttributeName(flag), entity.m_entityId);
}

bool CInstalledSoftwareIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
    const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
    const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set, const CSqlIncludeExcludeFeature& feature,
    const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
    const OrvCore::Int64Set& ids) const
{
    // These are the features this scanner answers from the record itself; useFriendly is false for
    // both.
    static const struct
    {
        const wchar_t* name;
        bool useFriendly;
    } kFeatures[] = {{L"manufacturer", false}, {L"name", false}};
    // Names compare case-insensitively, so "Name" or "NAME" also takes the record path.
    for (const auto& known : kFeatures)
        if (feature.m_name.CmpNoCase(known.name) == 0)
            return FeatureMatchesRecord(feature, handle, known.useFriendly);
    // Any other feature name goes to the base matcher with all the original arguments.
    return CHostMetaDataIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
        relativeKey, fullKey, handle, allSets, set, feature, features, patterns, ids);
}

namespace {

// Registers at static initialization; the bool only forces the call.
const bool s_registered =
    RegisterHostMetaDataScanner<CInstalledSoftwareIntegrityScanThread, CSqlInstalledSoftwareEntitySet>();

}  // namespace

}  // namespace OrvPluginIm
