// Tests of the object model (core/XMLObject.h): XML, SQL and Lua forms of
// small row and rule classes, and CDom::ConfigGetXml.
#include "core/XMLObject.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "core/Log.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;
using OrvTest::TempDir;

namespace {

// Converts to UTF-8 bytes so expected values can be byte literals and failures print readably.
std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// Decodes a UTF-8 literal into a wxString; the literals in these tests carry non-ASCII text as
// UTF-8 bytes, which the plain char* constructor would convert through the current locale.
wxString W(const char* utf8)
{
    return wxString::FromUTF8(utf8);
}

// ---------------------------------------------------------------- test classes

// One recorded attribute value (a row of "Attributes").
class TestAttribute : public XMLObject
{
  public:
    // The order of the AddAttribute calls is the order of the XML attributes, the SQL columns and
    // the Print output, as the expected texts show. Key marks attributeId as the column of the
    // WHERE clauses and the one SQLInsert fills in; Always makes value appear in XML and Lua even
    // when empty or flagged null.
    TestAttribute()
    {
        AddAttribute(wxT("attributeId"), &m_attributeId, 0, XMLAttr::Key);
        AddAttribute(wxT("entityId"), &m_entityId, 0);
        AddAttribute(wxT("name"), &m_name);
        AddAttribute(wxT("value"), &m_value, XMLAttr::Always);
    }
    static wxString ElementName() { return wxT("Attribute"); }
    wxString GetElementName() const override { return ElementName(); }

    long long m_attributeId = 0;
    long long m_entityId = 0;
    wxString m_name;
    wxString m_value;
};

// Without the inline flag the list is written as its own Attributes element even when empty; its
// element name is also the table that SQLLoad(db) reads.
class TestAttributes : public XMLObjectList
{
  public:
    static wxString ElementName() { return wxT("Attributes"); }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return TestAttribute::ElementName(); }
    // Makes an object of the right class for each item read, which the static_casts in the tests
    // rely on; the tests hand the list objects made with new and never delete them.
    XMLObject* CreateListElement() override { return new TestAttribute; }
};

// One recorded entity version with its attribute values (a row of "Entitys";
// the child list is not a column).
class TestEntity : public XMLObject
{
  public:
    // The eight declared attributes are the eight columns of the Entitys table; the child list
    // added last is not a column and appears only in the XML and Lua forms.
    TestEntity()
    {
        AddAttribute(wxT("entityId"), &m_entityId, 0, XMLAttr::Key);
        AddAttribute(wxT("entityType"), &m_entityType);
        AddAttribute(wxT("key"), &m_key);
        AddAttribute(wxT("whenScanned"), &m_whenScanned, 0);
        // The default 3 is what the tests see in a new or reset entity, not the member initializer
        // 0.
        AddAttribute(wxT("severity"), &m_severity, 3);
        AddAttribute(wxT("onChange"), &m_onChange);
        AddAttribute(wxT("attributeHash"), &m_attributeHash);
        AddAttribute(wxT("supercededBy"), &m_supercededBy, 0);
        // Added after the attributes, the list is written as a child element after the start tag's
        // attributes.
        AddChild(&m_attributes);
    }
    static wxString ElementName() { return wxT("Entity"); }
    wxString GetElementName() const override { return ElementName(); }
    // Counts the calls so the tests can check that each SQLLoad of an entity, alone or as a list
    // item, runs the hook once.
    void OnSQLLoaded() override { ++m_loads; }

    long long m_entityId = 0;
    wxString m_entityType;
    wxString m_key;
    long long m_whenScanned = 0;
    int m_severity = 0;
    bool m_onChange = true;
    std::string m_attributeHash;
    long long m_supercededBy = 0;
    TestAttributes m_attributes;
    // m_loads is not declared, so GetAttributeName returns an empty name for it and a null flag
    // cannot be set on it.
    int m_loads = 0;
};

class TestEntitys : public XMLObjectList
{
  public:
    static wxString ElementName() { return wxT("Entitys"); }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return TestEntity::ElementName(); }
    XMLObject* CreateListElement() override { return new TestEntity; }
};

// Rule-like classes: inline lists, a nested child object, the hooks.
class TestKey : public XMLObject
{
  public:
    // TestKey declares no key attribute, which is why the update, delete and select statements for
    // it throw.
    TestKey() { AddAttribute(wxT("pattern"), &m_pattern); }
    static wxString ElementName() { return wxT("Key"); }
    wxString GetElementName() const override { return ElementName(); }
    wxString m_pattern;
};

class TestKeys : public XMLObjectList
{
  public:
    // Passing true makes the list inline: its Key items are written straight inside the FileSet
    // with no Keys wrapper, and an empty list writes nothing. In Lua it is still nested under the
    // name Keys.
    TestKeys() : XMLObjectList(true) {}
    static wxString ElementName() { return wxT("Keys"); }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return TestKey::ElementName(); }
    XMLObject* CreateListElement() override { return new TestKey; }
};

class TestOptions : public XMLObject
{
  public:
    TestOptions()
    {
        // 5000 is what an absent Options element leaves in timeout.
        AddAttribute(wxT("timeout"), &m_timeout, 5000);
        AddAttribute(wxT("followLinks"), &m_followLinks);
    }
    static wxString ElementName() { return wxT("Options"); }
    wxString GetElementName() const override { return ElementName(); }
    int m_timeout = 0;
    bool m_followLinks = false;
};

class TestSet : public XMLObject
{
  public:
    // The second base argument makes name matching case-insensitive. The order of the AddChild
    // calls fixes the output: Key items come before Options inside the element, while attributes
    // go in the start tag whatever their place among the calls.
    explicit TestSet(bool caseInsensitive = false) : XMLObject(false, caseInsensitive)
    {
        AddChild(&m_keys);
        AddAttribute(wxT("base"), &m_base);
        AddAttribute(wxT("onChange"), &m_onChange);
        AddChild(&m_options);
    }
    static wxString ElementName() { return wxT("FileSet"); }
    wxString GetElementName() const override { return ElementName(); }
    // Records name=value and returns true, which consumes the attribute: the tests expect no trace
    // line for it, unlike the unhandled ones of TestRule.
    bool OnUnhandledAttribute(const wxString& name, const wxString& value) override
    {
        m_unhandledAttributes.push_back(U8(name) + "=" + U8(value));
        return true;
    }
    // The base call resets the declared attributes; clearing the recorded names keeps an object
    // reused for another read from printing the earlier document's unknown attributes.
    void SetToDefaults() override
    {
        XMLObject::SetToDefaults();
        m_unhandledAttributes.clear();
    }
    // Recorded attributes follow the declared ones, each written with the value "unknown"; the
    // substring up to '=' recovers the name that OnUnhandledAttribute stored.
    void PrintAttributes(wxString& out) const override
    {
        XMLObject::PrintAttributes(out);
        for (const std::string& unhandled : m_unhandledAttributes) {
            out << wxT(' ') << W(unhandled.substr(0, unhandled.find('=')).c_str()) << wxT("=\"unknown\"");
        }
    }

    TestKeys m_keys;
    wxString m_base;
    bool m_onChange = true;
    TestOptions m_options;
    std::vector<std::string> m_unhandledAttributes;
};

class TestSets : public XMLObjectList
{
  public:
    // m_noCase passes the same flag to every item made by CreateListElement, so a case-insensitive
    // list also reads its items' names in any case.
    explicit TestSets(bool caseInsensitive = false)
        : XMLObjectList(true, caseInsensitive), m_noCase(caseInsensitive)
    {
    }
    static wxString ElementName() { return wxT("FileSets"); }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return TestSet::ElementName(); }
    XMLObject* CreateListElement() override { return new TestSet(m_noCase); }
    bool m_noCase;
};

// CIdNameObject supplies the id and name attributes, which come before severity and hash in every
// output.
class TestRule : public CIdNameObject
{
  public:
    // m_sets gets the same flag so case handling reaches the list and, through TestSets, each set
    // in it.
    explicit TestRule(bool caseInsensitive = false)
        : CIdNameObject(false, caseInsensitive), m_sets(caseInsensitive)
    {
        AddAttribute(wxT("severity"), &m_severity, 0);
        AddAttribute(wxT("hash"), &m_hash);
        AddChild(&m_sets);
    }
    static wxString ElementName() { return wxT("IntegrityRule"); }
    wxString GetElementName() const override { return ElementName(); }
    // Records the name and then lets the base class log its trace line; the tests expect the
    // element's contents not to be read into any declared child.
    bool OnUnhandledChildElement(const wxString& name) override
    {
        m_unknownChildren.push_back(U8(name));
        return XMLObject::OnUnhandledChildElement(name);
    }
    void SetToDefaults() override
    {
        CIdNameObject::SetToDefaults();
        m_unknownChildren.clear();
    }
    // Unknown children follow the declared ones as empty elements. A negative indent writes
    // everything on one line, so the line break is added only for indented output.
    void PrintChildElements(wxString& out, int indent) const override
    {
        CIdNameObject::PrintChildElements(out, indent);
        for (const std::string& name : m_unknownChildren) {
            Indent(out, indent);
            out << wxT('<') << W(name.c_str()) << wxT("/>");
            if (indent >= 0) out << wxT('\n');
        }
    }

