/*
 * Converts file-name bytes to wxString keys and back, so that every name, valid UTF-8 or not, has
 * a key that maps back to its exact bytes. Well-formed characters keep their code point. Each byte
 * of an ill-formed spot, and each byte of a character already in the escape range, becomes
 * s_EscapeBase plus that byte, so KeyToRaw can undo escapes without mistaking a real character for
 * one. Both directions take an ASCII shortcut and otherwise decode with DecodeOne.
 */
#include "plugins/im/scanners/FileKey.h"

#include <string>

namespace OrvPluginIm {

namespace {

// Length of the well-formed UTF-8 character at bytes[i] and its code point;
// 0 when the bytes there are not one.
size_t DecodeOne(const std::string& bytes, size_t i, uint32_t& cp)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
    size_t left = bytes.size() - i;
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t length;
    uint32_t min;
    // Lead bytes 0xC0, 0xC1 and 0xF5 or above fall to the final branch. Example: 0xC3 0xA9 starts
    // with cp = 0x03, then becomes (0x03 << 6) | 0x29 = 0xE9, length 2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Rejects overlong forms the lead-byte ranges let through (0xE0 0x80 0x80 decodes to 0, below
    // min 0x800), UTF-16 surrogates, and values past U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsAscii(const char* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    return true;
}

bool InEscapeRange(uint32_t cp)
{
    // Spans 256 code points, although escapes are only ever made in base+0x80 to base+0xFF.
    return cp >= CFileKey::s_EscapeBase && cp <= CFileKey::s_EscapeBase + 0xFF;
}

}  // namespace

bool CFileKey::IsValidUtf8(const std::string& bytes)
{
    uint32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = DecodeOne(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool CFileKey::HasEscapeRange(const std::string& bytes)
{
    uint32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = DecodeOne(bytes, i, cp);
        // Stops at the first ill-formed spot and answers false, whatever follows it.
        if (n == 0) return false;
        if (InEscapeRange(cp)) return true;
        i += n;
    }
    return false;
}

wxString CFileKey::RawToKey(const std::string& bytes)
{
    // Nearly every name is ASCII, which is its own key: the characters are
    // the bytes, without a pass through the UTF-8 converter.
    if (IsAscii(bytes.data(), bytes.size())) {
        std::wstring wide(bytes.begin(), bytes.end());
        return wxString(wide.data(), wide.size());
    }
    std::string utf8;
    utf8.reserve(bytes.size() + 8);
    uint32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = DecodeOne(bytes, i, cp);
        if (n != 0 && !InEscapeRange(cp)) {
            utf8.append(bytes, i, n);
            i += n;
            continue;
        }
        // DecodeOne accepts every byte below 0x80, so an ill-formed spot starts at 0x80 or above,
        // and an escape-range character is non-ASCII, so all its bytes are too. Every escaped byte
        // is therefore at least 0x80. Escaping only one bad byte lets decoding resume at the next
        // byte.
        size_t count = n == 0 ? 1 : n;
        for (size_t k = 0; k < count; ++k)
            AppendUtf8(utf8, s_EscapeBase + static_cast<unsigned char>(bytes[i + k]));
        i += count;
    }
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

std::string CFileKey::KeyToRaw(const wxString& key)
{
    // An ASCII key is its own raw form (escapes are never ASCII).
    const wchar_t* const wide = key.wc_str();
    const size_t length = key.length();
    std::string ascii(length, '\0');
    size_t at = 0;
    for (; at < length && static_cast<uint32_t>(wide[at]) < 0x80; ++at)
        ascii[at] = static_cast<char>(wide[at]);
    if (at == length) return ascii;
    std::string utf8 = key.utf8_string();
    std::string raw;
    raw.reserve(utf8.size());
    uint32_t cp;
    for (size_t i = 0; i < utf8.size();) {
        size_t n = DecodeOne(utf8, i, cp);
        if (n == 0) {  // cannot happen for a wxString's UTF-8; keep the byte
            raw += utf8[i++];
            continue;
        }
        // Undoes exactly the escapes RawToKey makes. A raw name's own escape-range character was
        // itself escaped byte by byte, so here each such code point stands for one byte.
        if (cp >= s_EscapeBase + 0x80 && cp <= s_EscapeBase + 0xFF)
            raw += static_cast<char>(cp - s_EscapeBase);
        else
            raw.append(utf8, i, n);
        i += n;
    }
    return raw;
}

}  // namespace OrvPluginIm
