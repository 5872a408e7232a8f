// CProcessIntegrityScanThread: running processes; keys are "<path>|<user>|<command line>" (never a pid).
#include <wx/filename.h>

#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"

namespace OrvPluginIm {

const char* const CProcessIntegrityScanThread::s_Trace = "orp.im.scanner.process";

// The matcher is bound to this scanner, and the subscan goes to the base.
CProcessIntegrityScanThread::CProcessIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan)
    : CHostMetaDataIntegrityScanThread(dom, subscan), m_matcher(this)
{
}

// Takes the root as an argument and uses no other state, so the query can run for any root.
// GetHmdResult passes this scanner's host root.
bool CProcessIntegrityScanThread::QueryProcesses(OrvCore::CHostMetaDataQueryResult& result,
                                                 const wxString& root)
{
    // The single option "integrityFormat", so the count is 1. Being static, the pointer stays
    // valid for every call.
    static const wxString options(wxT("integrityFormat"));
    return OrvCore::GetHmdRunningProcesses(result, 1, &options, root);
}

bool CProcessIntegrityScanThread::GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const
{
    return QueryProcesses(result, GetHostRoot());
}

void CProcessIntegrityScanThread::PopulateAttributesOfInterest(const CSqlEntity& entity,
                                                               const CSqlEntitySet& set,
                                                               OrvCore::MapStringToInt64Set& attributes) const
{
    // The cast holds because the registration below pairs this scanner with CSqlProcessEntitySet.
    const CSqlProcessEntitySet& row = static_cast<const CSqlProcessEntitySet&>(set);
    // Each true flag adds the entity's id under that flag's attribute name. With
    // m_monitorCommandLine and m_monitorUser set, two names map to the id.
    const bool* const flags[] = {&row.m_monitorCommandLine, &row.m_monitorGroup,   &row.m_monitorParent,
                                 &row.m_monitorPath,        &row.m_monitorProcess, &row.m_monitorThreads,
                                 &row.m_monitorUser};
    for (const bool* flag : flags)
        if (*flag) OrvCore::AddToMapSet(attributes, row.GetAttributeName(flag), entity.m_entityId);
}

bool CProcessIntegrityScanThread::CKeyMatch::EntityKeysAreCaseSensitive() const
{
    // Key case sensitivity follows the native file-name rule.
    return wxFileName::IsCaseSensitive(wxPATH_NATIVE);
}

bool CProcessIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
    const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
    const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set, const CSqlIncludeExcludeFeature& feature,
    const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
    const OrvCore::Int64Set& ids) const
{
    // user and group use useFriendly true; path and commandLine use false. Names compare
    // case-insensitively, so "CommandLine" also matches.
    static const struct
    {
        const wchar_t* name;
        bool useFriendly;
    } kFeatures[] = {{L"user", true}, {L"group", true}, {L"path", false}, {L"commandLine", false}};
    for (const auto& known : kFeatures)
        if (feature.m_name.CmpNoCase(known.name) == 0)
            return FeatureMatchesRecord(feature, handle, known.useFriendly);
    // Any other feature name goes to the base matcher unchanged.
    return CHostMetaDataIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
        relativeKey, fullKey, handle, allSets, set, feature, features, patterns, ids);
}

namespace {

// Registers at static initialization; the bool only forces the call.
const bool s_registered = RegisterHostMetaDataScanner<CProcessIntegrityScanThread, CSqlProcessEntitySet>();

}  // namespace

}  // namespace OrvPluginIm
