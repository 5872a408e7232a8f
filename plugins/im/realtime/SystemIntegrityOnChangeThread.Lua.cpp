// The on-change object's Lua-facing operations: reading a notification table
// (Change) and listing what the host's monitor should watch (GetDirList).
// Both run under the binder's guard: argument errors are thrown as ArgError
// and raised once the C++ objects of the call are gone. Values are read with
// raw access, so no metamethod of the caller's table can raise.
extern "C" {
#include <lauxlib.h>
}

#include <wx/filename.h>

#include "core/Log.h"
#include "core/LuaBinder.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityOnChangeThread";

// Pushes table[name] without metamethods.
int RawField(lua_State* L, int table, const char* name)
{
    // Leaves the value on the stack for the caller to pop and returns its Lua type, so the caller
    // can branch on the type without a second lookup.
    lua_pushstring(L, name);
    return lua_rawget(L, table);
}

// The string field name of the table at index, or empty; numbers are given as text.
wxString StringField(lua_State* L, int table, const char* name)
{
    const int type = RawField(L, table, name);
    wxString value;
    // A number is accepted and turned into text by lua_tolstring; only the pushed copy changes,
    // not the caller's table.
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        // Bytes that are not valid UTF-8 give an empty string here. Change tells this apart from a
        // missing field by the raw byte length it reads first.
        value = wxString::FromUTF8(text, length);
    } else if (type != LUA_TNIL) {
        // Popped before throwing, so the stack holds only what the caller pushed.
        lua_pop(L, 1);
        throw OrvCore::Lua::ArgError(2, std::string("string expected for field '") + name + "'");
    }
    lua_pop(L, 1);
    return value;
}

// A path as a key: case-normalised (nothing changes on case-sensitive file
// systems) and, for a directory, without its trailing separator, as the
// directory scanner records it.
wxString PathKey(const wxString& path, bool& isDirectory)
{
    const wxString separator = wxFileName::GetPathSeparator();
    wxString key = path;
    // A lone separator stays as the key and is not marked as a directory. For example,
    // "/var/log//" gives "/var/log" with isDirectory true, and "/" gives "/" with isDirectory
    // false.
    isDirectory = key.length() > 1 && key.EndsWith(separator);
    while (key.length() > 1 && key.EndsWith(separator)) key.RemoveLast();
    // Case is folded only where the file system ignores it, so keys match the scanners' on either
    // kind of system.
    if (!wxFileName::IsCaseSensitive()) key.MakeLower();
    return key;
}
}  // namespace

int CSystemIntegrityOnChangeThread::Change(lua_State* L)
{
    // Index 1 is the object itself, so the event table is argument 2.
    if (!lua_istable(L, 2)) throw OrvCore::Lua::ArgError(2, "Expected event");
    // A name's index in this table becomes the operation code: "create" gives 1 and "rename" gives
    // 4. An absent field keeps ChangeNone.
    static const char* const kOperations[] = {"nil", "create", "update", "delete", "rename"};
    int code = ChangeNone;
    const int operationType = RawField(L, 2, "operationType");
    if (operationType != LUA_TNIL) {
        // A value that is not a string gets no text, so the loop does not run and the code stays
        // -1. A number 5 therefore raises "invalid operationType 'number'".
        const char* text = operationType == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        code = -1;
        for (int i = 0; text && i < 5; ++i)
            if (strcmp(text, kOperations[i]) == 0) code = i;
        if (code < 0) {
            // The text is copied before the pop because it points into the value being popped.
            const std::string shown = text ? text : luaL_typename(L, -1);
            lua_pop(L, 1);
            throw OrvCore::Lua::ArgError(2, "invalid operationType '" + shown + "'");
        }
    }
    lua_pop(L, 1);
    long long time = 0;
    if (RawField(L, 2, "time") == LUA_TNUMBER)
        time = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : static_cast<long long>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    size_t rawLength = 0;
    // Only the byte length is read here: StringField returns empty both for a missing path and for
    // one that is not UTF-8.
    if (RawField(L, 2, "realpath") == LUA_TSTRING) lua_tolstring(L, -1, &rawLength);
    lua_pop(L, 1);
    const wxString realpath = StringField(L, 2, "realpath");
    const wxString user = StringField(L, 2, "procUser");
    const wxString process = StringField(L, 2, "processName");
    const wxString pid = StringField(L, 2, "pid");
    const wxString oldname = StringField(L, 2, "oldname");
    if (realpath.empty() && rawLength > 0) {
        // Not UTF-8: no key of the scanners' can be told from it here.
        ORV_TRACE(s_Trace, kSource, "Change dropped: the path is not UTF-8");
        // Returns false to Lua rather than raising, so the caller can carry on with the next
        // event.
        lua_pushboolean(L, 0);
        return 1;
    }
    if (realpath.empty()) throw OrvCore::Lua::ArgError(2, "realpath expected");

    bool isDirectory = false;
    // The key and the Directory or File type both come from PathKey, so "/etc/" is recorded as the
    // directory "/etc".
    OrvCore::CHostMetaData record(PathKey(realpath, isDirectory));
    record.SetType(isDirectory ? wxT("Directory") : wxT("File"));
    if (!oldname.empty()) {
        bool oldIsDirectory = false;
        // The old name is normalised the same way as the key; its directory flag is not used.
        record.AppendAttribute(wxT("~oldName"), PathKey(oldname, oldIsDirectory));
    }
    ORV_TRACE(s_Trace, kSource, "Change %s for %s", record.GetType(), record.GetKey());
    OnEntityChanged(record, code, time, user, process, pid);
    lua_pushboolean(L, 1);
    return 1;
}

