// The objects handed to the host (plugins/im/model/OutputObjects.h): declarations,
// XML text, Lua tables read back from a real lua_State, the fastHash text,
// range events and list round trips.
#include "plugins/im/model/OutputObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

using namespace OrvPluginIm;
using OrvCore::XMLAttr;
using OrvCore::XMLAttrType;
using OrvCore::XMLObject;
using OrvCore::XMLObjectList;

namespace {

// Converts to a UTF-8 std::string so that gtest compares and prints plain bytes; non-ASCII
// characters such as ü come out as their multi-byte UTF-8 sequences, which the Lua length check
// relies on.
std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// Decodes the literal explicitly as UTF-8, so literals such as "grüße" reach wxString as the
// intended characters and do not depend on how the plain const char* constructor would convert
// them.
wxString W(const char* utf8)
{
    return wxString::FromUTF8(utf8);
}

// "name type [key] [always]" for every declared attribute, in order.
std::vector<std::string> Describe(const XMLObject& object)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < object.GetAttributeCount(); ++i) {
        // Each declared attribute is reached through its decl, which holds the name, type and
        // flags; the value itself is not looked at, so only the declarations are compared.
        const XMLObject::AttributeDecl& decl = *object.GetAttributeAt(i).decl;
        std::string text = decl.nameUtf8;
        // Each of the five types appends one word; a type outside these cases would leave only the
        // name and make the comparison fail.
        switch (decl.type) {
            case XMLAttrType::Text:
                text += " text";
                break;
            case XMLAttrType::Int64:
                text += " i64";
                break;
            case XMLAttrType::Int32:
                text += " i32";
                break;
            case XMLAttrType::Bool:
                text += " bool";
                break;
            case XMLAttrType::Blob:
                text += " blob";
                break;
        }
        // Key and Always are tested separately, so one declaration can carry both, as
        // integrityEventId does ("i64 key always").
        if (OrvCore::HasFlag(decl.flags, XMLAttr::Key)) text += " key";
        if (OrvCore::HasFlag(decl.flags, XMLAttr::Always)) text += " always";
        out.push_back(text);
    }
    return out;
}

std::string Xml(const XMLObject& object, int indent = 0)
{
    // The indent is passed straight through. The expected strings show that 0 gives two-space
    // nested lines, each ending in a newline, and -1 gives one line with no trailing newline.
    wxString out;
    object.ToXML(out, indent);
    return U8(out);
}

// A 20-byte digest with high and low nibbles of every kind.
std::string Sha1Like()
{
    // The array is unsigned char and is reinterpreted rather than built from a char literal, and
    // the length comes from sizeof, so any zero byte is kept and does not end the string.
    const unsigned char bytes[20] = {0x00, 0x01, 0x0a, 0xab, 0xcd, 0xef, 0xf0, 0xff, 0x10, 0x9e,
                                     0x7f, 0x80, 0x5a, 0xa5, 0x3c, 0xc3, 0xde, 0xad, 0xbe, 0xef};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}
// The text SetFastHash must produce for Sha1Like(): lower-case hex with two characters per byte,
// so 20 bytes give 40 characters.
const char* const kSha1LikeHex = "00010aabcdeff0ff109e7f805aa53cc3deadbeef";

// An entity version with two attribute values.
std::unique_ptr<CEntity> FileEntity()
{
    std::unique_ptr<CEntity> entity(new CEntity());
    entity->m_id = 12;
    entity->m_type = wxT("File");
    entity->m_integrityRuleId = 3;
    entity->m_key = wxT("/etc/hosts");
    // The value is above 2^31, so a 32-bit path anywhere in XML, the round trip or Lua would show
    // up as a wrong number.
    entity->m_fingerprinted = 1700000000123LL;
    entity->SetFastHash(Sha1Like());
    // The arguments are name, value and friendlyValue, in the order they appear in the XML and Lua
    // output.
    entity->AppendAttribute(wxT("size"), wxT("1234"), wxT("1.21 KB"));
    entity->AppendAttribute(wxT("owner"), wxT("0"), wxT("root"));
    return entity;
}

