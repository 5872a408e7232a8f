// XML document tree of the agent core, parsed with expat.
#include "core/Xml.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace OrvCore {

namespace {

// Deeper documents are refused: the tree is walked recursively (copy,
// output, destruction), and no document the agent reads comes close.
constexpr size_t kMaxDepth = 1024;

// expat takes an int length per call: large documents go in pieces.
constexpr size_t kParseChunk = 1 << 20;

// Shared by the expat callbacks through the parser's user data. It holds the tree being built and
// the path of open elements down to the one now being read.
struct ParseState
{
    // Needed by the handlers to call XML_StopParser and to read the current position.
    XML_Parser parser = nullptr;
    // Owns the whole tree. On a failed parse it is destroyed together with the state, so partial
    // trees are freed.
    std::unique_ptr<CXmlNode> root;
    // Non-owning pointers into the tree under root. The size of this stack is the current nesting
    // depth.
    std::vector<CXmlNode*> stack;    // open elements, innermost last
    // Kept in step with stack: the entry at index i collects the text of the element at stack[i].
    std::vector<std::string> texts;  // their character data so far, as UTF-8
    // Set when the start handler refuses an element, so ParseXml can report the depth limit
    // instead of expat's abort message.
    bool tooDeep = false;
    bool outOfMemory = false;
};

// The writer's escape character U+FDD0 in UTF-8, and the characters it stands before.
const char kEscapeUtf8[] = "\xEF\xB7\x90";
// The byte length of kEscapeUtf8, without its terminating NUL.
constexpr size_t kEscapeLength = 3;
constexpr unsigned long kEscapeCharacter = 0xFDD0;

// Characters that XML 1.0 cannot hold, not even as a character reference.
bool IsForbiddenInXml(unsigned long c)
{
    // TAB, LF and CR are allowed; every other C0 control and the two noncharacters are not. For
    // example, 0x0B is forbidden and 0x09 is allowed.
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

// Writes only the one- to three-byte forms. The callers pass at most 0xFFFF: Unescape only decodes
// forbidden characters or U+FDD0. For example, 0xFDD0 becomes EF B7 90.
void AppendUtf8(unsigned long c, std::string& out)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Undoes the writer's escape (see Xml.h) in UTF-8 text read by the parser.
std::string Unescape(const char* data, size_t length)
{
    const char* const end = data + length;
    std::string out;
    // memmem is a GNU extension. When the text holds no escape character, a plain copy is
    // returned.
    const char* escape = static_cast<const char*>(memmem(data, length, kEscapeUtf8, kEscapeLength));
    if (escape == nullptr) return std::string(data, length);
    out.reserve(length);
    const char* p = data;
    while (escape != nullptr) {
        out.append(p, escape);
        const char* q = escape + kEscapeLength;
        unsigned long value = 0;
        size_t digits = 0;
        // Up to seven digits are read, so a run of seven or more digits fails the one-to-six check
        // below instead of being cut after six.
        while (q < end && digits < 7 && isxdigit(static_cast<unsigned char>(*q))) {
            const char c = *q++;
            value = value * 16 +
                    static_cast<unsigned long>(isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : (tolower(static_cast<unsigned char>(c)) - 'a' + 10));
            ++digits;
        }
        // For example, U+FDD0 followed by "b;" gives 0x0B, which is forbidden, so U+000B is
        // appended. U+FDD0 followed by "41;" names 'A', which is not escapable, so the text stays
        // as written.
        if (digits >= 1 && digits <= 6 && q < end && *q == ';' &&
            (IsForbiddenInXml(value) || value == kEscapeCharacter)) {
            AppendUtf8(value, out);
            p = q + 1;
        } else {
            out.append(escape, kEscapeLength);  // not an escape: kept as it is
            // Resuming right after the escape character lets the digits that followed it be copied
            // as ordinary text on the next round.
            p = escape + kEscapeLength;
        }
        escape =
            static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), kEscapeUtf8, kEscapeLength));
    }
    out.append(p, end);
    return out;
}

// The explicit length keeps a U+0000 produced by Unescape from ending the string early.
wxString FromUtf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

// Stops the parse when memory runs out in a handler: an exception must not
// unwind through expat's C frames.
void StopOutOfMemory(ParseState* state)
{
    state->outOfMemory = true;
    XML_StopParser(state->parser, XML_FALSE);
}

