// CSyslogger: sends CEF-formatted messages to a syslog collector over UDP or
// TCP without ever holding up its caller.
//
// Threads: one owner thread calls the members (each scanner has its own
// sender); only the counters (GetSentCount, GetDroppedCount, GetQueuedCount,
// GetCounters) may be read from any thread. Each CSyslogger starts one sender
// thread of its own at its first Open or Send; that thread resolves the host,
// connects, and writes the queued messages in order. Send only frames the
// message and appends it to a bounded queue, so a resolver that never answers,
// a connect that is never answered or a collector that stops reading costs the
// caller no more than a short lock.
//
// Delivery and losses: a failed connect or send is retried on the same
// message after a delay that doubles from retryMinMs up to retryMaxMs, so the
// order of messages holds; the first failure of a run is logged as an error,
// the retries are traced. A stream that takes nothing for 60 seconds counts as
// broken. A Send that finds the queue full drops its message: it is counted
// (GetDroppedCount), Send returns false with errno ENOBUFS, and a warning line
// reports drops at most every 10 seconds. A datagram too large to send is
// dropped and counted too. Messages already handed to the kernel on a TCP
// connection that then breaks are lost (TCP gives no receipt); a frame cut
// short by a broken connection is sent whole again on the next one. After a
// destination change a message queued for the old destination gets one attempt.
// Close (and the destructor) lets the sender thread deliver what is queued for
// up to closeTimeoutMs, then drops and counts the rest with a log line, and
// returns. A sender thread stuck in the system resolver past that time is left
// to finish on its own: it touches only state it shares with this object (kept
// alive by the thread), and exits without sending once it sees it was given
// up; the core library is never unloaded while the process runs.
//
// Settings (read by UpdateConfig; "app.syslog.<name>.<key>" overrides
// "app.syslog.<key>" for a sender of that name):
//   host      destination host name or address; none means "not configured"
//   port      destination port (default 514)
//   protocol  "udp" (default) or "tcp"
//   rfc       5424 (default) or 3164
//   facility  syslog facility number 0..23 (default 16, local0)
//   format    CEF extension format number (default 1); callers use it to
//             choose field names
//   queueMessages   most messages waiting to be sent (default 10000)
//   queueBytes      most bytes waiting to be sent (default 16 MiB)
//   retryMinMs      delay before the first retry (default 500)
//   retryMaxMs      longest delay between retries (default 60000)
//   closeTimeoutMs  how long Close delivers what is queued (default 3000)
// Framing: RFC 5424 "<PRI>1 TIMESTAMP HOST APP PROCID - - MSG" or RFC 3164
// "<PRI>Mmm dd hh:mm:ss HOST APP[PID]: MSG", time-stamped when Send is called.
// Over UDP one message per datagram; over TCP octet-counted ("LEN SP FRAME",
// RFC 6587) for 5424 and newline-terminated for 3164.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/CoreApi.h"
#include "core/Dom.h"

namespace OrvCore {

class ORV_CORE_API CSyslogger
{
  public:
    CSyslogger(const wxString& name, const CDom& dom);
    ~CSyslogger();
    CSyslogger(const CSyslogger&) = delete;
    CSyslogger& operator=(const CSyslogger&) = delete;

    // Re-reads the settings; a changed destination closes the connection (once
    // the messages queued for the old one had their attempt). Returns
    // IsConfigured().
    bool UpdateConfig();
    bool IsConfigured() const;
    // Starts delivery: the sender thread resolves and connects (a TCP connect
    // gives up after 2 seconds and is retried with back-off), and logs an
    // error when it cannot. Returns at once: false (traced) only when not
    // configured.
    bool Open();
    // Delivers what is queued for up to closeTimeoutMs, drops the rest, stops
    // the sender thread and closes the connection. Open or Send start again.
    void Close();
    // True while the sender thread holds a connection to the current destination.
    bool IsOpen() const;
    // Frames one message (severity 0..7, default 5 notice) and queues it.
    // True when queued; false when not configured (traced, nothing counted)
    // or when the queue is full (counted as dropped, errno ENOBUFS).
    bool Send(const char* text, size_t length, int severity = 5);
    bool Send(const std::string& text, int severity = 5) { return Send(text.data(), text.size(), severity); }

    // Messages handed to the kernel, messages given up, and messages waiting
    // (the one being sent included), read together.
    struct Counters
    {
        uint64_t sent = 0;
        uint64_t dropped = 0;
        uint64_t queued = 0;
    };
    Counters GetCounters() const;
    uint64_t GetSentCount() const { return GetCounters().sent; }
    uint64_t GetDroppedCount() const { return GetCounters().dropped; }
    uint64_t GetQueuedCount() const { return GetCounters().queued; }

    int GetFormat() const;
    int GetRfc() const;
    // The framed message without transport framing (for inspection and tests).
    std::string FormatFrame(const char* text, size_t length, int severity) const;

    // "CEF:0|Orv|orv-agent|<version>|"; the caller appends signature, name,
    // severity and "|" and then the extension.
    void AppendHeaderCEF(std::string& out) const;
    // Extension fields that identify this host: "dvchost=<host name>", and from
    // format 2 on also " dvcpid=<process id>" and, when the setting
    // "app.agentGuid" holds text, " deviceExternalId=<guid>".
    void AppendHostIdentityCEF(std::string& out, int format) const;

    // CEF escaping: in header (prefix) fields "\" and "|" get a backslash, in
    // extension values "\" and "=" do; in both, CR / LF become "\r" / "\n"
    // (CR LF is one "\n"), so no field can split the message for a collector
    // that reads line by line.
    static std::string EscapeCEFPrefix(const std::string& text);
    static std::string EscapeCEFExtension(const std::string& text);
    static wxString EscapeCEFPrefix(const wxString& text);
    static wxString EscapeCEFExtension(const wxString& text);

  private:
    struct Config
    {
        std::string host;
        int port = 514;
        bool tcp = false;
        int rfc = 5424;
        int facility = 16;
        int format = 1;
        bool operator==(const Config& o) const
        {
            return host == o.host && port == o.port && tcp == o.tcp && rfc == o.rfc &&
                   facility == o.facility && format == o.format;
        }
    };
    // Queue and retry limits; changing them keeps the connection.
    struct Tuning
    {
        size_t queueMessages = 10000;
        size_t queueBytes = 16 << 20;
        int retryMinMs = 500;
        int retryMaxMs = 60000;
        int closeTimeoutMs = 3000;
    };
    struct Destination;  // a configuration as the sender thread sees it
    struct Shared;       // queue, counters and flags shared with the sender thread

    void ReadConfig(Config& config, Tuning& tuning) const;
    void SetDestination();
    bool StartSender();

    wxString m_name;
    CDom m_dom;
    Config m_config;
    Tuning m_tuning;
    std::string m_hostName;
    std::shared_ptr<const Destination> m_destination;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace OrvCore
