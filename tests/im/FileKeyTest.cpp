// Keys of raw file names: hostile names (newlines, SQL wildcards, quotes,
// invalid UTF-8 bytes, overlong forms, encoded surrogates, 255-byte components,
// literal uses of the escape range) round-trip exactly through the key, a real
// SQLite TEXT column and back to the bytes; real files with such names are
// found again by the bytes of their keys.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/wxsqlite3.h>

#include <map>
#include <random>
#include <set>

#include "plugins/im/scanners/FileKey.h"
#include "tests/core/TestUtil.h"

using namespace OrvPluginIm;
using OrvTest::TempDir;

namespace {

// One named raw file name, and whether `CFileKey::IsValidUtf8` is expected to accept its bytes.
struct Case
{
    const char* name;
    std::string bytes;
    bool validUtf8;
};

// Writes two uppercase hex digits per byte, high half first, so "\xC3\xA9" gives "C3A9". Failures
// then print readable bytes, and the output has the same form as SQLite's hex().
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<Case> HostileNames()
{
    // Every byte from 0x80 to 0xFF in order, 128 bytes, none valid UTF-8 on its own.
    std::string allHigh;
    for (int b = 0x80; b <= 0xFF; ++b) allHigh += static_cast<char>(b);
    // 127 two-byte é characters make 254 bytes, and the trailing 'a' brings the name to exactly
    // 255 bytes of valid UTF-8.
    std::string eAcute255;
    for (int i = 0; i < 127; ++i) eAcute255 += "\xC3\xA9";
    eAcute255 += "a";
    return {
        {"plain", "report.txt", true},
        {"newline", "a\nb\r\n", true},
        {"percent underscore", "100%_done_%", true},
        {"backslash", "C:\\dir\\file", true},
        {"quotes", "it's \"quoted\" `x`", true},
        {"sql", "x'); DROP TABLE t; --", true},
        {"utf-8", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"lone 0x80", "a\x80z", false},
        {"lone 0xFF", "\xFF", false},
        {"latin-1", "caf\xE9", false},
        {"all high bytes", allHigh, false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong 3-byte", "\xE0\x80\xAF", false},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate high", "\xED\xA0\x80", false},
        {"surrogate low", "\xED\xB2\x80", false},
        {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated sequence", "x\xE2\x82", false},
        {"continuation first", "\xBF\xBFx", false},
        {"255 bytes of 0xFF", std::string(255, '\xFF'), false},
        {"255 bytes UTF-8", eAcute255, true},
        {"255 ASCII", std::string(255, 'n'), true},
        {"literal U+F700", "\xEF\x9C\x80", true},
        {"literal U+F780", "\xEF\x9E\x80", true},
        {"literal U+F7FF",
         "a\xEF\x9F\xBF"
         "b",
         true},
        {"literal escape of 0xFF next to 0xFF", "\xEF\x9F\xBF\xFF", false},
        {"escape bytes of a valid char", "\xC3", false},
        {"U+F6FF and U+F800 stay", "\xEF\x9B\xBF\xEF\xA0\x80", true},
    };
}

// Per case, checks four things: the validity flag, that `KeyIsVerbatim` agrees with whether the
// key's UTF-8 equals the raw bytes, that valid names are verbatim and invalid ones never are, and
// that every key is valid UTF-8.
TEST(FileKeyTest, ValidityAndVerbatimKeys)
{
    for (const Case& c : HostileNames()) {
        EXPECT_EQ(CFileKey::IsValidUtf8(c.bytes), c.validUtf8) << c.name;
        wxString key = CFileKey::RawToKey(c.bytes);
        bool verbatim = key.utf8_string() == c.bytes;
        EXPECT_EQ(verbatim, CFileKey::KeyIsVerbatim(c.bytes)) << c.name;
        // Valid names whose case name contains "literal" are excluded here, so for them only the
        // `KeyIsVerbatim` agreement above is checked. The "U+F6FF and U+F800 stay" case is still
        // expected verbatim.
        if (c.validUtf8 && std::string(c.name).find("literal") == std::string::npos) {
            EXPECT_TRUE(verbatim) << c.name;
        }
        if (!c.validUtf8) {
            EXPECT_FALSE(verbatim) << c.name;
        }
        EXPECT_TRUE(CFileKey::IsValidUtf8(key.utf8_string())) << c.name;
    }
    // Distinct raw names never share a key.
    EXPECT_NE(CFileKey::RawToKey("\xC3"), CFileKey::RawToKey("\xEF\x9F\x83"));
    // The lone invalid byte 0xC3 and the valid sequence EF 9F 83 must get different keys, and one
    // copy of that sequence must differ from two.
    EXPECT_NE(CFileKey::RawToKey("\xEF\x9F\x83"), CFileKey::RawToKey("\xEF\x9F\x83\xEF\x9F\x83"));
}

// Stores each key as row id i, then reopens the database and reads it back. The read checks that
// the value is TEXT with the key's exact bytes, that it converts back to the raw bytes, and that
// it is found again by SQL equality.
TEST(FileKeyTest, HostileNamesRoundTripThroughSqliteText)
{
    TempDir dir;
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8((dir / "keys.db").c_str()));
    db.ExecuteUpdate("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
    std::vector<Case> cases = HostileNames();
    for (size_t i = 0; i < cases.size(); ++i) {
        wxSQLite3Statement st = db.PrepareStatement("INSERT INTO t (id, name) VALUES (?1, ?2);");
        st.Bind(1, static_cast<int>(i));
        st.Bind(2, CFileKey::RawToKey(cases[i].bytes));
        st.ExecuteUpdate();
    }
    // Closing and reopening makes every read below go through a new connection to the stored file.
    db.Close();
    db.Open(wxString::FromUTF8((dir / "keys.db").c_str()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        wxSQLite3Statement st =
            db.PrepareStatement("SELECT name, typeof(name), hex(name) FROM t WHERE id=?1;");
        st.Bind(1, static_cast<int>(i));
        wxSQLite3ResultSet rs = st.ExecuteQuery();
        ASSERT_TRUE(rs.NextRow()) << c.name;
        // "text" rather than "blob" shows that binding a wxString key stored a TEXT value.
        EXPECT_EQ(rs.GetString(1), "text") << c.name;
        // SQLite's hex() prints uppercase digits like `Hex`, so this compares the stored bytes
        // with the key's UTF-8 byte for byte.
        EXPECT_EQ(rs.GetString(2).utf8_string(), Hex(CFileKey::RawToKey(c.bytes).utf8_string())) << c.name;
        wxString back = rs.GetString(0);
        EXPECT_EQ(back, CFileKey::RawToKey(c.bytes)) << c.name;
        EXPECT_EQ(Hex(CFileKey::KeyToRaw(back)), Hex(c.bytes)) << c.name;
        // Keys are also found by equality in SQL.
        wxSQLite3Statement find = db.PrepareStatement("SELECT id FROM t WHERE name=?1;");
        find.Bind(1, back);
        wxSQLite3ResultSet hit = find.ExecuteQuery();
        ASSERT_TRUE(hit.NextRow()) << c.name;
        EXPECT_EQ(hit.GetInt(0), static_cast<int>(i)) << c.name;
    }
}

TEST(FileKeyTest, RandomByteStringsRoundTrip)
{
    // A fixed seed makes every run draw the same 20000 strings, so a failure can be reproduced.
    std::mt19937 gen(22);
    // Bytes biased toward the interesting ranges: ASCII, continuation and lead bytes, the escape lead 0xEF.
    const unsigned char pool[] = {'a',  '/',  0x80, 0x9C, 0x9E, 0x9F, 0xBF, 0xC0, 0xC3,
                                  0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA9, 0x83};
    std::set<wxString> keys;
    std::set<std::string> inputs;
    for (int n = 0; n < 20000; ++n) {
        std::string bytes;
        // Lengths run from 0 to 8, so the empty string is drawn too.
        size_t length = gen() % 9;
        for (size_t k = 0; k < length; ++k) bytes += static_cast<char>(pool[gen() % sizeof(pool)]);
        wxString key = CFileKey::RawToKey(bytes);
        ASSERT_EQ(Hex(CFileKey::KeyToRaw(key)), Hex(bytes));
        ASSERT_TRUE(CFileKey::IsValidUtf8(key.utf8_string())) << Hex(bytes);
        // Only the first sight of an input adds its key. If two distinct inputs shared a key, the
        // key set would end up smaller than the input set.
        if (inputs.insert(bytes).second) keys.insert(key);
    }
    EXPECT_EQ(keys.size(), inputs.size());  // injective
}

TEST(FileKeyTest, RealFilesAreOpenedByTheBytesOfTheirKeys)
{
    TempDir dir;
    std::map<std::string, std::string> contents;  // raw name -> content
    int n = 0;
    for (const Case& c : HostileNames()) {
        // Each raw name becomes one entry in the temp directory. O_EXCL makes creation fail if two
        // cases named the same file.
        std::string path = dir.path() + "/" + c.bytes;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << c.name << " errno " << errno;
        std::string content = "content " + std::to_string(n++);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        // Keyed by raw name so a name returned by `readdir` finds its content. An unexpected name
        // would map to an empty string and fail the comparison.
        contents[c.bytes] = content;
    }
    // Read the directory back as raw bytes, key each name, and open the file by the key's bytes.
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    size_t seen = 0;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Keys the full path, then sends the key's UTF-8 through `FromUTF8` as text storage would,
        // and opens the file by the bytes `KeyToRaw` returns.
        wxString key = CFileKey::RawToKey(dir.path() + "/" + name);
        std::string raw = CFileKey::KeyToRaw(wxString::FromUTF8(key.utf8_string()));
        ASSERT_EQ(OrvTest::ReadFile(raw), contents[name]) << Hex(name);
        ++seen;
    }
    closedir(d);
    // Counts entries other than "." and "..", so every created file must have been listed and
    // opened.
    EXPECT_EQ(seen, contents.size());
}

}  // namespace

// ASCII names (every one of the 128 characters, NUL and control characters
// included) are their own key: the key has the same characters, its UTF-8
// form is the same bytes, and the raw form comes back unchanged; a name with
// one non-ASCII byte anywhere still takes the general path.
TEST(FileKeyTest, AsciiNamesAreTheirOwnKeys)
{
    // The three-argument constructor keeps the embedded NUL, which a plain C string would cut off,
    // giving a 3-byte name.
    std::vector<std::string> names = {"", "/usr/include/stdio.h", "a b%_\\'\"\n\t", std::string("a\0b", 3)};
    // Each of the 128 ASCII codes placed between "/x" and "y".
    for (int c = 0; c < 128; ++c) names.push_back(std::string("/x") + static_cast<char>(c) + "y");
    for (const std::string& raw : names) {
        const wxString key = CFileKey::RawToKey(raw);
        // One key character per raw byte, each with the byte's value, so no ASCII byte is escaped
        // or merged.
        ASSERT_EQ(key.length(), raw.size()) << Hex(raw);
        for (size_t i = 0; i < raw.size(); ++i)
            ASSERT_EQ(static_cast<unsigned>(key[i].GetValue()), static_cast<unsigned char>(raw[i]))
                << Hex(raw);
        EXPECT_EQ(Hex(key.utf8_string()), Hex(raw));
        EXPECT_EQ(Hex(CFileKey::KeyToRaw(key)), Hex(raw));
        // Appends and prepends three tails to the ASCII name: a valid two-byte character, a lone
        // invalid byte, and the EF 9F 83 sequence from above. These must still round-trip.
        for (const char* tail : {"\xC3\xA9", "\xFF", "\xEF\x9F\x83"}) {
            for (const std::string& mixed : {raw + tail, tail + raw}) {
                EXPECT_EQ(Hex(CFileKey::KeyToRaw(CFileKey::RawToKey(mixed))), Hex(mixed));
                // For these mixed names too, the verbatim flag must match the actual comparison of
                // the key's UTF-8 with the raw bytes.
                EXPECT_EQ(CFileKey::RawToKey(mixed).utf8_string() == mixed, CFileKey::KeyIsVerbatim(mixed))
                    << Hex(mixed);
            }
        }
    }
}