void StartElement(ParseState* state, const XML_Char* name, const XML_Char** atts)
{
    // The check comes before any allocation. With 1024 elements open, a 1025th start tag stops the
    // parse.
    if (state->stack.size() >= kMaxDepth) {
        state->tooDeep = true;
        XML_StopParser(state->parser, XML_FALSE);
        return;
    }
    auto node = std::make_unique<CXmlNode>();
    node->name = wxString::FromUTF8(name);
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
        node->attributes.emplace_back(wxString::FromUTF8(a[0]), FromUtf8(Unescape(a[1], strlen(a[1]))));
    }
    // The position expat reports while the start tag is being handled.
    node->line = static_cast<int>(XML_GetCurrentLineNumber(state->parser));
    node->column = static_cast<int>(XML_GetCurrentColumnNumber(state->parser));

    // The raw pointer is taken before the move, because node is empty afterwards.
    CXmlNode* raw = node.get();
    // The first element becomes the root. Expat itself rejects a second top-level element, so root
    // is assigned once per parse.
    if (state->stack.empty()) {
        state->root = std::move(node);
    } else {
        state->stack.back()->children.push_back(std::move(node));
    }
    state->stack.push_back(raw);
    // A fresh text buffer for the new element keeps texts the same length as stack.
    state->texts.emplace_back();
}

// The XMLCALL wrappers catch std::bad_alloc so that no exception crosses expat.
void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** atts)
{
    ParseState* state = static_cast<ParseState*>(userData);
    try {
        StartElement(state, name, atts);
    } catch (const std::bad_alloc&) {
        StopOutOfMemory(state);
    }
}

void XMLCALL OnEndElement(void* userData, const XML_Char* /*name*/)
{
    ParseState* state = static_cast<ParseState*>(userData);
    // Guards the back() calls below when no element is open.
    if (state->stack.empty()) return;
    try {
        // Character data arrives in pieces; an escape may span two of them.
        const std::string& text = state->texts.back();
        state->stack.back()->text = FromUtf8(Unescape(text.data(), text.size()));
    } catch (const std::bad_alloc&) {
        StopOutOfMemory(state);
    }
    // The pop runs even after an out-of-memory stop, so stack and texts stay the same length.
    state->stack.pop_back();
    state->texts.pop_back();
}

void XMLCALL OnCharacterData(void* userData, const XML_Char* data, int length)
{
    ParseState* state = static_cast<ParseState*>(userData);
    if (state->texts.empty() || length <= 0) return;  // outside the root element
    try {
        state->texts.back().append(data, static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        StopOutOfMemory(state);
    }
}

// Expat's position at the point where parsing stopped.
wxString ErrorAt(XML_Parser parser, const char* message)
{
    const unsigned long line = XML_GetCurrentLineNumber(parser);
    const unsigned long column = XML_GetCurrentColumnNumber(parser);
    return wxString::Format(wxT("line %lu, column %lu: "), line, column) + wxString::FromUTF8(message);
}

std::string SystemErrorText(int errorNumber)
{
    char buffer[256];
    // GNU strerror_r: returns the message, possibly not in buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof(buffer));
    // A null result falls back to a generic text with the number.
    return text ? std::string(text) : std::string("error ") + std::to_string(errorNumber);
}

// An element with children is laid out one child per line; text made only of
// the whitespace of an earlier layout is not repeated then.
bool IsLayoutWhitespace(const wxString& text)
{
    // For example, "\n  " counts as layout. Text that holds any other character, even a single
    // "x", is always written.
    for (auto it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        if (c != wxT(' ') && c != wxT('\t') && c != wxT('\n') && c != wxT('\r')) return false;
    }
    return true;
}

}  // namespace

// A linear search that returns the first match. Expat rejects a repeated attribute name within one
// element.
const wxString* CXmlNode::Attribute(const wxString& attributeName) const
{
    for (const auto& attribute : attributes) {
        if (attribute.first == attributeName) return &attribute.second;
    }
    return nullptr;
}

// Returns the first of several children with the same name.
const CXmlNode* CXmlNode::Child(const wxString& childName) const
{
    for (const auto& child : children) {
        if (child->name == childName) return child.get();
    }
    return nullptr;
}

// For example, "/Root/A" on a node named Root matches Root itself and then its child A. "A/B" on
// the same node looks for child A, then A's child B. Empty components are skipped, so "A//B"
// equals "A/B" and "" returns this node. "/" alone returns this node without comparing any name.
const CXmlNode* CXmlNode::Find(const wxString& path) const
{
    const CXmlNode* node = this;
    bool matchSelf = path.StartsWith(wxT("/"));
    size_t start = 0;
    const size_t length = path.length();
    while (start <= length) {
        size_t end = path.find(wxT('/'), start);
        if (end == wxString::npos) end = length;
        if (end > start) {
            const wxString component = path.substr(start, end - start);
            if (matchSelf) {
                if (node->name != component) return nullptr;
                matchSelf = false;
            } else {
                node = node->Child(component);
                if (node == nullptr) return nullptr;
            }
        }
        start = end + 1;
    }
    return node;
}

