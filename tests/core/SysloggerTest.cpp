// Tests of CSyslogger against real UDP and TCP collectors on the loopback.
#include "core/Syslogger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Dom.h"
#include "core/Log.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;

namespace {

// Upper bound for each wait on a socket or a log line; checks that something does not arrive use
// 200 ms instead, so they cost little time.
const int kWaitMs = 5000;

// A monotonic clock, so deadlines are not moved by changes of the wall clock.
typedef std::chrono::steady_clock Clock;

// Milliseconds left until the deadline, clamped at 0: poll then only checks and returns, whereas a
// negative timeout would make it wait forever.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable (data, a pending connection or end of stream); false on timeout or
// error.
bool WaitReadable(int fd, int timeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int rc = poll(&p, 1, timeoutMs);
        // A poll interrupted by a signal is retried, with the full timeout again.
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port the kernel gave the socket, or -1 if it cannot be read.
int BoundPort(int fd)
{
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on an ephemeral port.
class BoundSocket
{
  public:
    // If socket or bind fails, m_port stays -1, which each test rejects with ASSERT_GT(Port(), 0)
    // before using the socket.
    explicit BoundSocket(int type)
    {
        m_fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            m_port = BoundPort(m_fd);
    }
    ~BoundSocket()
    {
        if (m_fd >= 0) close(m_fd);
    }
    // Copies are deleted because two copies would close the same descriptor twice.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    int Fd() const { return m_fd; }
    int Port() const { return m_port; }

  protected:
    // Protected so the collector subclasses use the descriptor directly.
    int m_fd = -1;
    int m_port = -1;
};

class UdpCollector : public BoundSocket
{
  public:
    UdpCollector() : BoundSocket(SOCK_DGRAM) {}
    // Next datagram, waiting up to timeoutMs.
    bool Receive(std::string& datagram, int timeoutMs = kWaitMs)
    {
        if (!WaitReadable(m_fd, timeoutMs)) return false;
        // 64 KiB exceeds the largest UDP payload, so one recv always returns the whole datagram.
        char buffer[65536];
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        // An empty datagram still counts as received, with an empty string.
        if (n < 0) return false;
        datagram.assign(buffer, static_cast<size_t>(n));
        return true;
    }
};

class TcpCollector : public BoundSocket
{
  public:
    TcpCollector() : BoundSocket(SOCK_STREAM)
    {
        // A backlog of 8 lets the sender connect before the test calls Accept, as several tests
        // send first and accept later.
        if (m_fd >= 0) listen(m_fd, 8);
    }
    // Accepts the next connection; -1 when none came in time.
    int Accept(int timeoutMs = kWaitMs)
    {
        if (!WaitReadable(m_fd, timeoutMs)) return -1;
        // The caller owns the returned descriptor and closes it.
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads from a stream into buffer until complete(buffer) holds, the peer
// closes, or the deadline passes.
template <typename Complete>
bool ReadUntil(int fd, std::string& buffer, Complete complete, int timeoutMs = kWaitMs)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is checked first, so a buffer that is already complete returns at once without
    // reading.
    while (!complete(buffer)) {
        if (!WaitReadable(fd, RemainingMs(deadline))) return false;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        // On end of stream or a failed recv, the result is whether what already arrived is enough.
        if (n <= 0) return complete(buffer);
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Splits octet-counted frames ("LEN SP FRAME") off the front of buffer.
// Returns false when the buffer holds something that is not a frame.
bool SplitOctetCounted(std::string& buffer, std::vector<std::string>& frames)
{
    // Example: "5 hello3 ab" gives frame "hello" and leaves "3 ab", whose 3 bytes are not all
    // there yet (4 < 2 + 3), so it returns true and keeps the partial frame for a later call.
    for (;;) {
        size_t space = buffer.find(' ');
        // Without a space, only digits or nothing is a count still arriving; anything else is not
        // octet-counted data.
        if (space == std::string::npos) return buffer.find_first_not_of("0123456789") == std::string::npos;
        // A space at the front (no count) or a non-digit before the first space means the buffer
        // is not a frame.
        if (space == 0 || buffer.find_first_not_of("0123456789") != space) return false;
        size_t length = std::stoul(buffer.substr(0, space));
        if (buffer.size() < space + 1 + length) return true;
        frames.push_back(buffer.substr(space + 1, length));
        buffer.erase(0, space + 1 + length);
    }
}

int CountOctetCountedFrames(const std::string& data)
{
    // Works on a copy so the caller's buffer stays whole for its own split later; -1 on malformed
    // data, which never meets a ">= n" check, so ReadUntil keeps reading until its deadline.
    std::string copy = data;
    std::vector<std::string> frames;
    if (!SplitOctetCounted(copy, frames)) return -1;
    return static_cast<int>(frames.size());
}

// Parsed RFC 5424 frame.
struct Frame5424
{
    // -1 until a frame is parsed.
    int pri = -1;
    std::string timestamp, host, app, procid, message;
};

bool Parse5424(const std::string& frame, Frame5424& out)
{
    // Version 1, a UTC timestamp with milliseconds, host, application, process id, and "- -" for
    // the empty message id and structured data; [\s\S] lets the message span line breaks, which
    // "." would not match.
    static const std::regex pattern(
        R"(^<(\d{1,3})>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\S+) - - ([\s\S]*)$)");
    std::smatch m;
    if (!std::regex_match(frame, m, pattern)) return false;
    // Safe from overflow because the group holds at most three digits.
    out.pri = std::stoi(m[1]);
    out.timestamp = m[2];
    out.host = m[3];
    out.app = m[4];
    out.procid = m[5];
    out.message = m[6];
    return true;
}

// Parsed RFC 3164 frame.
struct Frame3164
{
    int pri = -1;
    std::string date, time, host, app, pid, message;
};

bool Parse3164(const std::string& frame, Frame3164& out)
{
    // Priority, "Mmm dd" with the day padded by a space, the time, host, then app[pid]: and the
    // message.
    static const std::regex pattern(
        R"(^<(\d{1,3})>([A-Z][a-z]{2} [ 123]\d) (\d\d:\d\d:\d\d) (\S+) ([^\s\[]+)\[(\d+)\]: ([\s\S]*)$)");
    std::smatch m;
    if (!std::regex_match(frame, m, pattern)) return false;
    out.pri = std::stoi(m[1]);
    out.date = m[2];
    out.time = m[3];
    out.host = m[4];
    out.app = m[5];
    out.pid = m[6];
    out.message = m[7];
    return true;
}

std::string ThisHostToken()
{
    // One byte is kept back so the name always ends in NUL, since gethostname need not terminate a
    // truncated name.
    char buffer[1024] = {};
    // "-" is the RFC 5424 nil value, expected when the host name is unavailable or empty.
    if (gethostname(buffer, sizeof(buffer) - 1) != 0 || buffer[0] == '\0') return "-";
    return buffer;
}

// The raw host name, empty on failure, as the CEF dvchost field takes it.
std::string ThisHostName()
{
    char buffer[1024] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    return buffer;
}

std::string Pid()
{
    // The cast to long picks one to_string overload whatever type pid_t has.
    return std::to_string(static_cast<long>(getpid()));
}

// "Mmm dd" of the local date now, day padded with a space.
std::string LocalMonthDay()
{
    // Fixed English month names, independent of the locale, as RFC 3164 timestamps use them.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    tm parts;
    // The local date, since RFC 3164 timestamps are in local time; localtime_r keeps the result
    // out of shared static storage.
    localtime_r(&now, &parts);
    char text[16];
    // "%2d" pads a one-digit day with a space, so the 5th of March gives "Mar  5".
    snprintf(text, sizeof(text), "%s %2d", months[parts.tm_mon], parts.tm_mday);
    return text;
}

// Settings for a sender pointed at a local collector.
void Configure(CDom& dom, int port, const char* protocol, int rfc)
{
    dom.Set("app.syslog.host", "127.0.0.1");
    dom.Set("app.syslog.port", port);
    // The protocol is passed as written, so tests can check that its case does not matter.
    dom.Set("app.syslog.protocol", protocol);
    dom.Set("app.syslog.rfc", rfc);
}

// Captures log lines while it lives.
class LogCapture
{
  public:
    struct Line
    {
        LogLevel level;
        wxString component, message;
    };
    LogCapture()
    {
        // Lines come from the sender thread as well as the test thread, so each one is stored
        // under the mutex.
        SetLogObserver([this](LogLevel level, const wxString& component, const wxString& message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(Line{level, component, message});
        });
    }
    // Clearing the observer on destruction keeps the lambda, which captures this, from running
    // after the capture is gone.
    ~LogCapture() { SetLogObserver(LogObserver()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy taken under the lock, so callers iterate over it while the sender keeps logging.
        return m_lines;
    }
    // Lines of one component at or above a level; Trace lines never count, whatever their place in
    // the LogLevel order.
    int Count(LogLevel atLeast, const wxString& component)
    {
        int count = 0;
        for (const Line& line : Lines())
            if (line.level >= atLeast && line.level != LogLevel::Trace && line.component == component)
                ++count;
        return count;
    }
    // Warnings and errors from any component.
    int CountAlarming()
    {
        int count = 0;
        for (const Line& line : Lines())
            if (line.level == LogLevel::Warning || line.level == LogLevel::Error) ++count;
        return count;
    }

  private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// True once a line of at least that level from the sender holds the fragment.
bool WaitForLine(LogCapture& log, LogLevel level, const wxString& fragment, int timeoutMs = kWaitMs)
{
    return OrvTest::WaitFor(
        [&] {
            // Polls the captured lines for an exact level from the orv.syslog component whose text
            // contains the fragment.
            for (const LogCapture::Line& line : log.Lines())
                if (line.level == level && line.component == "orv.syslog" && line.message.Contains(fragment))
                    return true;
            return false;
        },
        std::chrono::milliseconds(timeoutMs));
}

}  // namespace

// ---------------------------------------------------------------- settings

TEST(SyslogConfig, WithoutHostNothingIsSent)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    // The port alone, with no host key at all.
    dom.Set("app.syslog.port", collector.Port());  // a port alone is not a destination

    LogCapture log;
    CSyslogger sender("integrity", dom);
    EXPECT_FALSE(sender.IsConfigured());
    EXPECT_FALSE(sender.UpdateConfig());
    EXPECT_FALSE(sender.Open());
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_FALSE(sender.Send("hello"));

    // A host of only spaces counts as no host.
    dom.Set("app.syslog.host", "   ");
    EXPECT_FALSE(sender.UpdateConfig());
    EXPECT_FALSE(sender.Open());
    EXPECT_FALSE(sender.Send("hello"));

    std::string datagram;
    EXPECT_FALSE(collector.Receive(datagram, 200)) << "unexpected datagram: " << datagram;
    // A sender left without a host stays silent: no warning and no error.
    EXPECT_EQ(0, log.CountAlarming()) << "a sender without a host is not an error";
}

TEST(SyslogConfig, DefaultsAndValues)
{
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.syslog.host", "127.0.0.1");
    CSyslogger sender("integrity", dom);
    EXPECT_TRUE(sender.IsConfigured());
    EXPECT_EQ(5424, sender.GetRfc());
    EXPECT_EQ(1, sender.GetFormat());
    Frame5424 frame;
    // FormatFrame builds the frame without sending it; PRI is facility * 8 + severity, so local0
    // with severity 5 gives 16 * 8 + 5 = 133.
    ASSERT_TRUE(Parse5424(sender.FormatFrame("x", 1, 5), frame));
    EXPECT_EQ(16 * 8 + 5, frame.pri) << "default facility is local0";

    dom.Set("app.syslog.rfc", 3164);
    // Numbers given as decimal text are read like integers.
    dom.Set("app.syslog.format", "2");  // decimal text is accepted too
    dom.Set("app.syslog.facility", "4");
    EXPECT_TRUE(sender.UpdateConfig());
    EXPECT_EQ(3164, sender.GetRfc());
    EXPECT_EQ(2, sender.GetFormat());
    Frame3164 old;
    ASSERT_TRUE(Parse3164(sender.FormatFrame("x", 1, 2), old));
    // Facility 4 with severity 2 gives 4 * 8 + 2 = 34.
    EXPECT_EQ(4 * 8 + 2, old.pri);
}

TEST(SyslogConfig, SeverityIsClampedAndPriComputed)
{
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.syslog.host", "127.0.0.1");
    dom.Set("app.syslog.facility", 3);
    CSyslogger sender("integrity", dom);
    struct Case
    {
        int severity;
        int pri;
    } cases[] = {{-5, 24}, {0, 24}, {3, 27}, {7, 31}, {8, 31}, {1000, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE("severity " + std::to_string(c.severity));
        Frame5424 frame;
        ASSERT_TRUE(Parse5424(sender.FormatFrame("m", 1, c.severity), frame));
        EXPECT_EQ(c.pri, frame.pri);
    }
}

TEST(SyslogConfig, PerNameSettingsOverrideGeneralOnes)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector general, specific;
    ASSERT_GT(general.Port(), 0);
    ASSERT_GT(specific.Port(), 0);
    dom.Set("app.syslog.host", "127.0.0.1");
    dom.Set("app.syslog.port", general.Port());
    // Keys under app.syslog.<name> apply to the sender of that name only; "other" has none and
    // uses the general port and default facility.
    dom.Set("app.syslog.integrity.port", specific.Port());
    dom.Set("app.syslog.integrity.facility", "1");

    CSyslogger integrity("integrity", dom);
    CSyslogger other("other", dom);
    ASSERT_TRUE(integrity.Send(std::string("to the specific collector"), 4));
    ASSERT_TRUE(other.Send(std::string("to the general collector"), 4));

    std::string datagram;
    Frame5424 frame;
    ASSERT_TRUE(specific.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ("integrity", frame.app);
    EXPECT_EQ("to the specific collector", frame.message);
    // The per-name facility 1 with severity 4 gives 12.
    EXPECT_EQ(1 * 8 + 4, frame.pri);

    ASSERT_TRUE(general.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ("other", frame.app);
    EXPECT_EQ("to the general collector", frame.message);
    // The general sender keeps the default facility local0: 16 * 8 + 4 = 132.
    EXPECT_EQ(16 * 8 + 4, frame.pri);

    EXPECT_FALSE(specific.Receive(datagram, 200)) << "extra datagram: " << datagram;
    EXPECT_FALSE(general.Receive(datagram, 200)) << "extra datagram: " << datagram;

    // The per-name protocol (any case) applies to that sender only.
    TcpCollector tcp;
    ASSERT_GT(tcp.Port(), 0);
    dom.Set("app.syslog.integrity.protocol", "TCP");
    // The port as text, read like a number.
    dom.Set("app.syslog.integrity.port", wxString::Format("%d", tcp.Port()));
    // The sender reads its settings again only here; until then it keeps the old destination.
    ASSERT_TRUE(integrity.UpdateConfig());
    ASSERT_TRUE(integrity.Send("over tcp"));
    int connection = tcp.Accept();
    ASSERT_GE(connection, 0);
    std::string buffer;
    // Over TCP an RFC 5424 frame is octet-counted, so the read waits for one complete counted
    // frame.
    EXPECT_TRUE(
        ReadUntil(connection, buffer, [](const std::string& b) { return CountOctetCountedFrames(b) >= 1; }));
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitOctetCounted(buffer, frames));
    ASSERT_EQ(1u, frames.size());
    ASSERT_TRUE(Parse5424(frames[0], frame)) << frames[0];
    EXPECT_EQ("over tcp", frame.message);
    close(connection);

    // The integrity.* keys do not touch the other sender, which stays on UDP to the general
    // collector.
    ASSERT_TRUE(other.UpdateConfig());
    ASSERT_TRUE(other.Send("still udp"));
    ASSERT_TRUE(general.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ("still udp", frame.message);
}

TEST(SyslogConfig, UpdateConfigFollowsPortChange)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector first, second;
    ASSERT_GT(first.Port(), 0);
    ASSERT_GT(second.Port(), 0);
    dom.Set("app.syslog.host", "127.0.0.1");
    dom.Set("app.syslog.port", first.Port());

    CSyslogger sender("integrity", dom);
    // The first Send opens the connection itself; no explicit Open is needed.
    ASSERT_TRUE(sender.Send("one"));
    std::string datagram;
    Frame5424 frame;
    ASSERT_TRUE(first.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame));
    EXPECT_EQ("one", frame.message);
    EXPECT_TRUE(sender.IsOpen());

    // Unchanged settings keep the connection.
    EXPECT_TRUE(sender.UpdateConfig());
    EXPECT_TRUE(sender.IsOpen());

    // Without UpdateConfig the sender keeps its destination.
    dom.Set("app.syslog.port", second.Port());
    ASSERT_TRUE(sender.Send("two"));
    ASSERT_TRUE(first.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame));
    EXPECT_EQ("two", frame.message);

    // The new port makes UpdateConfig close the old connection; the next Send opens one to the new
    // port.
    EXPECT_TRUE(sender.UpdateConfig());
    EXPECT_FALSE(sender.IsOpen()) << "a new destination closes the old connection";
    ASSERT_TRUE(sender.Send("three"));
    ASSERT_TRUE(second.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame));
    EXPECT_EQ("three", frame.message);
    EXPECT_FALSE(first.Receive(datagram, 200)) << "sent to the old port: " << datagram;

    // Removing the host makes UpdateConfig fail and Send refuse.
    dom.SetNil("app.syslog.host");
    EXPECT_FALSE(sender.UpdateConfig());
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_FALSE(sender.Send("four"));
    EXPECT_FALSE(second.Receive(datagram, 200)) << "sent without a host: " << datagram;
}

// ---------------------------------------------------------------- UDP

TEST(SyslogUdp, Rfc5424Framing)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "udp", 5424);

    // A name with a space, which the frame shows without it.
    CSyslogger sender("file integrity", dom);
    ASSERT_TRUE(sender.Open());
    EXPECT_TRUE(OrvTest::WaitFor([&] { return sender.IsOpen(); }, std::chrono::milliseconds(kWaitMs)))
        << "the sender thread connects after Open";
    // The body holds a multi-byte UTF-8 character, bars, an escaped equals sign and the text " - -
    // ", all of which must reach the collector byte for byte.
    const std::string body = "CEF:0|Orv|orv-agent|1|100|caf\xC3\xA9 | a=b c\\=d - - [x]";
    ASSERT_TRUE(sender.Send(body, 3));

    std::string datagram;
    ASSERT_TRUE(collector.Receive(datagram));
    Frame5424 frame;
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ(16 * 8 + 3, frame.pri);
    EXPECT_EQ(ThisHostToken(), frame.host);
    EXPECT_EQ("fileintegrity", frame.app) << "spaces are removed from the application name";
    EXPECT_EQ(Pid(), frame.procid);
    EXPECT_EQ(body, frame.message);

    // The timestamp is the current UTC time.
    tm parts = {};
    // strptime reads up to the seconds and leaves the ".mmmZ" tail; timegm reads the fields as
    // UTC.
    ASSERT_TRUE(strptime(frame.timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &parts) != nullptr) << frame.timestamp;
    long long stamp = static_cast<long long>(timegm(&parts));
    long long now = static_cast<long long>(time(nullptr));
    // Within 5 seconds of now, allowing for a slow run.
    EXPECT_LE(std::llabs(now - stamp), 5) << frame.timestamp;

    // The datagram is the frame alone: no count, no line end.
    EXPECT_EQ('<', datagram.front());
    EXPECT_NE('\n', datagram.back());

    // A message with a line break inside arrives unchanged.
    ASSERT_TRUE(sender.Send(std::string("line one\nline two"), 6));
    ASSERT_TRUE(collector.Receive(datagram));
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ("line one\nline two", frame.message);
    EXPECT_EQ(16 * 8 + 6, frame.pri);
}

TEST(SyslogUdp, Rfc3164Framing)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "UDP", 3164);
    dom.Set("app.syslog.facility", 4);