// A user entity whose version has no attribute rows.
std::unique_ptr<CEntity> BareEntity()
{
    // No fastHash and no attributes are set. The expected XML leaves fastHash out but writes
    // fingerprinted="0" and an empty Attributes child, while the Lua table holds fastHash as an
    // empty string.
    std::unique_ptr<CEntity> entity(new CEntity());
    entity->m_id = 5;
    entity->m_type = wxT("User");
    entity->m_integrityRuleId = 2;
    entity->m_key = wxT("root");
    return entity;
}

std::unique_ptr<CImScanStatus> RunningStatus()
{
    std::unique_ptr<CImScanStatus> status(new CImScanStatus());
    // InProgress is written as state="1", and a fresh status is written as state="4".
    status->SetState(OrvCore::CScanStatus::InProgress);
    status->m_imScanType = CImScanStatus::ImIncremental;
    status->m_percentComplete = 50;
    // The two pending flags are ORed together and appear as pendingScanBitmask="6" in XML and Lua.
    status->m_pendingScanBitmask = CImScanStatus::PendingIncremental | CImScanStatus::PendingRealtime;
    status->m_highestEntityId = 9000000000LL;  // beyond 32 bits
    status->m_imCapabilityMask = 3;
    status->m_eventMode = 2;
    return status;
}

std::unique_ptr<CIntegrityEvent> CreateEvent()
{
    std::unique_ptr<CIntegrityEvent> event(new CIntegrityEvent());
    event->m_integrityEventId = 41;
    event->m_recorded = 1700000000999LL;
    event->m_status = -1;
    event->m_integrityRuleId = 3;
    // Written as change="1".
    event->m_change = CIntegrityEvent::ChangeCreate;
    event->m_severity = 4;
    event->m_isEntity = 12;
    event->SetAttributeNull(&event->m_wasEntity);  // a creation has no old version
    event->m_user = wxT("alice");
    return event;
}

std::unique_ptr<CIntegrityEvent> RangeEvent(long long first, long long last)
{
    // Only the id and the recorded time are set. SetRange fills in change 5, status -1, severity
    // 1, wasEntity = first and isEntity = last, and integrityRuleId stays 0.
    std::unique_ptr<CIntegrityEvent> event(new CIntegrityEvent());
    event->m_integrityEventId = 42;
    event->m_recorded = 1700000001000LL;
    event->SetRange(first, last);
    return event;
}

// The row form of an event adds its own columns after the event's, as the
// IntegrityEvents row class does.
class EventRow : public CIntegrityEvent
{
  public:
    // AddAttribute appends after the base event's ten declarations, so the derived row declares
    // thirteen, with these three last and in this order.
    EventRow()
    {
        AddAttribute(wxT("entityType"), &m_entityType);
        AddAttribute(wxT("key"), &m_key);
        AddAttribute(wxT("description"), &m_description);
    }
    static wxString ElementName() { return wxT("IntegrityEventRow"); }
    // The override makes both the element name and the expected XML tag IntegrityEventRow, while
    // the base's key attribute stays in place.
    wxString GetElementName() const override { return ElementName(); }

    wxString m_entityType;
    wxString m_key;
    wxString m_description;
};

}  // namespace

// ---------------------------------------------------------------- declarations

