// Tests of the text and collection helpers (core/Text.h) and the clocks (core/TimeUtil.h).
#include <gtest/gtest.h>
#include <time.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/TimeUtil.h"

using namespace OrvCore;

namespace {

// Comparing the UTF-8 bytes as std::string lets each expected value be a plain byte literal,
// non-ASCII text included, and makes gtest print both sides readably when a check fails.
std::string U8(const wxString& text)
{
    return text.utf8_string();
}

// Builds a string from byte values, which a literal cannot always give: through the const char*
// constructor a literal stops at its first NUL, so Bytes({0x00, 0xff}) has size 2 where "\x00\xff"
// would come out empty.
std::string Bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

}  // namespace

// ---- toString

TEST(TextToString, BooleansAndIntegers)
{
    // Each actual value is computed while the table is built, so every toString call runs before
    // the loop checks anything; the name labels a failure through SCOPED_TRACE.
    struct Case
    {
        const char* name;
        wxString actual;
        const char* expected;
    };
    // The long rows expect a 64-bit long, so this table holds only where long is as wide as long
    // long. The minimum values check that the most negative number, which has no positive
    // counterpart, is still printed in full.
    const Case cases[] = {
        {"true", toString(true), "true"},
        {"false", toString(false), "false"},
        {"int zero", toString(0), "0"},
        {"int negative", toString(-42), "-42"},
        {"int min", toString(INT_MIN), "-2147483648"},
        {"int max", toString(INT_MAX), "2147483647"},
        {"long min", toString(LONG_MIN), "-9223372036854775808"},
        {"long long max", toString(LLONG_MAX), "9223372036854775807"},
        {"long long min", toString(LLONG_MIN), "-9223372036854775808"},
        {"unsigned max", toString(UINT_MAX), "4294967295"},
        {"unsigned long max", toString(ULONG_MAX), "18446744073709551615"},
        {"unsigned long long max", toString(ULLONG_MAX), "18446744073709551615"},
        {"unsigned long long small", toString(7ULL), "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(c.actual), c.expected);
    }
}

// The expected texts are the shortest that read back to the same double: 0.1 gives "0.1", not the
// 17 digits its binary value would need, 1.0 / 3.0 gives sixteen 3s, and -0.0 keeps its sign.
// Exponents carry at least two digits, so 1e-7 gives "1e-07".
TEST(TextToString, DoublesAreShortest)
{
    struct Case
    {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "0"},         {-0.0, "-0"},
        {1.0, "1"},         {0.1, "0.1"},
        {-2.5, "-2.5"},     {123.456, "123.456"},
        {1e100, "1e+100"},  {1e-7, "1e-07"},
        {0.3, "0.3"},       {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"}, {1e21, "1e+21"},
        {100.0, "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(U8(toString(c.value)), c.expected);
    }
}

TEST(TextToString, DoublesRoundTrip)
{
    // Each value is chosen so that a shorter text would read back wrong: 0.1 + 0.2 is not the
    // double nearest 0.3, and std::nextafter(1.0, 2.0) differs from 1.0 only in its last bit.
    const double values[] = {0.1 + 0.2,     DBL_MAX,
                             DBL_MIN,       -DBL_MAX,
                             2.0 / 3.0,     1e-300,
                             6.02214076e23, 9007199254740993.0,
                             4.35,          std::nextafter(1.0, 2.0)};
    for (double value : values) {
        const std::string text = U8(toString(value));
        SCOPED_TRACE(text);
        // strtod must give back the exact double, bit for bit; the equality is the round trip
        // itself, with no tolerance.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
        // Shortest: never longer than the 17 significant digits a double can need.
        EXPECT_LE(text.size(), 24u);
    }
    // Infinities have no digits to round-trip, so only their spelling, sign included, is fixed.
    EXPECT_EQ(U8(toString(std::numeric_limits<double>::infinity())), "inf");
    EXPECT_EQ(U8(toString(-std::numeric_limits<double>::infinity())), "-inf");
}

// ---- hexadecimal

TEST(TextHex, EncodeKnownVectors)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"empty", "", "", ""},
        {"foobar", "foobar", "666f6f626172", "666F6F626172"},
        {"all nibbles", Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}), "0123456789abcdef",
         "0123456789ABCDEF"},
        {"zero and high bytes", Bytes({0x00, 0xff, 0x10, 0x80}), "00ff1080", "00FF1080"},
    };
    // Each row goes through both the std::string and the pointer-plus-length overloads, once with
    // the default and once with false, which the expected texts show selects upper-case digits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(toHexString(c.bytes)), c.lower);
        EXPECT_EQ(U8(toHexString(c.bytes, false)), c.upper);
        // The "zero and high bytes" row starts with a NUL, so this overload must be bounded by the
        // size passed in, not by a terminator.
        EXPECT_EQ(U8(toHexString(c.bytes.data(), c.bytes.size())), c.lower);
        EXPECT_EQ(U8(toHexString(c.bytes.data(), c.bytes.size(), false)), c.upper);
    }
}