    CSyslogger sender("integrity", dom);
    const std::string body = "CEF:0|Orv|orv-agent|1|200|changed|5|dvchost=h";
    // The date is taken before and after sending, so a Send that crosses midnight still matches
    // either.
    std::string before = LocalMonthDay();
    ASSERT_TRUE(sender.Send(body, 6));
    std::string after = LocalMonthDay();

    std::string datagram;
    ASSERT_TRUE(collector.Receive(datagram));
    Frame3164 frame;
    ASSERT_TRUE(Parse3164(datagram, frame)) << datagram;
    EXPECT_EQ(4 * 8 + 6, frame.pri);
    // Either sample is accepted, since the date may change during the Send.
    EXPECT_TRUE(frame.date == before || frame.date == after) << frame.date << " vs " << before;
    EXPECT_EQ(ThisHostToken(), frame.host);
    EXPECT_EQ("integrity", frame.app);
    EXPECT_EQ(Pid(), frame.pid);
    EXPECT_EQ(body, frame.message);
    EXPECT_NE('\n', datagram.back());
}

TEST(SyslogUdp, RefusedDatagramsDoNotStopLaterSends)
{
    // Datagrams to a closed port draw "port unreachable"; the sender reopens
    // and keeps going once a collector is there.
    CDom dom = CDom::CreateIsolated();
    int port;
    {
        // Binding and closing a collector yields a port that was free a moment ago and has no
        // listener now.
        UdpCollector gone;
        port = gone.Port();
    }
    ASSERT_GT(port, 0);
    Configure(dom, port, "udp", 5424);
    // Short retry delays let the sender try again soon after the collector appears.
    dom.Set("app.syslog.retryMinMs", 20);
    dom.Set("app.syslog.retryMaxMs", 200);
    CSyslogger sender("integrity", dom);
    // The results are not checked: these messages may be refused, retried or queued.
    for (int i = 0; i < 3; ++i) sender.Send(std::string("nobody listens"), 5);

    // Listen on the same port now.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address = Loopback(port);
    // Another process may have taken the port meanwhile; the socket is closed before skipping,
    // since GTEST_SKIP returns from the test.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        GTEST_SKIP() << "port " << port << " was taken in the meantime";
    }
    EXPECT_TRUE(sender.Send(std::string("now heard"), 5));
    // An earlier message retried after a refusal may arrive first.
    Frame5424 frame;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    // Reads until "now heard" arrives or the deadline passes; any earlier datagram must be a
    // retried "nobody listens".
    while (frame.message != "now heard" && WaitReadable(fd, RemainingMs(deadline))) {
        char buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        std::string datagram(buffer, static_cast<size_t>(n));
        ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
        if (frame.message != "now heard") {
            EXPECT_EQ("nobody listens", frame.message);
        }
    }
    close(fd);
    EXPECT_EQ("now heard", frame.message);
}

