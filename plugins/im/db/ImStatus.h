// CImStatus: the one result value of an operation at a boundary of the
// plugin (an open of si.db, a scanner step, a host request): ok, or the agent
// event code and message that describe the failure.
//
// Error contract: inside an operation, database errors are exceptions of the
// wrapper (wxSQLite3Exception) and other failures std::exception; nothing
// catches them on the way up. At the boundary, RunImOperation runs the
// operation and turns an escaping exception into a status carrying
// kImEventDatabaseError (3010) and "<what>: <the exception's message>". The
// boundary's caller decides what to do with a failed status (log it, write
// it as an agent event, retry, fail the step); a status never throws.
//
// Threads: a plain value; any thread.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace OrvPluginIm {

// Agent event code of scan and database errors.
constexpr int kImEventDatabaseError = 3010;

class CImStatus
{
  public:
    // Ok.
    CImStatus() = default;
    static CImStatus Ok() { return CImStatus(); }
    // A failure: code is the agent event code (non-zero) that reports it.
    static CImStatus Error(int code, const wxString& message) { return CImStatus(code ? code : -1, message); }

    bool IsOk() const { return m_code == 0; }
    explicit operator bool() const { return IsOk(); }
    // 0 when ok.
    int GetEventCode() const { return m_code; }
    const wxString& GetMessage() const { return m_message; }

  private:
    CImStatus(int code, const wxString& message) : m_code(code), m_message(message) {}

    int m_code = 0;
    wxString m_message;
};

// Runs op (returning CImStatus, or nothing for "ok") and returns its status;
// an exception of the database wrapper or a std::exception escaping op
// becomes Error(code, what + ": " + its message). Nothing else is caught: a
// foreign exception is a programming error and must not be mistaken for a
// database failure.
template <class Op>
CImStatus RunImOperation(const wxString& what, Op&& op, int code = kImEventDatabaseError)
{
    try {
        if constexpr (std::is_void_v<decltype(op())>) {
            std::forward<Op>(op)();
            return CImStatus::Ok();
        } else {
            return std::forward<Op>(op)();
        }
    } catch (const wxSQLite3Exception& e) {
        return CImStatus::Error(code, what + ": " + e.GetMessage());
    } catch (const std::exception& e) {
        return CImStatus::Error(code, what + ": " + wxString::FromUTF8(e.what()));
    }
}

}  // namespace OrvPluginIm