// A recursive deep copy; the recursion depth is the subtree's depth, which parsing limits to
// kMaxDepth.
std::unique_ptr<CXmlNode> CXmlNode::Clone() const
{
    auto copy = std::make_unique<CXmlNode>();
    copy->name = name;
    copy->attributes = attributes;
    copy->text = text;
    copy->line = line;
    copy->column = column;
    copy->children.reserve(children.size());
    for (const auto& child : children) copy->children.push_back(child->Clone());
    return copy;
}

// level counts the nesting below the node that started the output. It only sets the indentation,
// which is indent spaces per level.
void CXmlNode::Serialize(std::string& out, int indent, int level) const
{
    const bool pretty = indent >= 0;
    if (pretty) out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    const std::string tag = name.utf8_string();
    out.push_back('<');
    out.append(tag);
    for (const auto& attribute : attributes) {
        out.push_back(' ');
        out.append(attribute.first.utf8_string());
        out.append("=\"");
        XmlEscapeUtf8(attribute.second.utf8_string(), true, out);
        out.push_back('"');
    }
    // Layout whitespace is dropped only when writing pretty output for an element with children.
    // For example, text "\n  " with one child and indent 2 is not written; on one line it is kept.
    const bool writeText = !text.empty() && !(pretty && !children.empty() && IsLayoutWhitespace(text));
    // An element with neither written text nor children is self-closed, as in "<a/>".
    if (!writeText && children.empty()) {
        out.append("/>");
        return;
    }
    out.push_back('>');
    // All character data is written right after the start tag, before the first child.
    if (writeText) XmlEscapeUtf8(text.utf8_string(), false, out);
    for (const auto& child : children) {
        if (pretty) out.push_back('\n');
        child->Serialize(out, indent, level + 1);
    }
    // The closing tag gets its own line, at the parent's indentation, only when children were
    // written on lines of their own.
    if (pretty && !children.empty()) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    }
    out.append("</");
    out.append(tag);
    out.push_back('>');
}

wxString CXmlNode::ToString(int indent) const
{
    std::string out;
    Serialize(out, indent, 0);
    return wxString::FromUTF8(out);
}