// ---------------------------------------------------------------- TCP

TEST(SyslogTcp, Rfc5424OctetCountingTwoMessages)
{
    CDom dom = CDom::CreateIsolated();
    TcpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "tcp", 5424);

    CSyslogger sender("integrity", dom);
    ASSERT_TRUE(sender.Open());
    // Open connects, so the connection is waiting when Accept is called.
    int connection = collector.Accept();
    ASSERT_GE(connection, 0);

    // Digits in the message must not be confused with the length count in front of the frame.
    const std::string first = "first message with 12 digits 123456789012";
    // A line break and a multi-byte UTF-8 character: the count is in bytes, not characters.
    const std::string second = "second\nmessage \xE2\x82\xAC with a line break";
    ASSERT_TRUE(sender.Send(first, 2));
    ASSERT_TRUE(sender.Send(second, 7));

    std::string buffer;
    EXPECT_TRUE(
        ReadUntil(connection, buffer, [](const std::string& b) { return CountOctetCountedFrames(b) >= 2; }));
    close(connection);
    std::string all = buffer;
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitOctetCounted(buffer, frames)) << all;
    ASSERT_EQ(2u, frames.size()) << all;
    // Nothing may follow the second frame, not even a trailing line end.
    EXPECT_TRUE(buffer.empty()) << "left over: " << buffer;

    Frame5424 a, b;
    ASSERT_TRUE(Parse5424(frames[0], a)) << frames[0];
    ASSERT_TRUE(Parse5424(frames[1], b)) << frames[1];
    EXPECT_EQ(first, a.message);
    EXPECT_EQ(16 * 8 + 2, a.pri);
    EXPECT_EQ(second, b.message);
    EXPECT_EQ(16 * 8 + 7, b.pri);
    EXPECT_EQ("integrity", a.app);
    EXPECT_EQ(Pid(), b.procid);
    // The stream starts with the decimal byte length of the first frame, a space, then the frame
    // itself.
    EXPECT_EQ(std::to_string(frames[0].size()) + " " + frames[0],
              all.substr(0, all.find(' ') + 1 + frames[0].size()));
}

