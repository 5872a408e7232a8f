// The file scanner's side of entities supplied from outside: the scan of a
// virtual-machine guest, whose files are described by the host's
// anti-malware module instead of being walked, and the file attributes that
// only such entities carry (growing and shrinking from a received size, the
// flags masks).
#include <lauxlib.h>
#include <lua.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Dom.h"
#include "core/Log.h"
#include "core/Text.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityFileScannerThread";
const char* const kChunkName = "CFileIntegrityScanThread::OnMatchEntities()";

wxString Decimal(long long value)
{
    return wxString::Format("%lld", value);
}

// The names of the flag bits, in the order they are written.
const struct
{
    unsigned long long bit;
    const char* name;
} kFlagNames[] = {{0x1, "Readonly"},     {0x2, "Hidden"},     {0x4, "System"},
                  {0x10, "Directory"},   {0x20, "Archived"},  {0x40, "Device"},
                  {0x100, "Temporary"},  {0x200, "Sparse"},   {0x400, "ReparsePoint"},
                  {0x800, "Compressed"}, {0x1000, "Offline"}, {0x2000, "NotIndexed"},
                  {0x4000, "Encrypted"}};

// Lets require find the host's Lua modules written in Lua as well (the
// thread's state finds its C modules there already).
void AddHostLuaPath(const OrvCore::CDom& dom, lua_State* L)
{
    wxString dir = dom.GetWxString(wxT("app.path.lua"));
    if (dir.empty()) {
        const char* env = getenv("ORV_LUA_DIR");
        if (env) dir = wxString::FromUTF8(env);
    }
    if (dir.empty()) return;
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "path");
        const char* current = lua_tostring(L, -1);
        const std::string path = dir.utf8_string() + "/?.lua;" + (current ? current : "");
        lua_pop(L, 1);
        lua_pushstring(L, path.c_str());
        lua_setfield(L, -2, "path");
    }
    lua_pop(L, 1);
}
}  // namespace

wxString CFileIntegrityScanThread::EnqueueScript(const wxString& kind, const wxString& uuid)
{
    std::string literal;
    for (unsigned char c : uuid.utf8_string()) {
        if (c == '\\' || c == '\'') {
            literal += '\\';
            literal += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\%03u", static_cast<unsigned>(c));
            literal += escaped;
        } else {
            literal += static_cast<char>(c);
        }
    }
    return wxT("require 'orsp'; return SLB.orvam.imscan_enqueue_") + kind + wxT("('") +
           wxString::FromUTF8(literal) + wxT("')");
}

bool CFileIntegrityScanThread::OnMatchEntities()
{
    bool guest = false, test = false;
    GetDom().Get(wxT("orv.mode.vmsafeGuest"), guest);
    GetDom().Get(wxT("orp.im.testExternalEntities"), test);
    if (!guest && !test) return CDirectoryIntegrityScanThread::OnMatchEntities();
    if (guest && !RequestExternalEntities()) return false;
    CommitTransaction();
    StoreStep(StepProcessExternalEntities);
    m_externalEntities = true;
    return true;
}

wxString CFileIntegrityScanThread::RequestedMark() const
{
    return wxString::Format("orp.im.externalEntitiesRequested.%lld", GetScanId());
}

bool CFileIntegrityScanThread::OnProcessExternalEntities()
{
    bool guest = false, requested = false;
    GetDom().Get(wxT("orv.mode.vmsafeGuest"), guest);
    if (guest && !m_externalEntities) {
        // A scanner before this one stopped in the step. When this agent
        // asked (the mark lives in its settings store, gone with the
        // process), that request is still being answered on the queue;
        // otherwise the request died with an earlier agent: ask again.
        GetDom().Get(RequestedMark(), requested);
        if (requested) {
            ORV_TRACE(GetTraceMask(), kSource, "Resuming the external %s entities of this agent's request",
                      GetEntityType());
        } else {
            ORV_TRACE(GetTraceMask(), kSource, "Resuming the external %s entities: asking for them again",
                      GetEntityType());
            if (!RequestExternalEntities()) return false;
        }
        m_externalEntities = true;
    }
    const bool ok = CIntegrityScanThread::OnProcessExternalEntities();
    if (ok && GetScanStep() != StepProcessExternalEntities) GetDom().SetNil(RequestedMark());
    return ok;
}