    int m_severity = 0;
    wxString m_hash;
    TestSets m_sets;
    std::vector<std::string> m_unknownChildren;
};

class TestRules : public XMLObjectList
{
  public:
    static wxString ElementName() { return wxT("IntegrityRules"); }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return TestRule::ElementName(); }
    XMLObject* CreateListElement() override { return new TestRule; }
};

// Every log line written while it exists.
class LogCapture
{
  public:
    // The observer captures this, so the destructor removes it before the object goes away; the
    // mutex guards m_lines in case a line is logged from another thread.
    LogCapture()
    {
        SetLogObserver([this](LogLevel level, const wxString& component, const wxString& message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(Line{level, U8(component), U8(message)});
        });
    }
    ~LogCapture() { SetLogObserver(nullptr); }
    struct Line
    {
        LogLevel level;
        std::string component;
        std::string message;
    };
    // Returns a copy taken under the lock, so callers can scan it while logging goes on.
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Matches on the level and a substring of the message, ignoring the component.
    bool Contains(LogLevel level, const std::string& text)
    {
        for (const Line& line : Lines()) {
            if (line.level == level && line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

  private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// The second FileSet has no Key or Options elements, so the tests can compare a set filled from
// the document with one left at its defaults; the name carries an escaped ampersand.
const char* const kRuleXml =
    "<IntegrityRule id=\"7\" name=\"etc &amp; bin\" severity=\"2\" hash=\"ab12\">"
    "<FileSet base=\"/etc\" onChange=\"false\">"
    "<Key pattern=\"/etc/*.conf\"/><Key pattern=\"/etc/passwd\"/>"
    "<Options timeout=\"250\" followLinks=\"true\"/>"
    "</FileSet>"
    "<FileSet base=\"/bin\"/>"
    "</IntegrityRule>";

// ---------------------------------------------------------------- XML

TEST(XMLObjectXml, ReadsDeclaredAttributesChildrenAndInlineLists)
{
    TestRule rule;
    ASSERT_TRUE(rule.FromXML(W(kRuleXml)));
    EXPECT_EQ(rule.m_id, 7);
    EXPECT_EQ(U8(rule.m_name), "etc & bin");
    EXPECT_EQ(rule.m_severity, 2);
    EXPECT_EQ(U8(rule.m_hash), "ab12");
    ASSERT_EQ(rule.m_sets.GetCount(), 2u);

    struct Case
    {
        size_t index;
        const char* base;
        bool onChange;
        std::vector<std::string> keys;
        int timeout;
        bool followLinks;
        bool optionsPresent;
    };
    const Case cases[] = {
        {0, "/etc", false, {"/etc/*.conf", "/etc/passwd"}, 250, true, true},
        {1, "/bin", true, {}, 5000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("set " + std::to_string(c.index));
        // The items were made by TestSets::CreateListElement, which is what makes the static_cast
        // valid.
        const TestSet& set = *static_cast<const TestSet*>(rule.m_sets.Children()[c.index]);
        EXPECT_EQ(U8(set.m_base), c.base);
        EXPECT_EQ(set.m_onChange, c.onChange);
        std::vector<std::string> keys;
        for (const XMLObject* key : set.m_keys.Children())
            keys.push_back(U8(static_cast<const TestKey*>(key)->m_pattern));
        EXPECT_EQ(keys, c.keys);
        // An inline list counts as present only when at least one Key element was read.
        EXPECT_EQ(set.m_keys.IsElementPresent(), !c.keys.empty());
        EXPECT_EQ(set.m_options.m_timeout, c.timeout);
        EXPECT_EQ(set.m_options.m_followLinks, c.followLinks);
        EXPECT_EQ(set.m_options.IsElementPresent(), c.optionsPresent);
        // AttributeWasParsed tells a value read from the document from a default: both sets hold a
        // timeout, but only the first read one.
        EXPECT_EQ(set.m_options.AttributeWasParsed(&set.m_options.m_timeout), c.optionsPresent);
        EXPECT_TRUE(set.IsElementPresent());
    }
    EXPECT_TRUE(rule.m_sets.IsElementPresent());
    EXPECT_TRUE(rule.m_unknownChildren.empty());
}

TEST(XMLObjectXml, RoundTripsThroughText)
{
    struct Case
    {
        const char* name;
        const char* input;
        const char* output;  // toString() after reading input
    };
    // The outputs show what reading adds: the bare FileSet gains onChange="true" and a default
    // Options element, and a bare rule prints id and severity but leaves out the empty name and
    // hash. Markup characters are escaped as named entities, line feed and tab as numeric
    // references, and non-ASCII text is written as is.
    const Case cases[] = {
        {"full rule", kRuleXml,
         "<IntegrityRule id=\"7\" name=\"etc &amp; bin\" severity=\"2\" hash=\"ab12\">"
         "<FileSet base=\"/etc\" onChange=\"false\"><Key pattern=\"/etc/*.conf\"/><Key "
         "pattern=\"/etc/passwd\"/>"
         "<Options timeout=\"250\" followLinks=\"true\"/></FileSet>"
         "<FileSet base=\"/bin\" onChange=\"true\"><Options timeout=\"5000\" "
         "followLinks=\"false\"/></FileSet>"
         "</IntegrityRule>"},
        {"defaults only", "<IntegrityRule/>", "<IntegrityRule id=\"0\" severity=\"0\"/>"},
        {"escaping and non-ASCII",
         "<IntegrityRule name=\"a&lt;b&gt;&quot;c&quot; &apos;d&apos;&#10;&#9;\xc3\xa9\xe2\x82\xac\"/>",
         "<IntegrityRule id=\"0\" name=\"a&lt;b&gt;&quot;c&quot; "
         "&apos;d&apos;&#10;&#9;\xc3\xa9\xe2\x82\xac\" severity=\"0\"/>"},
        {"attribute order follows the declarations",
         "<IntegrityRule hash=\"h\" severity=\"9\" name=\"n\" id=\"1\"/>",
         "<IntegrityRule id=\"1\" name=\"n\" severity=\"9\" hash=\"h\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRule rule;
        ASSERT_TRUE(rule.FromXML(W(c.input)));
        EXPECT_EQ(U8(rule.toString()), c.output);
        // The output reads back into the same object.
        TestRule again;
        // Reading the printed form back must print the same again, so the output is a fixed point,
        // not only equal to the expected text.
        ASSERT_TRUE(again.FromXML(rule.toString()));
        EXPECT_EQ(U8(again.toString()), c.output);
    }
}

// Entity keys are file names and other host names: any byte but NUL may be
// in them, control characters included. An entity list written as XML reads
// back with every key as it was, whatever the indentation.
TEST(XMLObjectXml, KeysWithControlCharactersRoundTrip)
{
    struct Case
    {
        const char* name;
        std::string key;
    };
    std::vector<Case> cases = {
        {"tab, line feed, carriage return", "/etc/a\tb\nc\rd\r\n"},
        {"delete", "/tmp/\x7f"},
        {"escape sequence of a terminal", "/tmp/\x1b[31mred\x1b[0m"},
        {"every C0 control", ""},
        {"noncharacters", "/tmp/\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf"},
        {"reference-like text", "/tmp/&#1;&#xFDD0;1;"},
        {"non-ASCII around a control", "/tmp/\xc3\xa9\x01\xe2\x82\xac"},
    };
    // The empty key of the "every C0 control" row is filled here with the bytes 0x01 to 0x1f.
    for (int c = 0x01; c <= 0x1f; ++c) cases[3].key.push_back(static_cast<char>(c));
    // One more row per control byte, each between ordinary characters, so a failure points at a
    // single byte.
    for (int c = 0x01; c <= 0x1f; ++c)
        cases.push_back({"one control", "/var/x" + std::string(1, char(c)) + "y"});

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + " (case " + std::to_string(i) + ")");
        TestEntitys list;
        auto* entity = new TestEntity;
        entity->m_entityId = 5;
        // Passing the length keeps every byte; the next checks confirm the conversion itself lost
        // nothing, so a later mismatch comes from the XML path. entityType carries the same text
        // so a second attribute of the element is covered too.
        entity->m_key = wxString::FromUTF8(c.key.data(), c.key.size());
        entity->m_entityType = entity->m_key;
        ASSERT_EQ(U8(entity->m_key), c.key);
        list.Append(entity);
        // Indent -1 writes one line, while 0 and 1 add line breaks and leading blanks, so each
        // form must keep the key's own tabs and line breaks apart from the layout.
        for (int indent : {-1, 0, 1}) {
            SCOPED_TRACE(indent);
            wxString xml;
            list.ToXML(xml, indent);
            TestEntitys back;
            // The document is printed on failure so the escaping of the offending byte can be
            // seen.
            ASSERT_TRUE(back.FromXML(xml)) << U8(xml);
            ASSERT_EQ(back.Children().size(), 1u) << U8(xml);
            const auto* read = static_cast<const TestEntity*>(back.Children()[0]);
            EXPECT_EQ(U8(read->m_key), c.key) << U8(xml);
            EXPECT_EQ(U8(read->m_entityType), c.key) << U8(xml);
            EXPECT_EQ(read->m_entityId, 5);
        }
    }
}

TEST(XMLObjectXml, IndentedOutput)
{
    TestRule rule;
    ASSERT_TRUE(rule.FromXML(W(kRuleXml)));
    wxString out;
    // With indent 1 the root gets two blanks and each level two more, and every element ends its
    // line.
    rule.ToXML(out, 1);
    EXPECT_EQ(U8(out),
              "  <IntegrityRule id=\"7\" name=\"etc &amp; bin\" severity=\"2\" hash=\"ab12\">\n"
              "    <FileSet base=\"/etc\" onChange=\"false\">\n"
              "      <Key pattern=\"/etc/*.conf\"/>\n"
              "      <Key pattern=\"/etc/passwd\"/>\n"
              "      <Options timeout=\"250\" followLinks=\"true\"/>\n"
              "    </FileSet>\n"
              "    <FileSet base=\"/bin\" onChange=\"true\">\n"
              "      <Options timeout=\"5000\" followLinks=\"false\"/>\n"
              "    </FileSet>\n"
              "  </IntegrityRule>\n");
}

TEST(XMLObjectXml, ListsNullsAndTheAlwaysFlag)
{
    struct Case
    {
        const char* name;
        std::function<void(TestEntity&)> change;
        const char* output;
    };
    // The rows show four output rules: an empty non-inline list still gives an empty Attributes
    // element; a null attribute is left out even after a value was set; a blob is written as
    // lower-case hex; an attribute flagged Always is written even when empty, and when flagged
    // null it shows its stored value.
    const Case cases[] = {
        {"empty non-inline list still written", [](TestEntity&) {},
         "<Entity entityId=\"0\" whenScanned=\"0\" severity=\"3\" onChange=\"true\" "
         "supercededBy=\"0\"><Attributes/></Entity>"},
        {"null attributes left out",
         [](TestEntity& e) {
             e.SetAttributeValue(&e.m_key, W("/etc/hosts"));
             // Setting the value first shows that the null flag, not the value, decides whether
             // the attribute is written.
             e.SetAttributeNull(&e.m_key);
             e.SetAttributeNull(&e.m_supercededBy);
             e.SetAttributeNull(&e.m_onChange);
         },
         "<Entity entityId=\"0\" whenScanned=\"0\" severity=\"3\"><Attributes/></Entity>"},
        {"blob as lower-case hex", [](TestEntity& e) { e.m_attributeHash = std::string("\x01\xab\xff", 3); },
         "<Entity entityId=\"0\" whenScanned=\"0\" severity=\"3\" onChange=\"true\" attributeHash=\"01abff\" "
         "supercededBy=\"0\"><Attributes/></Entity>"},
        {"items with empty and null values under the Always flag",
         [](TestEntity& e) {
             auto* a = static_cast<TestAttribute*>(e.m_attributes.Append(new TestAttribute));
             a->m_name = W("size");
             auto* b = static_cast<TestAttribute*>(e.m_attributes.Append(new TestAttribute));
             b->m_name = W("owner");
             b->m_value = W("root");
             b->SetAttributeNull(&b->m_value);
         },
         "<Entity entityId=\"0\" whenScanned=\"0\" severity=\"3\" onChange=\"true\" "
         "supercededBy=\"0\"><Attributes>"
         "<Attribute attributeId=\"0\" entityId=\"0\" name=\"size\" value=\"\"/>"
         "<Attribute attributeId=\"0\" entityId=\"0\" name=\"owner\" value=\"root\"/>"
         "</Attributes></Entity>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEntity entity;
        c.change(entity);
        EXPECT_EQ(U8(entity.toString()), c.output);
        // The non-inline Attributes list counts as a child element even when it is empty.
        EXPECT_TRUE(entity.HasChildElements());
    }
}

TEST(XMLObjectXml, AttributeValueParsing)
{
    struct Case
    {
        const char* name;
        const char* attribute;
        const char* value;
        bool parsed;
        bool warned;
        long long whenScanned;
        int severity;
        bool onChange;
    };
    // The rows show the parse rules: decimal only, blanks around the number allowed, a leading '+'
    // allowed, leading zeros not octal; booleans take true, false, 0 or 1 in any case. A failure
    // keeps the default, leaves the parsed flag unset and logs a warning; an empty value keeps the
    // default silently. The 32-bit minimum is written as -2147483647 - 1 because 2147483648 is not
    // an int literal.
    const Case cases[] = {
        {"64-bit decimal", "whenScanned", "1700000000123", true, false, 1700000000123LL, 3, true},
        {"64-bit maximum", "whenScanned", "9223372036854775807", true, false, 9223372036854775807LL, 3, true},
        {"64-bit negative with blanks", "whenScanned", "  -42 ", true, false, -42, 3, true},
        {"64-bit overflow", "whenScanned", "9223372036854775808", false, true, 0, 3, true},
        {"64-bit trailing junk", "whenScanned", "12abc", false, true, 0, 3, true},
        {"64-bit hex is not decimal", "whenScanned", "0x10", false, true, 0, 3, true},
        {"64-bit empty keeps default", "whenScanned", "", false, false, 0, 3, true},
        {"32-bit with plus sign", "severity", "+17", true, false, 0, 17, true},
        {"32-bit leading zeros are decimal", "severity", "010", true, false, 0, 10, true},
        {"32-bit overflow", "severity", "2147483648", false, true, 0, 3, true},
        {"32-bit minimum", "severity", "-2147483648", true, false, 0, -2147483647 - 1, true},
        {"32-bit sign only", "severity", "-", false, true, 0, 3, true},
        {"bool false", "onChange", "false", true, false, 0, 3, false},
        {"bool upper case", "onChange", "FALSE", true, false, 0, 3, false},
        {"bool zero", "onChange", "0", true, false, 0, 3, false},
        {"bool one", "onChange", " 1 ", true, false, 0, 3, true},
        {"bool mixed case true", "onChange", "True", true, false, 0, 3, true},
        {"bool yes is not a boolean", "onChange", "no", false, true, 0, 3, true},
        {"bool empty keeps default", "onChange", "", false, false, 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per row keeps an earlier row's warning from matching this one.
        LogCapture log;
        TestEntity entity;
        // Each row builds an Entity with only one attribute, so the other two fields must hold
        // their defaults of 0, 3 and true.
        const std::string xml = std::string("<Entity ") + c.attribute + "=\"" + c.value + "\"/>";
        ASSERT_TRUE(entity.FromXML(W(xml.c_str())));
        EXPECT_EQ(entity.m_whenScanned, c.whenScanned);
        EXPECT_EQ(entity.m_severity, c.severity);
        EXPECT_EQ(entity.m_onChange, c.onChange);
        // The field pointer is picked by attribute name, because AttributeWasParsed looks fields
        // up by address.
        const void* field =
            std::string(c.attribute) == "whenScanned" ? static_cast<const void*>(&entity.m_whenScanned)
            : std::string(c.attribute) == "severity"  ? static_cast<const void*>(&entity.m_severity)
                                                      : static_cast<const void*>(&entity.m_onChange);
        EXPECT_EQ(entity.AttributeWasParsed(field), c.parsed);
        // The warning must quote the attribute with its raw value, blanks included.
        EXPECT_EQ(log.Contains(LogLevel::Warning, std::string(c.attribute) + "=\"" + c.value + "\""),
                  c.warned);
    }
}

TEST(XMLObjectXml, UnhandledNamesGoToTheHooks)
{
    // Trace lines are logged only for the listed components, so the unhandled-name traces are
    // switched on for this read and off again before later tests.
    SetTraceComponents(wxT("orv.xmlobject"));
    LogCapture log;
    TestRule rule;
    ASSERT_TRUE(
        rule.FromXML(W("<IntegrityRule id=\"3\" colour=\"blue\">"
                       "<RegistryKeySet base=\"HKLM\"><Key pattern=\"x\"/></RegistryKeySet>"
                       "<FileSet base=\"/usr\" size=\"10\" executable=\"true\"><Shape/></FileSet>"
                       "<ServiceSet/>"
                       "</IntegrityRule>")));
    SetTraceComponents(wxString());

    EXPECT_EQ(rule.m_id, 3);
    // Only the rule's own unknown children are recorded, in document order; the Shape element
    // inside the FileSet goes to TestSet, which keeps the base handling.
    EXPECT_EQ(rule.m_unknownChildren, (std::vector<std::string>{"RegistryKeySet", "ServiceSet"}));
    ASSERT_EQ(rule.m_sets.GetCount(), 1u);
    const TestSet& set = *static_cast<const TestSet*>(rule.m_sets.Children()[0]);
    // The set records its unknown attributes in document order, with their raw values.
    EXPECT_EQ(set.m_unhandledAttributes, (std::vector<std::string>{"size=10", "executable=true"}));
    EXPECT_EQ(U8(set.m_base), "/usr");
    // The unknown element's content was not read into anything.
    EXPECT_EQ(set.m_keys.GetCount(), 0u);

    struct Case
    {
        const char* name;
        const char* trace;
        bool expected;
    };
    // The first four lines come from the base handlers; the last row shows that an attribute taken
    // by OnUnhandledAttribute is not traced.
    const Case cases[] = {
        {"rule attribute", "<IntegrityRule>: unhandled attribute colour=\"blue\"", true},
        {"rule child", "<IntegrityRule>: unhandled child element <RegistryKeySet>", true},
        {"second rule child", "<IntegrityRule>: unhandled child element <ServiceSet>", true},
        {"set child", "<FileSet>: unhandled child element <Shape>", true},
        // The set consumed its attributes itself.
        {"consumed attribute", "unhandled attribute size", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log.Contains(LogLevel::Trace, c.trace), c.expected);
    }

    // Printing back adds what the hooks recorded.
    EXPECT_EQ(
        U8(rule.toString()),
        "<IntegrityRule id=\"3\" severity=\"0\"><FileSet base=\"/usr\" onChange=\"true\" size=\"unknown\" "
        "executable=\"unknown\"><Options timeout=\"5000\" followLinks=\"false\"/></FileSet>"
        "<RegistryKeySet/><ServiceSet/></IntegrityRule>");
}

TEST(XMLObjectXml, CaseHandlingOfNames)
{
    // Every name here differs in case from its declaration: the root, id, name, the set, its base
    // and the Key element.
    const char* xml =
        "<integrityrule ID=\"4\" Name=\"r\"><fileset BASE=\"/opt\"><KEY "
        "pattern=\"/opt/*\"/></fileset></integrityrule>";
    struct Case
    {
        const char* name;
        bool caseInsensitive;
        bool read;
        long long id;
        size_t sets;
        const char* base;
        size_t keys;
    };
    // A case-sensitive rule rejects the root itself, so the read fails and nothing is filled; a
    // case-insensitive one reads every name.
    const Case cases[] = {
        {"case-sensitive object refuses another case", false, false, 0, 0, "", 0},
        {"case-insensitive object matches any case", true, true, 4, 1, "/opt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRule rule(c.caseInsensitive);
        EXPECT_EQ(rule.FromXML(W(xml)), c.read);
        EXPECT_EQ(rule.m_id, c.id);
        ASSERT_EQ(rule.m_sets.GetCount(), c.sets);
        if (c.sets > 0) {
            const TestSet& set = *static_cast<const TestSet*>(rule.m_sets.Children()[0]);
            EXPECT_EQ(U8(set.m_base), c.base);
            EXPECT_EQ(set.m_keys.GetCount(), c.keys);
        }
        // Names are written as declared.
        if (c.read) {
            // rfind from position 0 is a prefix test: it returns 0 only when the text starts with
            // the given string.
            EXPECT_EQ(U8(rule.toString()).rfind("<IntegrityRule id=\"4\" name=\"r\"", 0), 0u);
        }
    }

    // A case-sensitive rule reads matching names but treats other spellings as unknown.
    TestRule strict;
    // Inside a matching root, a wrongly cased attribute is ignored, so id stays 0, and a wrongly
    // cased child goes to OnUnhandledChildElement while the correctly cased FileSet is read.
    ASSERT_TRUE(strict.FromXML(W("<IntegrityRule ID=\"4\"><fileset/><FileSet/></IntegrityRule>")));
    EXPECT_EQ(strict.m_id, 0);
    EXPECT_EQ(strict.m_sets.GetCount(), 1u);
    EXPECT_EQ(strict.m_unknownChildren, (std::vector<std::string>{"fileset"}));
}

TEST(XMLObjectXml, MalformedOrForeignDocumentsLeaveDefaults)
{
    struct Case
    {
        const char* name;
        const char* xml;
        const char* logged;  // part of the error line
    };
    // The messages carry the parser's line and column, and a root of another name is an error
    // here, not an unhandled element.
    const Case cases[] = {
        {"mismatched tag", "<IntegrityRule id=\"9\">\n  <FileSet base=\"/x\">\n</IntegrityRule>",
         "line 3, column 2: mismatched tag"},
        {"unclosed attribute", "<IntegrityRule id=\"9\" name=\"oops/>", "line 1, column "},
        {"truncated", "<IntegrityRule id=\"9\"><FileSet base=\"/x\"/>",
         "line 1, column 42: no element found"},
        {"empty document", "", "line 1, column 0: no element found"},
        {"two roots", "<IntegrityRule/><IntegrityRule/>", "junk after document element"},
        {"another element", "<IntegrityRules><IntegrityRule id=\"9\"/></IntegrityRules>",
         "expected the element <IntegrityRule> but found <IntegrityRules> (line 1, column 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRule rule;
        // Filling the rule first shows that a failed read resets it to its defaults instead of
        // keeping the earlier content or part of the broken document.
        ASSERT_TRUE(rule.FromXML(W(kRuleXml)));  // filled before the failed read
        LogCapture log;
        EXPECT_FALSE(rule.FromXML(W(c.xml)));
        EXPECT_TRUE(log.Contains(LogLevel::Error, c.logged));
        TestRule fresh;
        // Comparing with a new object's printed form checks every declared attribute and child at
        // once.
        EXPECT_EQ(U8(rule.toString()), U8(fresh.toString()));
        EXPECT_EQ(rule.m_sets.GetCount(), 0u);
        EXPECT_FALSE(rule.IsElementPresent());
        EXPECT_FALSE(rule.AttributeWasParsed(&rule.m_id));
    }
}

TEST(XMLObjectXml, StreamForms)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool read;
        const char* hash;
    };
    // The large row checks that a 200000-character attribute is read whole; its nullptr hash means
    // only the length is compared.
    const Case cases[] = {
        {"UTF-8 document",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IntegrityRule hash=\"\xc3\xa9t\xc3\xa9\"/>", true,
         "\xc3\xa9t\xc3\xa9"},
        {"large document", "<IntegrityRule hash=\"" + std::string(200000, 'a') + "\"/>", true, nullptr},
        {"broken document", "<IntegrityRule hash=\"x\">", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxMemoryInputStream in(c.bytes.data(), c.bytes.size());
        TestRule rule;
        // The broken row must fail and leave the hash empty.
        EXPECT_EQ(rule.FromXML(in), c.read);
        if (c.hash != nullptr)
            EXPECT_EQ(U8(rule.m_hash), c.hash);
        else
            EXPECT_EQ(rule.m_hash.length(), 200000u);
        if (!c.read) continue;

        wxMemoryOutputStream out;
        // Writing with indent -1 must give the same UTF-8 bytes as toString.
        ASSERT_TRUE(rule.WriteXML(out, -1));
        // The stream's length sizes the string, and CopyTo fills it in one call.
        std::string written(out.GetLength(), '\0');
        out.CopyTo(&written[0], written.size());
        EXPECT_EQ(written, U8(rule.toString()));
    }
}

TEST(XMLObjectXml, PrintNamesAndSeparator)
{
    TestEntity entity;
    entity.m_entityId = 12;
    entity.m_key = W("/etc/h\xc3\xb6sts");
    entity.SetAttributeNull(&entity.m_supercededBy);
    struct Case
    {
        const char* names;
        const char* separator;
        const char* expected;
    };
    // Names are split at commas and trimmed, unknown names are skipped, and an empty list prints
    // every declared attribute in order; a null attribute prints as NULL and empty text prints
    // nothing after '='.
    const Case cases[] = {
        {"entityId,key", ", ", "entityId=12, key=/etc/h\xc3\xb6sts"},
        {" key , supercededBy ", "|", "key=/etc/h\xc3\xb6sts|supercededBy=NULL"},
        {"nosuch,severity", " ", "severity=3"},
        {"", ";",
         "entityId=12;entityType=;key=/etc/"
         "h\xc3\xb6sts;whenScanned=0;severity=3;onChange=true;attributeHash=;"
         "supercededBy=NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("names \"") + c.names + "\"");
        EXPECT_EQ(U8(entity.Print(W(c.names), W(c.separator))), c.expected);
    }
}

// ---------------------------------------------------------------- state

TEST(XMLObjectState, DefaultsNullFlagsAndNames)
{
    TestEntity entity;
    struct Case
    {
        const char* name;
        const void* field;
        const char* expected;
    };
    // The last row points at a field that is not declared: it has no name, and SetAttributeNull
    // leaves it not null.
    const Case cases[] = {
        {"key", &entity.m_entityId, "entityId"},
        {"text", &entity.m_key, "key"},
        {"int", &entity.m_severity, "severity"},
        {"bool", &entity.m_onChange, "onChange"},
        {"blob", &entity.m_attributeHash, "attributeHash"},
        {"not declared", &entity.m_loads, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(entity.GetAttributeName(c.field)), c.expected);
        EXPECT_FALSE(entity.IsAttributeNull(c.field));
        entity.SetAttributeNull(c.field);
        // expected is empty only for the undeclared field, so the null flag must stick for the
        // five declared ones.
        EXPECT_EQ(entity.IsAttributeNull(c.field), *c.expected != '\0');
    }

    ASSERT_TRUE(
        entity.FromXML(W("<Entity key=\"k\" severity=\"8\" onChange=\"false\"><Attributes>"
                         "<Attribute name=\"a\"/></Attributes></Entity>")));
    EXPECT_FALSE(entity.IsAttributeNull(&entity.m_key));  // reading reset the flags
    EXPECT_EQ(entity.m_attributes.GetCount(), 1u);
    entity.SetAttributeNull(&entity.m_severity);
    // SetToDefaults resets values, null flags, parsed flags, the presence flag and the list, which
    // the following checks go through one by one.
    entity.SetToDefaults();
    EXPECT_EQ(entity.m_severity, 3);
    EXPECT_TRUE(entity.m_onChange);
    EXPECT_TRUE(entity.m_key.empty());
    EXPECT_FALSE(entity.IsAttributeNull(&entity.m_severity));
    EXPECT_FALSE(entity.AttributeWasParsed(&entity.m_key));
    EXPECT_FALSE(entity.IsElementPresent());
    EXPECT_EQ(entity.m_attributes.GetCount(), 0u);
    EXPECT_FALSE(entity.m_attributes.IsElementPresent());

    // CScanStatus starts Idle and prints its state as the number of the enum value, so the
    // numbers, such as 5 for NotSupported, are part of the written form.
    CScanStatus status;
    EXPECT_EQ(status.GetState(), CScanStatus::Idle);
    EXPECT_EQ(U8(status.GetAttributeName(&status.m_state)), "state");
    status.SetState(CScanStatus::InProgress);
    EXPECT_EQ(U8(status.toString()), "<ScanStatus state=\"1\"/>");
    EXPECT_EQ(static_cast<int>(CScanStatus::NotSupported), 5);
}

TEST(XMLObjectState, CopyFromIsDeep)
{
    TestRule source;
    ASSERT_TRUE(source.FromXML(W(kRuleXml)));
    // The null flag set here must travel with the copy, as must the parsed flags from the read.
    source.SetAttributeNull(&source.m_hash);

    TestRule copy;
    ASSERT_TRUE(copy.CopyFrom(source));
    EXPECT_EQ(U8(copy.toString()), U8(source.toString()));
    EXPECT_TRUE(copy.IsAttributeNull(&copy.m_hash));
    EXPECT_TRUE(copy.AttributeWasParsed(&copy.m_severity));
    ASSERT_EQ(copy.m_sets.GetCount(), 2u);
    // Different item pointers show the copy made its own items.
    EXPECT_NE(copy.m_sets.Children()[0], source.m_sets.Children()[0]);

    // Changing the copy leaves the source alone.
    auto* copiedSet = static_cast<TestSet*>(copy.m_sets.Children()[0]);
    copiedSet->m_base = W("/changed");
    static_cast<TestKey*>(copiedSet->m_keys.Children()[0])->m_pattern = W("/changed/*");
    const auto* sourceSet = static_cast<const TestSet*>(source.m_sets.Children()[0]);
    EXPECT_EQ(U8(sourceSet->m_base), "/etc");
    EXPECT_EQ(U8(static_cast<const TestKey*>(sourceSet->m_keys.Children()[0])->m_pattern), "/etc/*.conf");

    struct Case
    {
        const char* name;
        std::function<bool(TestRule&)> copyInto;
        bool copied;
    };
    // A copy between different classes, or from a list into an object, returns false and leaves
    // the target as it was, as the severity 99 shows; copying an object onto itself returns true.
    const Case cases[] = {
        {"same class", [&](TestRule& target) { return target.CopyFrom(source); }, true},
        {"itself", [](TestRule& target) { return target.CopyFrom(target); }, true},
        {"other class",
         [](TestRule& target) {
             TestEntity other;
             return target.CopyFrom(other);
         },
         false},
        {"list into object",
         [](TestRule& target) {
             TestRules other;
             return target.CopyFrom(other);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRule target;
        target.m_severity = 99;
        EXPECT_EQ(c.copyInto(target), c.copied);
        if (!c.copied) {
            EXPECT_EQ(target.m_severity, 99);
        }
    }

    TestRules rules;
    // Append returns the item it was given, so the new rule can be filled by CopyFrom in the same
    // statement.
    rules.Append(new TestRule)->CopyFrom(source);
    TestRules rulesCopy;
    ASSERT_TRUE(rulesCopy.CopyFrom(rules));
    ASSERT_EQ(rulesCopy.GetCount(), 1u);
    EXPECT_EQ(U8(rulesCopy.toString()), U8(rules.toString()));
}

TEST(XMLObjectState, EnumChildObjectsAndHasChildElements)
{
    TestRule rule;
    ASSERT_TRUE(rule.FromXML(W(kRuleXml)));
    struct Visit
    {
        std::vector<std::string> names;
        size_t stopAfter;
    };
    // The callback gets the parent, the child and the context pointer; returning false stops the
    // walk, and EnumChildObjects then returns false.
    auto callback = [](XMLObject*, XMLObject* child, void* context) {
        auto* visit = static_cast<Visit*>(context);
        visit->names.push_back(U8(child->GetElementName()));
        return visit->names.size() < visit->stopAfter;
    };
    struct Case
    {
        const char* name;
        XMLObject* object;
        size_t stopAfter;
        bool result;
        std::vector<std::string> names;
    };
    // A rule's declared child is the FileSets list, not its items; a list walks its items instead.
    const Case cases[] = {
        {"declared children of a rule", &rule, 10, true, {"FileSets"}},
        {"items of a list", &rule.m_sets, 10, true, {"FileSet", "FileSet"}},
        {"stopped by the callback", &rule.m_sets, 1, false, {"FileSet"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Visit visit{{}, c.stopAfter};
        EXPECT_EQ(c.object->EnumChildObjects(callback, &visit), c.result);
        EXPECT_EQ(visit.names, c.names);
    }

    TestKey key;
    EXPECT_FALSE(key.HasChildElements());
    // The rule has children through its non-empty FileSets list, while a Key declares none.
    EXPECT_TRUE(rule.HasChildElements());
    TestRule empty;
    EXPECT_FALSE(empty.HasChildElements());  // only an empty inline list
}

// ---------------------------------------------------------------- SQL

class SqlFixture
{
  public:
    // Each fixture gets its own database in a new directory. The extra column has a default and is
    // unknown to TestEntity, so inserts must work without it and loads must skip it.
    SqlFixture()
    {
        m_db.Open(wxString::FromUTF8((m_dir / "test.db").c_str()));
        m_db.ExecuteUpdate(
            "CREATE TABLE Entitys (entityId INTEGER PRIMARY KEY, entityType TEXT, key TEXT, whenScanned "
            "INTEGER,"
            " severity INTEGER, onChange INTEGER, attributeHash BLOB, supercededBy INTEGER, extra TEXT "
            "DEFAULT 'x');");
        m_db.ExecuteUpdate(
            "CREATE TABLE Attributes (attributeId INTEGER PRIMARY KEY, entityId INTEGER, name TEXT, value "
            "TEXT);");
    }
    // Closing in the destructor body, and declaring m_dir before m_db, mean the database is closed
    // and destroyed before the directory is removed.
    ~SqlFixture() { m_db.Close(); }
    wxSQLite3Database& db() { return m_db; }
    // Returns the first column of the first row as text, with "<no row>" and "<null>" telling an
    // empty result from a NULL value.
    std::string Scalar(const std::string& sql)
    {
        wxSQLite3ResultSet rows = m_db.ExecuteQuery(wxString::FromUTF8(sql.c_str()));
        if (!rows.NextRow()) return "<no row>";
        return rows.IsNull(0) ? "<null>" : U8(rows.GetAsString(0));
    }

  private:
    TempDir m_dir;
    wxSQLite3Database m_db;
};

TEST(XMLObjectSql, StatementTexts)
{
    TestEntity entity;
    TestAttribute attribute;
    struct Case
    {
        const char* name;
        wxString text;
        const char* expected;
    };
    // Names are bracket-quoted and parameters numbered in declaration order; UPDATE binds the key
    // last, in the WHERE clause. A dotted table name becomes a quoted schema and table, a key-only
    // object sets the key to itself, and an object without attributes inserts DEFAULT VALUES.
    const Case cases[] = {
        {"insert", entity.GetSQLInsertStatement(wxT("Entitys")),
         "INSERT INTO [Entitys] "
         "([entityId],[entityType],[key],[whenScanned],[severity],[onChange],[attributeHash],"
         "[supercededBy]) VALUES (?1,?2,?3,?4,?5,?6,?7,?8);"},
        {"update", entity.GetSQLUpdateStatement(wxT("Entitys")),
         "UPDATE [Entitys] SET [entityType]=?1,[key]=?2,[whenScanned]=?3,[severity]=?4,[onChange]=?5,"
         "[attributeHash]=?6,[supercededBy]=?7 WHERE [entityId]=?8;"},
        {"delete", entity.GetSQLDeleteStatement(wxT("Entitys")),
         "DELETE FROM [Entitys] WHERE [entityId]=?1;"},
        {"select", entity.GetSQLSelectStatement(wxT("Entitys")),
         "SELECT * FROM [Entitys] WHERE [entityId]=?1;"},
        {"another table, same class", entity.GetSQLDeleteStatement(wxT("Old Entitys")),
         "DELETE FROM [Old Entitys] WHERE [entityId]=?1;"},
        {"attached schema", attribute.GetSQLInsertStatement(wxT("journal.Attributes")),
         "INSERT INTO [journal].[Attributes] ([attributeId],[entityId],[name],[value]) VALUES "
         "(?1,?2,?3,?4);"},
        {"key only", CIdObject().GetSQLUpdateStatement(wxT("Ids")),
         "UPDATE [Ids] SET [id]=?1 WHERE [id]=?1;"},
        {"no attributes", TestAttributes().GetSQLInsertStatement(wxT("Empty")),
         "INSERT INTO [Empty] DEFAULT VALUES;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(c.text), c.expected);
    }

    // The texts follow the declarations, also after a column is removed.
    TestAttribute trimmed;
    // Removing returns true the first time and false once the field is no longer declared; another
    // object of the same class keeps all four columns.
    ASSERT_TRUE(trimmed.RemoveAttribute(&trimmed.m_entityId));
    EXPECT_FALSE(trimmed.RemoveAttribute(&trimmed.m_entityId));
    EXPECT_EQ(U8(trimmed.GetSQLInsertStatement(wxT("Attributes"))),
              "INSERT INTO [Attributes] ([attributeId],[name],[value]) VALUES (?1,?2,?3);");
    EXPECT_EQ(U8(attribute.GetSQLInsertStatement(wxT("Attributes"))),
              "INSERT INTO [Attributes] ([attributeId],[entityId],[name],[value]) VALUES (?1,?2,?3,?4);");

    struct Failure
    {
        const char* name;
        std::function<void()> call;
    };
    TestKey keyless;
    // Update, delete and select need a key column, and every statement needs a table name; without
    // them building the text throws.
    const Failure failures[] = {
        {"update without key", [&] { keyless.GetSQLUpdateStatement(wxT("Keys")); }},
        {"delete without key", [&] { keyless.GetSQLDeleteStatement(wxT("Keys")); }},
        {"select without key", [&] { keyless.GetSQLSelectStatement(wxT("Keys")); }},
        {"no table", [&] { entity.GetSQLInsertStatement(wxString()); }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_THROW(f.call(), wxSQLite3Exception);
    }
}

TEST(XMLObjectSql, XmlToRowToObjectWithNulls)
{
    const char* xml =
        "<Entity entityType=\"File\" key=\"/etc/caf\xc3\xa9 &amp; \xe2\x82\xac.conf\" "
        "whenScanned=\"1700000000123\""
        " severity=\"-2\" onChange=\"false\" attributeHash=\"00ff10\" supercededBy=\"9223372036854775807\"/>";
    struct Case
    {
        const char* name;
        std::vector<std::string> nullFields;
        std::vector<std::string> nullColumns;  // typeof() = null in the row
    };
    // In the null key row SQLite assigns the id: no column is NULL in the row, and the insert
    // writes the id into entityId and clears its null flag.
    const Case cases[] = {
        {"no nulls", {}, {}},
        {"text and 64-bit null", {"key", "supercededBy"}, {"key", "supercededBy"}},
        {"int, bool and blob null",
         {"severity", "onChange", "attributeHash"},
         {"severity", "onChange", "attributeHash"}},
        {"a null key lets SQLite assign the id", {"entityId"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SqlFixture sql;
        TestEntity entity;
        ASSERT_TRUE(entity.FromXML(W(xml)));
        const std::vector<std::pair<std::string, const void*>> fields = {
            {"entityId", &entity.m_entityId},
            {"entityType", &entity.m_entityType},
            {"key", &entity.m_key},
            {"whenScanned", &entity.m_whenScanned},
            {"severity", &entity.m_severity},
            {"onChange", &entity.m_onChange},
            {"attributeHash", &entity.m_attributeHash},
            {"supercededBy", &entity.m_supercededBy},
        };
        for (const auto& field : fields) {
            for (const std::string& name : c.nullFields) {
                // Fields are matched by name so one list drives both the null flags and the column
                // checks.
                if (name == field.first) entity.SetAttributeNull(field.second);
            }
        }

        // SQLInsert returns the row's id, which is also stored in the key field.
        const long long id = entity.SQLInsert(sql.db(), TestEntitys::ElementName());
        EXPECT_GT(id, 0);
        EXPECT_EQ(entity.m_entityId, id);
        EXPECT_FALSE(entity.IsAttributeNull(&entity.m_entityId));

        for (const auto& field : fields) {
            SCOPED_TRACE(field.first);
            const bool expectNull =
                std::find(c.nullColumns.begin(), c.nullColumns.end(), field.first) != c.nullColumns.end();
            // typeof tells a NULL column from an empty or zero value, which a plain read would
            // not.
            const std::string type = sql.Scalar("SELECT typeof([" + field.first +
                                                "]) FROM Entitys WHERE entityId=" + std::to_string(id));
            EXPECT_EQ(type == "null", expectNull) << type;
        }
        // A blob is stored as its raw bytes, not as the hex text used in XML.
        EXPECT_EQ(
            sql.Scalar("SELECT hex(attributeHash) FROM Entitys WHERE attributeHash NOT NULL"),
            std::find(c.nullColumns.begin(), c.nullColumns.end(), "attributeHash") == c.nullColumns.end()
                ? "00FF10"
                : "<no row>");
        // Text is stored as UTF-8 bytes.
        EXPECT_EQ(sql.Scalar("SELECT hex(CAST(key AS BLOB)) FROM Entitys WHERE key NOT NULL"),
                  std::find(c.nullColumns.begin(), c.nullColumns.end(), "key") == c.nullColumns.end()
                      ? "2F6574632F636166C3A9202620E282AC2E636F6E66"
                      : "<no row>");
        EXPECT_EQ(sql.Scalar("SELECT key FROM Entitys WHERE key NOT NULL"),
                  std::find(c.nullColumns.begin(), c.nullColumns.end(), "key") == c.nullColumns.end()
                      ? "/etc/caf\xc3\xa9 & \xe2\x82\xac.conf"
                      : "<no row>");

        // Only the key is set before the load; the rest must come from the row.
        TestEntity loaded;
        loaded.m_entityId = id;
        ASSERT_TRUE(loaded.SQLLoad(sql.db(), TestEntitys::ElementName()));
        EXPECT_EQ(loaded.m_loads, 1);
        EXPECT_EQ(U8(loaded.toString()), U8(entity.toString()));
        const std::vector<const void*> loadedFields = {
            &loaded.m_entityId, &loaded.m_entityType, &loaded.m_key,           &loaded.m_whenScanned,
            &loaded.m_severity, &loaded.m_onChange,   &loaded.m_attributeHash, &loaded.m_supercededBy,
        };
        for (size_t i = 0; i < fields.size(); ++i) {
            SCOPED_TRACE(fields[i].first);
            EXPECT_EQ(loaded.IsAttributeNull(loadedFields[i]), entity.IsAttributeNull(fields[i].second));
            // A NULL column still counts as parsed after a load.
            EXPECT_TRUE(loaded.AttributeWasParsed(loadedFields[i]));
        }
        if (!loaded.IsAttributeNull(&loaded.m_supercededBy)) {
            EXPECT_EQ(loaded.m_supercededBy, 9223372036854775807LL);
        }
        // A NULL column leaves the default value behind its null flag.
        EXPECT_EQ(loaded.m_severity, loaded.IsAttributeNull(&loaded.m_severity) ? 3 : -2);

        // A null attribute written back stays NULL.
        EXPECT_EQ(loaded.SQLUpdate(sql.db(), TestEntitys::ElementName()), 1);
        // SQLUpdate returns the number of rows changed; afterwards key is NULL only where it was
        // flagged null.
        EXPECT_EQ(
            sql.Scalar("SELECT count(*) FROM Entitys WHERE key IS NULL"),
            std::find(c.nullColumns.begin(), c.nullColumns.end(), "key") == c.nullColumns.end() ? "0" : "1");
    }
}

TEST(XMLObjectSql, UpdateDeleteAndLoadByKey)
{
    SqlFixture sql;
    TestEntity first;
    first.m_entityType = W("File");
    first.m_key = W("/a");
    const long long firstId = first.SQLInsert(sql.db(), wxT("Entitys"));
    TestEntity second;
    second.m_key = W("/b");
    const long long secondId = second.SQLInsert(sql.db(), wxT("Entitys"));
    // The test expects ids given out one after another when none is set.
    EXPECT_EQ(secondId, firstId + 1);

    first.m_key = W("/a2");
    first.SetAttributeValue(&first.m_supercededBy, secondId);
    // The update must write both changed fields, the one assigned directly and the one set through
    // SetAttributeValue.
    EXPECT_EQ(first.SQLUpdate(sql.db(), wxT("Entitys")), 1);

    struct Case
    {
        const char* name;
        long long id;
        bool found;
        const char* key;
        long long supercededBy;
    };
    // A missing row makes SQLLoad return false and leaves every field, the preset key text
    // included, as it was.
    const Case cases[] = {
        {"updated row", firstId, true, "/a2", secondId},
        {"other row untouched", secondId, true, "/b", 0},
        {"no such row", secondId + 10, false, "unchanged", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEntity loaded;
        loaded.m_entityId = c.id;
        loaded.m_key = W("unchanged");
        EXPECT_EQ(loaded.SQLLoad(sql.db(), wxT("Entitys")), c.found);
        EXPECT_EQ(U8(loaded.m_key), c.key);
        EXPECT_EQ(loaded.m_supercededBy, c.supercededBy);
        EXPECT_EQ(loaded.m_entityId, c.id);
    }

    // A list loads the table named by its element name, one item per row.
    TestEntitys all;
    // With no table given, the list reads the table of its element name, one item per row in table
    // order, each item running OnSQLLoaded once.
    EXPECT_TRUE(all.SQLLoad(sql.db()));
    std::vector<std::string> keys;
    for (const XMLObject* item : all.Children()) {
        const auto& entity = *static_cast<const TestEntity*>(item);
        keys.push_back(U8(entity.m_key));
        EXPECT_EQ(entity.m_loads, 1);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"/a2", "/b"}));

    // SQLDelete returns the rows removed, so deleting the same row twice gives 1 and then 0.
    EXPECT_EQ(first.SQLDelete(sql.db(), wxT("Entitys")), 1);
    EXPECT_EQ(first.SQLDelete(sql.db(), wxT("Entitys")), 0);
    EXPECT_EQ(sql.Scalar("SELECT group_concat(key) FROM Entitys"), "/b");

    // An explicit key is inserted as given.
    TestEntity explicitId;
    explicitId.m_entityId = 1000;
    EXPECT_EQ(explicitId.SQLInsert(sql.db(), wxT("Entitys")), 1000);
    EXPECT_EQ(sql.Scalar("SELECT count(*) FROM Entitys WHERE entityId=1000"), "1");
    // A duplicate one is the database's error.
    TestEntity duplicate;
    duplicate.m_entityId = 1000;
    // A duplicate key makes the insert throw, and TestKey has no key to delete by.
    EXPECT_THROW(duplicate.SQLInsert(sql.db(), wxT("Entitys")), wxSQLite3Exception);
    EXPECT_THROW(TestKey().SQLDelete(sql.db(), wxT("Entitys")), wxSQLite3Exception);
}

TEST(XMLObjectSql, PreparedStatementsAndListLoads)
{
    SqlFixture sql;
    TestAttribute prototype;
    // One statement prepared from a prototype serves every row; SQLInsert binds each object's
    // values into it.
    wxSQLite3Statement insert = sql.db().PrepareStatement(prototype.GetSQLInsertStatement(wxT("Attributes")));
    struct Case
    {
        const char* name;
        const char* value;
        bool nullValue;
    };
    const Case cases[] = {
        {"size", "4096", false},
        {"owner", "r\xc3\xb6\xc3\xb6t", false},
        {"empty", "", false},
        {"missing", "", true},
    };
    std::vector<long long> ids;
    // The inserts run inside one transaction and behave as they do outside it.
    sql.db().Begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAttribute row;
        row.m_entityId = 77;
        row.m_name = W(c.name);
        row.m_value = W(c.value);
        // The second argument sets or clears the flag, so only the "missing" row stores a NULL
        // value.
        row.SetAttributeNull(&row.m_value, c.nullValue);
        const long long id = row.SQLInsert(sql.db(), insert);
        EXPECT_EQ(row.m_attributeId, id);
        if (!ids.empty()) {
            EXPECT_GT(id, ids.back());
        }
        ids.push_back(id);
    }
    sql.db().Commit();

    TestAttributes list;
    ASSERT_TRUE(list.SQLLoad(sql.db()));
    // The rows come back in insertion order, matching the ids collected above.
    ASSERT_EQ(list.GetCount(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& row = *static_cast<const TestAttribute*>(list.Children()[i]);
        EXPECT_EQ(row.m_attributeId, ids[i]);
        EXPECT_EQ(row.m_entityId, 77);
        EXPECT_EQ(U8(row.m_name), c.name);
        EXPECT_EQ(U8(row.m_value), c.value);
        EXPECT_EQ(row.IsAttributeNull(&row.m_value), c.nullValue);
    }

    // The list's Lua and XML forms see the loaded rows.
    EXPECT_EQ(U8(list.toString())
                  .rfind("<Attributes><Attribute attributeId=\"1\" entityId=\"77\" name=\"size\"", 0),
              0u);

    // Result sets with other columns: unknown ones ignored, missing ones at defaults.
    struct Query
    {
        const char* name;
        const char* sql;
        size_t rows;
        const char* firstName;
        long long firstEntityId;
        const char* firstValue;
    };
    // Result columns are matched to attributes by name in any case, so ENTITYID fills entityId;
    // unknown columns are skipped, and absent ones keep their defaults with the parsed flag unset.
    // A query with no rows makes SQLLoad return false and empties the list.
    const Query queries[] = {
        {"extra and renamed columns", "SELECT attributeId, 5 AS ENTITYID, name, 'x' AS other FROM Attributes",
         4, "size", 5, ""},
        {"only some columns", "SELECT value FROM Attributes WHERE name='owner'", 1, "", 0,
         "r\xc3\xb6\xc3\xb6t"},
        {"no rows", "SELECT * FROM Attributes WHERE 0", 0, nullptr, 0, nullptr},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        TestAttributes loaded;
        loaded.Append(new TestAttribute);  // replaced by the load
        wxSQLite3ResultSet rows = sql.db().ExecuteQuery(W(q.sql));
        EXPECT_EQ(loaded.SQLLoad(rows), q.rows > 0);
        ASSERT_EQ(loaded.GetCount(), q.rows);
        if (q.rows == 0) continue;
        const auto& first = *static_cast<const TestAttribute*>(loaded.Children()[0]);
        EXPECT_EQ(U8(first.m_name), q.firstName);
        EXPECT_EQ(first.m_entityId, q.firstEntityId);
        EXPECT_EQ(U8(first.m_value), q.firstValue);
        EXPECT_EQ(first.AttributeWasParsed(&first.m_name), *q.firstName != '\0');
    }

    // A single object reads the current row only.
    wxSQLite3ResultSet rows = sql.db().ExecuteQuery("SELECT * FROM Attributes ORDER BY attributeId DESC");
    // A single object's SQLLoad reads the row the result set stands on, so NextRow must be called
    // first.
    ASSERT_TRUE(rows.NextRow());
    TestAttribute last;
    EXPECT_TRUE(last.SQLLoad(rows));
    EXPECT_EQ(U8(last.m_name), "missing");
    wxSQLite3ResultSet unrelated = sql.db().ExecuteQuery("SELECT 1 AS unrelated");
    ASSERT_TRUE(unrelated.NextRow());
    // With no matching column the load returns false and leaves the fields at their defaults, as
    // the emptied name shows.
    EXPECT_FALSE(last.SQLLoad(unrelated));
    EXPECT_TRUE(last.m_name.empty());

    // One column map for every row of a result set loads what SQLLoad(row)
    // loads, nulls and defaults included (each row starts from the defaults).
    {
        wxSQLite3ResultSet mappedRows =
            sql.db().ExecuteQuery("SELECT value, name, attributeId, 9 AS other FROM Attributes ORDER BY attributeId");
        TestAttribute mapped;
        std::vector<int> columnMap;
        size_t i = 0;
        while (mappedRows.NextRow()) {
            // The map is taken from the first row and reused, since every row of one result set
            // has the same columns.
            if (columnMap.empty()) columnMap = mapped.MapColumns(mappedRows);
            mapped.m_entityId = 1234;  // not a column: back to its default at each load
            EXPECT_TRUE(mapped.SQLLoad(mappedRows, columnMap));
            TestAttribute single;
            EXPECT_TRUE(single.SQLLoad(mappedRows));
            ASSERT_LT(i, std::size(cases));
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(mapped.m_attributeId, ids[i]);
            // The object loaded from the same row by SQLLoad(row) is the reference for fields
            // outside the query.
            EXPECT_EQ(mapped.m_entityId, single.m_entityId);
            EXPECT_EQ(U8(mapped.m_name), cases[i].name);
            EXPECT_EQ(U8(mapped.m_value), U8(single.m_value));
            EXPECT_EQ(mapped.IsAttributeNull(&mapped.m_value), cases[i].nullValue);
            ++i;
        }
        EXPECT_EQ(i, std::size(cases));
        // A map that names attributes the object does not have is refused.
        wxSQLite3ResultSet again = sql.db().ExecuteQuery("SELECT value FROM Attributes");
        ASSERT_TRUE(again.NextRow());
        // An index past the object's attributes makes the load throw.
        EXPECT_THROW(mapped.SQLLoad(again, std::vector<int>{99}), wxSQLite3Exception);
    }

    // Prepared update and delete statements.
    wxSQLite3Statement update = sql.db().PrepareStatement(prototype.GetSQLUpdateStatement(wxT("Attributes")));
    wxSQLite3Statement remove = sql.db().PrepareStatement(prototype.GetSQLDeleteStatement(wxT("Attributes")));
    for (XMLObject* item : list.Children()) {
        auto* row = static_cast<TestAttribute*>(item);
        // Each value becomes its name with "!", so the concatenation below shows every row was
        // updated through its key.
        row->SetAttributeValue(&row->m_value, row->m_name + wxT("!"));
        EXPECT_EQ(row->SQLUpdate(update), 1);
    }
    EXPECT_EQ(sql.Scalar("SELECT group_concat(value, ',') FROM Attributes"), "size!,owner!,empty!,missing!");
    // A delete by key removes exactly one row per item.
    for (XMLObject* item : list.Children()) EXPECT_EQ(item->SQLDelete(remove), 1);
    EXPECT_EQ(sql.Scalar("SELECT count(*) FROM Attributes"), "0");
}

// ---------------------------------------------------------------- Lua

class LuaState
{
  public:
    // Owns one Lua state with the standard libraries open, closed when the test ends.
    LuaState() : m_L(luaL_newstate()) { luaL_openlibs(m_L); }
    ~LuaState() { lua_close(m_L); }
    lua_State* get() { return m_L; }

  private:
    lua_State* m_L;
};

TEST(XMLObjectLua, PushesTablesWithNativeTypes)
{
    TestEntity entity;
    // The entityId lies above 2^53, so it survives only if pushed as a Lua integer rather than a
    // float.
    ASSERT_TRUE(
        entity.FromXML(W("<Entity entityId=\"9007199254740993\" entityType=\"File\" key=\"/etc/\xc3\xa9\""
                         " severity=\"4\" onChange=\"false\" attributeHash=\"00ff\"><Attributes>"
                         "<Attribute attributeId=\"1\" name=\"size\" value=\"10\"/>"
                         "<Attribute attributeId=\"2\" name=\"owner\"/>"
                         "</Attributes></Entity>")));
    entity.SetAttributeNull(&entity.m_supercededBy);
    auto* second = static_cast<TestAttribute*>(entity.m_attributes.Children()[1]);
    second->SetAttributeNull(&second->m_name);
    second->SetAttributeNull(&second->m_value);

    LuaState lua;
    lua_State* L = lua.get();
    const int top = lua_gettop(L);
    entity.toLua(L);
    // toLua pushes exactly one value, the table.
    EXPECT_EQ(lua_gettop(L), top + 1);
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    lua_setglobal(L, "e");

    struct Case
    {
        const char* expression;
        int type;
        bool integer;
        const char* text;  // tostring() of the value
    };
    // Strings are pushed as their bytes, so #e.key is 7: five for "/etc/" and two for the UTF-8 e
    // acute. A blob becomes a byte string, a null attribute is nil, item lists are arrays from 1,
    // and a null attribute flagged Always still appears as an empty string.
    const Case cases[] = {
        {"e.entityId", LUA_TNUMBER, true, "9007199254740993"},
        {"e.entityType", LUA_TSTRING, false, "File"},
        {"e.key", LUA_TSTRING, false, "/etc/\xc3\xa9"},
        {"#e.key", LUA_TNUMBER, true, "7"},
        {"e.whenScanned", LUA_TNUMBER, true, "0"},
        {"e.severity", LUA_TNUMBER, true, "4"},
        {"e.onChange", LUA_TBOOLEAN, false, "false"},
        {"e.attributeHash == '\\0\\255'", LUA_TBOOLEAN, false, "true"},
        {"e.supercededBy", LUA_TNIL, false, "nil"},
        {"#e.Attributes", LUA_TNUMBER, true, "2"},
        {"e.Attributes[1].name", LUA_TSTRING, false, "size"},
        {"e.Attributes[1].value", LUA_TSTRING, false, "10"},
        {"e.Attributes[1].attributeId", LUA_TNUMBER, true, "1"},
        {"e.Attributes[2].name", LUA_TNIL, false, "nil"},
        {"e.Attributes[2].value", LUA_TSTRING, false, ""},  // flagged Always
        {"e.Attributes[0]", LUA_TNIL, false, "nil"},
        {"e.Attributes[3]", LUA_TNIL, false, "nil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string chunk = std::string("return ") + c.expression;
        // On error the message is on top of the stack and is printed with the failure.
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK) << lua_tostring(L, -1);
        EXPECT_EQ(lua_type(L, -1), c.type);
        EXPECT_EQ(lua_isinteger(L, -1) != 0, c.integer);
        EXPECT_EQ(std::string(luaL_tolstring(L, -1, nullptr)), c.text);
        // luaL_tolstring pushed one more string; resetting the top drops it and the result, so
        // each row starts from the same stack.
        lua_settop(L, top);
    }

    // A list pushes the array of its items; a rule nests its inline list by name.
    TestRule rule;
    ASSERT_TRUE(rule.FromXML(W(kRuleXml)));
    rule.toLua(L);
    lua_setglobal(L, "r");
    entity.m_attributes.toLua(L);
    lua_setglobal(L, "a");
    // The rule table holds its list under the element name FileSets, and each set holds the inline
    // Keys list under Keys and its Options as a nested table.
    const Case nested[] = {
        {"#a", LUA_TNUMBER, true, "2"},
        {"a[1].value", LUA_TSTRING, false, "10"},
        {"r.name", LUA_TSTRING, false, "etc & bin"},
        {"#r.FileSets", LUA_TNUMBER, true, "2"},
        {"r.FileSets[1].onChange", LUA_TBOOLEAN, false, "false"},
        {"#r.FileSets[1].Keys", LUA_TNUMBER, true, "2"},
        {"r.FileSets[1].Keys[2].pattern", LUA_TSTRING, false, "/etc/passwd"},
        {"r.FileSets[1].Options.timeout", LUA_TNUMBER, true, "250"},
        {"r.FileSets[2].Options.followLinks", LUA_TBOOLEAN, false, "false"},
    };
    for (const Case& c : nested) {
        SCOPED_TRACE(c.expression);
        const std::string chunk = std::string("return ") + c.expression;
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK) << lua_tostring(L, -1);
        EXPECT_EQ(lua_type(L, -1), c.type);
        EXPECT_EQ(lua_isinteger(L, -1) != 0, c.integer);
        EXPECT_EQ(std::string(luaL_tolstring(L, -1, nullptr)), c.text);
        lua_settop(L, top);
    }
}

// ---------------------------------------------------------------- configuration

TEST(XMLObjectConfig, ConfigGetXmlFillsFromTheConfiguration)
{
    // An isolated CDom keeps the configuration set here apart from any other.
    CDom dom = CDom::CreateIsolated();
    ASSERT_TRUE(
        dom.SetConfigXml(W("<SecurityConfiguration>"
                           "<AgentConfiguration systemIntegrityCPULimit=\"20\"/>"
                           "<IntegrityRules>"
                           "<IntegrityRule id=\"1\" name=\"first\"><FileSet base=\"/etc\"/></IntegrityRule>"
                           "<IntegrityRule id=\"2\" name=\"second\"/>"
                           "</IntegrityRules>"
                           "</SecurityConfiguration>")));
    struct Case
    {
        const char* name;
        const char* path;
        bool found;
        std::vector<long long> ids;
    };
    // Paths may be absolute or relative; an absent element or one of another kind makes the read
    // return false.
    const Case cases[] = {
        {"rules", "/SecurityConfiguration/IntegrityRules", true, {1, 2}},
        {"relative path", "IntegrityRules", true, {1, 2}},
        {"absent element", "/SecurityConfiguration/NoRules", false, {}},
        {"element of another kind", "/SecurityConfiguration/AgentConfiguration", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRules rules;
        rules.Append(new TestRule);  // stale content goes either way
        EXPECT_EQ(dom.ConfigGetXml(W(c.path), rules), c.found);
        std::vector<long long> ids;
        for (const XMLObject* rule : rules.Children())
            ids.push_back(static_cast<const TestRule*>(rule)->m_id);
        // Either way the stale item is gone: a false result leaves the list empty.
        EXPECT_EQ(ids, c.ids);
    }

    TestRules rules;
    ASSERT_TRUE(dom.ConfigGetXml(wxT("/SecurityConfiguration/IntegrityRules"), rules));
    const auto& first = *static_cast<const TestRule*>(rules.Children()[0]);
    ASSERT_EQ(first.m_sets.GetCount(), 1u);
    EXPECT_EQ(U8(static_cast<const TestSet*>(first.m_sets.Children()[0])->m_base), "/etc");

    // After ClearConfig the path no longer exists, so the read fails and empties the list.
    dom.ClearConfig();
    EXPECT_FALSE(dom.ConfigGetXml(wxT("/SecurityConfiguration/IntegrityRules"), rules));
    EXPECT_EQ(rules.GetCount(), 0u);
}

}  // namespace