TEST(SyslogTcp, Rfc3164NewlineFraming)
{
    CDom dom = CDom::CreateIsolated();
    TcpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "tcp", 3164);

    CSyslogger sender("integrity", dom);
    // Both messages are sent before the connection is accepted; the listener's backlog holds it.
    ASSERT_TRUE(sender.Send(std::string("alpha"), 5));
    ASSERT_TRUE(sender.Send(std::string("beta\ngamma"), 1));
    int connection = collector.Accept();
    ASSERT_GE(connection, 0);

    std::string buffer;
    // Over TCP, RFC 3164 frames end in a line feed, so two line feeds mean two frames.
    auto twoLines = [](const std::string& b) {
        size_t first = b.find('\n');
        return first != std::string::npos && b.find('\n', first + 1) != std::string::npos;
    };
    EXPECT_TRUE(ReadUntil(connection, buffer, twoLines));
    close(connection);
    ASSERT_EQ('\n', buffer.back()) << buffer;
    size_t split = buffer.find('\n');
    std::string line1 = buffer.substr(0, split);
    // The second line without its final line feed: size - split - 2 drops the separator before it
    // and the line feed after it.
    std::string line2 = buffer.substr(split + 1, buffer.size() - split - 2);

    Frame3164 a, b;
    ASSERT_TRUE(Parse3164(line1, a)) << line1;
    ASSERT_TRUE(Parse3164(line2, b)) << line2;
    EXPECT_EQ("alpha", a.message);
    EXPECT_EQ(16 * 8 + 5, a.pri);
    // The line break inside the message was replaced by a space, so the frame stays on one line.
    EXPECT_EQ("beta gamma", b.message) << "a line break inside would split the message";
    EXPECT_EQ(16 * 8 + 1, b.pri);
    EXPECT_EQ("integrity", b.app);
}

TEST(SyslogTcp, ReconnectsAfterCollectorClosesConnection)
{
    CDom dom = CDom::CreateIsolated();
    TcpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "tcp", 5424);

    CSyslogger sender("integrity", dom);
    ASSERT_TRUE(sender.Send(std::string("before"), 5));
    int connection = collector.Accept();
    ASSERT_GE(connection, 0);
    std::string buffer;
    ASSERT_TRUE(
        ReadUntil(connection, buffer, [](const std::string& b) { return CountOctetCountedFrames(b) >= 1; }));
    // The next Send must notice the dropped connection and connect again.
    close(connection);  // the collector drops the connection

    ASSERT_TRUE(sender.Send(std::string("after"), 5));
    int second = collector.Accept();
    ASSERT_GE(second, 0) << "no new connection after the collector closed the first";
    std::string again;
    EXPECT_TRUE(
        ReadUntil(second, again, [](const std::string& b) { return CountOctetCountedFrames(b) >= 1; }));
    close(second);
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitOctetCounted(again, frames));
    ASSERT_EQ(1u, frames.size());
    Frame5424 frame;
    ASSERT_TRUE(Parse5424(frames[0], frame)) << frames[0];
    EXPECT_EQ("after", frame.message);
}

