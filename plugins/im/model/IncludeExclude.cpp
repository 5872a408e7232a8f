// Include/exclude entries, keys, the attribute selection and operations of an
// entity set: feature classification, attribute selection and printing back.
#include "plugins/im/model/IncludeExclude.h"

#include "core/Xml.h"
#include "plugins/im/model/EntitySets.h"
#include "plugins/im/model/IntegrityRules.h"

namespace OrvPluginIm {

namespace {

// Writes one self-closing "<name />" at the given indent, with a space before the slash. Only a
// non-negative indent ends the line with a newline, so a negative indent keeps the output on one
// line.
void AppendEmptyElement(wxString& out, int indent, const wxString& name)
{
    OrvCore::XMLObject::Indent(out, indent);
    out << wxT('<') << name << wxT(" />");
    if (indent >= 0) out << wxT('\n');
}

}  // namespace

// ---------------------------------------------------------------- keys

CKey::CKey() : OrvCore::XMLObject(false, true)
{
    // "pattern" is the only declared attribute of a Key. GetPatterns reads it for every Key, even
    // when it is empty.
    AddAttribute(wxT("pattern"), &m_pattern);
}

CKeys::CKeys() : CItemList<CKey>(true, true) {}

// ---------------------------------------------------------------- include / exclude

CIncludeOrExclude::CIncludeOrExclude(CEntitySet* owner) : OrvCore::XMLObject(false, true), m_owner(owner)
{
    AddChild(&m_keys);
    AddAttribute(wxT("key"), &m_key);
    AddAttribute(wxT("caseSensitive"), &m_caseSensitive);
}

// The base resets the declared attributes and the Key children. The three feature sets are not
// declared, so they must be cleared here, or a reused object would keep the features of an earlier
// parse. m_allowedFeatures stays, since it depends only on the owner.
void CIncludeOrExclude::SetToDefaults()
{
    OrvCore::XMLObject::SetToDefaults();
    m_features.clear();
    m_unknownFeatures.clear();
    m_unsupportedFeatures.clear();
}

// The feature sets are copied only when other is also an include or exclude; for another type the
// base copy alone runs and the result is still true. m_allowedFeatures is not copied: it is
// rebuilt from this object's own owner on first use.
bool CIncludeOrExclude::CopyFrom(const OrvCore::XMLObject& other)
{
    if (!OrvCore::XMLObject::CopyFrom(other)) return false;
    if (const auto* source = dynamic_cast<const CIncludeOrExclude*>(&other)) {
        if (source != this) {
            m_features = source->m_features;
            m_unknownFeatures = source->m_unknownFeatures;
            m_unsupportedFeatures = source->m_unsupportedFeatures;
        }
    }
    return true;
}

// Only Key items make child elements; "key" and the features print as attributes.
bool CIncludeOrExclude::HasChildElements() const
{
    return m_keys.GetCount() > 0;
}

// Example: the owner allows "path,user". Path="/etc" is allowed, so it is kept as "Path" ->
// "/etc". state="x" is a known feature but not allowed, so it becomes unsupported. foo="1" is
// unknown and also gets the default handling. The allowed set is filled on the first call; if the
// owner allows nothing, it stays empty and the owner is asked again on each call.
bool CIncludeOrExclude::OnUnhandledAttribute(const wxString& name, const wxString& value)
{
    if (m_allowedFeatures.empty() && m_owner != nullptr)
        AddStringsToSet(m_owner->GetAllowedFeatures(), m_allowedFeatures);
    const wxString lower = name.Lower();
    if (m_allowedFeatures.count(lower) != 0) {
        // The map compares names exactly, so "Path" and "path" become two separate entries.
        m_features.emplace(name, value);  // an existing name keeps its first value
        return true;
    }
    if (IsKnownName(KnownFeatureNames, lower)) {
        m_unsupportedFeatures.insert(name);
        return true;
    }
    m_unknownFeatures.insert(name);
    return OrvCore::XMLObject::OnUnhandledAttribute(name, value);
}

// Features print in map order of their names as written. Unsupported and unknown names print
// sorted, so the output is deterministic. Their values are replaced by the words "unsupported" and
// "unknown".
void CIncludeOrExclude::PrintAttributes(wxString& out) const
{
    OrvCore::XMLObject::PrintAttributes(out);
    for (const auto& feature : m_features)
        out << wxT(' ') << feature.first << wxT("=\"") << OrvCore::XmlEscape(feature.second, true)
            << wxT('"');
    for (const wxString& name : SortedNames(m_unsupportedFeatures))
        out << wxT(' ') << name << wxT("=\"unsupported\"");
    for (const wxString& name : SortedNames(m_unknownFeatures))
        out << wxT(' ') << name << wxT("=\"unknown\"");
}

std::vector<wxString> CIncludeOrExclude::GetPatterns() const
{
    std::vector<wxString> patterns;
    if (!m_key.empty()) patterns.push_back(m_key);
    for (size_t i = 0; i < m_keys.GetCount(); ++i) patterns.push_back(m_keys.GetItem(i)->m_pattern);
    return patterns;
}

CIncludes::CIncludes(CEntitySet* owner) : CItemList<CInclude>(true, true), m_owner(owner) {}

CExcludes::CExcludes(CEntitySet* owner) : CItemList<CExclude>(true, true), m_owner(owner) {}

// ---------------------------------------------------------------- attribute selection

CAttributes::CAttributes(CEntitySet* owner) : OrvCore::XMLObject(false, true), m_owner(owner) {}

void CAttributes::SetToDefaults()
{
    OrvCore::XMLObject::SetToDefaults();
    m_selected.clear();
    m_unknown.clear();
    m_unsupported.clear();
}

bool CAttributes::CopyFrom(const OrvCore::XMLObject& other)
{
    if (!OrvCore::XMLObject::CopyFrom(other)) return false;
    if (const auto* source = dynamic_cast<const CAttributes*>(&other)) {
        if (source != this) {
            m_selected = source->m_selected;
            m_unknown = source->m_unknown;
            m_unsupported = source->m_unsupported;
        }
    }
    return true;
}

// Unknown and unsupported names count as children too, so that PrintChildElements writes them
// back.
bool CAttributes::HasChildElements() const
{
    return !m_selected.empty() || !m_unknown.empty() || !m_unsupported.empty();
}

// Example: the owner allows "size,md5,owner" and its standard attributes are "size". <MD5/>
// selects "md5", <Standard/> adds "size", and <All/> replaces the selection with all three. When
// nothing is allowed, "standard" and "all" are not known attribute names either, so they end up
// unknown.
bool CAttributes::OnUnhandledChildElement(const wxString& name)
{
    if (m_allowed.empty() && m_owner != nullptr) AddStringsToSet(m_owner->GetAllowedAttributes(), m_allowed);
    const wxString lower = name.Lower();
    // A set type without attributes selects nothing, not even "standard" or "all".
    if (!m_allowed.empty()) {
        if (m_allowed.count(lower) != 0) {
            m_selected.insert(lower);
            return true;
        }
        // Tested after the allowed names: neither word is an attribute name.
        if (lower == wxT("standard")) {
            if (m_owner != nullptr) AddStringsToSet(m_owner->GetStandardAttributes(), m_selected);
            return true;
        }
        if (lower == wxT("all")) {
            // Names selected earlier from the allowed list remain, because the allowed list holds
            // them.
            m_selected = m_allowed;
            return true;
        }
    }
    if (IsKnownName(KnownAttributeNames, lower)) {
        m_unsupported.insert(name);
        return true;
    }
    m_unknown.insert(name);
    return OrvCore::XMLObject::OnUnhandledChildElement(name);
}

// Only selected names are walked; unknown and unsupported ones are not. Each dummy lives on the
// stack for a single callback. A false from the callback stops the walk and is returned.
bool CAttributes::EnumChildObjects(EnumChildCallback callback, void* context)
{
    for (const wxString& name : m_selected) {
        AttributeDummyObject dummy(name);
        if (!callback(this, &dummy, context)) return false;
    }
    return true;
}

// An element that was in the input but selects nothing is still printed. This keeps "select
// nothing" apart from "no element" (standard attributes) in a round trip.
void CAttributes::ToXML(wxString& out, int indent) const
{
    if (m_selected.empty() && !IsElementPresent()) return;
    OrvCore::XMLObject::ToXML(out, indent);
}

void CAttributes::PrintChildElements(wxString& out, int indent) const
{
    for (const wxString& name : SortedNames(m_selected)) AppendEmptyElement(out, indent, name);
    for (const wxString& name : SortedNames(m_unknown)) AppendEmptyElement(out, indent, name);
    for (const wxString& name : SortedNames(m_unsupported)) AppendEmptyElement(out, indent, name);
}

// An absent element means the owner's standard attributes; a present but empty one means none.
void CAttributes::GetAttributesToMonitor(OrvCore::WxStringSet& out) const
{
    out.clear();
    if (!IsElementPresent()) {
        if (m_owner != nullptr) AddStringsToSet(m_owner->GetStandardAttributes(), out);
        return;
    }
    out = m_selected;
}

// ---------------------------------------------------------------- operations

CEntitySetOperation::CEntitySetOperation(CEntitySet* owner) : OrvCore::XMLObject(false, true), m_owner(owner)
{
    AddAttribute(wxT("types"), &m_types);
}

CEntitySetOperations::CEntitySetOperations(CEntitySet* owner)
    : CItemList<CEntitySetOperation>(true, true), m_owner(owner)
{
}

// Example: items "create", "" and "delete,rename" give "create,delete,rename". Duplicates are not
// removed.
wxString CEntitySetOperations::GetTypes() const
{
    wxString types;
    for (size_t i = 0; i < GetCount(); ++i) {
        const wxString& item = GetItem(i)->m_types;
        if (item.empty()) continue;
        if (!types.empty()) types << wxT(',');
        types << item;
    }
    return types;
}

}  // namespace OrvPluginIm
