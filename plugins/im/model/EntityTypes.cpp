// The entity-type table: its entries and their case rules.
#include "plugins/im/model/EntityTypes.h"

#include "plugins/im/model/EntitySets.h"
#include "plugins/im/model/IntegrityRules.h"

namespace OrvPluginIm {

namespace {

const OrvCore::XMLObjectList* FileSets(const CIntegrityRule& rule)
{
    // Each accessor hands a rule's list for one set type to the table as a plain XMLObjectList, so
    // callers reach a rule's sets by type without naming the set classes.
    return &rule.GetFileSets();
}
const OrvCore::XMLObjectList* DirSets(const CIntegrityRule& rule)
{
    return &rule.GetDirSets();
}
const OrvCore::XMLObjectList* GroupSets(const CIntegrityRule& rule)
{
    return &rule.GetGroupSets();
}
const OrvCore::XMLObjectList* InstalledSoftwareSets(const CIntegrityRule& rule)
{
    return &rule.GetInstalledSoftwareSets();
}
const OrvCore::XMLObjectList* PortSets(const CIntegrityRule& rule)
{
    return &rule.GetPortSets();
}
const OrvCore::XMLObjectList* ProcessSets(const CIntegrityRule& rule)
{
    return &rule.GetProcessSets();
}
const OrvCore::XMLObjectList* UserSets(const CIntegrityRule& rule)
{
    return &rule.GetUserSets();
}
const OrvCore::XMLObjectList* RegistryKeySets(const CIntegrityRule& rule)
{
    // These getters already return pointers, unlike the reference getters above, so the pointer is
    // passed on as it is.
    return rule.GetRegistryKeySets();
}
const OrvCore::XMLObjectList* RegistryValueSets(const CIntegrityRule& rule)
{
    return rule.GetRegistryValueSets();
}
const OrvCore::XMLObjectList* ServiceSets(const CIntegrityRule& rule)
{
    return rule.GetServiceSets();
}
const OrvCore::XMLObjectList* WqlSets(const CIntegrityRule& rule)
{
    return rule.GetWqlSets();
}

// The entries, built on first use and never destroyed (registrations and
// readers may run during static initialisation and destruction).
std::vector<CEntityType*>& Entries()
{
    // Files and directories compare as their path format; groups, processes
    // and users as this platform's file names; installed software and ports
    // always case-sensitively; the registry, services and WQL queries never.
    static std::vector<CEntityType*>* entries = new std::vector<CEntityType*>{
        new CEntityType(wxT("File"), CFileSet::ElementName(), true, true, EntityKeyCase::PathFormat,
                        &FileSets),
        new CEntityType(wxT("Directory"), CDirSet::ElementName(), true, true, EntityKeyCase::PathFormat,
                        &DirSets),
        new CEntityType(wxT("Group"), CGroupSet::ElementName(), false, true, EntityKeyCase::PlatformNames,
                        &GroupSets),
        new CEntityType(wxT("InstalledSoftware"), CInstalledSoftwareSet::ElementName(), false, true,
                        EntityKeyCase::Sensitive, &InstalledSoftwareSets),
        new CEntityType(wxT("Port"), CPortSet::ElementName(), false, true, EntityKeyCase::Sensitive,
                        &PortSets),
        new CEntityType(wxT("Process"), CProcessSet::ElementName(), false, true, EntityKeyCase::PlatformNames,
                        &ProcessSets),
        new CEntityType(wxT("User"), CUserSet::ElementName(), false, true, EntityKeyCase::PlatformNames,
                        &UserSets),
        // Parsed under the Windows model, never stored: nothing here scans them.
        new CEntityType(wxT("RegistryKey"), CRegistryKeySet::ElementName(), true, false,
                        EntityKeyCase::Insensitive, &RegistryKeySets),
        new CEntityType(wxT("RegistryValue"), CRegistryValueSet::ElementName(), true, false,
                        EntityKeyCase::Insensitive, &RegistryValueSets),
        new CEntityType(wxT("Service"), CServiceSet::ElementName(), false, false, EntityKeyCase::Insensitive,
                        &ServiceSets),
        new CEntityType(wxT("Wql"), CWqlSet::ElementName(), false, false, EntityKeyCase::Insensitive,
                        &WqlSets),
    };
    // The first call builds the table; later calls return the same vector. File is the first
    // entry, which EntityTypeNamed falls back on.
    return *entries;
}

}  // namespace

CEntityType::CEntityType(const wxString& name, const wxString& ruleSetElement, bool hierarchical, bool stored,
                         EntityKeyCase keyCase, RuleSetsAccessor ruleSets)
    : m_name(name),
      m_ruleSetElement(ruleSetElement),
      m_hierarchical(hierarchical),
      m_stored(stored),
      m_keyCase(keyCase),
      m_ruleSets(ruleSets)
{
}

// PathFormat asks wxFileName about the format passed in. PlatformNames always uses the native
// format, whatever is passed. Sensitive and Insensitive ignore the format.
bool CEntityType::KeysAreCaseSensitive(wxPathFormat format) const
{
    switch (m_keyCase) {
        case EntityKeyCase::PathFormat:
            return wxFileName::IsCaseSensitive(format);
        case EntityKeyCase::PlatformNames:
            return wxFileName::IsCaseSensitive(wxPATH_NATIVE);
        case EntityKeyCase::Sensitive:
            return true;
        case EntityKeyCase::Insensitive:
            return false;
    }
    // Reached only if m_keyCase holds a value outside the four enumerators.
    return false;
}

const std::vector<const CEntityType*>& EntityTypes()
{
    // Copies the entry pointers once, on first call, in table order. Edits made through
    // EntityTypeSlots are therefore seen here too.
    static const std::vector<const CEntityType*>* types =
        new std::vector<const CEntityType*>(Entries().begin(), Entries().end());
    return *types;
}

const CEntityType* FindEntityType(const wxString& name)
{
    // A linear scan with exact, case-sensitive comparison, so "file" finds nothing and the result
    // is nullptr.
    for (const CEntityType* type : Entries()) {
        if (type->Name() == name) return type;
    }
    return nullptr;
}

const CEntityType& EntityTypeNamed(const wxString& name)
{
    const CEntityType* type = FindEntityType(name);
    // An unknown name asserts in debug builds, then yields the File entry, so the caller always
    // gets a reference.
    wxASSERT_MSG(type != nullptr, name);
    return type != nullptr ? *type : *Entries().front();
}

CEntityType* EntityTypeSlots(const wxString& name)
{
    // The same search as FindEntityType, but the pointer is non-const and points into the table,
    // so changes through it reach every reader.
    for (CEntityType* type : Entries()) {
        if (type->Name() == name) return type;
    }
    return nullptr;
}

bool EntityTypeKeysAreCaseSensitive(const wxString& entityType)
{
    const CEntityType* type = FindEntityType(entityType);
    // An unknown type name falls back to the native file-name rule, as PlatformNames does.
    return type != nullptr ? type->KeysAreCaseSensitive() : wxFileName::IsCaseSensitive(wxPATH_NATIVE);
}

}  // namespace OrvPluginIm