TEST(OutputObjects, AttributesAreDeclaredInOrderWithTheirTypes)
{
    // The order here is the declaration order, and the XML output below follows it attribute by
    // attribute.
    const std::vector<std::string> eventAttributes = {"integrityEventId i64 key always",
                                                      "recorded i64",
                                                      "status i32",
                                                      "integrityRuleId i64",  // rule ids are 64-bit
                                                      "change i32",
                                                      "severity i32",
                                                      "wasEntity i64",
                                                      "isEntity i64",
                                                      "user text",
                                                      "process text"};
    // The row's list is the event list copied and extended, so any change to the event's
    // declarations must show in both cases.
    std::vector<std::string> rowAttributes = eventAttributes;
    rowAttributes.insert(rowAttributes.end(), {"entityType text", "key text", "description text"});

    struct Case
    {
        const char* name;
        std::function<XMLObject*()> make;
        const char* element;
        std::vector<std::string> attributes;
        // An entity has one child object (its Attributes list); the other objects have none.
        size_t children;
    } cases[] = {
        {"entity",
         [] { return new CEntity(); },
         "Entity",
         {"id i64", "type text", "integrityRuleId i64", "key text", "fingerprinted i64", "fastHash text"},
         1},
        {"entity attribute",
         [] { return new CEntityAttribute(); },
         "Attribute",
         {"name text", "value text always", "friendlyValue text"},
         0},
        {"integrity event", [] { return new CIntegrityEvent(); }, "IntegrityEvent", eventAttributes, 0},
        {"derived event row", [] { return new EventRow(); }, "IntegrityEventRow", rowAttributes, 0},
        {"scan status",
         [] { return new CImScanStatus(); },
         "ImScanStatus",
         {"state i32", "imScanType i32", "percentComplete i32", "pendingScanBitmask i32",
          "highestEntityId i64", "imCapabilityMask i32", "eventMode i32"},
         0},
        {"entity state",
         [] { return new CEntityState(); },
         "EntityState",
         {"lastEntityID i64", "limit i32"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each factory returns a fresh heap object, which the unique_ptr frees at the end of the
        // iteration.
        std::unique_ptr<XMLObject> object(c.make());
        EXPECT_EQ(U8(object->GetElementName()), c.element);
        EXPECT_EQ(Describe(*object), c.attributes);
        EXPECT_EQ(object->GetChildObjects().size(), c.children);
    }
}

TEST(OutputObjects, ListsNameThemselvesAndCreateTheirItems)
{
    struct Case
    {
        const char* name;
        std::function<XMLObjectList*()> make;
        const char* element;
        const char* child;
        std::function<bool(XMLObject*)> isItemClass;
    } cases[] = {
        {"entities", [] { return new CEntitys(); }, "Entitys", "Entity",
         [](XMLObject* o) { return dynamic_cast<CEntity*>(o) != nullptr; }},
        {"entity attributes", [] { return new CEntityAttributes(); }, "Attributes", "Attribute",
         [](XMLObject* o) { return dynamic_cast<CEntityAttribute*>(o) != nullptr; }},
        {"integrity events", [] { return new CIntegrityEvents(); }, "IntegrityEvents", "IntegrityEvent",
         [](XMLObject* o) { return dynamic_cast<CIntegrityEvent*>(o) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<XMLObjectList> list(c.make());
        EXPECT_EQ(U8(list->GetElementName()), c.element);
        EXPECT_EQ(U8(list->ChildElementName()), c.child);
        // CreateListElement returns a new item; holding it in a unique_ptr frees it after the
        // checks.
        std::unique_ptr<XMLObject> item(list->CreateListElement());
        ASSERT_NE(item, nullptr);
        // The dynamic_cast checks that the list builds its own item class and not just some
        // XMLObject with the right element name.
        EXPECT_TRUE(c.isItemClass(item.get()));
        EXPECT_EQ(U8(item->GetElementName()), c.child);
    }
    // The static names agree with the virtual ones.
    EXPECT_EQ(U8(CEntity().m_entityAttributes.GetElementName()), U8(CEntityAttributes::ElementName()));
    // A fresh CImScanStatus is built only to read its virtual element name.
    EXPECT_EQ(U8(CImScanStatus().GetElementName()), U8(CImScanStatus::ElementName()));
}

// ---------------------------------------------------------------- XML

TEST(OutputXml, ObjectsWriteTheirElements)
{
    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<XMLObject>()> make;
        // 0 gives the indented multi-line form and -1 the single-line form.
        int indent;
        const char* expected;
    } cases[] = {
        {"entity with two attributes", [] { return std::unique_ptr<XMLObject>(FileEntity()); }, 0,
         "<Entity id=\"12\" type=\"File\" integrityRuleId=\"3\" key=\"/etc/hosts\" "
         "fingerprinted=\"1700000000123\""
         " fastHash=\"00010aabcdeff0ff109e7f805aa53cc3deadbeef\">\n"
         "  <Attributes>\n"
         "    <Attribute name=\"size\" value=\"1234\" friendlyValue=\"1.21 KB\"/>\n"
         "    <Attribute name=\"owner\" value=\"0\" friendlyValue=\"root\"/>\n"
         "  </Attributes>\n"
         "</Entity>\n"},
        {"entity without attributes keeps an empty Attributes child",
         [] { return std::unique_ptr<XMLObject>(BareEntity()); }, 0,
         "<Entity id=\"5\" type=\"User\" integrityRuleId=\"2\" key=\"root\" fingerprinted=\"0\">\n"
         "  <Attributes/>\n"
         "</Entity>\n"},
        {"entity on one line", [] { return std::unique_ptr<XMLObject>(BareEntity()); }, -1,
         "<Entity id=\"5\" type=\"User\" integrityRuleId=\"2\" key=\"root\" "
         "fingerprinted=\"0\"><Attributes/></Entity>"},
        {"values are escaped; an empty value is still written",
         [] {
             std::unique_ptr<CEntity> entity(new CEntity());
             entity->m_id = 1;
             entity->m_type = wxT("File");
             // The key holds all five XML-special characters and non-ASCII letters. The expected
             // text escapes the five but writes ü and ß as raw UTF-8.
             entity->m_key = W("/tmp/a&b <c> \"d\" 'e' grüße");
             // Value is declared Always, so the empty value is still written as value="". The
             // friendlyValue, not given here, is left out.
             entity->AppendAttribute(wxT("symLinkPath"), wxT(""));
             // The expected text shows the newline written as &#10;, the tab as &#9;, and the
             // quotes and ampersand as entities.
             entity->AppendAttribute(wxT("commandLine"), wxT("sh -c 'x\ny'\t&"), wxT("<run>"));
             return std::unique_ptr<XMLObject>(entity.release());
         },
         0,
         "<Entity id=\"1\" type=\"File\" integrityRuleId=\"0\""
         " key=\"/tmp/a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; grüße\" fingerprinted=\"0\">\n"
         "  <Attributes>\n"
         "    <Attribute name=\"symLinkPath\" value=\"\"/>\n"
         "    <Attribute name=\"commandLine\" value=\"sh -c &apos;x&#10;y&apos;&#9;&amp;\""
         " friendlyValue=\"&lt;run&gt;\"/>\n"
         "  </Attributes>\n"
         "</Entity>\n"},
        {"creation event leaves out its null wasEntity",
         [] { return std::unique_ptr<XMLObject>(CreateEvent()); }, 0,
         "<IntegrityEvent integrityEventId=\"41\" recorded=\"1700000000999\" status=\"-1\" "
         "integrityRuleId=\"3\""
         " change=\"1\" severity=\"4\" isEntity=\"12\" user=\"alice\"/>\n"},
        {"a null event id is still written",
         [] {
             std::unique_ptr<CIntegrityEvent> event(new CIntegrityEvent());
             // The event id is key and Always, so even when null it is written, as
             // integrityEventId="0".
             event->SetAttributeNull(&event->m_integrityEventId);
             // A null recorded is left out, while the non-null zero wasEntity of a fresh event is
             // still written as "0".
             event->SetAttributeNull(&event->m_recorded);
             return std::unique_ptr<XMLObject>(event.release());
         },
         0,
         "<IntegrityEvent integrityEventId=\"0\" status=\"0\" integrityRuleId=\"0\" change=\"0\" "
         "severity=\"0\""
         " wasEntity=\"0\" isEntity=\"0\"/>\n"},
        {"running scan status, base state first", [] { return std::unique_ptr<XMLObject>(RunningStatus()); },
         0,
         "<ImScanStatus state=\"1\" imScanType=\"2\" percentComplete=\"50\" pendingScanBitmask=\"6\""
         " highestEntityId=\"9000000000\" imCapabilityMask=\"3\" eventMode=\"2\"/>\n"},
        {"fresh scan status is idle", [] { return std::unique_ptr<XMLObject>(new CImScanStatus()); }, 0,
         "<ImScanStatus state=\"4\" imScanType=\"0\" percentComplete=\"0\" pendingScanBitmask=\"0\""
         " highestEntityId=\"0\" imCapabilityMask=\"0\" eventMode=\"0\"/>\n"},
        {"entity state",
         [] {
             std::unique_ptr<CEntityState> state(new CEntityState());
             state->m_lastEntityID = 42;
             state->m_limit = 500;
             return std::unique_ptr<XMLObject>(state.release());
         },
         0, "<EntityState lastEntityID=\"42\" limit=\"500\"/>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unique_ptr returned by make() is a temporary that lives until the end of the full
        // expression, so Xml reads a live object.
        EXPECT_EQ(Xml(*c.make(), c.indent), c.expected);
    }
}

TEST(OutputXml, ListsRoundTripThroughXml)
{
    struct Case
    {
        const char* name;
        std::function<XMLObjectList*()> make;
        std::function<void(XMLObjectList&)> fill;
        size_t items;
        // Checks one read-back item value beyond the text comparison.
        std::function<void(const XMLObjectList&)> check;
    } cases[] = {
        {"integrity events", [] { return new CIntegrityEvents(); },
         [](XMLObjectList& list) {
             CIntegrityEvent* create = new CIntegrityEvent();
             create->m_integrityEventId = 40;
             create->m_recorded = 1700000000999LL;
             create->m_status = -1;
             create->m_integrityRuleId = 3;
             create->m_change = CIntegrityEvent::ChangeCreate;
             create->m_severity = 4;
             create->m_isEntity = 12;
             // The user holds a backslash, double quotes and ü to test escaping and UTF-8 on both
             // the write and the read side.
             create->m_user = W("DOMAIN\\bob \"ü\"");
             // Angle brackets and an ampersand in the process must be escaped when written and
             // restored when read.
             create->m_process = wxT("/usr/bin/vi <x> & y");
             list.Append(create);
             CIntegrityEvent* update = new CIntegrityEvent();
             update->m_integrityEventId = 41;
             update->m_change = CIntegrityEvent::ChangeUpdate;
             update->m_wasEntity = 12;
             update->m_isEntity = 13;
             list.Append(update);
             // release() hands the raw pointer to Append, so the unique_ptr no longer deletes it.
             list.Append(RangeEvent(7, 9).release());
         },
         3,
         [](const XMLObjectList& list) {
             // The cast checks that FromXML created event objects for the list's children, not
             // only that the text matches.
             const CIntegrityEvent* first = dynamic_cast<const CIntegrityEvent*>(list.Children()[0]);
             ASSERT_NE(first, nullptr);
             EXPECT_EQ(U8(first->m_user), "DOMAIN\\bob \"ü\"");
             EXPECT_EQ(first->m_recorded, 1700000000999LL);
             const CIntegrityEvent* range = dynamic_cast<const CIntegrityEvent*>(list.Children()[2]);
             ASSERT_NE(range, nullptr);
             // The range event is written as change="5" and read back as ChangeDeprecated, so the
             // two agree only while that constant is 5.
             EXPECT_EQ(range->m_change, CIntegrityEvent::ChangeDeprecated);
             EXPECT_EQ(range->m_wasEntity, 7);
             EXPECT_EQ(range->m_isEntity, 9);
         }},
        {"entities", [] { return new CEntitys(); },
         [](XMLObjectList& list) {
             list.Append(FileEntity().release());
             list.Append(BareEntity().release());
         },
         2,
         [](const XMLObjectList& list) {
             const CEntity* file = dynamic_cast<const CEntity*>(list.Children()[0]);
             ASSERT_NE(file, nullptr);
             // The hash is read back as the same lower-case hex text; it is not turned back into a
             // digest.
             EXPECT_EQ(U8(file->m_fastHash), kSha1LikeHex);
             ASSERT_EQ(file->m_entityAttributes.GetCount(), 2u);
             const CEntity* bare = dynamic_cast<const CEntity*>(list.Children()[1]);
             ASSERT_NE(bare, nullptr);
             EXPECT_EQ(bare->m_entityAttributes.GetCount(), 0u);
         }},
        {"empty event list", [] { return new CIntegrityEvents(); }, [](XMLObjectList&) {}, 0,
         [](const XMLObjectList&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each list is written out, parsed into a second list from the same factory, counted and
        // written again. Any attribute lost or escaped differently makes the second text differ
        // from the first.
        std::unique_ptr<XMLObjectList> original(c.make());
        c.fill(*original);
        const std::string text = Xml(*original);

        std::unique_ptr<XMLObjectList> copy(c.make());
        ASSERT_TRUE(copy->FromXML(wxString::FromUTF8(text)));
        ASSERT_EQ(copy->GetCount(), c.items);
        EXPECT_EQ(Xml(*copy), text);
        // The item checks run on the parsed copy, so they test the values FromXML stored and not
        // the originals.
        c.check(*copy);
    }
}

// ---------------------------------------------------------------- Lua

class OutputLua : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fresh state for each test, with the standard libraries opened, because the expressions
        // use tostring, math.type and string.format.
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    void Publish(const char* name, const XMLObject& object)
    {
        // Publish expects toLua to push exactly one value, which lua_setglobal then pops; the
        // stack-height check catches any extra or missing value.
        const int top = lua_gettop(L);
        object.toLua(L);
        lua_setglobal(L, name);
        ASSERT_EQ(lua_gettop(L), top);
    }
    // tostring() of the expression's value, or "error: ...".
    std::string Eval(const std::string& expression)
    {
        // Wrapping the expression in tostring gives every result as a string, including "nil",
        // which the cases compare as text.
        const std::string code = "return tostring(" + expression + ")";
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            // When luaL_dostring fails, the error message is on top of the stack; the stack is
            // then cleared so the next Eval starts empty.
            std::string error = std::string("error: ") + lua_tostring(L, -1);
            lua_settop(L, 0);
            return error;
        }
        // The string is copied before lua_settop, because the pointer from lua_tostring is valid
        // only while its value stays on the stack.
        std::string value = lua_tostring(L, -1);
        lua_settop(L, 0);
        return value;
    }

    lua_State* L = nullptr;
};

TEST_F(OutputLua, ObjectsBecomeTables)
{
    // The temporary entity is destroyed when Publish returns, so the later checks read only what
    // toLua left in the Lua state.
    Publish("entity", *FileEntity());
    Publish("bare", *BareEntity());
    Publish("status", *RunningStatus());
    Publish("event", *CreateEvent());
    CEntitys entities;
    entities.Append(FileEntity().release());
    entities.Append(BareEntity().release());
    // A list becomes an array table indexed from 1, and each item keeps its own Attributes table.
    Publish("entities", entities);
    std::unique_ptr<CEntity> named(new CEntity());
    named->m_key = W("/srv/grüße");
    // An attribute with an empty value must still appear in Lua as an empty string, not as nil.
    named->AppendAttribute(wxT("hidden"), wxT(""));
    Publish("named", *named);

    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"entity.id", "12"},
        {"math.type(entity.id)", "integer"},
        {"math.type(entity.integrityRuleId)", "integer"},
        {"entity.fingerprinted", "1700000000123"},
        {"math.type(entity.fingerprinted)", "integer"},
        {"entity.type", "File"},
        {"entity.key", "/etc/hosts"},
        {"entity.fastHash", kSha1LikeHex},
        {"#entity.Attributes", "2"},
        {"entity.Attributes[1].name .. '=' .. entity.Attributes[1].value", "size=1234"},
        {"entity.Attributes[1].friendlyValue", "1.21 KB"},
        {"entity.Attributes[2].name .. '/' .. entity.Attributes[2].friendlyValue", "owner/root"},
        {"entity.Attributes[3]", "nil"},
        {"type(bare.Attributes)", "table"},
        {"#bare.Attributes", "0"},
        {"next(bare.Attributes)", "nil"},
        {"string.format('%q', bare.fastHash)", "\"\""},
        {"named.key", "/srv/grüße"},
        {"#named.key", "12"},  // UTF-8 bytes: ü and ß take two each
        {"string.format('%q', named.Attributes[1].value)", "\"\""},
        {"status.state", "1"},
        {"math.type(status.state)", "integer"},
        {"status.imScanType", "2"},
        {"status.percentComplete", "50"},
        {"status.pendingScanBitmask", "6"},
        {"status.highestEntityId", "9000000000"},
        {"math.type(status.highestEntityId)", "integer"},
        {"status.imCapabilityMask .. ',' .. status.eventMode", "3,2"},
        {"event.integrityEventId", "41"},
        {"math.type(event.recorded)", "integer"},
        {"event.status", "-1"},
        {"event.wasEntity", "nil"},  // null: left out
        {"event.isEntity", "12"},
        {"event.user", "alice"},
        {"#entities", "2"},
        {"entities[1].id .. ',' .. entities[2].id", "12,5"},
        {"#entities[1].Attributes .. ',' .. #entities[2].Attributes", "2,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(Eval(c.expression), c.expected);
    }
}

// ---------------------------------------------------------------- helpers

TEST(OutputEntity, FastHashIsLowerCaseHexOfTheDigest)
{
    // Thirty-two equal bytes; their expected hex is "a0" repeated 32 times, which is 64
    // characters.
    const std::string sha256(32, '\xA0');
    std::string sha256Hex;
    for (int i = 0; i < 32; ++i) sha256Hex += "a0";
    struct Case
    {
        const char* name;
        std::string digest;
        size_t length;
        std::string expected;
    } cases[] = {
        {"20-byte digest", Sha1Like(), 40, kSha1LikeHex},
        {"32-byte digest", sha256, 64, sha256Hex},
        {"empty digest", std::string(), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEntity entity;
        // The field starts out null so that the check below shows SetFastHash clears the null
        // mark, even for an empty digest.
        entity.SetAttributeNull(&entity.m_fastHash);
        entity.SetFastHash(c.digest);
        EXPECT_FALSE(entity.IsAttributeNull(&entity.m_fastHash));
        const std::string hex = U8(entity.m_fastHash);
        EXPECT_EQ(hex.size(), c.length);
        EXPECT_EQ(hex, c.expected);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        const std::string xml = Xml(entity, -1);
        // For the empty digest the field is not null, yet the XML must not contain fastHash="". An
        // empty text field without Always is left out, just as description is in the event row
        // below.
        EXPECT_EQ(xml.find("fastHash=\"" + c.expected + "\"") != std::string::npos, !c.expected.empty())
            << xml;
    }
}

TEST(OutputEvent, RangeEventCoversTheIdsInclusively)
{
    struct Case
    {
        const char* name;
        long long first;
        long long last;
        const char* xml;
    } cases[] = {
        {"ids 7 to 9", 7, 9,
         "<IntegrityEvent integrityEventId=\"42\" recorded=\"1700000001000\" status=\"-1\" "
         "integrityRuleId=\"0\""
         " change=\"5\" severity=\"1\" wasEntity=\"7\" isEntity=\"9\"/>"},
        {"a single id", 9000000001LL, 9000000001LL,
         "<IntegrityEvent integrityEventId=\"42\" recorded=\"1700000001000\" status=\"-1\" "
         "integrityRuleId=\"0\""
         " change=\"5\" severity=\"1\" wasEntity=\"9000000001\" isEntity=\"9000000001\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both a small range and an id above 32 bits, where first equals last, must come through
        // unchanged in the fields and in the XML.
        std::unique_ptr<CIntegrityEvent> event = RangeEvent(c.first, c.last);
        EXPECT_EQ(event->m_change, 5);
        EXPECT_EQ(event->m_status, -1);
        EXPECT_EQ(event->m_severity, 1);
        EXPECT_EQ(event->m_wasEntity, c.first);
        EXPECT_EQ(event->m_isEntity, c.last);
        EXPECT_EQ(Xml(*event, -1), c.xml);
    }

    // A row whose ids were null (read from NULL columns) becomes a full range.
    CIntegrityEvent event;
    event.SetAttributeNull(&event.m_wasEntity);
    event.SetAttributeNull(&event.m_isEntity);
    event.SetAttributeNull(&event.m_severity);
    // SetRange must clear the null marks it finds. Otherwise a row read from NULL columns would
    // leave severity, wasEntity and isEntity out of its XML.
    event.SetRange(7, 9);
    EXPECT_FALSE(event.IsAttributeNull(&event.m_wasEntity));
    EXPECT_FALSE(event.IsAttributeNull(&event.m_isEntity));
    EXPECT_FALSE(event.IsAttributeNull(&event.m_severity));
    EXPECT_NE(Xml(event, -1).find(" severity=\"1\" wasEntity=\"7\" isEntity=\"9\""), std::string::npos);
}

TEST(OutputEvent, DerivedRowKeepsTheEventKey)
{
    EventRow row;
    // The derived row declares three more attributes, but its key must still be the base event's
    // integrityEventId. This is checked by the field's address.
    const XMLObject::Attribute* key = row.GetKeyAttribute();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->field, static_cast<void*>(&row.m_integrityEventId));
    row.m_integrityEventId = 77;
    row.SetRange(7, 9);
    row.m_entityType = wxT("File");
    row.m_key = wxT("/a -> /b");
    // GetKeyValue reads the value through that key attribute, so it returns the id that was set,
    // 77.
    EXPECT_EQ(row.GetKeyValue(), 77);
    // The unset description is empty and not Always, so it is left out, while entityType and the
    // escaped key follow the base event's attributes.
    EXPECT_EQ(Xml(row, -1),
              "<IntegrityEventRow integrityEventId=\"77\" recorded=\"0\" status=\"-1\" integrityRuleId=\"0\" "
              "change=\"5\""
              " severity=\"1\" wasEntity=\"7\" isEntity=\"9\" entityType=\"File\" key=\"/a -&gt; /b\"/>");
}
