// The key form of raw file names. File names (and paths) are byte strings; keys
// are wxString, stored in si.db as UTF-8 text and compared, matched and shown
// as text. A name that is valid UTF-8 is its own key. A name that is not must
// still give a key that survives the round trip to SQLite and back to the exact
// bytes, so that a later scan and the attribute gathering find the same file.
//
// The escape (a bijection between byte strings and the keys it produces):
// - The bytes are decoded as strict UTF-8 (shortest forms only, no surrogates,
//   nothing above U+10FFFF). Each well-formed character outside U+F700..U+F7FF
//   becomes that character.
// - Every byte that is not part of a well-formed character, and every byte of
//   a well-formed character inside U+F700..U+F7FF (a literal use of the escape
//   range in a name), becomes the private-use character U+F700 + byte. Such
//   bytes are all 0x80 or above, so escapes lie in U+F780..U+F7FF.
// - KeyToRaw turns U+F780..U+F7FF back into the single byte and every other
//   character into its UTF-8. Keys made by RawToKey therefore never contain
//   U+F700..U+F77F, and KeyToRaw(RawToKey(b)) == b for every byte string b.
// Keys are valid Unicode without surrogates, so their UTF-8 is valid and SQLite
// stores it unchanged. A key with escapes is shown with private-use characters
// in events; the caller logs the name's warning when IsValidUtf8 is false.
//
// Stateless functions; any thread.
#pragma once

#include <wx/string.h>

#include <string>

namespace OrvPluginIm {

class CFileKey
{
  public:
    static constexpr unsigned s_EscapeBase = 0xF700;  // escapes are U+F780..U+F7FF

    // Whether bytes are well-formed UTF-8 (strict, as above).
    static bool IsValidUtf8(const std::string& bytes);
    // The key of a raw name or path.
    static wxString RawToKey(const std::string& bytes);
    // The raw bytes of a key made by RawToKey (or of any text key: characters
    // outside the escape range become their UTF-8).
    static std::string KeyToRaw(const wxString& key);
    // Whether the key form of bytes equals the UTF-8 of bytes (no escapes).
    static bool KeyIsVerbatim(const std::string& bytes)
    {
        return IsValidUtf8(bytes) && !HasEscapeRange(bytes);
    }

  private:
    static bool HasEscapeRange(const std::string& bytes);
};

}  // namespace OrvPluginIm
