// Entity set rows: their column declarations (the only place where the set
// tables' column names are written), key-expression compilation, and their
// registration in the entity-type table.
#include "plugins/im/db/SqlEntitySets.h"

#include <wx/log.h>

#include <utility>

#include "core/Log.h"

namespace OrvPluginIm {

using OrvCore::XMLAttr;

namespace {

const char* const kComponent = "orp.im.db";

}  // namespace

// Extended syntax is always set; wxRE_ICASE is added only when EntityTypeKeysAreCaseSensitive says
// false for the type. For a type with case-insensitive keys the result is wxRE_EXTENDED |
// wxRE_ICASE.
int EntityTypeRegExFlags(const wxString& entityType)
{
    return wxRE_EXTENDED | (EntityTypeKeysAreCaseSensitive(entityType) ? 0 : wxRE_ICASE);
}

std::unique_ptr<wxRegEx> CompileKeyRegEx(const wxString& pattern, int flags, const wxString& what)
{
    // An empty pattern gives null without a warning, so a row with no expression logs nothing.
    if (pattern.empty()) return nullptr;
    // The expression is built on the heap so the caller owns it through the returned pointer.
    std::unique_ptr<wxRegEx> regEx(new wxRegEx());
    bool compiled = false;
    {
        // The library logs its own error text; ours names the row instead.
        wxLogNull quiet;
        compiled = regEx->Compile(pattern, flags);
    }
    // The wxLogNull scope closed above, so the warning below reaches the log while the library's
    // own message stayed suppressed.
    if (!compiled) {
        OrvCore::LogWarning(
            kComponent,
            wxString::Format(wxT("Cannot compile the regular expression '%s' of %s"), pattern, what));
        // A pattern that fails to compile also gives null, as an empty one does; only the log
        // tells the two apart.
        return nullptr;
    }
    return regEx;
}

// This check ignores the entity type: it never adds wxRE_ICASE. So a pattern that passes here is
// later compiled with the type's own flags by CompileKeyRegEx.
bool KeyRegExCompiles(const wxString& expression)
{
    // The quiet scope lasts the whole function, so a refused pattern leaves no library message.
    wxLogNull quiet;
    wxRegEx regEx;
    // wxRE_NOSUB is enough because only success matters; no match is ever run on this object.
    return regEx.Compile(expression, wxRE_EXTENDED | wxRE_NOSUB);
}

// ---------------------------------------------------------------- base

CSqlEntitySet::CSqlEntitySet()
{
    // Each AddAttribute call declares one column under the given name. These three come first, so
    // every set table starts with them. entitySetId is the key; both ids default to 0.
    AddAttribute(wxT("entitySetId"), &m_entitySetId, 0, XMLAttr::Key);
    AddAttribute(wxT("integrityRuleId"), &m_integrityRuleId, 0);
    AddAttribute(wxT("onChange"), &m_onChange);
}

wxString CSqlEntitySet::GetElementName() const
{
    const wxString type = GetEntityType();
    // GetEntityType is virtual, so a file row gives "File" + "Set" = "FileSet", and GetTableName
    // turns that into "FileSets". The base row has an empty type and falls back to "EntitySet".
    return type.empty() ? ElementName() : type + wxT("Set");
}

wxString CSqlEntitySet::GetEntityType() const
{
    // This calls the base's static EntityType, which is empty; each concrete row overrides the
    // virtual to return its own static name.
    return EntityType();
}

wxString CSqlEntitySet::GetSearchBase() const
{
    return wxString();
}

const wxRegEx* CSqlEntitySet::GetSearchRegEx() const
{
    return nullptr;
}

bool CSqlEntitySet::HasHierarchicalNames() const
{
    return false;
}

wxString CSqlEntitySet::GetSearchRegExText() const
{
    return wxString();
}

// ---------------------------------------------------------------- compiled expression

void CSqlCompiledEntitySet::SetToDefaults()
{
    CSqlEntitySet::SetToDefaults();
    // The compiled expression is dropped, not recompiled. It comes back only after the next read,
    // copy or expression setter.
    m_compiledRegEx.reset();
}

bool CSqlCompiledEntitySet::CopyFrom(const OrvCore::XMLObject& other)
{
    // When the base copy fails, this returns before recompiling, so the previous compiled
    // expression stays in place.
    if (!CSqlEntitySet::CopyFrom(other)) return false;
    CompileSearchRegEx();
    return true;
}

void CSqlCompiledEntitySet::OnSQLLoaded()
{
    // The base loads the columns first, so GetSearchRegExText sees the new text when it is
    // compiled.
    CSqlEntitySet::OnSQLLoaded();
    CompileSearchRegEx();
}

void CSqlCompiledEntitySet::ReadElement(const OrvCore::CXmlNode& element)
{
    // As with an SQL load, the XML attributes are read before compiling so the new expression text
    // is used.
    CSqlEntitySet::ReadElement(element);
    CompileSearchRegEx();
}

void CSqlCompiledEntitySet::CompileSearchRegEx()
{
    // Any previous expression is freed when it is replaced, including by null. The label names the
    // row in a warning, for example "File set 7 of rule 3".
    m_compiledRegEx = CompileKeyRegEx(
        GetSearchRegExText(), EntityTypeRegExFlags(GetEntityType()),
        wxString::Format(wxT("%s set %lld of rule %lld"), GetEntityType(), m_entitySetId, m_integrityRuleId));
}

// ---------------------------------------------------------------- directories and files

CSqlDirectoryEntitySet::CSqlDirectoryEntitySet()
{
    // Base members are built first, so these columns follow the three base columns. Fourteen flags
    // sit between the three texts and "operations".
    AddAttribute(wxT("directory"), &m_directory);
    AddAttribute(wxT("directorySearchBase"), &m_directorySearchBase);
    AddAttribute(wxT("directoryRegEx"), &m_directoryRegEx);
    AddAttribute(wxT("followLinks"), &m_followLinks);
    AddAttribute(wxT("includeRemovable"), &m_includeRemovable);
    AddAttribute(wxT("monitorPermissions"), &m_monitorPermissions);
    AddAttribute(wxT("monitorCreated"), &m_monitorCreated);
    AddAttribute(wxT("monitorLastModified"), &m_monitorLastModified);
    AddAttribute(wxT("monitorLastAccessed"), &m_monitorLastAccessed);
    AddAttribute(wxT("monitorOwner"), &m_monitorOwner);
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorFlags"), &m_monitorFlags);
    AddAttribute(wxT("monitorFlagsAll"), &m_monitorFlagsAll);
    AddAttribute(wxT("monitorSymLinkPath"), &m_monitorSymLinkPath);
    AddAttribute(wxT("monitorInodeNumber"), &m_monitorInodeNumber);
    AddAttribute(wxT("monitorInodeGenerationNumber"), &m_monitorInodeGenerationNumber);
    AddAttribute(wxT("monitorDeviceNumber"), &m_monitorDeviceNumber);
    AddAttribute(wxT("operations"), &m_operations);
}

void CSqlDirectoryEntitySet::SetDirectory(const wxString& directory)
{
    // Only the expression text feeds the compiled expression, so changing the directory or its
    // search base needs no recompile.
    SetAttributeValue(&m_directory, directory);
}

void CSqlDirectoryEntitySet::SetDirectorySearchBase(const wxString& searchBase)
{
    SetAttributeValue(&m_directorySearchBase, searchBase);
}

void CSqlDirectoryEntitySet::SetDirectoryRegEx(const wxString& regEx)
{
    SetAttributeValue(&m_directoryRegEx, regEx);
    // GetSearchRegExText returns this column, so the compiled expression must be rebuilt to match
    // the new text.
    CompileSearchRegEx();
}

CSqlFileEntitySet::CSqlFileEntitySet()
{
    // This runs after the directory constructor, so FileSets has every directory column first and
    // then these seven.
    AddAttribute(wxT("monitorSize"), &m_monitorSize);
    AddAttribute(wxT("monitorSha1"), &m_monitorSha1);
    AddAttribute(wxT("monitorSha256"), &m_monitorSha256);
    AddAttribute(wxT("monitorMd5"), &m_monitorMd5);
    AddAttribute(wxT("monitorBlocksAllocated"), &m_monitorBlocksAllocated);
    AddAttribute(wxT("monitorGrowing"), &m_monitorGrowing);
    AddAttribute(wxT("monitorShrinking"), &m_monitorShrinking);
}

// ---------------------------------------------------------------- host metadata types

CSqlGroupEntitySet::CSqlGroupEntitySet()
{
    AddAttribute(wxT("monitorDescription"), &m_monitorDescription);
    // The name "monitorGroup" recurs in several types; each row class declares its own member, and
    // the columns belong to separate tables.
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorMembers"), &m_monitorMembers);
    AddAttribute(wxT("monitorSubGroups"), &m_monitorSubGroups);
}

CSqlInstalledSoftwareEntitySet::CSqlInstalledSoftwareEntitySet()
{
    AddAttribute(wxT("monitorInstalledDate"), &m_monitorInstalledDate);
    AddAttribute(wxT("monitorInstallLocation"), &m_monitorInstallLocation);
    AddAttribute(wxT("monitorManufacturer"), &m_monitorManufacturer);
    AddAttribute(wxT("monitorName"), &m_monitorName);
    AddAttribute(wxT("monitorParent"), &m_monitorParent);
    AddAttribute(wxT("monitorSize"), &m_monitorSize);
    AddAttribute(wxT("monitorVersion"), &m_monitorVersion);
}

CSqlPortEntitySet::CSqlPortEntitySet()
{
    AddAttribute(wxT("monitorCreated"), &m_monitorCreated);
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorListeners"), &m_monitorListeners);
    AddAttribute(wxT("monitorPath"), &m_monitorPath);
    AddAttribute(wxT("monitorProcess"), &m_monitorProcess);
    AddAttribute(wxT("monitorProcessId"), &m_monitorProcessId);
    AddAttribute(wxT("monitorUser"), &m_monitorUser);
}

CSqlProcessEntitySet::CSqlProcessEntitySet()
{
    AddAttribute(wxT("monitorCommandLine"), &m_monitorCommandLine);
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorParent"), &m_monitorParent);
    AddAttribute(wxT("monitorPath"), &m_monitorPath);
    AddAttribute(wxT("monitorProcess"), &m_monitorProcess);
    AddAttribute(wxT("monitorThreads"), &m_monitorThreads);
    AddAttribute(wxT("monitorUser"), &m_monitorUser);
}

// ---------------------------------------------------------------- registry

CSqlRegistryEntitySet::CSqlRegistryEntitySet()
{
    // The three registry texts are declared in the shared base, so key and value tables both start
    // with them before their own flags.
    AddAttribute(wxT("registryKey"), &m_registryKey);
    AddAttribute(wxT("registryKeySearchBase"), &m_registryKeySearchBase);
    AddAttribute(wxT("registryKeyRegEx"), &m_registryKeyRegEx);
}

void CSqlRegistryEntitySet::SetRegistryKey(const wxString& registryKey)
{
    SetAttributeValue(&m_registryKey, registryKey);
}

void CSqlRegistryEntitySet::SetRegistryKeySearchBase(const wxString& searchBase)
{
    SetAttributeValue(&m_registryKeySearchBase, searchBase);
}

void CSqlRegistryEntitySet::SetRegistryKeyRegEx(const wxString& regEx)
{
    SetAttributeValue(&m_registryKeyRegEx, regEx);
    // Same rule as for directories: only the expression text is compiled, so only this setter
    // recompiles.
    CompileSearchRegEx();
}

CSqlRegistryKeyEntitySet::CSqlRegistryKeyEntitySet()
{
    AddAttribute(wxT("monitorOwner"), &m_monitorOwner);
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorPermissions"), &m_monitorPermissions);
    AddAttribute(wxT("monitorLastModified"), &m_monitorLastModified);
    AddAttribute(wxT("monitorClass"), &m_monitorClass);
    AddAttribute(wxT("monitorSecurityDescriptorSize"), &m_monitorSecurityDescriptorSize);
}

CSqlRegistryValueEntitySet::CSqlRegistryValueEntitySet()
{
    AddAttribute(wxT("monitorSize"), &m_monitorSize);
    AddAttribute(wxT("monitorSha1"), &m_monitorSha1);
    AddAttribute(wxT("monitorSha256"), &m_monitorSha256);
    AddAttribute(wxT("monitorMd5"), &m_monitorMd5);
    AddAttribute(wxT("monitorType"), &m_monitorType);
}

// ---------------------------------------------------------------- services, users, WQL

CSqlServiceEntitySet::CSqlServiceEntitySet()
{
    AddAttribute(wxT("monitorOwner"), &m_monitorOwner);
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorPermissions"), &m_monitorPermissions);
    AddAttribute(wxT("monitorBinaryPathName"), &m_monitorBinaryPathName);
    AddAttribute(wxT("monitorDescription"), &m_monitorDescription);
    AddAttribute(wxT("monitorDisplayName"), &m_monitorDisplayName);
    AddAttribute(wxT("monitorState"), &m_monitorState);
    AddAttribute(wxT("monitorStartType"), &m_monitorStartType);
    AddAttribute(wxT("monitorLogOnAs"), &m_monitorLogOnAs);
    AddAttribute(wxT("monitorFirstFailure"), &m_monitorFirstFailure);
    AddAttribute(wxT("monitorSecondFailure"), &m_monitorSecondFailure);
    AddAttribute(wxT("monitorSubsequentFailures"), &m_monitorSubsequentFailures);
    AddAttribute(wxT("monitorResetFailCountAfter"), &m_monitorResetFailCountAfter);
    AddAttribute(wxT("monitorRunProgram"), &m_monitorRunProgram);
    AddAttribute(wxT("monitorDependsOn"), &m_monitorDependsOn);
    AddAttribute(wxT("monitorLoadOrderGroup"), &m_monitorLoadOrderGroup);
    AddAttribute(wxT("monitorRebootMessage"), &m_monitorRebootMessage);
    AddAttribute(wxT("monitorProcessId"), &m_monitorProcessId);
}

CSqlUserEntitySet::CSqlUserEntitySet()
{
    AddAttribute(wxT("monitorCannotChangePassword"), &m_monitorCannotChangePassword);
    AddAttribute(wxT("monitorDescription"), &m_monitorDescription);
    AddAttribute(wxT("monitorDisabled"), &m_monitorDisabled);
    AddAttribute(wxT("monitorFullName"), &m_monitorFullName);
    AddAttribute(wxT("monitorGroup"), &m_monitorGroup);
    AddAttribute(wxT("monitorGroups"), &m_monitorGroups);
    AddAttribute(wxT("monitorHomeDriveLetter"), &m_monitorHomeDriveLetter);
    AddAttribute(wxT("monitorHomeFolder"), &m_monitorHomeFolder);
    AddAttribute(wxT("monitorLockedOut"), &m_monitorLockedOut);
    AddAttribute(wxT("monitorLogonScript"), &m_monitorLogonScript);
    AddAttribute(wxT("monitorLogonShell"), &m_monitorLogonShell);
    AddAttribute(wxT("monitorPasswordExpiredDaysBeforeDisabled"),
                 &m_monitorPasswordExpiredDaysBeforeDisabled);
    AddAttribute(wxT("monitorPasswordExpiry"), &m_monitorPasswordExpiry);
    AddAttribute(wxT("monitorPasswordExpiryInDays"), &m_monitorPasswordExpiryInDays);
    AddAttribute(wxT("monitorPasswordHasExpired"), &m_monitorPasswordHasExpired);
    AddAttribute(wxT("monitorPasswordLastChanged"), &m_monitorPasswordLastChanged);
    AddAttribute(wxT("monitorPasswordMinDaysBetweenChanges"), &m_monitorPasswordMinDaysBetweenChanges);
    AddAttribute(wxT("monitorPasswordNeverExpires"), &m_monitorPasswordNeverExpires);
    AddAttribute(wxT("monitorPasswordWarningDays"), &m_monitorPasswordWarningDays);
    AddAttribute(wxT("monitorProfilePath"), &m_monitorProfilePath);
    AddAttribute(wxT("monitorUser"), &m_monitorUser);
}

CSqlWqlEntitySet::CSqlWqlEntitySet()
{
    AddAttribute(wxT("namespace"), &m_namespace);
    AddAttribute(wxT("wql"), &m_wql);
    AddAttribute(wxT("provider"), &m_provider);
    // The attribute default of 5000 matches the member initialiser, so a default row and a reset
    // row agree.
    AddAttribute(wxT("timeout"), &m_timeout, 5000);
}

// ---------------------------------------------------------------- registration

namespace {

// Plain function templates give a function pointer per row class for the type table's slots. The
// caller owns the new object.
template <class TRow>
OrvCore::XMLObject* NewRow()
{
    return new TRow();
}

template <class TList>
OrvCore::XMLObjectList* NewList()
{
    return new TList();
}

template <class TRow, class TList>
void Register()
{
    // The assertion fires only in debug builds. Otherwise an unknown type name leaves its slots
    // null: SqlEntitySetTypes omits it and the Create functions return null for it.
    CEntityType* type = EntityTypeSlots(TRow::EntityType());
    wxASSERT_MSG(type != nullptr, TRow::EntityType());
    if (type == nullptr) return;
    type->createSetRow = &NewRow<TRow>;
    type->createSetList = &NewList<TList>;
}

// Fills the row and list slots of the entity-type table while the library loads.
const bool s_registered = [] {
    Register<CSqlFileEntitySet, CSqlFileEntitySets>();
    Register<CSqlDirectoryEntitySet, CSqlDirectoryEntitySets>();
    Register<CSqlGroupEntitySet, CSqlGroupEntitySets>();
    Register<CSqlInstalledSoftwareEntitySet, CSqlInstalledSoftwareEntitySets>();
    Register<CSqlPortEntitySet, CSqlPortEntitySets>();
    Register<CSqlProcessEntitySet, CSqlProcessEntitySets>();
    Register<CSqlUserEntitySet, CSqlUserEntitySets>();
    Register<CSqlRegistryKeyEntitySet, CSqlRegistryKeyEntitySets>();
    Register<CSqlRegistryValueEntitySet, CSqlRegistryValueEntitySets>();
    Register<CSqlServiceEntitySet, CSqlServiceEntitySets>();
    Register<CSqlWqlEntitySet, CSqlWqlEntitySets>();
    return true;
}();

}  // namespace

const std::vector<wxString>& SqlEntitySetTypes()
{
    // The list is built on the first call and never deleted, so the returned reference stays valid
    // until the process exits. Its order is that of EntityTypes(), not the order of registration.
    static const std::vector<wxString>* types = [] {
        auto* list = new std::vector<wxString>;
        for (const CEntityType* type : EntityTypes())
            if (type->createSetRow != nullptr) list->push_back(type->Name());
        return list;
    }();
    return *types;
}

std::unique_ptr<CSqlEntitySet> CreateSqlEntitySet(const CEntityType& type)
{
    if (type.createSetRow == nullptr) return nullptr;
    // The static_cast relies on every filled row slot being NewRow<TRow> for a TRow derived from
    // CSqlEntitySet, as each Register call sets it.
    return std::unique_ptr<CSqlEntitySet>(static_cast<CSqlEntitySet*>(type.createSetRow()));
}

std::unique_ptr<OrvCore::XMLObjectList> CreateSqlEntitySetList(const CEntityType& type)
{
    // A type with no list slot yields an empty pointer rather than a call through null.
    return std::unique_ptr<OrvCore::XMLObjectList>(type.createSetList ? type.createSetList() : nullptr);
}

std::unique_ptr<CSqlEntitySet> CreateSqlEntitySet(const wxString& entityType)
{
    // An unknown name and a type without a set table both end in null.
    const CEntityType* type = FindEntityType(entityType);
    return type ? CreateSqlEntitySet(*type) : nullptr;
}

std::unique_ptr<OrvCore::XMLObjectList> CreateSqlEntitySetList(const wxString& entityType)
{
    const CEntityType* type = FindEntityType(entityType);
    return type ? CreateSqlEntitySetList(*type) : nullptr;
}

}  // namespace OrvPluginIm