TEST(TextHex, DecodeTable)
{
    struct Case
    {
        const char* name;
        wxString hex;
        bool ok;
        std::string bytes;
    };
    // The rejected rows show that only pairs of ASCII hex digits in either case are accepted: an
    // odd count, a "0x" prefix, a blank or a non-ASCII character such as a fullwidth digit makes
    // the whole input fail.
    const Case cases[] = {
        {"empty", wxString(), true, ""},
        {"lower", wxT("666f6f626172"), true, "foobar"},
        {"upper", wxT("666F6F626172"), true, "foobar"},
        {"mixed case", wxT("aBcD"), true, Bytes({0xab, 0xcd})},
        {"zero byte", wxT("00ff"), true, Bytes({0x00, 0xff})},
        {"odd length", wxT("abc"), false, ""},
        {"not a digit", wxT("0g"), false, ""},
        {"space", wxT("0 "), false, ""},
        {"prefix", wxT("0x12"), false, ""},
        {"non-ASCII",
         wxString::FromUTF8("\xc3\xa9"
                            "0"),
         false, ""},
        {"fullwidth digit",
         wxString::FromUTF8("\xef\xbc\x91"
                            "1"),
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from non-empty text checks that the output is replaced on every call: a failed
        // decode leaves it empty, holding neither part of the input nor the earlier content.
        std::string bytes = "left over";
        EXPECT_EQ(fromHexString(c.hex, bytes), c.ok);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// Every byte value appears once, so each of the 256 two-digit pairs must encode and decode; 256
// bytes give 512 characters.
TEST(TextHex, RoundTripAllByteValues)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (bool lower : {true, false}) {
        SCOPED_TRACE(lower ? "lower" : "upper");
        const wxString hex = toHexString(all, lower);
        EXPECT_EQ(hex.length(), 512u);
        EXPECT_TRUE(isHexString(hex));
        std::string back;
        ASSERT_TRUE(fromHexString(hex, back));
        EXPECT_EQ(back, all);
    }
}

// isHexString checks only the characters: "abc" passes here although fromHexString rejects its odd
// length, and the empty string fails here although it decodes to no bytes.
TEST(TextHex, IsHexStringTable)
{
    struct Case
    {
        const char* name;
        wxString text;
        bool expected;
    };
    const Case cases[] = {
        {"empty", wxString(), false},
        {"digits", wxT("0123456789"), true},
        {"letters both cases", wxT("abcdefABCDEF"), true},
        {"odd length is still hex", wxT("abc"), true},
        {"g", wxT("abg"), false},
        {"space", wxT("ab cd"), false},
        {"minus", wxT("-1"), false},
        {"non-ASCII", wxString::FromUTF8("a\xc3\xa9"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isHexString(c.text), c.expected);
    }
}

// ---- Base64

TEST(TextBase64, Rfc4648Vectors)
{
    // Three input bytes become four characters; a last group of one byte gives two '=' and one of
    // two bytes gives one '=', as "f", "fo" and "foo" show.
    struct Case
    {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // strlen is enough because these inputs hold no NUL; the second call passes the same text
        // as a wxString, which must encode to the same characters.
        EXPECT_EQ(U8(toBase64String(c.input, std::strlen(c.input))), c.expected);
        EXPECT_EQ(U8(toBase64String(wxString::FromUTF8(c.input))), c.expected);
    }
}

TEST(TextBase64, BinaryAndUtf8Input)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    // These rows use the alphabet with '+' and '/' for the two top values, and "zeros" shows NUL
    // bytes are encoded like any other: four zero bytes give one full group and one padded group.
    const Case cases[] = {
        {"plus and slash", Bytes({0xfb, 0xff}), "+/8="},
        {"all ones", Bytes({0xff, 0xff, 0xff}), "////"},
        {"zeros", Bytes({0x00, 0x00, 0x00, 0x00}), "AAAAAA=="},
        {"e acute as UTF-8", "\xc3\xa9", "w6k="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(toBase64String(c.bytes.data(), c.bytes.size())), c.expected);
    }
    // The wxString form encodes the text's UTF-8 bytes.
    EXPECT_EQ(U8(toBase64String(wxString::FromUTF8("\xc3\xa9"))), "w6k=");
    // A three-byte UTF-8 sequence fills one group exactly, so the result has four characters and
    // no padding.
    EXPECT_EQ(U8(toBase64String(wxString(L"\u20ac"))), "4oKs");
}

// ---- UTF-8 validation

TEST(TextUtf8, ValidityTable)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool legal;
    };
    // The rows sit on each side of every limit the check keeps: the smallest and largest value of
    // each sequence length, the surrogate range, the top at U+10FFFF, overlong forms, bytes that
    // never occur, and sequences cut short.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "hello, world", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"two bytes U+00E9", "\xc3\xa9", true},
        {"smallest two bytes U+0080", "\xc2\x80", true},
        {"largest two bytes U+07FF", "\xdf\xbf", true},
        {"smallest three bytes U+0800", "\xe0\xa0\x80", true},
        {"euro sign", "\xe2\x82\xac", true},
        {"last before surrogates U+D7FF", "\xed\x9f\xbf", true},
        {"first after surrogates U+E000", "\xee\x80\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"smallest four bytes U+10000", "\xf0\x90\x80\x80", true},
        {"largest U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"mixed text", "a\xc3\xa9z\xe2\x82\xac\xf0\x9f\x98\x80!", true},
        {"lone continuation byte", "\x80", false},
        {"continuation after ASCII", "a\xbf", false},
        {"C0 overlong", "\xc0\x80", false},
        {"C1 overlong", "\xc1\xbf", false},
        {"three-byte overlong", "\xe0\x9f\xbf", false},
        {"four-byte overlong", "\xf0\x8f\xbf\xbf", false},
        {"surrogate U+D800", "\xed\xa0\x80", false},
        {"surrogate U+DFFF", "\xed\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"FE byte", "\xfe", false},
        {"FF byte", "\xff", false},
        {"truncated two bytes", "\xc3", false},
        {"truncated three bytes", "\xe2\x82", false},
        {"truncated four bytes", "\xf0\x9f\x98", false},
        {"truncated in the middle",
         "\xe2\x82"
         "a",
         false},
        {"bad second continuation", "\xe2\x82\x41", false},
        {"bad fourth byte", "\xf0\x9f\x98\xc0", false},
        {"old five-byte form", "\xf8\x88\x80\x80\x80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLegalUTF8String(c.bytes), c.legal);
        // The pointer form is given the size, so the embedded NUL row is judged on all three
        // bytes.
        EXPECT_EQ(isLegalUTF8String(c.bytes.data(), c.bytes.size()), c.legal);
    }
}

TEST(TextUtf8, LengthLimitsTheCheck)
{
    // Only the given length counts: a truncated view of a valid sequence is illegal,
    // and bytes past the length are not examined.
    const char data[] = "ab\xe2\x82\xac\xff";
    // data holds "ab", a three-byte sequence, a 0xff byte and the array's terminating NUL. Five
    // bytes end right after the three-byte sequence; four cut it after its second byte; six take
    // in the 0xff, which cannot start a sequence.
    EXPECT_TRUE(isLegalUTF8String(data, 5));
    EXPECT_FALSE(isLegalUTF8String(data, 4));
    EXPECT_FALSE(isLegalUTF8String(data, 6));
    // A null pointer with length zero counts as an empty, legal string.
    EXPECT_TRUE(isLegalUTF8String(nullptr, 0));
}

// ---- ReplaceBars

TEST(TextReplaceBars, Table)
{
    struct Case
    {
        const char* name;
        const char* input;
        const char* expected;
    };
    // Backslashes are escaped as well as bars, so the input backslash-bar becomes
    // backslash-backslash-backslash-bar: an escaped backslash and then an escaped bar, which a
    // reader cannot take for a backslash escaping the bar.
    const Case cases[] = {
        {"empty", "", ""},
        {"plain", "abc", "abc"},
        {"bar", "a|b", "a\\|b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"backslash before bar", "\\|", "\\\\\\|"},
        {"only bars", "||", "\\|\\|"},
        {"non-ASCII kept", "\xc3\xa9|\xe2\x82\xac", "\xc3\xa9\\|\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(ReplaceBars(wxString::FromUTF8(c.input))), c.expected);
    }
}

TEST(TextReplaceBars, RecordSplitsAtUnescapedBars)
{
    // The fields cover the hard cases: an inner bar, a trailing backslash that must not swallow
    // the next separator, a backslash before a bar, and an empty last field.
    const wxString fields[] = {wxT("a|b"), wxT("c\\"), wxT("\\|d"), wxT("")};
    wxString record;
    for (size_t i = 0; i < 4; ++i) {
        // The bar goes between fields, so four fields give three separators and the empty last
        // field shows only as a trailing bar.
        if (i) record += wxT('|');
        record += ReplaceBars(fields[i]);
    }
    // Splitting: a backslash escapes the next character, a bare bar separates.
    std::vector<wxString> parts(1);
    // parts starts with one empty field, so the text before the first bar has a place, and the
    // trailing bar opens the empty fourth field.
    for (size_t i = 0; i < record.length(); ++i) {
        wxUniChar c = record[i];
        // The i + 1 check keeps a backslash at the very end from reading past the record; such a
        // backslash is kept as a literal character.
        if (c == wxT('\\') && i + 1 < record.length()) {
            parts.back() += record[++i];
        } else if (c == wxT('|')) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    ASSERT_EQ(parts.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i], fields[i]);
    }
}

// ---- maps of sets and lists

TEST(TextMapSet, AddToMapSetCreatesAndAccumulates)
{
    // Adding 1 under "a" a second time leaves its set unchanged, so "a" ends with {1, 2}; the
    // first add under a key creates its set.
    MapStringToInt64Set map;
    AddToMapSet(map, wxT("a"), 1);
    AddToMapSet(map, wxT("a"), 2);
    AddToMapSet(map, wxT("a"), 1);
    AddToMapSet(map, wxT("b"), -5);
    AddToMapSet(map, wxString::FromUTF8("\xc3\xa9"), LLONG_MAX);

    struct Case
    {
        const char* key;
        Int64Set expected;
    };
    const Case cases[] = {
        {"a", {1, 2}},
        {"b", {-5}},
        {"\xc3\xa9", {LLONG_MAX}},
    };
    EXPECT_EQ(map.size(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto it = map.find(wxString::FromUTF8(c.key));
        ASSERT_NE(it, map.end());
        EXPECT_EQ(it->second, c.expected);
    }
}

TEST(TextToList, SetsAndVectors)
{
    struct Case
    {
        const char* name;
        std::vector<long long> ids;
        wxChar separator;
        bool parentheses;
        const char* expected;
    };
    // toList sorts numerically whether it gets a vector or a set: {100, 20, 3} gives "3;20;100",
    // where text order would put "100" first.
    const Case cases[] = {
        {"doc example", {12, 3, 7}, wxT(','), true, "(3,7,12)"},
        {"no parentheses", {12, 3, 7}, wxT(','), false, "3,7,12"},
        {"empty with parentheses", {}, wxT(','), true, "()"},
        {"empty without", {}, wxT(','), false, ""},
        {"single", {42}, wxT(','), true, "(42)"},
        {"negative and large",
         {LLONG_MAX, -1, LLONG_MIN, 0},
         wxT(' '),
         false,
         "-9223372036854775808 -1 0 9223372036854775807"},
        {"numeric not text order", {100, 20, 3}, wxT(';'), false, "3;20;100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(U8(toList(c.ids, c.separator, c.parentheses)), c.expected);
        // A set built from the same ids must print the same; no row repeats an id, so the
        // conversion loses nothing.
        Int64Set set(c.ids.begin(), c.ids.end());
        EXPECT_EQ(U8(toList(set, c.separator, c.parentheses)), c.expected);
    }
    // A vector keeps repeated ids; a set cannot hold them.
    EXPECT_EQ(U8(toList(std::vector<long long>{2, 1, 2}, wxT(','), false)), "1,2,2");
    // A separator outside ASCII comes out as its UTF-8 bytes once the result goes through U8.
    EXPECT_EQ(U8(toList(Int64Set{2, 1}, wxChar(0x2022), false)),
              "1\xe2\x80\xa2"
              "2");
}

// ---- clocks

namespace {

// Milliseconds are the whole seconds times 1000 plus the nanoseconds truncated to whole
// milliseconds: 2 s and 999999999 ns give 2999.
unsigned long long ClockMillis(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
}

}  // namespace

TEST(TimeUtil, TickCountFollowsTheMonotonicClock)
{
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        // Truncating to 32 bits matches the width of SystemTickCount, so the comparison holds
        // whether or not the counter has wrapped.
        const uint32_t before = static_cast<uint32_t>(ClockMillis(CLOCK_MONOTONIC));
        const uint32_t tick = SystemTickCount();
        const uint32_t after = static_cast<uint32_t>(ClockMillis(CLOCK_MONOTONIC));
        // Unsigned differences survive the wrap at 2^32.
        EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before));
    }
}

TEST(TimeUtil, TickCountNeverGoesBack)
{
    // The loop runs until the counter has moved 3 ms; a step backwards would wrap to a huge
    // unsigned difference, 99 after 100 giving 4294967295, and fail the 1000 ms bound.
    uint32_t previous = SystemTickCount();
    const uint32_t start = previous;
    // Spin until the clock has advanced a few milliseconds.
    while (static_cast<uint32_t>(previous - start) < 3) {
        const uint32_t now = SystemTickCount();
        ASSERT_LT(static_cast<uint32_t>(now - previous), 1000u) << "tick went backwards";
        previous = now;
    }
}

TEST(TimeUtil, NowMillisFollowsTheWallClock)
{
    // Reading the real-time clock before and after brackets TimeNowMillis, so it must use the same
    // clock and the same unit.
    const long long before = static_cast<long long>(ClockMillis(CLOCK_REALTIME));
    const long long now = TimeNowMillis();
    const long long after = static_cast<long long>(ClockMillis(CLOCK_REALTIME));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // Sanity: after 2020-01-01 and in milliseconds, not seconds or microseconds.
    EXPECT_GT(now, 1577836800000LL);
    EXPECT_LT(now, 32503680000000LL);
}