int CSystemIntegrityOnChangeThread::GetDirList(lua_State* L)
{
    // Both tables are optional. When one is absent or nil, a new table takes its place, and any
    // other type is an argument error.
    for (int index : {2, 3}) {
        if (!lua_istable(L, index)) {
            if (!lua_isnoneornil(L, index)) throw OrvCore::Lua::ArgError(index, "table expected");
            // The stack is grown first so the index exists for lua_replace. For example, with only
            // the object passed, top becomes 2, then 3.
            lua_settop(L, std::max(lua_gettop(L), index));
            lua_newtable(L);
            lua_replace(L, index);
        }
    }
    // The lists are filled under the mutex and handed to Lua only after it is released.
    std::vector<wxString> directories, fileRoots, directoryRoots;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const wxString separator = m_separator;
        auto searchBase = [&](const CSqlEntitySet& set, std::vector<wxString>& out) {
            wxString base = set.GetSearchBase();
            const wxString regEx = set.GetSearchRegExText();
            wxString prefix;
            if (base.empty() && !regEx.empty()) {
                // With no search base, the regex's literal head serves: "^/etc/(.*)" loses the "^"
                // and everything from the first "(", leaving "/etc/".
                prefix = regEx.StartsWith(wxT("^")) ? regEx.Mid(1) : regEx;
                const int paren = prefix.Find('(');
                if (paren != wxNOT_FOUND) prefix.Truncate(paren);
                ORV_TRACE(s_Trace, kSource, "using regex prefix as search base %s", prefix);
                ORV_TRACE(s_Trace, kSource, "regExPrefix is %s full prefix %s", prefix, regEx);
                base = prefix;
            }
            ORV_TRACE(s_Trace, kSource, "searchBase %s, rawDirectory %s, regExDirectory %s", base,
                      static_cast<const CSqlDirectoryEntitySet&>(set).m_directory, regEx);
            if (base.empty()) return;
            // A base that is just the separator would mean watching the whole file system, so it
            // is left out.
            if (base == separator) {
                ORV_TRACE("orp.im.cb", kSource, "Excluding root directory %s", base);
                return;
            }
            out.push_back(base);
        };
        auto roots = [&](const CEntitySetInfo& info, std::vector<wxString>& out) {
            // Search bases are stored without a trailing separator: each is a directory.
            const wxString base = info.Set().GetSearchBase();
            if (base.empty()) return;
            const wxFileName path = wxFileName::DirName(base);
            if (path.HasName() || path.HasExt()) return;
            ORV_TRACE("orp.im.pattern", kSource, "FullPath %s", path.GetFullPath());
            for (size_t i = 0; i < info.Patterns().GetCount(); ++i) {
                const CSqlIncludeExcludePattern& pattern = *info.Patterns().Item(i);
                ORV_TRACE("orp.im.pattern", kSource, "Pattern %s", pattern.m_pattern);
                // "*.log" contributes "log". A name starting with a dot and having no extension
                // contributes the name without that dot.
                const wxFileName name(pattern.m_pattern);
                if (name.HasExt())
                    out.push_back(name.GetExt());
                else if (name.GetName().StartsWith(wxT(".")))
                    out.push_back(name.GetName().Mid(1));
            }
        };
        // Search bases of both directory and file sets go into the first table; only sets with
        // m_onChange contribute.
        for (CEntityTypeInfo* info : {m_directories.get(), m_files.get()})
            if (info)
                for (const auto& set : info->SetInfos())
                    if (set->Set().m_onChange) searchBase(set->Set(), directories);
        if (m_directories)
            for (const auto& set : m_directories->SetInfos())
                if (set->Set().m_onChange) roots(*set, directoryRoots);
        if (m_files)
            for (const auto& set : m_files->SetInfos())
                if (set->Set().m_onChange) roots(*set, fileRoots);
    }
    // Directory sets' pattern roots join the directory list; file sets' roots go to the second
    // table.
    directories.insert(directories.end(), directoryRoots.begin(), directoryRoots.end());
    auto append = [L](int table, const std::vector<wxString>& values) {
        // Appending starts after the table's current length, so entries the caller put in are
        // kept.
        lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, table));
        for (const wxString& value : values) {
            const std::string utf8 = value.utf8_string();
            lua_pushlstring(L, utf8.data(), utf8.size());
            lua_rawseti(L, table, ++n);
        }
    };
    append(2, directories);
    append(3, fileRoots);
    // The two tables, the caller's own or the new ones, are returned so the caller gets them back
    // either way.
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    return 2;
}

}  // namespace OrvPluginIm
