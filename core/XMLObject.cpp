// XMLObject: declarations, state, copying and the XML form. The SQL form is
// in XMLObject.Sql.cpp, the Lua form in XMLObject.Lua.cpp.
#include "core/XMLObject.h"

#include <wx/sstream.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/Log.h"
#include "core/Text.h"

namespace OrvCore {

namespace {

// Component name passed to LogWarning, LogError and ORV_TRACE in this file.
const char* const kComponent = "orv.xmlobject";
// Source tag given only to ORV_TRACE, alongside the component.
const char* const kSource = "core/XMLObject";

// Returned by GetAttributeName for an unknown field. The string is allocated once and never freed,
// so the returned reference stays valid for the life of the process, even while static objects are
// being destroyed.
const wxString& EmptyName()
{
    static const wxString* empty = new wxString();
    return *empty;
}

// With caseInsensitive the names are compared through wxString::IsSameAs with case ignored;
// otherwise they must be exactly equal. Example: "Id" and "id" match only in the first mode.
bool NamesMatch(const wxString& a, const wxString& b, bool caseInsensitive)
{
    return caseInsensitive ? a.IsSameAs(b, false) : a == b;
}

// Lowers only the 26 ASCII capitals, by adding the distance from 'A' to 'a'; every other character
// is kept. "TRUE" becomes "true".
wxString AsciiLower(const wxString& text)
{
    wxString lower(text);
    for (auto it = lower.begin(); it != lower.end(); ++it) {
        const wxUniChar c = *it;
        if (c >= wxT('A') && c <= wxT('Z')) *it = wxUniChar(c.GetValue() + (U'a' - U'A'));
    }
    return lower;
}

// Accepts decimal text with an optional sign and surrounding blanks, within [minimum, maximum].
// value is written only on success. Example: " -12 " with the int range yields -12; "12x", "+" and
// "" fail.
bool ParseInteger(const wxString& text, long long minimum, long long maximum, long long& value)
{
    const std::string bytes = wxString(text).Strip(wxString::both).utf8_string();
    if (bytes.empty()) return false;
    const char* begin = bytes.c_str();
    const char* digits = begin + ((*begin == '-' || *begin == '+') ? 1 : 0);
    // Rejects text in which no digit follows the optional sign, such as "-" or "+-3", before
    // strtoll runs.
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    // errno is cleared so that only an ERANGE from this call is seen. "99999999999999999999" then
    // fails instead of being clamped to LLONG_MAX.
    errno = 0;
    const long long parsed = strtoll(begin, &end, 10);
    // end must reach the terminator, so trailing text such as "7 apples" fails.
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    if (parsed < minimum || parsed > maximum) return false;
    value = parsed;
    return true;
}

// Accepts "true"/"1" and "false"/"0" in any ASCII case, with blanks around them allowed. value is
// untouched on failure, e.g. for "yes" or "2".
bool ParseBool(const wxString& text, bool& value)
{
    const wxString word = AsciiLower(wxString(text).Strip(wxString::both));
    if (word == wxT("true") || word == wxT("1")) {
        value = true;
        return true;
    }
    if (word == wxT("false") || word == wxT("0")) {
        value = false;
        return true;
    }
    return false;
}

// Words for the warning that SetAttribute logs. "value" covers a type value outside the listed
// cases.
const char* TypeName(XMLAttrType type)
{
    switch (type) {
        case XMLAttrType::Text:
            return "text";
        case XMLAttrType::Int64:
            return "64-bit integer";
        case XMLAttrType::Int32:
            return "32-bit integer";
        case XMLAttrType::Bool:
            return "boolean";
        case XMLAttrType::Blob:
            return "hexadecimal byte string";
    }
    return "value";
}

// Declarations are interned: objects of one class share them, and a
// declaration's address identifies it for layout comparisons and caches.
typedef XMLObject::AttributeDecl AttributeDecl;

// Returns the one shared declaration for this combination of name, type, flags and defaults,
// creating it on first request. The key joins the fields with NUL separators. The type takes
// exactly one character, so the flag digits that follow it cannot run together with it. Example:
// "id", Int64, Key, default 0 gives "id", NUL, "11", NUL, "0", NUL, NUL.
const AttributeDecl* InternDecl(const wxString& name, XMLAttrType type, XMLAttr flags, long long defaultInt,
                                const wxString& defaultText, const std::string& defaultBytes)
{
    // The mutex and the pool are allocated on the heap and never deleted, so the returned pointers
    // stay valid until the process ends, including during static destruction.
    static std::mutex* mutex = new std::mutex;
    static auto* pool = new std::unordered_map<std::string, std::unique_ptr<AttributeDecl>>;

    std::string key = name.utf8_string();
    key.push_back('\0');
    key.push_back(static_cast<char>('0' + static_cast<int>(type)));
    key.append(std::to_string(static_cast<unsigned>(flags)));
    key.push_back('\0');
    key.append(std::to_string(defaultInt));
    key.push_back('\0');
    key.append(defaultText.utf8_string());
    key.push_back('\0');
    key.append(defaultBytes);

    // The lock covers only lookup and creation; building the key needs no shared state. A
    // declaration is not changed after it is created here.
    std::lock_guard<std::mutex> lock(*mutex);
    // operator[] inserts an empty slot for a new key, and the slot is filled just below.
    std::unique_ptr<AttributeDecl>& slot = (*pool)[key];
    if (!slot) {
        slot.reset(new AttributeDecl);
        slot->name = name;
        slot->nameUtf8 = name.utf8_string();
        slot->type = type;
        slot->flags = flags;
        slot->defaultInt = defaultInt;
        slot->defaultText = defaultText;
        slot->defaultBytes = defaultBytes;
    }
    return slot.get();
}

}  // namespace

// ---------------------------------------------------------------- declaring

XMLObject::XMLObject(bool inlineList, bool caseInsensitive)
    : m_inlineList(inlineList), m_caseInsensitive(caseInsensitive)
{
}

XMLObject::~XMLObject() = default;

// Row objects are built per entity, and every object of a class declares the
// same attributes from the same lines of its constructor. The declaration
// made at a call site is therefore remembered per thread and reused when the
// call declares the same thing again, which saves the interning (text
// conversions and the pool's lock) on every construction after the first.
void XMLObject::Declare(const void* callSite, const wxString& name, XMLAttrType type, void* field,
                        XMLAttr flags, long long defaultInt, const wxString& defaultText,
                        const std::string& defaultBytes)
{
    // One cache per thread, keyed by the address that AddAttribute returns to, so no lock is
    // needed. Each call site maps to the declaration it last produced.
    thread_local std::unordered_map<const void*, const AttributeDecl*> recent;
    const AttributeDecl*& cached = recent[callSite];
    // The cached declaration is reused only when every field agrees. A call site that declares
    // something different this time is interned again, and its entry is replaced. The cheap
    // comparisons run before the text ones.
    if (!cached || cached->type != type || cached->flags != flags || cached->defaultInt != defaultInt ||
        cached->name != name || cached->defaultText != defaultText || cached->defaultBytes != defaultBytes)
        cached = InternDecl(name, type, flags, defaultInt, defaultText, defaultBytes);
    // The part owned by this object: the shared declaration plus the member's address. The null
    // and parsed flags start false.
    Attribute attribute;
    attribute.decl = cached;
    attribute.field = field;
    m_attributes.push_back(attribute);
}

// noinline keeps this a real call, so __builtin_return_address(0) is the call site in the caller
// and not a point inside code it was inlined into. The member's current text becomes the default.
__attribute__((noinline)) void XMLObject::AddAttribute(const wxString& name, wxString* field, XMLAttr flags)
{
    Declare(__builtin_return_address(0), name, XMLAttrType::Text, field, flags, 0, *field, std::string());
}

// The member is set to the default before declaring, so a new object already holds it.
__attribute__((noinline)) void XMLObject::AddAttribute(const wxString& name, long long* field,
                                                       long long defaultValue, XMLAttr flags)
{
    *field = defaultValue;
    Declare(__builtin_return_address(0), name, XMLAttrType::Int64, field, flags, defaultValue, wxString(),
            std::string());
}

__attribute__((noinline)) void XMLObject::AddAttribute(const wxString& name, int* field, int defaultValue,
                                                       XMLAttr flags)
{
    *field = defaultValue;
    Declare(__builtin_return_address(0), name, XMLAttrType::Int32, field, flags, defaultValue, wxString(),
            std::string());
}

// The member's current value is stored as 1 or 0 in defaultInt, which ResetAttribute turns back
// into a bool.
__attribute__((noinline)) void XMLObject::AddAttribute(const wxString& name, bool* field, XMLAttr flags)
{
    Declare(__builtin_return_address(0), name, XMLAttrType::Bool, field, flags, *field ? 1 : 0, wxString(),
            std::string());
}

__attribute__((noinline)) void XMLObject::AddAttribute(const wxString& name, std::string* bytes,
                                                       XMLAttr flags)
{
    Declare(__builtin_return_address(0), name, XMLAttrType::Blob, bytes, flags, 0, wxString(), *bytes);
}

// Null and the object itself are ignored. The same child added twice is kept twice, and so is
// written twice.
void XMLObject::AddChild(XMLObject* child)
{
    if (child != nullptr && child != this) m_children.push_back(child);
}

// Removes only the first declaration with that address. The interned declaration stays in the
// pool.
bool XMLObject::RemoveAttribute(const void* field)
{
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it) {
        if (it->field == field) {
            m_attributes.erase(it);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- state

XMLObject::Attribute* XMLObject::FindAttribute(const void* field)
{
    // Linear search by member address; every field-based query pays this cost.
    for (Attribute& attribute : m_attributes) {
        if (attribute.field == field) return &attribute;
    }
    return nullptr;
}

const XMLObject::Attribute* XMLObject::FindAttribute(const void* field) const
{
    // The non-const search changes nothing, so const is cast away only to share one loop.
    return const_cast<XMLObject*>(this)->FindAttribute(field);
}

XMLObject::Attribute* XMLObject::FindAttributeByName(const wxString& name, bool caseInsensitive)
{
    // Returns the first attribute whose declared name matches; SetAttribute and Print use it.
    for (Attribute& attribute : m_attributes) {
        if (NamesMatch(attribute.decl->name, name, caseInsensitive)) return &attribute;
    }
    return nullptr;
}

void XMLObject::ResetAttribute(Attribute& attribute)
{
    const AttributeDecl& decl = *attribute.decl;
    // Writes the declaration's default through the field's real type, which decl.type selects. The
    // Int32 default was stored from an int, so the narrowing cast is exact.
    switch (decl.type) {
        case XMLAttrType::Text:
            *static_cast<wxString*>(attribute.field) = decl.defaultText;
            break;
        case XMLAttrType::Int64:
            *static_cast<long long*>(attribute.field) = decl.defaultInt;
            break;
        case XMLAttrType::Int32:
            *static_cast<int*>(attribute.field) = static_cast<int>(decl.defaultInt);
            break;
        case XMLAttrType::Bool:
            *static_cast<bool*>(attribute.field) = decl.defaultInt != 0;
            break;
        case XMLAttrType::Blob:
            *static_cast<std::string*>(attribute.field) = decl.defaultBytes;
            break;
    }
    attribute.isNull = false;
    attribute.parsed = false;
}

void XMLObject::SetToDefaults()
{
    for (Attribute& attribute : m_attributes) ResetAttribute(attribute);
    m_elementPresent = false;
    // The call is virtual, so a child list also empties its items. Own attributes and the present
    // flag are reset before the children.
    for (XMLObject* child : m_children) child->SetToDefaults();
}

void XMLObject::SetAttributeNull(const void* field, bool null)
{
    Attribute* attribute = FindAttribute(field);
    // Only the flag changes; the member keeps its value.
    if (attribute != nullptr) attribute->isNull = null;
}

bool XMLObject::IsAttributeNull(const void* field) const
{
    const Attribute* attribute = FindAttribute(field);
    return attribute != nullptr && attribute->isNull;
}

bool XMLObject::AttributeWasParsed(const void* field) const
{
    const Attribute* attribute = FindAttribute(field);
    return attribute != nullptr && attribute->parsed;
}

const wxString& XMLObject::GetAttributeName(const void* field) const
{
    const Attribute* attribute = FindAttribute(field);
    return attribute != nullptr ? attribute->decl->name : EmptyName();
}

const XMLObject::Attribute* XMLObject::GetKeyAttribute() const
{
    // The first attribute flagged Key in declaration order wins; later Key flags are ignored.
    for (const Attribute& attribute : m_attributes) {
        if (HasFlag(attribute.decl->flags, XMLAttr::Key)) return &attribute;
    }
    return nullptr;
}

long long XMLObject::GetKeyValue() const
{
    const Attribute* key = GetKeyAttribute();
    if (key == nullptr) return 0;
    // Converts whatever type the key has. A bool gives 0 or 1; text is parsed as a decimal integer
    // (" 42 " gives 42, "abc" gives 0); a byte string always gives 0.
    switch (key->decl->type) {
        case XMLAttrType::Int64:
            return *static_cast<const long long*>(key->field);
        case XMLAttrType::Int32:
            return *static_cast<const int*>(key->field);
        case XMLAttrType::Bool:
            return *static_cast<const bool*>(key->field) ? 1 : 0;
        case XMLAttrType::Text: {
            long long value = 0;
            return ParseInteger(*static_cast<const wxString*>(key->field), LLONG_MIN, LLONG_MAX, value)
                       ? value
                       : 0;
        }
        case XMLAttrType::Blob:
            return 0;
    }
    return 0;
}

bool XMLObject::SameLayout(const XMLObject& other) const
{
    // Because declarations are interned, equal pointers settle a pair at once. Otherwise the names
    // (compared exactly) and the types must agree, while flags and defaults may differ. Children
    // must agree in count, in being a list or not, and recursively in layout. List items are not
    // compared.
    if (m_attributes.size() != other.m_attributes.size()) return false;
    for (size_t i = 0; i < m_attributes.size(); ++i) {
        const AttributeDecl* mine = m_attributes[i].decl;
        const AttributeDecl* theirs = other.m_attributes[i].decl;
        if (mine != theirs && (mine->type != theirs->type || mine->name != theirs->name)) return false;
    }
    if (m_children.size() != other.m_children.size()) return false;
    for (size_t i = 0; i < m_children.size(); ++i) {
        const XMLObject* mine = m_children[i];
        const XMLObject* theirs = other.m_children[i];
        if ((mine->AsList() == nullptr) != (theirs->AsList() == nullptr)) return false;
        if (!mine->SameLayout(*theirs)) return false;
    }
    return true;
}

void XMLObject::CopyValuesFrom(const XMLObject& other)
{
    // Copies index by index, so the caller must have checked SameLayout first. Children and list
    // items are left to the caller.
    for (size_t i = 0; i < m_attributes.size(); ++i) {
        Attribute& mine = m_attributes[i];
        const Attribute& theirs = other.m_attributes[i];
        switch (mine.decl->type) {
            case XMLAttrType::Text:
                *static_cast<wxString*>(mine.field) = *static_cast<const wxString*>(theirs.field);
                break;
            case XMLAttrType::Int64:
                *static_cast<long long*>(mine.field) = *static_cast<const long long*>(theirs.field);
                break;
            case XMLAttrType::Int32:
                *static_cast<int*>(mine.field) = *static_cast<const int*>(theirs.field);
                break;
            case XMLAttrType::Bool:
                *static_cast<bool*>(mine.field) = *static_cast<const bool*>(theirs.field);
                break;
            case XMLAttrType::Blob:
                *static_cast<std::string*>(mine.field) = *static_cast<const std::string*>(theirs.field);
                break;
        }
        // The flags travel with the value, so a null source attribute stays null here.
        mine.isNull = theirs.isNull;
        mine.parsed = theirs.parsed;
    }
    m_elementPresent = other.m_elementPresent;
}

bool XMLObject::CopyFrom(const XMLObject& other)
{
    // Copying onto itself succeeds without work.
    if (&other == this) return true;
    if (!SameLayout(other)) return false;
    CopyValuesFrom(other);
    // Each child's CopyFrom is virtual, so child lists copy their items deeply. SameLayout already
    // checked every child, so these results are not tested.
    for (size_t i = 0; i < m_children.size(); ++i) m_children[i]->CopyFrom(*other.m_children[i]);
    return true;
}

bool XMLObject::HasChildElements() const
{
    for (const XMLObject* child : m_children) {
        const XMLObjectList* list = child->AsList();
        // An empty inline list writes nothing and so does not count. Any other child, an empty
        // non-inline list included, always writes an element.
        if (list == nullptr || !list->IsInlineList() || !list->Children().empty()) return true;
    }
    return false;
}

bool XMLObject::EnumChildObjects(EnumChildCallback callback, void* context)
{
    // Visits declared children only. List items are visited by the XMLObjectList override.
    for (XMLObject* child : m_children) {
        if (!callback(this, child, context)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- XML input

bool XMLObject::SetAttribute(const wxString& name, const wxString& value)
{
    // Uses this object's own case rule. Returns true whenever the name is declared, even when the
    // value is rejected, so ReadElement never passes a declared name to OnUnhandledAttribute.
    Attribute* attribute = FindAttributeByName(name, m_caseInsensitive);
    if (attribute == nullptr) return false;
    const AttributeDecl& decl = *attribute->decl;
    // taken means the member now holds the value. malformed means non-empty text that could not be
    // converted, which is logged. An empty number or bool is neither, so it passes without a
    // warning.
    bool taken = true;
    bool malformed = false;
    switch (decl.type) {
        case XMLAttrType::Text:
            *static_cast<wxString*>(attribute->field) = value;
            break;
        case XMLAttrType::Int64:
        case XMLAttrType::Int32: {
            // One branch serves both widths; only the range differs. Example: "3000000000" fits an
            // Int64 but exceeds INT_MAX for an Int32, so there it is malformed and the member
            // keeps its value.
            const bool wide = decl.type == XMLAttrType::Int64;
            long long number = 0;
            if (wxString(value).Strip(wxString::both).empty()) {
                taken = false;
            } else if (!ParseInteger(value, wide ? LLONG_MIN : INT_MIN, wide ? LLONG_MAX : INT_MAX, number)) {
                taken = false;
                malformed = true;
            } else if (wide) {
                *static_cast<long long*>(attribute->field) = number;
            } else {
                *static_cast<int*>(attribute->field) = static_cast<int>(number);
            }
            break;
        }
        case XMLAttrType::Bool: {
            bool flag = false;
            if (wxString(value).Strip(wxString::both).empty()) {
                taken = false;
            } else if (!ParseBool(value, flag)) {
                taken = false;
                malformed = true;
            } else {
                *static_cast<bool*>(attribute->field) = flag;
            }
            break;
        }
        case XMLAttrType::Blob: {
            std::string bytes;
            // An empty string is a valid empty byte string, so it clears the member and counts as
            // taken, unlike empty numbers.
            if (value.empty()) {
                static_cast<std::string*>(attribute->field)->clear();
            } else if (!fromHexString(value, bytes)) {
                taken = false;
                malformed = true;
            } else {
                *static_cast<std::string*>(attribute->field) = bytes;
            }
            break;
        }
    }
    // Only a taken value clears the null flag and marks the attribute parsed; AttributeWasParsed
    // reports this mark.
    if (taken) {
        attribute->isNull = false;
        attribute->parsed = true;
    } else if (malformed) {
        LogWarning(kComponent,
                   wxString::Format(wxT("<%s>: attribute %s=\"%s\" is not a %s; it keeps its value"),
                                    GetElementName(), decl.name, value, TypeName(decl.type)));
    }
    return true;
}

bool XMLObject::OnUnhandledAttribute(const wxString& name, const wxString& value)
{
    // The default hook traces and declines. ReadElement ignores its return value.
    ORV_TRACE(kComponent, kSource, "<%s>: unhandled attribute %s=\"%s\"", GetElementName(), name, value);
    return false;
}

bool XMLObject::OnUnhandledChildElement(const wxString& name)
{
    ORV_TRACE(kComponent, kSource, "<%s>: unhandled child element <%s>", GetElementName(), name);
    return false;
}

bool XMLObject::OnUnhandledChildNode(const CXmlNode& element)
{
    return OnUnhandledChildElement(element.name);
}

bool XMLObject::ReadChildNode(const CXmlNode& child)
{
    // Matching order: if this object is itself a list, an element with its item name becomes a new
    // item. After that each declared child is tried in order, and the first match wins. Returns
    // true when the element was consumed.
    XMLObjectList* self = AsList();
    if (self != nullptr && NamesMatch(child.name, self->ChildElementName(), m_caseInsensitive)) {
        // Append ignores null, so when CreateListElement returns null nothing is read, but the
        // element still counts as consumed.
        XMLObject* item = self->Append(self->CreateListElement());
        if (item != nullptr) item->ReadElement(child);
        return true;
    }
    for (XMLObject* declared : m_children) {
        XMLObjectList* list = declared->AsList();
        if (list != nullptr && list->IsInlineList()) {
            // An inline list's items are matched against the item name, without regard to case
            // when either the owner or the list asks for that.
            if (NamesMatch(child.name, list->ChildElementName(),
                           m_caseInsensitive || list->IsCaseInsensitive())) {
                // An inline list has no element of its own, so finding any of its items marks it
                // present.
                list->m_elementPresent = true;
                XMLObject* item = list->Append(list->CreateListElement());
                if (item != nullptr) item->ReadElement(child);
                return true;
            }
        } else if (NamesMatch(child.name, declared->GetElementName(), m_caseInsensitive)) {
            // Nothing is reset here. A repeated element is read into the same child again,
            // overwriting the attributes it sets and appending to its lists.
            declared->ReadElement(child);
            return true;
        }
    }
    return false;
}

void XMLObject::ReadElement(const CXmlNode& element)
{
    // The caller has already reset the object. Attributes are handled in the order the node stores
    // them, then child nodes in document order.
    m_elementPresent = true;
    for (const auto& attribute : element.attributes) {
        if (!SetAttribute(attribute.first, attribute.second))
            OnUnhandledAttribute(attribute.first, attribute.second);
    }
    for (const auto& child : element.children) {
        if (!ReadChildNode(*child)) OnUnhandledChildNode(*child);
    }
}

bool XMLObject::FromXML(const CXmlNode& element)
{
    // The reset comes first, so even a rejected element leaves the object at its defaults.
    SetToDefaults();
    const wxString name = GetElementName();
    // An inline list has no element of its own, and an object without a name accepts any root.
    const bool anyName = name.empty() || (AsList() != nullptr && m_inlineList);
    if (!anyName && !NamesMatch(element.name, name, m_caseInsensitive)) {
        LogError(kComponent,
                 wxString::Format(wxT("expected the element <%s> but found <%s> (line %d, column %d)"), name,
                                  element.name, element.line, element.column));
        return false;
    }
    ReadElement(element);
    return true;
}

bool XMLObject::FromXML(const wxString& xml)
{
    // The parser takes UTF-8 bytes.
    const std::string bytes = xml.utf8_string();
    wxString error;
    std::unique_ptr<CXmlNode> root = ParseXml(bytes.data(), bytes.size(), error);
    if (!root) {
        // Resets here as well, because FromXML(node) is not reached when parsing fails.
        SetToDefaults();
        LogError(kComponent, wxString::Format(wxT("cannot read <%s> from XML: %s"), GetElementName(), error));
        return false;
    }
    return FromXML(*root);
}

bool XMLObject::FromXML(wxInputStream& in)
{
    std::string bytes;
    char buffer[65536];
    // Reads the whole stream into memory in 64 KiB chunks before parsing. A read of zero bytes
    // ends the loop even if the stream has not reported end of file.
    while (in.IsOk() && !in.Eof()) {
        in.Read(buffer, sizeof(buffer));
        const size_t got = in.LastRead();
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    // End of file is the normal way out of the loop. Any other error fails before the parser sees
    // a partial document.
    if (in.GetLastError() != wxSTREAM_NO_ERROR && in.GetLastError() != wxSTREAM_EOF) {
        SetToDefaults();
        LogError(kComponent,
                 wxString::Format(wxT("cannot read <%s>: the input stream failed"), GetElementName()));
        return false;
    }
    wxString error;
    std::unique_ptr<CXmlNode> root = ParseXml(bytes.data(), bytes.size(), error);
    if (!root) {
        SetToDefaults();
        LogError(kComponent, wxString::Format(wxT("cannot read <%s> from XML: %s"), GetElementName(), error));
        return false;
    }
    return FromXML(*root);
}

// ---------------------------------------------------------------- XML output

wxString XMLObject::FormatValue(const Attribute& attribute)
{
    // The text form shared by XML output and Print: integers and booleans go through
    // OrvCore::toString, byte strings through toHexString.
    switch (attribute.decl->type) {
        case XMLAttrType::Text:
            return *static_cast<const wxString*>(attribute.field);
        case XMLAttrType::Int64:
            return OrvCore::toString(*static_cast<const long long*>(attribute.field));
        case XMLAttrType::Int32:
            return OrvCore::toString(*static_cast<const int*>(attribute.field));
        case XMLAttrType::Bool:
            return OrvCore::toString(*static_cast<const bool*>(attribute.field));
        case XMLAttrType::Blob:
            return toHexString(*static_cast<const std::string*>(attribute.field), true);
    }
    return wxString();
}

void XMLObject::Indent(wxString& out, int indent)
{
    // Two spaces per level; a zero or negative level adds nothing. Example: indent 3 gives six
    // spaces.
    if (indent > 0) out.append(static_cast<size_t>(indent) * 2, wxT(' '));
}

void XMLObject::PrintAttributes(wxString& out) const
{
    for (const Attribute& attribute : m_attributes) {
        const AttributeDecl& decl = *attribute.decl;
        // Always bypasses all three skips. Without it, a null attribute and empty text or bytes
        // are left out, but numbers and booleans are written even when 0 or false.
        if (!HasFlag(decl.flags, XMLAttr::Always)) {
            if (attribute.isNull) continue;
            if (decl.type == XMLAttrType::Text && static_cast<const wxString*>(attribute.field)->empty())
                continue;
            if (decl.type == XMLAttrType::Blob && static_cast<const std::string*>(attribute.field)->empty())
                continue;
        }
        // Values are escaped; names are written as declared.
        out << wxT(' ') << decl.name << wxT("=\"") << XmlEscape(FormatValue(attribute), true) << wxT('"');
    }
}

void XMLObject::PrintChildElements(wxString& out, int indent) const
{
    for (const XMLObject* child : m_children) child->ToXML(out, indent);
}

void XMLObject::ToXML(wxString& out, int indent) const
{
    wxString name = GetElementName();
    // An object without a name is written as <XMLObject>, so an element name is always present.
    if (name.empty()) name = wxT("XMLObject");
    Indent(out, indent);
    out << wxT('<') << name;
    PrintAttributes(out);
    // Children are rendered into a separate string first, to choose between "<Name .../>" and an
    // open and close tag pair. Example: indent 1 with one empty child gives "  <A>", "    <B/>"
    // and "  </A>", each followed by a line feed.
    wxString inner;
    // A negative indent is passed on as -1, so the whole subtree stays on one line.
    PrintChildElements(inner, indent < 0 ? -1 : indent + 1);
    if (inner.empty()) {
        out << wxT("/>");
    } else {
        out << wxT('>');
        if (indent >= 0) out << wxT('\n');
        out << inner;
        Indent(out, indent);
        out << wxT("</") << name << wxT('>');
    }
    if (indent >= 0) out << wxT('\n');
}

bool XMLObject::WriteXML(wxOutputStream& out, int indent) const
{
    wxString text;
    // Formats the whole text first and writes it in one call. Success needs the stream to be OK
    // and to have taken every byte.
    ToXML(text, indent);
    const std::string bytes = text.utf8_string();
    out.Write(bytes.data(), bytes.size());
    return out.IsOk() && out.LastWrite() == bytes.size();
}

wxString XMLObject::toString() const
{
    wxString out;
    // indent -1 means no spaces or line feeds anywhere.
    ToXML(out, -1);
    return out;
}

wxString XMLObject::Print(const wxString& names, const wxString& separator) const
{
    std::vector<const Attribute*> chosen;
    // A list made only of commas and blanks, the empty string included, selects every attribute.
    if (names.find_first_not_of(wxT(", \t")) == wxString::npos) {
        for (const Attribute& attribute : m_attributes) chosen.push_back(&attribute);
    } else {
        size_t start = 0;
        // The <= lets the piece after the last comma be read; start becomes length+1 after it.
        // Example: "id, name" gives "id", then "name". Unknown names are dropped, and a repeated
        // name is printed again.
        while (start <= names.length()) {
            size_t end = names.find(wxT(','), start);
            if (end == wxString::npos) end = names.length();
            const wxString name = names.substr(start, end - start).Strip(wxString::both);
            if (!name.empty()) {
                const Attribute* attribute =
                    const_cast<XMLObject*>(this)->FindAttributeByName(name, m_caseInsensitive);
                if (attribute != nullptr) chosen.push_back(attribute);
            }
            start = end + 1;
        }
    }
    wxString out;
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) out << separator;
        out << chosen[i]->decl->name << wxT('=')
            << (chosen[i]->isNull ? wxString(wxT("NULL")) : FormatValue(*chosen[i]));
    }
    return out;
}

// ---------------------------------------------------------------- lists

XMLObjectList::XMLObjectList(bool inlineList, bool caseInsensitive) : XMLObject(inlineList, caseInsensitive)
{
}

XMLObjectList::~XMLObjectList()
{
    // Items are owned, so they are deleted with the list.
    Clear();
}

XMLObject* XMLObjectList::Append(XMLObject* item)
{
    // Takes ownership of a non-null item; a null item is not stored and is returned as is.
    if (item != nullptr) m_items.push_back(item);
    return item;
}

void XMLObjectList::Clear()
{
    std::vector<XMLObject*> items;
    // The vector is swapped out first, so the list is already empty while its items are deleted.
    items.swap(m_items);
    for (XMLObject* item : items) delete item;
}

void XMLObjectList::SetToDefaults()
{
    // Items go first, then the declared attributes and children are reset as for any object.
    Clear();
    XMLObject::SetToDefaults();
}

bool XMLObjectList::CopyFrom(const XMLObject& other)
{
    if (&other == this) return true;
    const XMLObjectList* source = other.AsList();
    // The source must be a list of the same layout. Every item is copied into a new object before
    // anything here changes, so a failed item copy returns false with this list untouched and the
    // copies freed by unique_ptr.
    if (source == nullptr || !SameLayout(other)) return false;
    std::vector<std::unique_ptr<XMLObject>> copies;
    for (const XMLObject* item : source->m_items) {
        std::unique_ptr<XMLObject> copy(CreateListElement());
        if (!copy || !copy->CopyFrom(*item)) return false;
        copies.push_back(std::move(copy));
    }
    // Runs only after every copy succeeded: attributes and flags, then declared children, then the
    // old items are deleted and replaced. release hands ownership to m_items.
    CopyValuesFrom(other);
    for (size_t i = 0; i < m_children.size(); ++i) m_children[i]->CopyFrom(*other.m_children[i]);
    Clear();
    for (auto& copy : copies) m_items.push_back(copy.release());
    return true;
}

bool XMLObjectList::HasChildElements() const
{
    // Items count even for an inline list.
    return !m_items.empty() || XMLObject::HasChildElements();
}

bool XMLObjectList::EnumChildObjects(EnumChildCallback callback, void* context)
{
    // Visits items only; the list's declared children are not passed to the callback.
    for (XMLObject* item : m_items) {
        if (!callback(this, item, context)) return false;
    }
    return true;
}

void XMLObjectList::PrintChildElements(wxString& out, int indent) const
{
    // Declared children are written before the items.
    XMLObject::PrintChildElements(out, indent);
    for (const XMLObject* item : m_items) item->ToXML(out, indent);
}

void XMLObjectList::ToXML(wxString& out, int indent) const
{
    // An inline list writes neither its own element nor its attributes, only its children and
    // items at the owner's indent.
    if (IsInlineList()) {
        PrintChildElements(out, indent);
        return;
    }
    XMLObject::ToXML(out, indent);
}

// ---------------------------------------------------------------- bases

CIdObject::CIdObject(bool inlineList, bool caseInsensitive) : XMLObject(inlineList, caseInsensitive)
{
    // The id is the key, so under the Key flag an insert with id 0 lets SQLite assign it.
    AddAttribute(wxT("id"), &m_id, 0, XMLAttr::Key);
}

CIdNameObject::CIdNameObject(bool inlineList, bool caseInsensitive) : CIdObject(inlineList, caseInsensitive)
{
    // Declared after the inherited id, so it follows id in output and column order. Its default is
    // m_name's value at this point, which is empty.
    AddAttribute(wxT("name"), &m_name);
}

CScanStatus::CScanStatus(bool inlineList, bool caseInsensitive) : XMLObject(inlineList, caseInsensitive)
{
    // The default is Idle (4), and the member is set to it.
    AddAttribute(wxT("state"), &m_state, Idle);
}

}  // namespace OrvCore
