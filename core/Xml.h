// A small XML document tree parsed with expat. Used for the agent's security
// configuration and by the object model. Nodes are plain values: build one,
// parse into one, read it from any thread once built. Parsing reports its
// failures in an error text and returns null; it throws nothing but
// std::bad_alloc from building the tree.
//
// Any text survives a write (XmlEscape, XmlEscapeUtf8, CXmlNode::Serialize and
// so every XMLObject) and a read by ParseXml unchanged, and the written
// document is well-formed XML 1.0 that any parser reads:
// - &, <, > and, in attribute values, " and ' are written as entities;
// - CR everywhere, and TAB and LF in attribute values, as character
//   references (a parser would turn them into LF or spaces);
// - DEL and the C1 controls U+0080..U+009F as character references ("&#127;");
// - the characters XML 1.0 cannot hold at all, not even as references
//   (U+0000..U+0008, U+000B, U+000C, U+000E..U+001F, U+FFFE, U+FFFF), as the
//   escape character U+FDD0 (a Unicode noncharacter, meant for such internal
//   use and written "&#xFDD0;") followed by the code point in upper-case
//   hexadecimal and ";": U+0001 is "&#xFDD0;1;". A U+FDD0 of the text itself
//   is written "&#xFDD0;FDD0;".
// ParseXml undoes the escape in attribute values and character data: U+FDD0
// followed by one to six hexadecimal digits (either case) and ";" that name one
// of those characters or U+FDD0 becomes that character; any other U+FDD0 stays
// as it is.
#pragma once

#include <wx/string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreApi.h"

namespace OrvCore {

class ORV_CORE_API CXmlNode
{
  public:
    wxString name;
    std::vector<std::pair<wxString, wxString>> attributes;  // document order
    std::vector<std::unique_ptr<CXmlNode>> children;        // element children, document order
    wxString text;                                          // character data directly inside
    int line = 0;                                           // where the element starts
    int column = 0;

    // The attribute's value, or null when absent.
    const wxString* Attribute(const wxString& attributeName) const;
    // The first child element of that name, or null.
    const CXmlNode* Child(const wxString& childName) const;
    // Follows a "/"-separated path of element names. A leading "/" means the
    // path starts with this node's own name ("/SecurityConfiguration/AgentConfiguration"
    // on the root); without it the first name is a child of this node.
    const CXmlNode* Find(const wxString& path) const;

    std::unique_ptr<CXmlNode> Clone() const;

    // Serialises the subtree as UTF-8. indent < 0 writes it on one line,
    // otherwise children are indented by that many spaces per level.
    void Serialize(std::string& out, int indent = -1, int level = 0) const;
    wxString ToString(int indent = -1) const;
};

// Parses a whole document. On failure returns null and sets error to
// "line L, column C: <parser message>". The escape above is undone.
ORV_CORE_API std::unique_ptr<CXmlNode> ParseXml(const char* data, size_t length, wxString& error);
ORV_CORE_API std::unique_ptr<CXmlNode> ParseXml(const wxString& text, wxString& error);
// Reads and parses a file. Only a regular file of at most kMaxXmlFileBytes is
// read; anything else fails at once with "cannot read <path>: <reason>" (the
// reason is "not a regular file" for a device or FIFO, which is never waited
// on, and "more than <limit> bytes" for a larger file).
constexpr size_t kMaxXmlFileBytes = 64u << 20;
ORV_CORE_API std::unique_ptr<CXmlNode> ParseXmlFile(const wxString& path, wxString& error);

// Escapes text for XML output as described above; forAttribute for an
// attribute value, else for character data.
ORV_CORE_API wxString XmlEscape(const wxString& text, bool forAttribute);
ORV_CORE_API void XmlEscapeUtf8(const std::string& text, bool forAttribute, std::string& out);

}  // namespace OrvCore