TEST(SyslogTcp, UnreachableDestinationFailsQuicklyWithError)
{
    CDom dom = CDom::CreateIsolated();
    // Connecting to a bound socket that does not listen is refused at once on the loopback.
    BoundSocket notListening(SOCK_STREAM);  // holds the port, refuses connections
    ASSERT_GT(notListening.Port(), 0);
    Configure(dom, notListening.Port(), "tcp", 5424);
    // A short close time keeps Close from waiting long on a message that cannot be delivered.
    dom.Set("app.syslog.closeTimeoutMs", 100);

    LogCapture log;
    CSyslogger sender("integrity", dom);
    // Open and Send return at once; the sender thread finds the destination
    // refusing and logs an error that names it.
    EXPECT_TRUE(sender.Open());
    EXPECT_TRUE(sender.Send(std::string("lost"), 3));
    EXPECT_TRUE(WaitForLine(log, LogLevel::Error, wxString::Format("127.0.0.1:%d", notListening.Port())))
        << "the error names the destination";
    EXPECT_FALSE(sender.IsOpen());
    CSyslogger::Counters counters = sender.GetCounters();
    EXPECT_EQ(0u, counters.sent);
    EXPECT_EQ(1u, counters.queued) << "the message waits for the next attempt";
    sender.Close();
    counters = sender.GetCounters();
    EXPECT_EQ(0u, counters.sent);
    // Close counts the queued message as dropped and leaves the queue empty.
    EXPECT_EQ(1u, counters.dropped) << "what Close could not deliver is counted";
    EXPECT_EQ(0u, counters.queued);
}

TEST(SyslogTcp, ConnectGivesUpWithinTimeout)
{
    // A documentation-only address: depending on the network either refused
    // at once or never answered; either way the sender thread gives up within
    // its 2 s limit and says so.
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.syslog.host", "192.0.2.1");
    dom.Set("app.syslog.port", 514);
    dom.Set("app.syslog.protocol", "tcp");
    LogCapture log;
    CSyslogger sender("integrity", dom);
    EXPECT_TRUE(sender.Open());
    // The error names the destination as host:port.
    EXPECT_TRUE(WaitForLine(log, LogLevel::Error, "192.0.2.1:514"));
    EXPECT_FALSE(sender.IsOpen());
}

TEST(SyslogConfig, UnresolvableHostFails)
{
    CDom dom = CDom::CreateIsolated();
    // The .invalid top-level domain is reserved never to resolve.
    dom.Set("app.syslog.host", "no-such-collector.invalid");
    dom.Set("app.syslog.port", 514);
    for (const char* protocol : {"udp", "tcp"}) {
        SCOPED_TRACE(protocol);
        dom.Set("app.syslog.protocol", protocol);
        // Each protocol gets a new sender, built after the protocol is set.
        dom.Set("app.syslog.closeTimeoutMs", 100);
        LogCapture log;
        CSyslogger sender("integrity", dom);
        EXPECT_TRUE(sender.IsConfigured());
        EXPECT_TRUE(sender.Open()) << "resolving is the sender thread's work";
        EXPECT_TRUE(sender.Send("lost"));
        EXPECT_TRUE(WaitForLine(log, LogLevel::Error, "cannot resolve"));
        EXPECT_TRUE(WaitForLine(log, LogLevel::Error, "no-such-collector.invalid"));
        EXPECT_FALSE(sender.IsOpen());
        // Nothing was sent with either protocol.
        EXPECT_EQ(0u, sender.GetSentCount());
    }
}

// ---------------------------------------------------------------- CEF

TEST(SyslogCef, EscapesPrefixAndExtensionValues)
{
    // Prefix fields escape backslash and bar; extension values escape backslash and equals; both
    // write a line feed or CR LF as \n and a lone CR as \r, so "a\n\rb" gives two escapes while
    // "a\r\nb" gives one.
    struct Case
    {
        const char* name;
        std::string input;
        std::string prefix;
        std::string extension;
    } cases[] = {
        {"plain", "plain text", "plain text", "plain text"},
        {"empty", "", "", ""},
        {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
        {"bar", "a|b", "a\\|b", "a|b"},
        {"equals", "a=b", "a=b", "a\\=b"},
        {"line feed", "a\nb", "a\\nb", "a\\nb"},
        {"carriage return and line feed", "a\r\nb", "a\\nb", "a\\nb"},
        {"lone carriage return", "a\rb", "a\\rb", "a\\rb"},
        {"line feed then carriage return", "a\n\rb", "a\\n\\rb", "a\\n\\rb"},
        {"trailing backslash", "end\\", "end\\\\", "end\\\\"},
        {"all together", "\\|=\r\n", "\\\\\\|=\\n", "\\\\|\\=\\n"},
        {"already escaped", "\\=", "\\\\=", "\\\\\\="},
        {"utf-8", "caf\xC3\xA9=|", "caf\xC3\xA9=\\|", "caf\xC3\xA9\\=|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.prefix, CSyslogger::EscapeCEFPrefix(c.input));
        EXPECT_EQ(c.extension, CSyslogger::EscapeCEFExtension(c.input));
        // The wxString overloads must give the same UTF-8 text as the std::string ones.
        wxString wide = wxString::FromUTF8(c.input.data(), c.input.size());
        EXPECT_EQ(c.prefix, CSyslogger::EscapeCEFPrefix(wide).utf8_string());
        EXPECT_EQ(c.extension, CSyslogger::EscapeCEFExtension(wide).utf8_string());
    }
}

TEST(SyslogCef, HeaderText)
{
    CDom dom = CDom::CreateIsolated();
    CSyslogger sender("integrity", dom);
    // The header is appended, keeping what the buffer already holds.
    std::string out = "kept:";
    sender.AppendHeaderCEF(out);
    std::smatch m;
    // The version field must start with a digit, and the header ends in '|' so the signature
    // follows directly.
    ASSERT_TRUE(
        std::regex_match(out, m, std::regex(R"(^kept:CEF:0\|Orv\|orv-agent\|([0-9][0-9A-Za-z.+-]*)\|$)")))
        << out;
    EXPECT_FALSE(m[1].str().empty());
}

TEST(SyslogCef, HostIdentityFields)
{
    CDom dom = CDom::CreateIsolated();
    CSyslogger sender("integrity", dom);
    // The expected host name is escaped as an extension value, as the sender writes it.
    const std::string host = CSyslogger::EscapeCEFExtension(ThisHostName());

    std::string out = "x ";
    // Format 1 appends only dvchost, with no separator before it.
    sender.AppendHostIdentityCEF(out, 1);
    EXPECT_EQ("x dvchost=" + host, out);

    out.clear();
    // Format 2 adds the process id; without a guid setting nothing more follows.
    sender.AppendHostIdentityCEF(out, 2);
    EXPECT_EQ("dvchost=" + host + " dvcpid=" + Pid(), out) << "no guid setting";

    dom.Set("app.agentGuid", "");
    out.clear();
    sender.AppendHostIdentityCEF(out, 2);
    EXPECT_EQ("dvchost=" + host + " dvcpid=" + Pid(), out) << "empty guid";

    // In the guid, equals and backslash are escaped as in any extension value, while the bar stays
    // as it is.
    dom.Set("app.agentGuid", "3f2a=b|c\\d");
    out.clear();
    sender.AppendHostIdentityCEF(out, 1);
    EXPECT_EQ("dvchost=" + host, out) << "format 1 has no process id or guid";
    out.clear();
    // Format 3 adds the guid as deviceExternalId.
    sender.AppendHostIdentityCEF(out, 3);
    EXPECT_EQ("dvchost=" + host + " dvcpid=" + Pid() + " deviceExternalId=3f2a\\=b|c\\\\d", out);
}

TEST(SyslogCef, FullMessageOverUdp)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "udp", 5424);
    dom.Set("app.syslog.format", 2);
    dom.Set("app.agentGuid", "guid-1");

    CSyslogger sender("integrity", dom);
    ASSERT_EQ(2, sender.GetFormat());
    std::string cef;
    sender.AppendHeaderCEF(cef);
    // Header, signature 300, a name whose bar is escaped, and severity 5, then the extension
    // fields.
    cef += "300|" + CSyslogger::EscapeCEFPrefix(std::string("File|changed")) + "|5|";
    sender.AppendHostIdentityCEF(cef, sender.GetFormat());
    cef += " fname=" + CSyslogger::EscapeCEFExtension(std::string("/etc/a=b\nc"));
    ASSERT_TRUE(sender.Send(cef, 5));

    std::string datagram;
    ASSERT_TRUE(collector.Receive(datagram));
    Frame5424 frame;
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ(cef, frame.message);
    EXPECT_NE(std::string::npos, frame.message.find("|300|File\\|changed|5|dvchost="));
    // Line break and equals sign in the file name arrive escaped.
    EXPECT_NE(std::string::npos, frame.message.find(" deviceExternalId=guid-1 fname=/etc/a\\=b\\nc"));
}

