// Tests of the XML document tree (core/Xml.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/Xml.h"

using namespace OrvCore;

namespace {

// Converts a wxString to UTF-8 bytes, so every expectation in these tests compares byte strings
// and gtest can print them.
std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// Passes the buffer with its explicit size, so keys holding NUL bytes reach the parser whole; on
// failure the parser writes its message into error.
std::unique_ptr<CXmlNode> Parse(const std::string& xml, wxString& error)
{
    return ParseXml(xml.data(), xml.size(), error);
}

// Indent -1 asks for compact output, as the Indented test shows. Starting from an empty string
// means the result holds only this node's output.
std::string Serialized(const CXmlNode& node, int indent = -1)
{
    std::string out;
    node.Serialize(out, indent);
    return out;
}

// Reads names in stored order, so tests can check that attributes keep the order they had in the
// document.
std::vector<std::string> AttributeNames(const CXmlNode& node)
{
    std::vector<std::string> names;
    for (const auto& attribute : node.attributes) names.push_back(U8(attribute.first));
    return names;
}

// True when both trees have the same names, attributes, text and shape.
::testing::AssertionResult SameTree(const CXmlNode& a, const CXmlNode& b, const std::string& where = "/")
{
    // The path in a failure message grows one level per recursion: for a root named a, its
    // children are reported under "/a/".
    if (a.name != b.name)
        return ::testing::AssertionFailure() << where << ": name " << U8(a.name) << " vs " << U8(b.name);
    // Attributes are compared as whole sequences, so the same pairs in a different order also
    // count as a difference.
    if (a.attributes != b.attributes) return ::testing::AssertionFailure() << where << ": attributes differ";
    if (a.text != b.text)
        return ::testing::AssertionFailure()
               << where << ": text \"" << U8(a.text) << "\" vs \"" << U8(b.text) << "\"";
    // The child counts must match before the loop, so indexing b.children[i] stays in range.
    if (a.children.size() != b.children.size())
        return ::testing::AssertionFailure() << where << ": child count";
    for (size_t i = 0; i < a.children.size(); ++i) {
        // Returns the first failing child at once, so the message points at the shallowest
        // difference in document order.
        auto result = SameTree(*a.children[i], *b.children[i], where + U8(a.name) + "/");
        if (!result) return result;
    }
    return ::testing::AssertionSuccess();
}

// Makes a uniquely named directory under TMPDIR, or under /tmp when that is unset or empty, and
// removes it with everything in it on destruction. If mkdtemp fails, path() stays empty, and tests
// assert on that before using it.
class TempDir
{
  public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp needs the pattern to end in six X characters and rewrites them in place, which
        // is why a writable string buffer is passed.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-xml-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir()
    {
        // Nothing is removed when creation failed, so remove_all is never called on an empty path.
        if (!m_path.empty()) {
            // The error_code overload keeps a failed cleanup from throwing out of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

}  // namespace

TEST(XmlParse, BuildsTheTree)
{
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<SecurityConfiguration version=\"3\" mode=\"strict\">\n"
        "  <AgentConfiguration heartbeat=\"60\"/>\n"
        "  <Rules>\n"
        "    <Rule id=\"1\">  first rule  </Rule>\n"
        "    <Rule id=\"2\">second</Rule>\n"
        "  </Rules>\n"
        "</SecurityConfiguration>\n";
    // Presetting the error shows that a successful parse empties it, rather than leaving it
    // untouched.
    wxString error = wxT("stale");
    auto root = Parse(xml, error);
    ASSERT_NE(root, nullptr) << U8(error);
    EXPECT_TRUE(error.empty());

    EXPECT_EQ(U8(root->name), "SecurityConfiguration");
    EXPECT_EQ(AttributeNames(*root), (std::vector<std::string>{"version", "mode"}));
    ASSERT_EQ(root->children.size(), 2u);
    // Character data directly inside, kept as it is.
    EXPECT_EQ(U8(root->text), "\n  \n  \n");

    struct Case
    {
        const char* path;
        const char* text;
        int line;
        int column;
        size_t children;
    };
    // Only the first path starts with a slash and names the root itself; the others start at the
    // root's children. "Rules/Rule" reaches the first Rule (id 1), whose text keeps its
    // surrounding spaces.
    const Case cases[] = {
        {"/SecurityConfiguration", "\n  \n  \n", 2, 0, 2},
        {"AgentConfiguration", "", 3, 2, 0},
        {"Rules", "\n    \n    \n  ", 4, 2, 2},
        {"Rules/Rule", "  first rule  ", 5, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CXmlNode* node = root->Find(wxString::FromUTF8(c.path));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(U8(node->text), c.text);
        EXPECT_EQ(node->line, c.line);
        EXPECT_EQ(node->column, c.column);
        EXPECT_EQ(node->children.size(), c.children);
    }

    // Child looks only one level down, which is why the Rule lookup below returns null.
    const CXmlNode* rules = root->Child(wxT("Rules"));
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(U8(rules->children[1]->text), "second");
    ASSERT_NE(rules->children[1]->Attribute(wxT("id")), nullptr);
    EXPECT_EQ(U8(*rules->children[1]->Attribute(wxT("id"))), "2");
    // Attribute lookup is case-sensitive: "ID" does not match "id".
    EXPECT_EQ(rules->children[1]->Attribute(wxT("ID")), nullptr);
    EXPECT_EQ(root->Child(wxT("Rule")), nullptr);  // a grandchild, not a child
}

TEST(XmlParse, EntitiesCdataAndCharacterReferences)
{
    struct Case
    {
        const char* name;
        std::string xml;
        const char* text;
        const char* attribute;
    };
    // Each case carries the same construct in the v attribute and in the text. "Text around
    // children" shows that an element's text joins only its own character data and leaves out the
    // child's "inner". A newline or tab inside an attribute value reads back as a space, and both
    // CR LF and a lone CR read back as LF.
    const Case cases[] = {
        {"predefined entities", "<a v=\"&lt;&gt;&amp;&quot;&apos;\">&lt;&gt;&amp;&quot;&apos;</a>", "<>&\"'",
         "<>&\"'"},
        {"CDATA", "<a v=\"\"><![CDATA[<b>&amp;</b>]]></a>", "<b>&amp;</b>", ""},
        {"character references", "<a v=\"&#233;&#x20AC;\">&#233;&#x20AC;&#10;</a>", "\xc3\xa9\xe2\x82\xac\n",
         "\xc3\xa9\xe2\x82\xac"},
        {"text around children", "<a v=\"x\">one<b/>two<c>inner</c>three</a>", "onetwothree", "x"},
        {"attribute whitespace normalised", "<a v=\"1\n2\t3\"></a>", "", "1 2 3"},
        {"line ends normalised", "<a v=\"\">x\r\ny\rz</a>", "x\ny\nz", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxString error;
        auto root = Parse(c.xml, error);
        ASSERT_NE(root, nullptr) << U8(error);
        EXPECT_EQ(U8(root->text), c.text);
        ASSERT_NE(root->Attribute(wxT("v")), nullptr);
        EXPECT_EQ(U8(*root->Attribute(wxT("v"))), c.attribute);
    }
}

TEST(XmlSerialize, CompactRoundTrip)
{
    struct Case
    {
        const char* name;
        const char* xml;
    };
    // Compact output must reproduce each input byte for byte. That requires attributes written in
    // stored order, empty elements written as self-closing tags, and these exact escapes: &gt; in
    // text, and numeric references for LF, CR and tab inside attributes.
    const Case cases[] = {
        {"empty element", "<a/>"},
        {"attributes in document order", "<e z=\"1\" a=\"2\" m=\"3\"/>"},
        {"text", "<a>hello world</a>"},
        {"text and children", "<a x=\"1\">text<b/><c k=\"v\">inner</c></a>"},
        {"deep", "<a><b><c><d e=\"f\"/></c></b></a>"},
        {"escaped text", "<a>1 &lt; 2 &amp;&amp; 3 &gt; 2</a>"},
        {"escaped attribute", "<a v=\"&quot;q&quot; &apos;s&apos; &lt;&amp;&gt; &#10;&#13;&#9;\"/>"},
        {"non-ASCII",
         "<caf\xc3\xa9 \xc3\xa9t\xc3\xa9=\"\xe2\x82\xac\xf0\x9f\x98\x80\">\xd0\xb4\xd0\xb0</caf\xc3\xa9>"},
        {"whitespace text kept", "<a> \n <b/></a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxString error;
        auto root = Parse(c.xml, error);
        ASSERT_NE(root, nullptr) << U8(error);
        EXPECT_EQ(Serialized(*root), c.xml);
        // ToString must agree with Serialize, as wide text rather than bytes.
        EXPECT_EQ(U8(root->ToString()), c.xml);
    }
}

TEST(XmlSerialize, EscapingRoundTrip)
{
    // The values include CR LF and a lone CR, which the reader would turn into LF if written raw.
    // They also include quotes, "]]>", and text that already looks escaped; each must come back
    // unchanged.
    const char* values[] = {
        "plain",
        "&",
        "<tag>",
        "a > b",
        "\"double\"",
        "'single'",
        "mixed & < > \" ' all",
        "line\nbreak",
        "crlf\r\nend",
        "tab\there",
        "  leading and trailing  ",
        "&amp; already escaped",
        "]]> cdata end",
        "\xc3\xa9\xe2\x82\xac non-ASCII",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // The tree is built in code instead of parsed, so the writer alone decides how each value
        // is escaped.
        CXmlNode node;
        node.name = wxT("item");
        node.attributes.emplace_back(wxT("value"), wxString::FromUTF8(value));
        node.attributes.emplace_back(wxT("other"), wxT("x"));
        node.text = wxString::FromUTF8(value);
        auto child = std::make_unique<CXmlNode>();
        child->name = wxT("child");
        child->text = wxString::FromUTF8(value);
        node.children.push_back(std::move(child));

        for (int indent : {-1, 0, 2}) {
            SCOPED_TRACE(indent);
            wxString error;
            const std::string xml = Serialized(node, indent);
            auto back = Parse(xml, error);
            ASSERT_NE(back, nullptr) << U8(error) << "\n" << xml;
            ASSERT_NE(back->Attribute(wxT("value")), nullptr);
            EXPECT_EQ(U8(*back->Attribute(wxT("value"))), value);
            // The second attribute checks that writing and reading keep the order of the
            // attributes as well as their values.
            EXPECT_EQ(AttributeNames(*back), (std::vector<std::string>{"value", "other"}));
            ASSERT_EQ(back->children.size(), 1u);
            EXPECT_EQ(U8(back->children[0]->text), value);
            // Indented output puts line breaks and spaces between the parent's children, and the
            // reader keeps these as the parent's text. So the parent's own text matches only in
            // compact form. The child has no children, so it stays on one line and its text is
            // compared at every indent.
            if (indent < 0) {
                EXPECT_EQ(U8(back->text), value);
            }
        }
    }
}

namespace {

// Text holding every character that XML 1.0 cannot carry as itself, and the
// escape character of the writer in every position.
std::vector<std::string> ControlCharacterKeys()
{
    std::vector<std::string> keys;
    // Each control byte from 0x00 to 0x1f appears in three positions: alone, inside path-like
    // text, and repeated around another character.
    for (int c = 0x00; c <= 0x1f; ++c) {
        const std::string one(1, static_cast<char>(c));
        keys.push_back(one);
        keys.push_back("/etc/a" + one + "b");
        keys.push_back(one + one + "x" + one);
    }
    std::string all;
    // This run of every control byte together starts at 0x01, so it holds no NUL.
    for (int c = 0x01; c <= 0x1f; ++c) all.push_back(static_cast<char>(c));
    keys.push_back(all);
    const char* others[] = {
        "\x7f",
        "a\x7f"
        "b",
        "\xc2\x80\xc2\x85\xc2\x9f",  // C1 controls
        "\xef\xbf\xbe",              // U+FFFE
        "x\xef\xbf\xbfy",            // U+FFFF
        "\xef\xb7\x90",              // U+FDD0, the writer's escape character
        "\xef\xb7\x90"
        "1;",  // ... followed by what reads like an escape
        "\xef\xb7\x90"
        "FDD0;",
        "\xef\xb7\x90\xef\xb7\x90",
        "\xef\xb7\x90"
        "zz",
        "\xef\xb7\xaf",  // U+FDEF, another noncharacter
        "&#xFDD0;1;",
        "&#1;",
        "\r\n",
        "\r",
        "\t\t",
        " \n ",
        "\xc3\xa9\x01\xe2\x82\xac",
    };
    for (const char* other : others) keys.push_back(other);
    return keys;
}

// Turns bytes below 0x20 or from 0x7f up into \xNN, so traces and failure messages stay readable.
// This includes every byte of a multi-byte UTF-8 sequence.
std::string Printable(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f) {
            // "\x" plus two hex digits plus the terminator is five bytes, so eight bytes are
            // enough.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

// Keys may hold any character, including those XML 1.0 cannot hold at all.
// The writer's output stays well-formed XML 1.0 and reads back to the same
// text, in attribute values and in element text, compact and indented.
TEST(XmlSerialize, ControlCharactersRoundTrip)
{
    for (const std::string& key : ControlCharacterKeys()) {
        SCOPED_TRACE(Printable(key));
        // The length is passed, so a key holding NUL bytes is not cut short at the first one.
        const wxString value = wxString::FromUTF8(key.data(), key.size());
        // If wxString could not hold the key exactly, a round-trip failure below would say nothing
        // about the XML code, so this is checked first.
        ASSERT_EQ(value.utf8_string(), key) << "the test key does not survive wxString";
        CXmlNode node;
        node.name = wxT("item");
        node.attributes.emplace_back(wxT("key"), value);
        node.text = value;
        auto child = std::make_unique<CXmlNode>();
        child->name = wxT("child");
        child->attributes.emplace_back(wxT("key"), value);
        child->text = value;
        node.children.push_back(std::move(child));

        for (int indent : {-1, 0, 2}) {
            SCOPED_TRACE(indent);
            const std::string xml = Serialized(node, indent);
            // Of the bytes below 0x20, only tab and LF may appear raw. A raw CR would be read back
            // as LF, and the other control bytes are not allowed in XML 1.0 at all.
            for (unsigned char c : xml) {
                const bool allowed = c >= 0x20 || c == '\t' || c == '\n';
                ASSERT_TRUE(allowed) << "raw byte " << int(c) << " in " << Printable(xml);
            }
            wxString error;
            auto back = Parse(xml, error);
            ASSERT_NE(back, nullptr) << U8(error) << "\n" << Printable(xml);
            ASSERT_NE(back->Attribute(wxT("key")), nullptr);
            EXPECT_EQ(U8(*back->Attribute(wxT("key"))), key) << Printable(xml);
            ASSERT_EQ(back->children.size(), 1u);
            EXPECT_EQ(U8(*back->children[0]->Attribute(wxT("key"))), key) << Printable(xml);
            EXPECT_EQ(U8(back->children[0]->text), key) << Printable(xml);
            // The parent's text is compared only for compact output, for the same reason as in
            // EscapingRoundTrip.
            if (indent < 0) {
                EXPECT_EQ(U8(back->text), key) << Printable(xml);
            }
        }
    }
}

// How the reader undoes the writer's escape, and what it leaves alone.
TEST(XmlParse, NoncharacterEscapes)
{
    struct Case
    {
        const char* name;
        std::string xml;
        std::string value;  // of the attribute and of the text
    };
    // The escape is U+FDD0 followed by hex digits and a semicolon. It is decoded after references
    // are expanded, so "&#xFDD0;1;" becomes U+FDD0 followed by "1;", which then becomes byte 0x01.
    // Raw U+FDD0 bytes and CDATA content are decoded the same way. Hex digits of either case and
    // leading zeros are accepted. A sequence that lacks the semicolon, has seven digits, exceeds
    // 0x10FFFF, or names a character XML can hold as itself (such as 0x41, tab or CR) is kept as
    // written.
    const Case cases[] = {
        {"control character", "<a v=\"&#xFDD0;1;\">&#xFDD0;1;</a>", "\x01"},
        {"NUL", "<a v=\"x&#xFDD0;0;y\">x&#xFDD0;0;y</a>", std::string("x\0y", 3)},
        {"escape character itself", "<a v=\"&#xFDD0;FDD0;\">&#xFDD0;FDD0;</a>", "\xef\xb7\x90"},
        {"raw escape character",
         "<a v=\"\xef\xb7\x90"
         "1F;\">\xef\xb7\x90"
         "1f;</a>",
         "\x1f"},
        {"U+FFFF", "<a v=\"&#xFDD0;FFFF;\">&#xFDD0;FFFF;</a>", "\xef\xbf\xbf"},
        {"leading zeros, either case", "<a v=\"&#xFDD0;001F;\">&#xFDD0;01f;</a>", "\x1f"},
        {"in CDATA",
         "<a v=\"&#xFDD0;2;\"><![CDATA[\xef\xb7\x90"
         "2;]]></a>",
         "\x02"},
        // Anything else after the escape character is kept as it is.
        {"lone escape character", "<a v=\"&#xFDD0;\">&#xFDD0;</a>", "\xef\xb7\x90"},
        {"no terminator", "<a v=\"&#xFDD0;1\">&#xFDD0;1</a>",
         "\xef\xb7\x90"
         "1"},
        {"not hexadecimal", "<a v=\"&#xFDD0;G;\">&#xFDD0;G;</a>",
         "\xef\xb7\x90"
         "G;"},
        {"empty number", "<a v=\"&#xFDD0;;\">&#xFDD0;;</a>", "\xef\xb7\x90;"},
        {"a character XML holds", "<a v=\"&#xFDD0;41;\">&#xFDD0;41;</a>",
         "\xef\xb7\x90"
         "41;"},
        {"tab, line feed, carriage return", "<a v=\"&#xFDD0;9;&#xFDD0;D;\">&#xFDD0;9;&#xFDD0;D;</a>",
         "\xef\xb7\x90"
         "9;\xef\xb7\x90"
         "D;"},
        {"too many digits", "<a v=\"&#xFDD0;0000001;\">&#xFDD0;0000001;</a>",
         "\xef\xb7\x90"
         "0000001;"},
        {"beyond Unicode", "<a v=\"&#xFDD0;110000;\">&#xFDD0;110000;</a>",
         "\xef\xb7\x90"
         "110000;"},
    };
    // Every case checks the attribute and the text against one value, so both contexts decode
    // alike.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxString error;
        auto root = Parse(c.xml, error);
        ASSERT_NE(root, nullptr) << U8(error);
        ASSERT_NE(root->Attribute(wxT("v")), nullptr);
        EXPECT_EQ(U8(*root->Attribute(wxT("v"))), c.value);
        EXPECT_EQ(U8(root->text), c.value);
    }
}

// Reading a file: only regular files of at most kMaxXmlFileBytes, and never
// a blocking open or read (a FIFO without a writer is refused at once).
TEST(XmlFile, RefusesNonRegularAndOversizedFiles)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fifo = dir.path() + "/fifo";
    // Nothing opens this FIFO for writing, so a blocking open for reading would hang the reader.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.path() + "/huge.xml";
    {
        // The file holds a small valid document and is then extended to one byte past
        // kMaxXmlFileBytes. Only the size check can reject it, since its leading content is
        // well-formed.
        int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "<a/>", 4), 4);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxXmlFileBytes) + 1), 0);
        close(fd);
    }
    struct Case
    {
        const char* name;
        std::string path;
        std::string expectedError;
    };
    // The oversized message spells out the limit in bytes.
    const Case cases[] = {
        {"character device", "/dev/zero", "cannot read /dev/zero: not a regular file"},
        {"FIFO", fifo, "cannot read " + fifo + ": not a regular file"},
        {"oversized file", huge, "cannot read " + huge + ": more than 67108864 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ParseXmlFile runs on its own thread, so a blocking open or read makes the test fail
        // instead of hanging it.
        std::promise<std::string> result;
        std::future<std::string> outcome = result.get_future();
        // The lambda captures c and result by reference. They stay valid because the thread is
        // joined before the loop moves on.
        std::thread reader([&] {
            try {
                wxString failure;
                auto root = ParseXmlFile(wxString::FromUTF8(c.path), failure);
                result.set_value(root ? std::string("parsed") : U8(failure));
            } catch (const std::exception& e) {
                result.set_value(std::string("threw ") + e.what());
            }
        });
        // Whether the call returned within ten seconds is recorded before the unblocking loop
        // runs, so a hang is still reported as a failure.
        const bool inTime = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // A nonblocking open for writing fails while no reader has the FIFO open, so it is retried
        // every 20 ms. Once a blocked reader exists, the open succeeds. Closing it then gives the
        // reader end of file, and the thread can finish.
        while (outcome.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        // The thread must be joined before the future's value is read and before the next case
        // reuses the captured references. A joinable std::thread must also never be destroyed.
        reader.join();
        EXPECT_TRUE(inTime) << "ParseXmlFile did not return within 10 s";
        EXPECT_EQ(outcome.get(), c.expectedError);
    }
}

TEST(XmlSerialize, EscapeHelpers)
{
    struct Case
    {
        const char* input;
        const char* text;
        const char* attribute;
    };
    // The second argument selects attribute mode. Quotes, LF and tab stay raw in text but become
    // references in attributes, where the reader would otherwise turn LF and tab into spaces. CR
    // is escaped in both modes. Controls below 0x20 take the U+FDD0 escape with uppercase hex and
    // no leading zeros, so 0x1f gives "&#xFDD0;1F;". 0x7f and the C1 range use decimal references,
    // while U+FDD0, U+FFFE and U+FFFF use the escape. The last case shows that other multi-byte
    // characters pass through unchanged.
    const Case cases[] = {
        {"", "", ""},
        {"abc", "abc", "abc"},
        {"a&b", "a&amp;b", "a&amp;b"},
        {"<>", "&lt;&gt;", "&lt;&gt;"},
        {"\"'", "\"'", "&quot;&apos;"},
        {"a\nb\tc", "a\nb\tc", "a&#10;b&#9;c"},
        {"a\rb", "a&#13;b", "a&#13;b"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"a\x01"
         "b",
         "a&#xFDD0;1;b", "a&#xFDD0;1;b"},
        {"\x1f\x0b\x0c", "&#xFDD0;1F;&#xFDD0;B;&#xFDD0;C;", "&#xFDD0;1F;&#xFDD0;B;&#xFDD0;C;"},
        {"\x7f\xc2\x80\xc2\x9f", "&#127;&#128;&#159;", "&#127;&#128;&#159;"},
        {"\xef\xb7\x90", "&#xFDD0;FDD0;", "&#xFDD0;FDD0;"},
        {"\xef\xbf\xbe\xef\xbf\xbf", "&#xFDD0;FFFE;&#xFDD0;FFFF;", "&#xFDD0;FFFE;&#xFDD0;FFFF;"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(U8(XmlEscape(wxString::FromUTF8(c.input), false)), c.text);
        EXPECT_EQ(U8(XmlEscape(wxString::FromUTF8(c.input), true)), c.attribute);
        // The prefix checks that XmlEscapeUtf8 appends to its output rather than replacing it.
        std::string out = "prefix:";
        XmlEscapeUtf8(c.input, true, out);
        EXPECT_EQ(out, std::string("prefix:") + c.attribute);
    }
}

TEST(XmlSerialize, Indented)
{
    const std::string xml = "<root a=\"1\"><empty/><leaf k=\"v\">text</leaf><branch><inner/></branch></root>";
    wxString error;
    auto root = Parse(xml, error);
    ASSERT_NE(root, nullptr) << U8(error);

    struct Case
    {
        int indent;
        const char* expected;
    };
    // Indent 0 puts each element on its own line with no leading spaces. Each positive indent adds
    // that many spaces per level. An element that holds only text keeps its start tag, text and
    // end tag on one line.
    const Case cases[] = {
        {-1, "<root a=\"1\"><empty/><leaf k=\"v\">text</leaf><branch><inner/></branch></root>"},
        {0, "<root a=\"1\">\n<empty/>\n<leaf k=\"v\">text</leaf>\n<branch>\n<inner/>\n</branch>\n</root>"},
        {2,
         "<root a=\"1\">\n"
         "  <empty/>\n"
         "  <leaf k=\"v\">text</leaf>\n"
         "  <branch>\n"
         "    <inner/>\n"
         "  </branch>\n"
         "</root>"},
        {4,
         "<root a=\"1\">\n"
         "    <empty/>\n"
         "    <leaf k=\"v\">text</leaf>\n"
         "    <branch>\n"
         "        <inner/>\n"
         "    </branch>\n"
         "</root>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indent);
        EXPECT_EQ(Serialized(*root, c.indent), c.expected);
        EXPECT_EQ(U8(root->ToString(c.indent)), c.expected);
        // Reading the laid-out text back and laying it out again changes nothing.
        auto again = Parse(c.expected, error);
        ASSERT_NE(again, nullptr) << U8(error);
        EXPECT_EQ(Serialized(*again, c.indent), c.expected);
    }

    // A subtree written at a deeper level starts at that level's indentation.
    std::string out;
    // The third argument is the starting level, so at indent 2 and level 1 the subtree begins with
    // two spaces and its closing tag returns to them.
    root->Child(wxT("branch"))->Serialize(out, 2, 1);
    EXPECT_EQ(out, "  <branch>\n    <inner/>\n  </branch>");
}

TEST(XmlFind, Paths)
{
    const std::string xml =
        "<SecurityConfiguration>"
        "<AgentConfiguration id=\"first\"><Log level=\"info\"/></AgentConfiguration>"
        "<AgentConfiguration id=\"second\"><Log level=\"debug\"/><Extra/></AgentConfiguration>"
        "<Plugins><Plugin name=\"im\"><Options/></Plugin></Plugins>"
        "</SecurityConfiguration>";
    wxString error;
    auto root = Parse(xml, error);
    ASSERT_NE(root, nullptr) << U8(error);

    struct Case
    {
        const char* path;
        const char* expectedName;  // null: not found
        const char* expectedId;    // id attribute of the found node, when it has one
    };
    // A leading slash makes the first segment match the node's own name; without one, matching
    // starts at its children. Repeated or trailing slashes are ignored, and an empty path or "/"
    // returns the node itself. Names are case-sensitive. At each step only the first child with a
    // matching name is followed, so "AgentConfiguration/Extra" fails: Extra is under the second
    // AgentConfiguration.
    const Case cases[] = {
        {"/SecurityConfiguration", "SecurityConfiguration", nullptr},
        {"/SecurityConfiguration/AgentConfiguration", "AgentConfiguration", "first"},
        {"AgentConfiguration", "AgentConfiguration", "first"},
        {"AgentConfiguration/Log", "Log", nullptr},
        {"/SecurityConfiguration/Plugins/Plugin/Options", "Options", nullptr},
        {"Plugins//Plugin/", "Plugin", nullptr},
        {"//SecurityConfiguration//Plugins", "Plugins", nullptr},
        {"", "SecurityConfiguration", nullptr},
        {"/", "SecurityConfiguration", nullptr},
        {"/AgentConfiguration", nullptr, nullptr},
        {"SecurityConfiguration", nullptr, nullptr},
        {"SecurityConfiguration/AgentConfiguration", nullptr, nullptr},
        {"/securityconfiguration", nullptr, nullptr},
        {"agentconfiguration", nullptr, nullptr},
        {"AgentConfiguration/Extra", nullptr, nullptr},  // only the first match is followed
        {"Plugins/Missing", nullptr, nullptr},
        {"Plugins/Plugin/Options/Deeper", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CXmlNode* node = root->Find(wxString::FromUTF8(c.path));
        if (c.expectedName == nullptr) {
            EXPECT_EQ(node, nullptr);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(U8(node->name), c.expectedName);
        if (c.expectedId) {
            ASSERT_NE(node->Attribute(wxT("id")), nullptr);
            EXPECT_EQ(U8(*node->Attribute(wxT("id"))), c.expectedId);
        }
    }

    // Relative to an inner node.
    const CXmlNode* plugins = root->Find(wxT("Plugins"));
    ASSERT_NE(plugins, nullptr);
    // From an inner node, a leading slash names that node, not the document root. This is why the
    // absolute path from the root is not found here.
    EXPECT_EQ(plugins->Find(wxT("/Plugins/Plugin")), plugins->children[0].get());
    EXPECT_EQ(plugins->Find(wxT("Plugin/Options")), plugins->children[0]->children[0].get());
    EXPECT_EQ(plugins->Find(wxT("/SecurityConfiguration/Plugins")), nullptr);
}

TEST(XmlParse, MalformedDocumentsReportWhere)
{
    struct Case
    {
        const char* name;
        std::string xml;
        const char* errorPrefix;
    };
    const Case cases[] = {
        {"empty input", "", "line 1, column 0: "},
        {"whitespace only", "  \n  ", "line 2, column 2: "},
        {"mismatched tag", "<a>\n  <b></a>", "line 2, column 7: "},
        {"unclosed root", "<a>\n<b/>\n", "line 3, column 0: "},
        {"bad attribute", "<a>\n\n   <b x=1/></a>", "line 3, column 8: "},
        {"two roots", "<a/><b/>", "line 1, column 4: "},
        {"undefined entity", "<a>&nope;</a>", "line 1, column 3: "},
        {"invalid UTF-8", "<a>\xff</a>", "line 1, column 3: "},
        {"text before root", "x<a/>", "line 1, column 1: "},
        {"unclosed comment", "<a/><!--", "line 1, column 4: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxString error;
        auto root = Parse(c.xml, error);
        EXPECT_EQ(root, nullptr);
        const std::string message = U8(error);
        // rfind with a start position of 0 can only match at the beginning, so this checks that
        // the message starts with the prefix.
        EXPECT_EQ(message.rfind(c.errorPrefix, 0), 0u) << message;
        EXPECT_GT(message.size(), std::strlen(c.errorPrefix)) << "no parser message";

        // The same through the wxString form, when the bytes are text at all.
        if (std::string(c.name) != "invalid UTF-8") {
            wxString error2;
            EXPECT_EQ(ParseXml(wxString::FromUTF8(c.xml), error2), nullptr);
            EXPECT_EQ(U8(error2), message);
        }
    }
    wxString error;
    // A null buffer with length zero is treated as empty input and gets the same message as the
    // "empty input" case.
    EXPECT_EQ(ParseXml(nullptr, 0, error), nullptr);
    EXPECT_EQ(U8(error), "line 1, column 0: no element found");
}

TEST(XmlParse, SuccessClearsAStaleError)
{
    wxString error = wxT("old error");
    // The wxString overload also clears an earlier error on success and keeps non-ASCII names and
    // values.
    auto root = ParseXml(wxString::FromUTF8("<\xc3\xa9l\xc3\xa9ment attr=\"\xe2\x82\xac\"/>"), error);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(U8(root->name), "\xc3\xa9l\xc3\xa9ment");
    EXPECT_EQ(U8(root->attributes.at(0).first), "attr");
    EXPECT_EQ(U8(root->attributes.at(0).second), "\xe2\x82\xac");
}

TEST(XmlParse, NestingLimit)
{
    struct Case
    {
        const char* name;
        int depth;
        bool ok;
    };
    // 1024 levels are accepted and 1025 are refused. A far deeper document is refused in the same
    // way, with a position and the "nested too deeply" message.
    const Case cases[] = {
        {"1024 levels", 1024, true}, {"1025 levels", 1025, false}, {"100000 levels", 100000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml;
        for (int i = 0; i < c.depth; ++i) xml += "<n>";
        for (int i = 0; i < c.depth; ++i) xml += "</n>";
        wxString error;
        auto root = Parse(xml, error);
        EXPECT_EQ(root != nullptr, c.ok) << U8(error);
        if (!c.ok) {
            EXPECT_NE(U8(error).find("line 1, column "), std::string::npos) << U8(error);
            EXPECT_NE(U8(error).find("nested too deeply"), std::string::npos) << U8(error);
        }
    }
}

TEST(XmlParse, NonAsciiSurvives)
{
    const std::string xml =
        "<r\xc3\xa9sum\xc3\xa9 "
        "\xe5\x90\x8d\xe5\x89\x8d=\"\xd0\x97\xd0\xbd\xd0\xb0\xd1\x87\xd0\xb5\xd0\xbd\xd0\xb8\xd0"
        "\xb5\"><\xce\xb1>\xf0\x9f\x98\x80 &amp; \xc3\xbc</\xce\xb1></r\xc3\xa9sum\xc3\xa9>";
    wxString error;
    auto root = Parse(xml, error);
    ASSERT_NE(root, nullptr) << U8(error);
    EXPECT_EQ(U8(root->name), "r\xc3\xa9sum\xc3\xa9");
    // wxString counts characters, so this multi-byte name has length 6 although its UTF-8 form is
    // longer.
    EXPECT_EQ(root->name.length(), 6u);  // characters, not bytes
    ASSERT_EQ(root->attributes.size(), 1u);
    EXPECT_EQ(U8(root->attributes[0].first), "\xe5\x90\x8d\xe5\x89\x8d");
    EXPECT_EQ(U8(root->attributes[0].second),
              "\xd0\x97\xd0\xbd\xd0\xb0\xd1\x87\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5");
    const CXmlNode* alpha = root->Find(wxString::FromUTF8("/r\xc3\xa9sum\xc3\xa9/\xce\xb1"));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(U8(alpha->text), "\xf0\x9f\x98\x80 & \xc3\xbc");
    // Compact output reproduces the non-ASCII input byte for byte, apart from the &amp; it escapes
    // again.
    EXPECT_EQ(Serialized(*root), xml);

    // A document declaring another encoding is still read as UTF-8.
    wxString error2;
    // The declared encoding is ignored, and the bytes are decoded as UTF-8 anyway.
    auto declared = Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xc3\xa9</a>", error2);
    ASSERT_NE(declared, nullptr) << U8(error2);
    EXPECT_EQ(U8(declared->text), "\xc3\xa9");
}

TEST(XmlClone, IsDeepAndIndependent)
{
    const std::string xml = "<a x=\"1\">t<b y=\"2\"><c>inner</c></b><d/></a>";
    wxString error;
    auto original = Parse(xml, error);
    ASSERT_NE(original, nullptr) << U8(error);
    // Clone copies each node, including the line and column positions, so equal trees here still
    // have distinct child objects.
    auto copy = original->Clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(SameTree(*original, *copy));
    EXPECT_EQ(copy->line, original->line);
    EXPECT_EQ(copy->children[0]->column, original->children[0]->column);
    EXPECT_NE(copy->children[0].get(), original->children[0].get());

    // Changing the copy everywhere leaves the original as parsed.
    copy->name = wxT("z");
    copy->attributes[0].second = wxT("changed");
    copy->text = wxT("other");
    copy->children[0]->children[0]->text = wxT("changed");
    copy->children[0]->attributes.clear();
    copy->children.pop_back();
    EXPECT_EQ(Serialized(*original), xml);
    EXPECT_EQ(Serialized(*copy), "<z x=\"changed\">other<b><c>changed</c></b></z>");

    // And the other way round.
    auto second = original->Clone();
    // Destroying the original after cloning leaves the second clone intact, so a clone keeps no
    // references into its source.
    original.reset();
    EXPECT_EQ(Serialized(*second), xml);
}

TEST(XmlFile, ReadsFilesAndReportsFailures)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The file name has a space and a non-ASCII character, so a path passed as a wxString must
    // reach the file system as UTF-8.
    const std::string good = dir.path() + "/config \xc3\xa9.xml";
    const std::string content =
        "<SecurityConfiguration><AgentConfiguration a=\"b\"/></SecurityConfiguration>\n";
    {
        int fd = open(good.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    const std::string bad = dir.path() + "/bad.xml";
    {
        int fd = open(bad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "<a>\n<b>\n", 8), 8);
        close(fd);
    }

    // As with in-memory parsing, a successful file read clears a stale error.
    wxString error = wxT("stale");
    auto root = ParseXmlFile(wxString::FromUTF8(good), error);
    ASSERT_NE(root, nullptr) << U8(error);
    EXPECT_TRUE(error.empty());
    const CXmlNode* agent = root->Find(wxT("/SecurityConfiguration/AgentConfiguration"));
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(U8(*agent->Attribute(wxT("a"))), "b");

    struct Case
    {
        const char* name;
        std::string path;
        std::string expectedError;
    };
    // Operating-system failures are reported as "cannot read <path>: " plus the strerror text, and
    // a directory gets EISDIR's text. A file that opens but holds a malformed document gets the
    // parser's line and column message with no path.
    const Case cases[] = {
        {"missing file", dir.path() + "/missing.xml",
         "cannot read " + dir.path() + "/missing.xml: " + std::strerror(ENOENT)},
        {"directory", dir.path(), "cannot read " + dir.path() + ": " + std::strerror(EISDIR)},
        {"malformed content", bad, "line 3, column 0: no element found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxString failure;
        EXPECT_EQ(ParseXmlFile(wxString::FromUTF8(c.path), failure), nullptr);
        EXPECT_EQ(U8(failure), c.expectedError);
    }
}
