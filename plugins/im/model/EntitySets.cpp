// Entity sets: declarations, bookkeeping of unhandled attributes, and the
// attribute and feature vocabularies of every set type per platform model.
#include "plugins/im/model/EntitySets.h"

#include "plugins/im/model/IntegrityRules.h"

namespace OrvPluginIm {

namespace {

// The part that only the Windows model has, or the part that only the Linux
// model has (the Windows model wins when both tests hold).
wxString WindowsOrLinux(const wxChar* windowsPart, const wxChar* linuxPart)
{
    // Each part is picked at the call, so the result follows whichever model holds then. When
    // neither test holds the result is empty, and a vocabulary built from it keeps only its shared
    // names.
    if (IsWindowsModel()) return windowsPart;
    if (IsLinuxModel()) return linuxPart;
    return wxString();
}

// Empty under any model but Windows, so a Windows-only name never enters another model's
// vocabulary.
wxString WindowsOnly(const wxChar* windowsPart)
{
    return IsWindowsModel() ? wxString(windowsPart) : wxString();
}

}  // namespace

// ---------------------------------------------------------------- CEntitySet

CEntitySet::CEntitySet()
    : OrvCore::XMLObject(false, true),
      m_operations(this),
      m_includes(this),
      m_excludes(this),
      m_attributes(this)
{
    // Registering the four child lists and onChange with the base class is what lets its parse,
    // print, reset and copy reach them.
    AddChild(&m_operations);
    AddChild(&m_includes);
    AddChild(&m_excludes);
    AddChild(&m_attributes);
    AddAttribute(wxT("onChange"), &m_onChange);
}

// The base resets what was registered with it. The unhandled names are kept outside that, so they
// are cleared here; otherwise a reparse would keep names left from the previous XML.
void CEntitySet::SetToDefaults()
{
    OrvCore::XMLObject::SetToDefaults();
    m_unhandledAttributes.clear();
}

bool CEntitySet::CopyFrom(const OrvCore::XMLObject& other)
{
    // The base copy runs first, and if it fails nothing of this set's own state changes.
    if (!OrvCore::XMLObject::CopyFrom(other)) return false;
    // Unhandled names are copied only from another entity set; from any other XMLObject only the
    // base copy applies, and this set keeps its names. The identity test skips copying a set onto
    // itself.
    if (const auto* source = dynamic_cast<const CEntitySet*>(&other)) {
        if (source != this) m_unhandledAttributes = source->m_unhandledAttributes;
    }
    return true;
}

bool CEntitySet::OnUnhandledAttribute(const wxString& name, const wxString& /*value*/)
{
    // Only the name is kept, so a repeated name is recorded once. True is returned for every name.
    m_unhandledAttributes.insert(name);
    return true;
}

wxString CEntitySet::GetAllowedFeatures() const
{
    // The base set allows no feature conditions. Subclasses that allow some override this, and
    // file sets extend their parent's list rather than replace it.
    return wxString();
}

void CEntitySet::PrintAttributes(wxString& out) const
{
    OrvCore::XMLObject::PrintAttributes(out);
    // The values were never kept, so each name is printed with the literal value "unknown".
    // SortedNames fixes the order, so the printed text does not depend on the set's iteration
    // order.
    for (const wxString& name : SortedNames(m_unhandledAttributes))
        out << wxT(' ') << name << wxT("=\"unknown\"");
}

// ---------------------------------------------------------------- hierarchical sets

CHierarchicalEntitySet::CHierarchicalEntitySet()
{
    AddAttribute(wxT("base"), &m_base);
}

wxString CHierarchicalEntitySet::GetAllowedFeatures() const
{
    // Every hierarchical set inherits this, including file, directory and registry sets. CFileSet
    // appends "executable," to it.
    return wxT("whereBaseInOtherSet,");
}

CFileOrDirSet::CFileOrDirSet()
{
    AddAttribute(wxT("followLinks"), &m_followLinks);
    AddAttribute(wxT("includeRemovable"), &m_includeRemovable);
}

wxString CFileOrDirSet::CommonStandardAttributes()
{
    // Under Windows this gives "created,group,lastModified,owner,permissions,flags,"; otherwise it
    // has no "flags,". Each name ends in a comma, so vocabularies join by plain concatenation.
    return wxString(wxT("created,group,lastModified,owner,permissions,")) + WindowsOnly(wxT("flags,"));
}

wxString CFileOrDirSet::CommonOtherAttributes()
{
    // Under Windows this gives "lastAccessed,flagsAll,", under Linux lastAccessed and the three
    // device and inode names, and with neither model only "lastAccessed,".
    return wxString(wxT("lastAccessed,")) +
           WindowsOrLinux(wxT("flagsAll,"), wxT("deviceNumber,inodeGenerationNumber,inodeNumber,"));
}

wxString CDirSet::GetStandardAttributes() const
{
    return CommonStandardAttributes() + wxT("symLinkPath,");
}

wxString CDirSet::GetAllowedAttributes() const
{
    // Built on the standard list, so every attribute a directory set monitors by default is also
    // allowed.
    return GetStandardAttributes() + CommonOtherAttributes();
}

wxString CFileSet::GetStandardAttributes() const
{
    return CommonStandardAttributes() + s_OurStandardAttributes;
}

wxString CFileSet::GetAllowedAttributes() const
{
    // Assembled from the pieces rather than from GetStandardAttributes, but it holds every
    // standard name, in a different order.
    return CommonStandardAttributes() + CommonOtherAttributes() + s_OurStandardAttributes +
           s_OurOtherAttributes;
}

wxString CFileSet::GetAllowedFeatures() const
{
    return CFileOrDirSet::GetAllowedFeatures() + wxT("executable,");
}

wxString CRegistryKeySet::GetStandardAttributes() const
{
    // The registry vocabularies have no model test. The allowed key list adds class and
    // securityDescriptorSize to the standard one.
    return wxT("group,lastModified,owner,permissions,");
}

wxString CRegistryKeySet::GetAllowedAttributes() const
{
    return wxT("class,group,lastModified,owner,permissions,securityDescriptorSize,");
}

wxString CRegistryValueSet::GetStandardAttributes() const
{
    return wxT("contents,size,type,");
}

wxString CRegistryValueSet::GetAllowedAttributes() const
{
    return wxT("contents,md5,sha1,sha256,size,type,");
}

// ---------------------------------------------------------------- host object sets

wxString CGroupSet::GetStandardAttributes() const
{
    return wxString(wxT("group,members,")) + WindowsOnly(wxT("subGroups,"));
}

wxString CGroupSet::GetAllowedAttributes() const
{
    // Under Windows, description is allowed as well as subGroups, though only subGroups is
    // standard.
    return wxString(wxT("group,members,")) + WindowsOnly(wxT("description,subGroups,"));
}

wxString CInstalledSoftwareSet::GetStandardAttributes() const
{
    return wxT("installedDate,version,");
}

wxString CInstalledSoftwareSet::GetAllowedAttributes() const
{
    return wxString(wxT("manufacturer,version,installedDate,size,")) +
           WindowsOnly(wxT("installLocation,name,parent"));
}

wxString CInstalledSoftwareSet::GetAllowedFeatures() const
{
    // Under Windows, name joins manufacturer as a feature condition.
    return wxString(wxT("manufacturer,")) + WindowsOnly(wxT("name,"));
}

wxString CPortSet::GetStandardAttributes() const
{
    // Standard equals allowed, so a port set monitors every attribute it can by default, created
    // included under Windows.
    return GetAllowedAttributes();
}

wxString CPortSet::GetAllowedAttributes() const
{
    return wxString(wxT("group,listeners,path,process,processId,user,")) + WindowsOnly(wxT("created,"));
}

wxString CPortSet::GetAllowedFeatures() const
{
    return wxT("group,path,process,user,");
}

wxString CProcessSet::GetStandardAttributes() const
{
    return wxT("commandLine,group,parent,path,process,user,");
}

wxString CProcessSet::GetAllowedAttributes() const
{
    // Differs from the standard list only by threads.
    return wxT("commandLine,group,parent,path,process,threads,user,");
}

wxString CProcessSet::GetAllowedFeatures() const
{
    return wxT("commandLine,group,path,user,");
}

wxString CUserSet::GetStandardAttributes() const
{
    // Under Windows the standard list adds logonScript and profilePath. Under Linux it adds group,
    // logonShell and two password-day names.
    return wxString(wxT("cannotChangePassword,disabled,groups,homeFolder,passwordHasExpired,"
                        "passwordLastChanged,passwordNeverExpires,user,")) +
           WindowsOrLinux(wxT("logonScript,profilePath,"),
                          wxT("group,logonShell,passwordExpiryInDays,passwordMinDaysBetweenChanges,"));
}

wxString CUserSet::GetAllowedAttributes() const
{
    return wxString(
               wxT("cannotChangePassword,disabled,fullName,groups,homeFolder,lockedOut,passwordHasExpired,"
                   "passwordLastChanged,passwordNeverExpires,user,")) +
           WindowsOrLinux(wxT("description,homeDriveLetter,logonScript,profilePath,"),
                          wxT("group,logonShell,passwordExpiredDaysBeforeDisabled,passwordExpiry,"
                              "passwordExpiryInDays,passwordMinDaysBetweenChanges,passwordWarningDays,"));
}

wxString CUserSet::GetAllowedFeatures() const
{
    // The same features under every model.
    return wxT("disabled,group,lockedOut,passwordHasExpired,passwordNeverExpires,");
}

wxString CServiceSet::GetStandardAttributes() const
{
    return wxT(
        "binaryPathName,dependsOn,description,firstFailure,group,loadOrderGroup,logOnAs,owner,"
        "permissions,processId,resetFailCountAfter,runProgram,secondFailure,startType,state,"
        "subsequentFailures,");
}

wxString CServiceSet::GetAllowedAttributes() const
{
    return wxT(
        "binaryPathName,dependsOn,description,displayName,firstFailure,group,loadOrderGroup,logOnAs,"
        "owner,permissions,processId,rebootMessage,resetFailCountAfter,runProgram,secondFailure,"
        "startType,state,subsequentFailures,");
}

wxString CServiceSet::GetAllowedFeatures() const
{
    // A service set's includes and excludes may test only state.
    return wxT("state,");
}

CWqlSet::CWqlSet()
{
    AddAttribute(wxT("namespace"), &m_namespace);
    AddAttribute(wxT("wql"), &m_wql);
    AddAttribute(wxT("provider"), &m_provider);
    // Timeout is the only attribute here registered with an explicit 0.
    AddAttribute(wxT("timeout"), &m_timeout, 0);
}

wxString CWqlSet::GetStandardAttributes() const
{
    // Both vocabularies are empty, so no attribute is standard or allowed by name for a WQL set.
    return wxString();
}

wxString CWqlSet::GetAllowedAttributes() const
{
    return wxString();
}

}  // namespace OrvPluginIm
