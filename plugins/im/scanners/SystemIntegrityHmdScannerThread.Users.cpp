// CUserIntegrityScanThread: users: the account files (/etc/passwd, /etc/shadow and the group files); keys are
// user names.
#include <wx/filename.h>

#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"

namespace OrvPluginIm {

const char* const CUserIntegrityScanThread::s_Trace = "orp.im.scanner.user";

// m_matcher gets this scanner as its back pointer. The base constructor has already applied the
// root setting and the subscan before the matcher is built.
CUserIntegrityScanThread::CUserIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan)
    : CHostMetaDataIntegrityScanThread(dom, subscan), m_matcher(this)
{
}

bool CUserIntegrityScanThread::GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const
{
    // The options text is empty. The query reads the account files below GetHostRoot(), so setting
    // orp.im.hostMetaDataRoot points it at a fixture tree instead of the host's own files.
    static const wxString options;
    return OrvCore::GetHmdUsers(result, 0, &options, GetHostRoot());
}

void CUserIntegrityScanThread::PopulateAttributesOfInterest(const CSqlEntity& entity,
                                                            const CSqlEntitySet& set,
                                                            OrvCore::MapStringToInt64Set& attributes) const
{
    // The cast assumes set is a CSqlUserEntitySet. This scanner's CreateEntitySetObject and
    // CreateEntitySetCollection create only that class.
    const CSqlUserEntitySet& row = static_cast<const CSqlUserEntitySet&>(set);
    // Each entry is the address of a monitor flag inside row itself, because GetAttributeName maps
    // that member address back to its column name. A new monitor column is gathered only once it
    // is added here.
    const bool* const flags[] = {&row.m_monitorCannotChangePassword,
                                 &row.m_monitorDescription,
                                 &row.m_monitorDisabled,
                                 &row.m_monitorFullName,
                                 &row.m_monitorGroup,
                                 &row.m_monitorGroups,
                                 &row.m_monitorHomeDriveLetter,
                                 &row.m_monitorHomeFolder,
                                 &row.m_monitorLockedOut,
                                 &row.m_monitorLogonScript,
                                 &row.m_monitorLogonShell,
                                 &row.m_monitorPasswordExpiredDaysBeforeDisabled,
                                 &row.m_monitorPasswordExpiry,
                                 &row.m_monitorPasswordExpiryInDays,
                                 &row.m_monitorPasswordHasExpired,
                                 &row.m_monitorPasswordLastChanged,
                                 &row.m_monitorPasswordMinDaysBetweenChanges,
                                 &row.m_monitorPasswordNeverExpires,
                                 &row.m_monitorPasswordWarningDays,
                                 &row.m_monitorProfilePath,
                                 &row.m_monitorUser};
    // For each true flag, the entity's id joins the ids under that column name. If two sets
    // holding the same user both monitor one column, that name ends up with both entity ids.
    for (const bool* flag : flags)
        if (*flag) OrvCore::AddToMapSet(attributes, row.GetAttributeName(flag), entity.m_entityId);
}

bool CUserIntegrityScanThread::CKeyMatch::EntityKeysAreCaseSensitive() const
{
    // User keys compare case-sensitively exactly where the platform's file names do.
    return wxFileName::IsCaseSensitive(wxPATH_NATIVE);
}

// Only feature and handle are used. handle is the record address that MatchSet passes to
// EntityMatches.
bool CUserIntegrityScanThread::CKeyMatch::EntityMatchesFeature(
    const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
    const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set, const CSqlIncludeExcludeFeature& feature,
    const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
    const OrvCore::Int64Set& ids) const
{
    (void)relativeKey;
    (void)fullKey;
    (void)allSets;
    (void)set;
    (void)features;
    (void)patterns;
    (void)ids;
    // The group is tested by its name, every other feature on its own value.
    return FeatureMatchesRecord(feature, handle, feature.m_name.CmpNoCase(wxT("group")) == 0);
}

namespace {

// The initialiser runs while the library loads and fills the user entity type's scanner and
// matcher slots. The stored value itself is never read.
const bool s_registered = RegisterHostMetaDataScanner<CUserIntegrityScanThread, CSqlUserEntitySet>();

}  // namespace

}  // namespace OrvPluginIm
