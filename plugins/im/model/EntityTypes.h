// The one table of entity types: one entry per type the rule model knows
// ("File", "Directory", "Group", "InstalledSoftware", "Port", "Process",
// "User", and the Windows model's "RegistryKey", "RegistryValue", "Service",
// "Wql"), in the order the rule writer stores them. An entry says what the
// type is called, which element of the rule XML holds its sets and where a
// rule keeps them, whether its keys are paths, whether sets of the type are
// stored (and so scanned) on this system, and how its keys compare (the only
// place where case sensitivity is decided). Every other part asks the table
// instead of listing the types itself.
//
// Layering: this table sits in model/, below the layers that make the
// things it hands out, so those are slots (plain function pointers) that the
// upper folders fill when they register: db/ the set row and list factories
// (SqlEntitySets.cpp), match/ the key matchers, and the scanner folders
// their scanners. The row and list slots return the core's XMLObject and
// XMLObjectList; db/ offers the typed view (CreateSqlEntitySet). The matcher
// and scanner classes are only named here, never used. A slot nobody filled
// stays null: callers test it.
//
// Ownership: the table owns its entries for the life of the process; the
// objects the factories create belong to the caller.
// Threads: the entries are built on first use, and the slots are filled by
// static initialisers while the library loads, before any thread reads the
// table; from then on it is only read, from any thread.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <vector>

#include "core/XMLObject.h"

namespace OrvCore {
class CDom;
}

namespace OrvPluginIm {

class CIntegrityRule;
class CSystemIntegrityKeyMatch;  // match/
class CIntegrityScanThread;      // scan/

// How the keys of a type compare.
enum class EntityKeyCase
{
    PathFormat,     // as the path format of the keys says (case-sensitive on Unix, not on DOS)
    PlatformNames,  // as this platform's file names do (native path format)
    Sensitive,      // always
    Insensitive,    // never
};

class CEntityType
{
  public:
    typedef const OrvCore::XMLObjectList* (*RuleSetsAccessor)(const CIntegrityRule& rule);
    typedef OrvCore::XMLObject* (*SetRowFactory)();
    typedef OrvCore::XMLObjectList* (*SetListFactory)();
    typedef CSystemIntegrityKeyMatch* (*KeyMatchFactory)();
    typedef CIntegrityScanThread* (*ScannerFactory)(const OrvCore::CDom& dom);

    CEntityType(const wxString& name, const wxString& ruleSetElement, bool hierarchical, bool stored,
                EntityKeyCase keyCase, RuleSetsAccessor ruleSets);

    // The type's name ("File"): the set row's entity type, the IncludeExcludes
    // "entityType" value, and with "Sets" the set table's name.
    const wxString& Name() const { return m_name; }
    // The element of a set of this type in the rule XML ("FileSet",
    // "DirectorySet", "WQLSet").
    const wxString& RuleSetElement() const { return m_ruleSetElement; }
    // The set table ("FileSets").
    wxString SetTableName() const { return m_name + wxT("Sets"); }
    // Whether keys are paths below a set's base (patterns become expressions).
    bool IsHierarchical() const { return m_hierarchical; }
    // Whether the rule writer stores sets of the type (what this system scans).
    bool IsStored() const { return m_stored; }
    EntityKeyCase GetKeyCase() const { return m_keyCase; }

    // Whether keys compare case-sensitively. format is the path format the
    // keys are written in; only path-format types look at it.
    bool KeysAreCaseSensitive(wxPathFormat format = wxPATH_NATIVE) const;

    // The rule's list of sets of this type; null when the rule has none (the
    // Windows model's types in a rule built under the Linux model).
    const OrvCore::XMLObjectList* GetRuleSets(const CIntegrityRule& rule) const { return m_ruleSets(rule); }

    // ---- slots filled by the folders above (null until they register)
    SetRowFactory createSetRow = nullptr;      // db/: a new default set row
    SetListFactory createSetList = nullptr;    // db/: a new empty list of set rows
    KeyMatchFactory createKeyMatch = nullptr;  // match/: the type's key matcher
    ScannerFactory createScanner = nullptr;    // scanners/: the type's scanner

  private:
    wxString m_name;
    wxString m_ruleSetElement;
    bool m_hierarchical;
    bool m_stored;
    EntityKeyCase m_keyCase;
    RuleSetsAccessor m_ruleSets;
};

// Every type, in storage order: File, Directory, Group, InstalledSoftware,
// Port, Process, User, RegistryKey, RegistryValue, Service, Wql.
const std::vector<const CEntityType*>& EntityTypes();

// The entry named name (compared exactly), or null.
const CEntityType* FindEntityType(const wxString& name);

// The entry of a type whose name is written in the code ("File"); the name
// must be in the table.
const CEntityType& EntityTypeNamed(const wxString& name);

// For registration only (static initialisers of the upper folders): the
// entry named name, to fill its slots; null for a name not in the table.
CEntityType* EntityTypeSlots(const wxString& name);

// Whether keys of the named type compare case-sensitively in the native
// path format; a name not in the table follows this platform's file names.
bool EntityTypeKeysAreCaseSensitive(const wxString& entityType);

}  // namespace OrvPluginIm