std::unique_ptr<CXmlNode> ParseXml(const char* data, size_t length, wxString& error)
{
    error.clear();
    // A null buffer is parsed as an empty document, which fails with expat's error for no
    // elements.
    if (data == nullptr) {
        data = "";
        length = 0;
    }
    ParseState state;
    // Forcing UTF-8 overrides any encoding the document declares, matching the UTF-8 the handlers
    // convert from.
    state.parser = XML_ParserCreate("UTF-8");
    if (state.parser == nullptr) {
        error = wxT("line 0, column 0: cannot create the XML parser");
        return nullptr;
    }
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(state.parser, OnCharacterData);

    bool ok = true;
    size_t offset = 0;
    // The do-while makes at least one call, the last one marked final, even for empty input. This
    // lets expat report an incomplete document.
    do {
        // Each piece is at most 1 MiB, so it fits expat's int length. For example, 2.5 MiB goes in
        // as 1 MiB, 1 MiB, then 0.5 MiB marked last.
        const size_t piece = std::min(length - offset, kParseChunk);
        const bool last = offset + piece == length;
        if (XML_Parse(state.parser, data + offset, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            ok = false;
            break;
        }
        offset += piece;
    } while (offset < length);

    std::unique_ptr<CXmlNode> result;
    // A stop from a handler makes expat report an abort, so the two flags are checked before
    // expat's own error code.
    if (!ok) {
        if (state.tooDeep)
            error = ErrorAt(state.parser, "elements nested too deeply");
        else if (state.outOfMemory)
            error = ErrorAt(state.parser, "out of memory");
        else
            error = ErrorAt(state.parser, XML_ErrorString(XML_GetErrorCode(state.parser)));
    } else if (!state.root) {
        error = ErrorAt(state.parser, XML_ErrorString(XML_ERROR_NO_ELEMENTS));
    } else {
        result = std::move(state.root);
    }
    // The parser is freed on every path after creation. On failure the partial tree goes with
    // state.
    XML_ParserFree(state.parser);
    return result;
}

std::unique_ptr<CXmlNode> ParseXml(const wxString& text, wxString& error)
{
    // The converted bytes are UTF-8, the encoding the parser is created with.
    const std::string bytes = text.utf8_string();
    return ParseXml(bytes.data(), bytes.size(), error);
}

std::unique_ptr<CXmlNode> ParseXmlFile(const wxString& path, wxString& error)
{
    error.clear();
    const std::string name = path.utf8_string();
    std::string content;
    std::string failure;
    // O_NONBLOCK: opening a FIFO without a writer would wait for one. Only
    // after fstat says it is a regular file is anything read.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Read only when open succeeded, and then only through fstat.
    struct stat st;
    if (fd < 0) {
        failure = SystemErrorText(errno);
    } else if (fstat(fd, &st) != 0) {
        failure = SystemErrorText(errno);
    } else if (S_ISDIR(st.st_mode)) {
        failure = SystemErrorText(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        failure = "not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxXmlFileBytes) {
        failure = "more than " + std::to_string(kMaxXmlFileBytes) + " bytes";
    } else {
        try {
            content.reserve(static_cast<size_t>(st.st_size));
            // A 64 KiB stack buffer; reading continues until read returns 0.
            char buffer[65536];
            for (;;) {
                ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n > 0) {
                    // The file may have grown since fstat.
                    if (content.size() + static_cast<size_t>(n) > kMaxXmlFileBytes) {
                        failure = "more than " + std::to_string(kMaxXmlFileBytes) + " bytes";
                        break;
                    }
                    content.append(buffer, static_cast<size_t>(n));
                } else if (n == 0) {
                    break;
                } else if (errno != EINTR) {
                    failure = SystemErrorText(errno);
                    break;
                }
            }
        } catch (const std::bad_alloc&) {
            failure = "out of memory";
        }
    }
    // The descriptor is closed on every path, including the failure paths above.
    if (fd >= 0) close(fd);
    if (!failure.empty()) {
        // Assigning a fresh string releases the buffer that was read, not just its contents.
        content = std::string();
        error = wxT("cannot read ") + path + wxT(": ") + wxString::FromUTF8(failure);
        return nullptr;
    }
    return ParseXml(content.data(), content.size(), error);
}

namespace {

// The values passed are at most 0xFFFF. They are written in upper case without leading zeros, so
// 0x1 becomes "1".
void AppendHex(unsigned long value, std::string& out)
{
    char digits[16];
    snprintf(digits, sizeof digits, "%lX", value);
    out.append(digits);
}

// Writes a character that XML 1.0 cannot hold (or the escape character) as
// the escape character and its code point.
void AppendEscaped(unsigned long value, std::string& out)
{
    // For example, 0x0B becomes "&#xFDD0;B;". A parser reads the reference as U+FDD0 followed by
    // the text "B;", which Unescape turns back into U+000B.
    out.append("&#xFDD0;");
    AppendHex(value, out);
    out.push_back(';');
}

// Decimal form: 0x7F becomes "&#127;".
void AppendReference(unsigned long value, std::string& out)
{
    out.append("&#");
    out.append(std::to_string(value));
    out.push_back(';');
}

}  // namespace

// Works on the UTF-8 bytes and appends to out without clearing it.
void XmlEscapeUtf8(const std::string& text, bool forAttribute, std::string& out)
{
    out.reserve(out.size() + text.size());
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        // The switch is on the signed char. Bytes of 0x80 and above never match a case and fall to
        // default.
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '\r':
                // A parser turns a raw carriage return into a line feed.
                out.append("&#13;");
                break;
            case '"':
                if (forAttribute)
                    out.append("&quot;");
                else
                    out.push_back(c);
                break;
            case '\'':
                if (forAttribute)
                    out.append("&apos;");
                else
                    out.push_back(c);
                break;
            case '\n':
                // In an attribute a raw line feed or tab reads back as a space.
                if (forAttribute)
                    out.append("&#10;");
                else
                    out.push_back(c);
                break;
            case '\t':
                if (forAttribute)
                    out.append("&#9;");
                else
                    out.push_back(c);
                break;
            default:
                // The C0 controls left after TAB, LF and CR are handled above, such as 0x01, are
                // the ones XML cannot hold.
                if (u < 0x20) {
                    AppendEscaped(u, out);
                } else if (u == 0x7F) {
                    AppendReference(u, out);
                } else if (u == 0xC2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // U+0080..U+009F, the C1 controls.
                    AppendReference(static_cast<unsigned char>(text[i + 1]), out);
                    ++i;
                } else if (u == 0xEF && i + 2 < length && text.compare(i, kEscapeLength, kEscapeUtf8) == 0) {
                    AppendEscaped(kEscapeCharacter, out);
                    i += 2;
                } else if (u == 0xEF && i + 2 < length && text[i + 1] == '\xBF' &&
                           (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                    AppendEscaped(text[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF, out);
                    i += 2;
                } else {
                    // Any other byte, including each byte of other multi-byte sequences, is copied
                    // unchanged.
                    out.push_back(c);
                }
                break;
        }
    }
}

// Converts to UTF-8 and back, so the result matches XmlEscapeUtf8's output.
wxString XmlEscape(const wxString& text, bool forAttribute)
{
    std::string out;
    XmlEscapeUtf8(text.utf8_string(), forAttribute, out);
    return wxString::FromUTF8(out);
}

}  // namespace OrvCore