// A collector that splits its input into lines must see one message: no CEF
// field, prefix or extension, carries a raw line break.
TEST(SyslogCef, NoFieldCarriesARawLineBreak)
{
    CDom dom = CDom::CreateIsolated();
    UdpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    Configure(dom, collector.Port(), "udp", 5424);
    // A guid with CR LF and a second header in it: unescaped, it would start a forged message on a
    // new line.
    dom.Set("app.agentGuid", "guid\r\nCEF:0|Forged");
    CSyslogger sender("integrity", dom);

    struct Case
    {
        const char* name;
        std::string signature, ruleName, key;
    } cases[] = {
        {"line feed in the name", "300", "File changed\nCEF:0|Forged|x|1|1|forged|10|", "/etc/a"},
        {"CR LF in the name", "300", "File changed\r\n<13>forged", "/etc/a"},
        {"lone CR in the signature", "3\r00", "name", "/etc/a"},
        {"line feed in the key", "300", "name", "/etc/a\nCEF:0|Forged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cef;
        sender.AppendHeaderCEF(cef);
        cef +=
            CSyslogger::EscapeCEFPrefix(c.signature) + "|" + CSyslogger::EscapeCEFPrefix(c.ruleName) + "|5|";
        sender.AppendHostIdentityCEF(cef, 3);
        cef += " fname=" + CSyslogger::EscapeCEFExtension(c.key);
        // The built message holds no raw CR or LF anywhere.
        EXPECT_EQ(cef.find_first_of("\r\n"), std::string::npos) << cef;
        // The wide-string forms escape the same way.
        wxString wide = CSyslogger::EscapeCEFPrefix(wxString::FromUTF8(c.ruleName));
        EXPECT_EQ(CSyslogger::EscapeCEFPrefix(c.ruleName), wide.utf8_string());

        ASSERT_TRUE(sender.Send(cef, 5));
        std::string datagram;
        ASSERT_TRUE(collector.Receive(datagram));
        // The datagram, header included, holds none either.
        EXPECT_EQ(datagram.find_first_of("\r\n"), std::string::npos) << datagram;
        Frame5424 frame;
        ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
        EXPECT_EQ(cef, frame.message);
    }
}

// ---------------------------------------------------------------- queue

namespace {

// A TCP collector that listens with a tiny receive buffer and a backlog of
// one, and never accepts or reads until told to: once the buffers of the
// connections it holds are full, nothing more can be handed to the kernel for
// it, and further connections are not answered.
class StalledTcpCollector
{
  public:
    StalledTcpCollector()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        // Set on the listener before listen, so the connections it queues get the small buffer
        // too.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address = Loopback(0);
        // A backlog of 1: once that connection's buffers are full, further sends stall.
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(m_fd, 1) == 0)
            m_port = BoundPort(m_fd);
    }
    ~StalledTcpCollector() { Shut(); }
    StalledTcpCollector(const StalledTcpCollector&) = delete;
    StalledTcpCollector& operator=(const StalledTcpCollector&) = delete;
    int Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // Closing the listener resets the connection waiting in its backlog.
    void Shut()
    {
        // Also serves tests that must unblock a stuck sender so they can end.
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
    int m_port = -1;
};

// Message i of a numbered series, padded to about size bytes.
std::string Numbered(int i, size_t size = 0)
{
    char head[32];
    // Six digits with leading zeros, which SequenceOf reads back: Numbered(42, 20) is "seq=000042"
    // followed by ten 'x'.
    snprintf(head, sizeof(head), "seq=%06d", i);
    std::string text(head);
    if (size > text.size()) text.append(size - text.size(), 'x');
    return text;
}

int SequenceOf(const std::string& message)
{
    // -1 for a message too short or not starting with "seq=", which the order checks below then
    // reject.
    if (message.compare(0, 4, "seq=") != 0 || message.size() < 10) return -1;
    return std::stoi(message.substr(4, 6));
}

// Reads octet-counted RFC 5424 frames from a stream until count messages
// arrived (or the deadline passes) and returns their sequence numbers.
std::vector<int> ReadSequence(int fd, size_t count, int timeoutMs = kWaitMs)
{
    std::vector<int> sequence;
    std::string buffer;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sequence.size() < count) {
        std::vector<std::string> frames;
        // Frames already buffered are split before reading more, so one recv that carries several
        // frames is used in full.
        if (!SplitOctetCounted(buffer, frames)) {
            ADD_FAILURE() << "not a frame: " << buffer.substr(0, 80);
            break;
        }
        for (const std::string& f : frames) {
            Frame5424 frame;
            if (!Parse5424(f, frame)) {
                ADD_FAILURE() << "not an RFC 5424 frame: " << f.substr(0, 80);
                return sequence;
            }
            sequence.push_back(SequenceOf(frame.message));
        }
        // One chunk can hold more frames than asked for; all of them are kept.
        if (sequence.size() >= count) break;
        if (!WaitReadable(fd, RemainingMs(deadline))) break;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        // The loop also ends on end of stream or a failed recv, returning what arrived so far.
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return sequence;
}

// True when every number is larger than the one before.
::testing::AssertionResult Increasing(const std::vector<int>& sequence)
{
    // Gaps are allowed, as dropped messages leave them; a repeated or reordered number is not.
    for (size_t i = 1; i < sequence.size(); ++i)
        if (sequence[i] <= sequence[i - 1])
            return ::testing::AssertionFailure()
                   << "message " << i << " has number " << sequence[i] << " after " << sequence[i - 1];
    return ::testing::AssertionSuccess();
}

// True when the sequence is first, first+1, ... without gaps.
::testing::AssertionResult Consecutive(const std::vector<int>& sequence, int first)
{
    // No gaps either: every message from first on, in order.
    for (size_t i = 0; i < sequence.size(); ++i)
        if (sequence[i] != first + static_cast<int>(i))
            return ::testing::AssertionFailure() << "message " << i << " has number " << sequence[i];
    return ::testing::AssertionSuccess();
}

}  // namespace