bool CFileIntegrityScanThread::RequestExternalEntities()
{
    wxString uuid;
    GetDom().Get(wxT("uuid"), uuid);
    const wxString kind = m_scanType != ScanBaseline ? wxT("incremental") : wxT("baseline");
    ORV_TRACE(GetTraceMask(), kSource, "IMSCAN: need to start for uuid '%s'", uuid);

    // Messages still queued answer an earlier request (of an aborted scan):
    // this scan must not take them for its own (their end marker would end
    // it early).
    const wxString queue = ExternalEntityQueueName(GetEntityType());
    size_t stale = 0;
    std::string data;
    size_t length = 0;
    while (GetDom().MsgBusDequeue(queue, 0, data, length, false)) ++stale;
    if (stale > 0)
        OrvCore::LogWarning(
            GetTraceMask(),
            wxString::Format("Dropped %zu messages left on %s before asking for the entities", stale, queue));

    if (!L()) {
        if (!InitLua(GetTraceMask() + wxT(".lua"))) {
            OrvCore::LogError(GetTraceMask(), wxT("Unable to create the Lua state of the scanner"));
            return false;
        }
        AddHostLuaPath(GetDom(), L());
    }
    lua_State* state = L();
    const wxString script = EnqueueScript(kind, uuid);
    const std::string text = script.utf8_string();
    const int top = lua_gettop(state);
    int rc = luaL_loadbufferx(state, text.data(), text.size(), (std::string("=") + kChunkName).c_str(), "t");
    if (rc == LUA_OK) rc = lua_pcall(state, 0, 1, 0);
    if (rc != LUA_OK) {
        const char* message = lua_tostring(state, -1);
        OrvCore::LogError(GetTraceMask(), wxString::Format("%s failed: %s", script,
                                                           wxString::FromUTF8(message ? message : "?")));
        lua_settop(state, top);
        return false;
    }
    if (lua_type(state, -1) != LUA_TNUMBER) {
        OrvCore::LogError(GetTraceMask(), wxString::Format("Unexpected non number return from %s", script));
        lua_settop(state, top);
        return false;
    }
    const lua_Number number = lua_tonumber(state, -1);
    lua_settop(state, top);
    m_lastEnqueueResult = static_cast<long long>(number);
    ORV_TRACE(GetTraceMask(), kSource, "%s returns %lld", script, m_lastEnqueueResult);
    if (number != 0) {
        OrvCore::LogError(GetTraceMask(),
                          wxString::Format("%s returned %g: the external %s entities were "
                                           "not requested",
                                           script, static_cast<double>(number), GetEntityType()));
        return false;
    }
    GetDom().Set(RequestedMark(), true);
    return true;
}

bool CFileIntegrityScanThread::ProcessExternalEntityAttribute(const CSqlEntity& entity,
                                                              const OrvCore::Int64Set& entityIds,
                                                              const CSqlAttribute& attribute)
{
    const wxString& name = attribute.m_name;
    if (name == wxT("growing") || name == wxT("shrinking")) {
        long long size = -1;
        if (!attribute.m_internalValue.ToLongLong(&size) || size < 0) {
            OrvCore::LogWarning(
                GetTraceMask(),
                wxString::Format("External %s of '%s' has no size ('%s'): recorded as received", name,
                                 entity.m_key, attribute.m_internalValue));
            return CIntegrityScanThread::ProcessExternalEntityAttribute(entity, entityIds, attribute);
        }
        const long long previous =
            m_scanType != ScanBaseline ? LookUpPreviousSize(entity.m_keyCanonical) : -1;
        const bool growing = name == wxT("growing");
        const bool value = previous < 0 || (growing ? size >= previous : size <= previous);
        // An unchanged version carries the new size forward (OnEntityUnchanged),
        // as for a walked file whose status was read.
        m_size = static_cast<unsigned long long>(size);
        m_previousSize = previous;
        m_statusResult = 0;
        WriteAttribute(name, OrvCore::toString(value), wxString(), entityIds, Decimal(size));
        return true;
    }
    if (name.StartsWith(wxT("flags"))) {
        unsigned long long mask = 0;
        if (!attribute.m_value.ToULongLong(&mask)) {
            OrvCore::LogWarning(GetTraceMask(),
                                wxString::Format("External %s of '%s' is not a number ('%s'): recorded as "
                                                 "received",
                                                 name, entity.m_key, attribute.m_value));
            return CIntegrityScanThread::ProcessExternalEntityAttribute(entity, entityIds, attribute);
        }
        if (name == wxT("flags")) mask &= ~0xA0ULL;  // archive and "normal" bits change on every backup
        wxString friendly;
        for (const auto& flag : kFlagNames) {
            if (!(mask & flag.bit)) continue;
            if (!friendly.empty()) friendly += wxT(",");
            friendly += wxString::FromAscii(flag.name);
        }
        WriteAttribute(name, wxString::Format("%llu", mask), friendly, entityIds, attribute.m_internalValue);
        return true;
    }
    return CIntegrityScanThread::ProcessExternalEntityAttribute(entity, entityIds, attribute);
}

}  // namespace OrvPluginIm