// Scanners send from their own threads: a collector that stops reading must
// not hold up the caller. Every Send returns while the collector provably
// reads nothing, and what does not fit in the queue is dropped and counted.
TEST(SyslogQueue, SendReturnsWhileTheCollectorDoesNotRead)
{
    StalledTcpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    CDom dom = CDom::CreateIsolated();
    Configure(dom, collector.Port(), "tcp", 5424);
    // The queue holds at most 64 messages.
    dom.Set("app.syslog.queueMessages", 64);

    LogCapture log;
    CSyslogger sender("integrity", dom);
    // 16 MB: far more than the kernel buffers of both ends (a few MB for each
    // connection the backlog holds) and the queue hold.
    const int kMessages = 2000;
    const size_t kSize = 8192;
    std::atomic<int> returned{0};
    std::thread caller([&] {
        for (int i = 0; i < kMessages; ++i) {
            sender.Send(Numbered(i, kSize), 5);
            ++returned;
        }
    });
    bool allReturned = OrvTest::WaitFor([&] { return returned == kMessages; }, std::chrono::seconds(30));
    int returnedInTime = returned;
    // If Send blocked, the test would wait forever in join; shutting the listener resets the
    // connection so the blocked call can return.
    if (!allReturned) collector.Shut();  // lets a blocked sender fail fast so the test ends
    caller.join();
    ASSERT_TRUE(allReturned) << "Send blocked the caller: only " << returnedInTime << " of " << kMessages
                             << " calls returned while the collector did not read";

    CSyslogger::Counters counters = sender.GetCounters();
    // Every one of the 2000 messages is sent, dropped or still queued; at most the 64 queued plus
    // the one in the sender's hands.
    EXPECT_GT(counters.dropped, 0u) << "more was sent than the kernel and the queue can hold";
    EXPECT_LE(counters.queued, 64u + 1) << "the queue and the message being sent";
    EXPECT_EQ(static_cast<uint64_t>(kMessages), counters.sent + counters.dropped + counters.queued);
    EXPECT_TRUE(WaitForLine(log, LogLevel::Warning, "dropped")) << "the drops are reported";
    // Dropping for a slow collector is a warning, not an error.
    EXPECT_EQ(0, log.Count(LogLevel::Error, "orv.syslog")) << "a slow collector is not an error";

    // The collector starts reading: every message not dropped arrives, in order.
    ASSERT_TRUE(WaitReadable(collector.Fd(), kWaitMs));
    int connection = accept4(collector.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    // Every message not dropped must arrive.
    const size_t expected = kMessages - counters.dropped;
    std::vector<int> sequence = ReadSequence(connection, expected, 30000);
    close(connection);
    ASSERT_EQ(expected, sequence.size());
    // The first message met an empty queue and was never dropped.
    EXPECT_EQ(0, sequence.front()) << "the first message found the queue empty";
    EXPECT_TRUE(Increasing(sequence));
    // The counters settle only once the queue has drained.
    EXPECT_TRUE(OrvTest::WaitFor([&] { return sender.GetCounters().queued == 0; }, std::chrono::seconds(5)));
    counters = sender.GetCounters();
    EXPECT_EQ(expected, counters.sent);
    EXPECT_EQ(static_cast<uint64_t>(kMessages), counters.sent + counters.dropped);

    // Drops since the last report (reports come at most every 10 seconds) are
    // reported when the sender closes.
    sender.Close();
    EXPECT_TRUE(
        WaitForLine(log, LogLevel::Warning,
                    wxString::Format(" %llu in all", static_cast<unsigned long long>(counters.dropped))));
}

// Messages sent while the collector is down wait in the queue and reach it,
// in order, once it listens again; later messages follow on the same
// connection.
TEST(SyslogQueue, QueuedMessagesReachACollectorThatComesBack)
{
    // Bound but not listening yet, so connections are refused until listen below.
    BoundSocket collector(SOCK_STREAM);  // holds the port; refuses connections until it listens
    ASSERT_GT(collector.Port(), 0);
    CDom dom = CDom::CreateIsolated();
    Configure(dom, collector.Port(), "tcp", 5424);
    dom.Set("app.syslog.retryMinMs", 20);
    dom.Set("app.syslog.retryMaxMs", 100);

    LogCapture log;
    CSyslogger sender("integrity", dom);
    // Send succeeds by queueing even though no connection exists.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.Send(Numbered(i), 5)) << "message " << i << " queued";
    ASSERT_TRUE(WaitForLine(log, LogLevel::Error, wxString::Format("127.0.0.1:%d", collector.Port())));
    EXPECT_FALSE(sender.IsOpen());
    EXPECT_EQ(0u, sender.GetSentCount());

    // Listening now lets the sender's next retry connect.
    ASSERT_EQ(0, listen(collector.Fd(), 8));
    ASSERT_TRUE(WaitReadable(collector.Fd(), kWaitMs)) << "the sender did not come back";
    int connection = accept4(collector.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    std::vector<int> first = ReadSequence(connection, 10);
    EXPECT_EQ(10u, first.size());
    EXPECT_TRUE(Consecutive(first, 0));

    for (int i = 10; i < 20; ++i) ASSERT_TRUE(sender.Send(Numbered(i), 5));
    // Later messages arrive on the same connection as the queued ones.
    std::vector<int> second = ReadSequence(connection, 10);
    close(connection);
    EXPECT_EQ(10u, second.size());
    EXPECT_TRUE(Consecutive(second, 10));

    EXPECT_TRUE(OrvTest::WaitFor([&] { return sender.GetSentCount() == 20; }, std::chrono::seconds(5)));
    EXPECT_EQ(0u, sender.GetDroppedCount());
    // Reconnecting is logged at Info with the words "again after".
    EXPECT_TRUE(WaitForLine(log, LogLevel::Info, "again after"));
}

// Each failed attempt doubles the delay before the next, up to the limit.
TEST(SyslogQueue, RetryDelaysDoubleUpToTheLimit)
{
    BoundSocket refusing(SOCK_STREAM);
    ASSERT_GT(refusing.Port(), 0);
    CDom dom = CDom::CreateIsolated();
    Configure(dom, refusing.Port(), "tcp", 5424);
    dom.Set("app.syslog.retryMinMs", 10);
    dom.Set("app.syslog.retryMaxMs", 80);
    // A close time of 0 keeps the sender's destruction at the end of the scope from waiting on the
    // refused message.
    dom.Set("app.syslog.closeTimeoutMs", 0);

    // Retry lines are trace lines, so tracing is turned on for orv.syslog here and off again after
    // the scope.
    SetTraceComponents("orv.syslog");
    std::vector<long> delays;
    {
        LogCapture log;
        CSyslogger sender("integrity", dom);
        ASSERT_TRUE(sender.Send(std::string("waits"), 5));
        static const std::regex retry(R"(attempt (\d+) failed, next in (\d+) ms)");
        auto collect = [&] {
            delays.clear();
            for (const LogCapture::Line& line : log.Lines()) {
                std::smatch m;
                std::string text = line.message.utf8_string();
                if (line.component == "orv.syslog" && std::regex_search(text, m, retry))
                    delays.push_back(std::stol(m[2]));
            }
            // Seven delays are enough to see the doubling reach the limit and stay there.
            return delays.size() >= 7;
        };
        EXPECT_TRUE(OrvTest::WaitFor(collect, std::chrono::milliseconds(kWaitMs)));
    }
    SetTraceComponents("");
    ASSERT_GE(delays.size(), 7u);
    // 10 doubles to 20, 40 and 80, then stays at the 80 ms limit.
    const long expected[] = {10, 20, 40, 80, 80, 80, 80};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(expected[i], delays[i]) << "delay after attempt " << i + 1;
}

// Closing delivers what is queued, in order.
TEST(SyslogQueue, CloseDeliversWhatIsQueued)
{
    TcpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    CDom dom = CDom::CreateIsolated();
    Configure(dom, collector.Port(), "tcp", 5424);
    const int kMessages = 500;
    {
        CSyslogger sender("integrity", dom);
        // The sender is destroyed right after the last Send; its destructor has to deliver
        // everything still queued.
        for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(sender.Send(Numbered(i, 200), 5));
    }  // destroyed at once
    // The connection is accepted only after the sender is gone; the backlog held it meanwhile.
    int connection = collector.Accept();
    ASSERT_GE(connection, 0);
    std::vector<int> sequence = ReadSequence(connection, kMessages);
    close(connection);
    EXPECT_EQ(static_cast<size_t>(kMessages), sequence.size());
    EXPECT_TRUE(Consecutive(sequence, 0));
}

// Closing never hangs on a collector that takes nothing: what cannot be
// delivered in the close time is dropped, counted and reported.
TEST(SyslogQueue, CloseGivesUpOnACollectorThatDoesNotRead)
{
    StalledTcpCollector collector;
    ASSERT_GT(collector.Port(), 0);
    CDom dom = CDom::CreateIsolated();
    Configure(dom, collector.Port(), "tcp", 5424);
    // A 64 MiB queue takes all 32 MB without dropping at Send, so every drop comes from the close.
    dom.Set("app.syslog.queueBytes", 64 << 20);
    // 200 ms of close time, which the warning checked below names.
    dom.Set("app.syslog.closeTimeoutMs", 200);

    LogCapture log;
    CSyslogger sender("integrity", dom);
    // 32 MB, all queued: far more than the kernel buffers take.
    const int kMessages = 4000;
    std::atomic<bool> closed{false};
    std::thread owner([&] {
        for (int i = 0; i < kMessages; ++i) sender.Send(Numbered(i, 8192), 5);
        sender.Close();
        closed = true;
    });
    bool done = OrvTest::WaitFor([&] { return closed.load(); }, std::chrono::seconds(30));
    if (!done) collector.Shut();  // lets a blocked sender fail fast so the test ends
    owner.join();
    ASSERT_TRUE(done) << "sending and closing did not finish while the collector did not read";

    CSyslogger::Counters counters = sender.GetCounters();
    EXPECT_EQ(0u, counters.queued);
    EXPECT_GT(counters.dropped, 0u) << "what the collector did not take in the close time";
    // Nothing stays queued after Close: each message was sent or dropped.
    EXPECT_EQ(static_cast<uint64_t>(kMessages), counters.sent + counters.dropped);
    EXPECT_TRUE(WaitForLine(log, LogLevel::Warning, "not delivered within 200 ms of closing"));
    EXPECT_FALSE(sender.IsOpen());
}

// After a destination change, a message for the old destination gets its
// one attempt and is dropped when that fails; the new destination is not
// held up by it.
TEST(SyslogQueue, DestinationChangeDoesNotWaitForTheOldOne)
{
    BoundSocket refusing(SOCK_STREAM);
    UdpCollector live;
    ASSERT_GT(refusing.Port(), 0);
    ASSERT_GT(live.Port(), 0);
    CDom dom = CDom::CreateIsolated();
    // The first destination is a TCP port that refuses connections.
    Configure(dom, refusing.Port(), "tcp", 5424);
    dom.Set("app.syslog.retryMinMs", 20);
    dom.Set("app.syslog.retryMaxMs", 100);

    LogCapture log;
    CSyslogger sender("integrity", dom);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Send(std::string("for the old destination"), 5));
    ASSERT_TRUE(WaitForLine(log, LogLevel::Error, wxString::Format("127.0.0.1:%d", refusing.Port())));

    dom.Set("app.syslog.protocol", "udp");
    dom.Set("app.syslog.port", live.Port());
    // The switch to UDP on the live collector takes effect here.
    ASSERT_TRUE(sender.UpdateConfig());
    ASSERT_TRUE(sender.Send(std::string("for the new destination"), 5));
    std::string datagram;
    ASSERT_TRUE(live.Receive(datagram));
    Frame5424 frame;
    ASSERT_TRUE(Parse5424(datagram, frame)) << datagram;
    EXPECT_EQ("for the new destination", frame.message);
    EXPECT_TRUE(OrvTest::WaitFor([&] { return sender.GetSentCount() == 1; }, std::chrono::seconds(5)));
    // The three messages for the old destination are counted as dropped, and none is left queued.
    EXPECT_EQ(3u, sender.GetDroppedCount());
    EXPECT_EQ(0u, sender.GetQueuedCount());
}
