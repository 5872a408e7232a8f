// CSyslogger: CEF messages to a syslog collector over UDP or TCP, queued by
// the caller and delivered in order by a sender thread.
#include "core/Syslogger.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/Log.h"

namespace OrvCore {

namespace {

const char* const kComponent = "orv.syslog";

// A TCP connect gives up after this long (all addresses of the host together).
const int kConnectTimeoutMs = 2000;
// A stream that takes no byte for this long counts as broken: a collector
// that stopped reading for good, or a peer that vanished.
const int kStallTimeoutMs = 60000;
// Once the destination changed, a message for the old one waits this long at
// most for its stream to take a byte.
const int kStaleStallTimeoutMs = 1000;
// Close waits this much longer than its delivery time for the sender thread.
const int kExitGraceMs = 250;
// Socket waits look at the shared state at least this often, even if a wake-up
// was missed.
const int kPollSliceMs = 1000;
// Queue-full drops are reported at most this often.
const int kDropReportMs = 10000;

const int kDefaultPort = 514;
const int kDefaultRfc = 5424;
const int kDefaultFacility = 16;  // local0
const int kDefaultFormat = 1;

// RFC 5424 limits APP-NAME to 48 printable US-ASCII characters.
const size_t kMaxAppName = 48;
// and HOSTNAME to 255.
const size_t kMaxHostName = 255;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

typedef std::chrono::steady_clock Clock;

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > kPollSliceMs ? kPollSliceMs : static_cast<int>(left);
}

// Keeps printable US-ASCII without spaces (what a syslog header token may hold).
std::string HeaderToken(const std::string& text, size_t maxLength)
{
    std::string token;
    for (unsigned char c : text) {
        if (c > 32 && c < 127) token += static_cast<char>(c);
        if (token.size() >= maxLength) break;
    }
    return token.empty() ? std::string("-") : token;
}

std::string LocalHostName()
{
    char buffer[1024];
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    buffer[sizeof(buffer) - 1] = '\0';
    return std::string(buffer);
}

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

std::string ErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

// True when the peer of a connected stream socket has closed or reset it.
// A collector never sends us anything, so readable means end of stream
// (stray bytes are read and dropped).
bool StreamPeerGone(int fd)
{
    for (;;) {
        pollfd p = {fd, POLLIN | POLLRDHUP, 0};
        int rc = poll(&p, 1, 0);
        if (rc < 0) return errno != EINTR;
        if (rc == 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
        char buffer[512];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// CEF escaping of both field kinds: a backslash before a backslash and before
// the kind's own separator ("|" in the prefix, "=" in extension values), and
// line breaks as the two characters backslash-r / backslash-n (CR LF is one
// break), so that no field can end the message early for a collector that
// splits its input into lines.
template <typename CharT>
std::basic_string<CharT> EscapeCef(const std::basic_string<CharT>& text, CharT separator)
{
    std::basic_string<CharT> out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        CharT c = text[i];
        if (c == CharT('\\') || c == separator) {
            out += CharT('\\');
            out += c;
        } else if (c == CharT('\r')) {
            out += CharT('\\');
            if (i + 1 < text.size() && text[i + 1] == CharT('\n')) {
                out += CharT('n');  // CR LF is one line break
                ++i;
            } else {
                out += CharT('r');
            }
        } else if (c == CharT('\n')) {
            out += CharT('\\');
            out += CharT('n');
        } else {
            out += c;
        }
    }
    return out;
}

template <typename CharT>
std::basic_string<CharT> EscapePrefix(const std::basic_string<CharT>& text)
{
    return EscapeCef(text, CharT('|'));
}

template <typename CharT>
std::basic_string<CharT> EscapeExtension(const std::basic_string<CharT>& text)
{
    return EscapeCef(text, CharT('='));
}

}  // namespace

// A destination as the sender thread sees it; a new generation for every
// configuration change.
struct CSyslogger::Destination
{
    Config config;
    uint64_t generation = 0;
    std::string where;  // "tcp host:port", for log lines
};

// State shared by the owner and its sender thread. The sender thread holds it
// by shared_ptr, so a thread given up by Close can finish on its own.
struct CSyslogger::Shared
{
    struct Item
    {
        std::shared_ptr<const Destination> destination;
        std::string wire;  // framed for the transport
    };

    std::string name;  // UTF-8, for log lines
    int wakeFd = -1;   // eventfd: interrupts the sender thread's socket waits

    std::mutex mutex;                 // guards everything below; never held while blocking or logging
    std::condition_variable work;     // a message, a connect request, a stop, a destination change
    std::condition_variable stopped;  // the current sender thread left
    std::deque<Item> queue;
    size_t queuedBytes = 0;
    uint64_t inFlight = 0;  // 1 while the sender thread holds a message
    uint64_t sent = 0;
    uint64_t dropped = 0;
    uint64_t unreportedDrops = 0;  // queue-full drops not yet in a log line
    bool dropReported = false;
    Clock::time_point lastDropReport;
    std::shared_ptr<const Destination> latest;
    Tuning tuning;
    bool connectWanted = false;
    bool retryNow = false;
    uint64_t connectedGeneration = 0;  // destination of the sender's open connection, 0 for none
    uint64_t senderId = 0;             // the sender thread that may act; an older one was given up
    bool senderExited = true;
    bool stopping = false;
    Clock::time_point stopDeadline;

    ~Shared()
    {
        if (wakeFd >= 0) close(wakeFd);
    }
    void Wake()
    {
        uint64_t one = 1;
        if (wakeFd >= 0 && write(wakeFd, &one, sizeof(one)) < 0) {
            // the counter is full: a wake-up is pending anyway
        }
    }
    void DrainWake()
    {
        uint64_t value;
        if (wakeFd >= 0 && read(wakeFd, &value, sizeof(value)) < 0) {
            // nothing pending
        }
    }

    void Run(uint64_t id);
    int Wait(int fd, short events, Clock::time_point deadline, Clock::time_point staleDeadline,
             uint64_t generation, uint64_t id);
    int Connect(const Destination& destination, uint64_t id, int& fd, std::string& why);
    int SendAll(int fd, const std::string& data, const Destination& destination, uint64_t id);
    bool ReportDropsLocked(std::string& line, bool atOnce = false);
};

// Waits until fd is ready for events. Returns 0 when ready, ETIMEDOUT at the
// deadline (or at staleDeadline once the destination is no longer the
// current one), ECANCELED when this sender was given up or Close's delivery
// time is over, or an errno value.
int CSyslogger::Shared::Wait(int fd, short events, Clock::time_point deadline,
                             Clock::time_point staleDeadline, uint64_t generation, uint64_t id)
{
    for (;;) {
        Clock::time_point until = deadline;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (senderId != id) return ECANCELED;
            if (latest->generation != generation) until = std::min(until, staleDeadline);
            if (stopping) {
                if (Clock::now() >= stopDeadline) return ECANCELED;
                if (stopDeadline < until) until = stopDeadline;
            }
        }
        if (Clock::now() >= until) return until == deadline || until == staleDeadline ? ETIMEDOUT : ECANCELED;
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int rc = poll(p, 2, std::max(1, RemainingMs(until)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (p[1].revents & POLLIN) DrainWake();
        if (p[0].revents) return 0;
    }
}

// Resolves the destination and connects a non-blocking socket to it. Returns
// 0 with fd set, or an error with why set to a line for the log. Resolving
// cannot be interrupted; connecting gives up after kConnectTimeoutMs.
int CSyslogger::Shared::Connect(const Destination& destination, uint64_t id, int& fd, std::string& why)
{
    const Config& config = destination.config;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = config.tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::string service = std::to_string(config.port);
    addrinfo* addresses = nullptr;
    int rc = getaddrinfo(config.host.c_str(), service.c_str(), &hints, &addresses);
    if (rc != 0) {
        int error = rc == EAI_SYSTEM ? errno : 0;
        why = "cannot resolve " + destination.where + ": " + (error ? ErrorText(error) : gai_strerror(rc));
        return error ? error : EHOSTUNREACH;
    }

    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    int lastError = 0;
    fd = -1;
    for (addrinfo* a = addresses; a; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (config.tcp && (error == EINPROGRESS || error == EINTR)) {
                error = Wait(s, POLLOUT, deadline, deadline, destination.generation, id);
                if (error == 0) {
                    socklen_t length = sizeof(error);
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                }
            }
        }
        if (error == 0) {
            if (config.tcp) {
                // Unacknowledged data on a vanished peer breaks the connection
                // as a stalled stream does.
                unsigned int timeout = kStallTimeoutMs;
                setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout));
            }
            fd = s;
            break;
        }
        lastError = error;
        close(s);
        if (error == ETIMEDOUT || error == ECANCELED) break;
    }
    freeaddrinfo(addresses);
    if (fd >= 0) return 0;
    if (lastError == ETIMEDOUT)
        why = "cannot connect to " + destination.where + ": no answer within " +
              std::to_string(kConnectTimeoutMs) + " ms";
    else
        why = "cannot connect to " + destination.where + ": " + ErrorText(lastError ? lastError : ENOTCONN) +
              " (errno " + std::to_string(lastError ? lastError : ENOTCONN) + ")";
    return lastError ? lastError : ENOTCONN;
}

// Hands all bytes to the kernel on a non-blocking socket. Returns 0 or an
// errno value (ETIMEDOUT for a stalled stream, ECANCELED when given up); a
// datagram must go out whole (EMSGSIZE otherwise).
int CSyslogger::Shared::SendAll(int fd, const std::string& data, const Destination& destination, uint64_t id)
{
    const bool datagram = !destination.config.tcp;
    size_t sent = 0;
    Clock::time_point progress = Clock::now();
    do {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            if (datagram) return static_cast<size_t>(n) == data.size() ? 0 : EMSGSIZE;
            sent += static_cast<size_t>(n);
            progress = Clock::now();
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        int error =
            Wait(fd, POLLOUT, progress + std::chrono::milliseconds(kStallTimeoutMs),
                 progress + std::chrono::milliseconds(kStaleStallTimeoutMs), destination.generation, id);
        if (error != 0) return error;
    } while (sent < data.size());
    return 0;
}

// With the lock held: takes the queue-full drops not yet reported into a log
// line when the last report is old enough (or at once).
bool CSyslogger::Shared::ReportDropsLocked(std::string& line, bool atOnce)
{
    Clock::time_point now = Clock::now();
    if (unreportedDrops == 0) return false;
    if (!atOnce && dropReported && now - lastDropReport < std::chrono::milliseconds(kDropReportMs))
        return false;
    line = "syslog " + name + ": queue full (" + std::to_string(queue.size()) + " messages waiting), " +
           std::to_string(unreportedDrops) + " messages dropped since the last report, " +
           std::to_string(dropped) + " in all";
    unreportedDrops = 0;
    dropReported = true;
    lastDropReport = now;
    return true;
}

// The sender thread: takes messages in order and delivers each, retrying a
// failed one with back-off, until Close stops it or gives it up.
void CSyslogger::Shared::Run(uint64_t id)
{
    InstallWxLogTargetForThread();
    pthread_setname_np(pthread_self(), "orv-syslog");

    int fd = -1;
    std::shared_ptr<const Destination> link;  // destination of fd
    std::optional<Item> current;
    int attempts = 0;  // failed attempts on current
    int failures = 0;  // failed attempts in a row
    uint64_t failureGeneration = 0;
    Clock::time_point retryAt = Clock::now();
    auto closeLink = [&] {
        if (fd >= 0) close(fd);
        fd = -1;
        link.reset();
    };

    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (senderId != id) break;  // given up: Close settled the counts
        Clock::time_point now = Clock::now();
        if (retryNow) {
            retryNow = false;
            retryAt = now;
        }
        if (stopping && now >= stopDeadline) {
            uint64_t lost = queue.size() + (current ? 1 : 0);
            if (lost == 0) break;
            dropped += lost;
            queue.clear();
            queuedBytes = 0;
            inFlight = 0;
            current.reset();
            int timeoutMs = tuning.closeTimeoutMs;
            lock.unlock();
            LogWarning(kComponent,
                       wxString::Format("syslog %s: %llu messages not delivered within %d ms of "
                                        "closing, dropped",
                                        Utf8(name), static_cast<unsigned long long>(lost), timeoutMs));
            lock.lock();
            break;
        }
        if (!current && !queue.empty()) {
            current = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= current->wire.size();
            inFlight = 1;
            attempts = 0;
        }
        if (current && attempts > 0 && current->destination->generation != latest->generation) {
            // It had its attempt; the destination it was meant for is gone.
            ++dropped;
            std::string where = current->destination->where;
            current.reset();
            inFlight = 0;
            lock.unlock();
            LogWarning(kComponent, wxString::Format("syslog %s: message for %s dropped after the destination "
                                                    "changed",
                                                    Utf8(name), Utf8(where)));
            lock.lock();
            continue;
        }

        std::shared_ptr<const Destination> target;
        if (current)
            target = current->destination;
        else if (connectWanted && !stopping && !latest->config.host.empty() &&
                 !(link && link->generation == latest->generation))
            target = latest;
        if (!target) {
            if (fd >= 0 && link->generation != latest->generation) {  // an old destination
                closeLink();
                connectedGeneration = 0;
            }
            if (stopping) break;
            work.wait(lock);
            continue;
        }
        if (now < retryAt) {
            work.wait_until(lock, stopping ? std::min(retryAt, stopDeadline) : retryAt);
            continue;
        }
        int retryMinMs = tuning.retryMinMs;
        int retryMaxMs = tuning.retryMaxMs;
        lock.unlock();

        // The attempt, without the lock.
        std::string why;
        if (fd >= 0 && link->generation != target->generation) closeLink();
        if (fd >= 0 && current && target->config.tcp && StreamPeerGone(fd)) {
            // Collectors close idle connections: nothing was lost, open a new one.
            ORV_TRACE(kComponent, __FILE__, "syslog %s: collector closed the connection", Utf8(name));
            closeLink();
        }
        int error = 0;
        bool connecting = fd < 0;
        if (connecting) {
            error = Connect(*target, id, fd, why);
            if (error == 0) link = target;
            lock.lock();
            if (senderId != id) break;  // resolving may have outlasted Close
            if (error == 0) connectedGeneration = target->generation;
            lock.unlock();
        }
        if (error == 0 && current) {
            error = SendAll(fd, current->wire, *target, id);
            if (error != 0 && error != ECANCELED)
                why = "cannot send to " + target->where + ": " +
                      (error == ETIMEDOUT ? std::string("the collector stopped taking data")
                                          : ErrorText(error) + " (errno " + std::to_string(error) + ")");
        }

        lock.lock();
        if (senderId != id) break;  // given up: Close settled the counts
        connectedGeneration = fd >= 0 ? link->generation : 0;
        if (error == 0) {
            std::string report;
            bool recovered = failures > 0;
            int failed = failures;
            failures = 0;
            if (current) {
                ++sent;
                current.reset();
                inFlight = 0;
            } else {
                connectWanted = false;
            }
            bool drops = ReportDropsLocked(report);
            lock.unlock();
            if (recovered)
                LogInfo(kComponent,
                        wxString::Format("syslog %s: delivering to %s again after %d failed attempts",
                                         Utf8(name), Utf8(target->where), failed));
            else if (connecting)
                ORV_TRACE(kComponent, __FILE__, "syslog %s: connected to %s", Utf8(name),
                          Utf8(target->where));
            if (drops) LogWarning(kComponent, Utf8(report));
            lock.lock();
            continue;
        }
        if (error == EMSGSIZE) {
            // Cannot be sent at all: retrying would stop the queue for good.
            ++dropped;
            size_t size = current ? current->wire.size() : 0;
            current.reset();
            inFlight = 0;
            lock.unlock();
            LogError(kComponent,
                     wxString::Format("syslog %s: message of %lu bytes too large for %s, dropped", Utf8(name),
                                      static_cast<unsigned long>(size), Utf8(target->where)));
            lock.lock();
            continue;
        }
        closeLink();
        connectedGeneration = 0;
        if (error == ECANCELED) continue;  // given up, or Close's time is over: the loop settles it
        if (current) ++attempts;
        if (target->generation != failureGeneration) {
            failures = 0;
            failureGeneration = target->generation;
        }
        ++failures;
        long long delayMs = static_cast<long long>(retryMinMs) << std::min(failures - 1, 30);
        if (delayMs > retryMaxMs) delayMs = retryMaxMs;
        retryAt = Clock::now() + std::chrono::milliseconds(delayMs);
        int failed = failures;
        lock.unlock();
        if (failed == 1)
            LogError(kComponent, wxString::Format("syslog %s: %s", Utf8(name), Utf8(why)));
        else
            ORV_TRACE(kComponent, __FILE__, "syslog %s: %s", Utf8(name), Utf8(why));
        ORV_TRACE(kComponent, __FILE__, "syslog %s: attempt %d failed, next in %lld ms", Utf8(name), failed,
                  delayMs);
        lock.lock();
    }
    if (fd >= 0) close(fd);
    if (senderId == id) {
        connectedGeneration = 0;
        senderExited = true;
        stopped.notify_all();
    }
}

CSyslogger::CSyslogger(const wxString& name, const CDom& dom)
    : m_name(name), m_dom(dom), m_shared(std::make_shared<Shared>())
{
    m_hostName = LocalHostName();
    ReadConfig(m_config, m_tuning);
    SetDestination();
    m_shared->name = m_name.utf8_string();
    m_shared->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_shared->latest = m_destination;
    m_shared->tuning = m_tuning;
}

CSyslogger::~CSyslogger()
{
    Close();
}

void CSyslogger::SetDestination()
{
    auto destination = std::make_shared<Destination>();
    destination->config = m_config;
    destination->generation = m_destination ? m_destination->generation + 1 : 1;
    std::string host =
        m_config.host.find(':') != std::string::npos ? "[" + m_config.host + "]" : m_config.host;
    destination->where =
        std::string(m_config.tcp ? "tcp " : "udp ") + host + ":" + std::to_string(m_config.port);
    m_destination = destination;
}

void CSyslogger::ReadConfig(Config& config, Tuning& tuning) const
{
    // "app.syslog.<name>.<key>" first, then "app.syslog.<key>". A value that
    // is empty or not usable counts as not set.
    std::vector<wxString> prefixes;
    if (!m_name.empty()) prefixes.push_back("app.syslog." + m_name + ".");
    prefixes.push_back("app.syslog.");

    auto text = [&](const char* key, wxString& value) {
        for (const wxString& prefix : prefixes) {
            wxString v;
            if (m_dom.Get(prefix + key, v)) {
                v.Trim(true).Trim(false);
                if (!v.empty()) {
                    value = v;
                    return true;
                }
            }
        }
        return false;
    };
    auto integer = [&](const char* key, long long& value) {
        for (const wxString& prefix : prefixes) {
            long long n = 0;
            if (m_dom.Get(prefix + key, n)) {
                value = n;
                return true;
            }
            wxString v;
            if (m_dom.Get(prefix + key, v)) {
                v.Trim(true).Trim(false);
                if (!v.empty() && v.ToLongLong(&n, 10)) {
                    value = n;
                    return true;
                }
                if (!v.empty())
                    ORV_TRACE(kComponent, __FILE__, "syslog %s: ignoring %s%s \"%s\" (not a number)", m_name,
                              prefix, key, v);
            }
        }
        return false;
    };

    config = Config();
    wxString host;
    if (text("host", host)) {
        // "[::1]" is accepted for an IPv6 address.
        if (host.length() > 2 && host[0] == '[' && host.Last() == ']') host = host.Mid(1, host.length() - 2);
        config.host = host.utf8_string();
    }

    long long n = 0;
    config.port = kDefaultPort;
    if (integer("port", n)) {
        if (n >= 1 && n <= 65535)
            config.port = static_cast<int>(n);
        else
            ORV_TRACE(kComponent, __FILE__, "syslog %s: port %lld out of range, using %d", m_name, n,
                      kDefaultPort);
    }

    wxString protocol;
    config.tcp = false;
    if (text("protocol", protocol)) {
        protocol.MakeLower();
        if (protocol == "tcp")
            config.tcp = true;
        else if (protocol != "udp")
            ORV_TRACE(kComponent, __FILE__, "syslog %s: unknown protocol \"%s\", using udp", m_name,
                      protocol);
    }

    config.rfc = kDefaultRfc;
    if (integer("rfc", n)) {
        if (n == 3164 || n == 5424)
            config.rfc = static_cast<int>(n);
        else
            ORV_TRACE(kComponent, __FILE__, "syslog %s: unknown rfc %lld, using %d", m_name, n, kDefaultRfc);
    }

    config.facility = kDefaultFacility;
    if (integer("facility", n)) {
        if (n >= 0 && n <= 23)
            config.facility = static_cast<int>(n);
        else
            ORV_TRACE(kComponent, __FILE__, "syslog %s: facility %lld out of range, using %d", m_name, n,
                      kDefaultFacility);
    }

    config.format = kDefaultFormat;
    if (integer("format", n)) {
        if (n >= 1 && n <= 1000000)
            config.format = static_cast<int>(n);
        else
            ORV_TRACE(kComponent, __FILE__, "syslog %s: format %lld not valid, using %d", m_name, n,
                      kDefaultFormat);
    }

    // Queue and retry limits: out of range values are clamped.
    tuning = Tuning();
    auto limit = [&](const char* key, long long low, long long high, auto& value) {
        if (!integer(key, n)) return;
        long long clamped = std::min(std::max(n, low), high);
        if (clamped != n)
            ORV_TRACE(kComponent, __FILE__, "syslog %s: %s %lld out of range, using %lld", m_name, key, n,
                      clamped);
        value = static_cast<typename std::remove_reference<decltype(value)>::type>(clamped);
    };
    limit("queueMessages", 1, 1000000, tuning.queueMessages);
    limit("queueBytes", 65536, 1LL << 30, tuning.queueBytes);
    limit("retryMinMs", 1, 3600000, tuning.retryMinMs);
    limit("retryMaxMs", 1, 3600000, tuning.retryMaxMs);
    limit("closeTimeoutMs", 0, 600000, tuning.closeTimeoutMs);
    if (tuning.retryMaxMs < tuning.retryMinMs) tuning.retryMaxMs = tuning.retryMinMs;
}

bool CSyslogger::UpdateConfig()
{
    Config config;
    Tuning tuning;
    ReadConfig(config, tuning);
    m_tuning = tuning;
    bool changed = !(config == m_config);
    if (changed) {
        ORV_TRACE(kComponent, __FILE__,
                  "syslog %s: configuration changed to %s %s:%d rfc %d facility %d format %d", m_name,
                  config.tcp ? "tcp" : "udp", Utf8(config.host), config.port, config.rfc, config.facility,
                  config.format);
        m_config = config;
        SetDestination();
    }
    Shared& shared = *m_shared;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.tuning = tuning;
        if (changed) {
            shared.latest = m_destination;
            shared.connectWanted = false;
            shared.retryNow = true;
        }
    }
    if (changed) {
        shared.work.notify_all();
        shared.Wake();
    }
    return IsConfigured();
}

bool CSyslogger::IsConfigured() const
{
    return !m_config.host.empty();
}

bool CSyslogger::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->connectedGeneration == m_destination->generation;
}

int CSyslogger::GetFormat() const
{
    return m_config.format;
}

int CSyslogger::GetRfc() const
{
    return m_config.rfc;
}

CSyslogger::Counters CSyslogger::GetCounters() const
{
    Shared& shared = *m_shared;
    std::lock_guard<std::mutex> lock(shared.mutex);
    Counters counters;
    counters.sent = shared.sent;
    counters.dropped = shared.dropped;
    counters.queued = shared.queue.size() + shared.inFlight;
    return counters;
}

bool CSyslogger::StartSender()
{
    if (m_thread.joinable()) return true;
    Shared& shared = *m_shared;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        id = ++shared.senderId;
        shared.senderExited = false;
        shared.stopping = false;
    }
    try {
        std::shared_ptr<Shared> keep = m_shared;
        m_thread = std::thread([keep, id] { keep->Run(id); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.senderExited = true;
        }
        LogSysError(kComponent, wxString::Format("syslog %s: cannot start the sender thread", m_name),
                    e.code().value());
        return false;
    }
    return true;
}

bool CSyslogger::Open()
{
    if (!IsConfigured()) {
        ORV_TRACE(kComponent, __FILE__, "syslog %s: no host configured", m_name);
        return false;
    }
    if (!StartSender()) return false;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->connectWanted = true;
    }
    m_shared->work.notify_all();
    return true;
}

void CSyslogger::Close()
{
    if (!m_thread.joinable()) return;
    Shared& shared = *m_shared;
    Clock::time_point giveUp;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stopping = true;
        shared.stopDeadline = Clock::now() + std::chrono::milliseconds(m_tuning.closeTimeoutMs);
        shared.retryNow = true;  // one more attempt at once, even during a back-off
        giveUp = shared.stopDeadline + std::chrono::milliseconds(kExitGraceMs);
    }
    shared.work.notify_all();
    shared.Wake();

    bool exited;
    uint64_t lost = 0;
    std::string drops;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        exited = shared.stopped.wait_until(lock, giveUp, [&] { return shared.senderExited; });
        if (!exited) {
            // Caught where it cannot be interrupted (the system resolver): it
            // leaves on its own once it sees it was given up.
            ++shared.senderId;
            lost = shared.queue.size() + shared.inFlight;
            shared.dropped += lost;
            shared.queue.clear();
            shared.queuedBytes = 0;
            shared.inFlight = 0;
            shared.senderExited = true;
            shared.connectedGeneration = 0;
        }
        shared.stopping = false;
        shared.connectWanted = false;
        shared.ReportDropsLocked(drops, true);
    }
    if (!drops.empty()) LogWarning(kComponent, Utf8(drops));
    if (exited) {
        m_thread.join();
    } else {
        m_thread.detach();
        LogWarning(kComponent,
                   wxString::Format("syslog %s: sender thread did not stop within %d ms of closing "
                                    "(resolver not answering?); %llu messages dropped",
                                    m_name, m_tuning.closeTimeoutMs, static_cast<unsigned long long>(lost)));
    }
}

std::string CSyslogger::FormatFrame(const char* text, size_t length, int severity) const
{
    if (severity < 0) severity = 0;
    if (severity > 7) severity = 7;
    int pri = m_config.facility * 8 + severity;
    std::string host = HeaderToken(m_hostName, kMaxHostName);
    std::string app = HeaderToken(m_name.utf8_string(), kMaxAppName);
    long pid = static_cast<long>(getpid());

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm parts;
    char head[512];
    if (m_config.rfc == 3164) {
        localtime_r(&seconds, &parts);
        snprintf(head, sizeof(head), "<%d>%s %2d %02d:%02d:%02d %s %s[%ld]: ", pri,
                 kMonths[parts.tm_mon % 12], parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                 host.c_str(), app.c_str(), pid);
    } else {
        gmtime_r(&seconds, &parts);
        snprintf(head, sizeof(head), "<%d>1 %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s %ld - - ", pri,
                 parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                 parts.tm_sec, static_cast<int>(now.tv_nsec / 1000000), host.c_str(), app.c_str(), pid);
    }
    std::string frame(head);
    if (text && length) frame.append(text, length);
    return frame;
}

bool CSyslogger::Send(const char* text, size_t length, int severity)
{
    if (!IsConfigured()) {
        ORV_TRACE(kComponent, __FILE__, "syslog %s: not configured, message dropped", m_name);
        return false;
    }
    std::string frame = FormatFrame(text, length, severity);
    std::string wire;
    if (!m_config.tcp) {
        wire.swap(frame);
    } else if (m_config.rfc == 3164) {
        // Line framing: a line break inside the message would split it.
        for (char& c : frame)
            if (c == '\n' || c == '\r') c = ' ';
        wire.swap(frame);
        wire += '\n';
    } else {
        wire = std::to_string(frame.size());
        wire += ' ';
        wire += frame;
    }

    Shared& shared = *m_shared;
    bool started = StartSender();
    bool queued = false;
    bool report = false;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (started && shared.queue.size() < m_tuning.queueMessages &&
            shared.queuedBytes + wire.size() <= m_tuning.queueBytes) {
            shared.queuedBytes += wire.size();
            shared.queue.push_back(Shared::Item{m_destination, std::move(wire)});
            queued = true;
        } else {
            ++shared.dropped;
            ++shared.unreportedDrops;
            report = shared.ReportDropsLocked(line);
        }
    }
    if (!queued) {
        if (report) LogWarning(kComponent, Utf8(line));
        errno = ENOBUFS;
        return false;
    }
    shared.work.notify_one();
    return true;
}

void CSyslogger::AppendHeaderCEF(std::string& out) const
{
    out += "CEF:0|Orv|orv-agent|";
    out += EscapeCEFPrefix(std::string(ORV_VERSION));
    out += '|';
}

void CSyslogger::AppendHostIdentityCEF(std::string& out, int format) const
{
    out += "dvchost=";
    out += EscapeCEFExtension(m_hostName);
    if (format >= 2) {
        out += " dvcpid=";
        out += std::to_string(static_cast<long>(getpid()));
        wxString guid;
        if (m_dom.Get("app.agentGuid", guid)) {
            guid.Trim(true).Trim(false);
            if (!guid.empty()) {
                out += " deviceExternalId=";
                out += EscapeCEFExtension(guid.utf8_string());
            }
        }
    }
}

std::string CSyslogger::EscapeCEFPrefix(const std::string& text)
{
    return EscapePrefix(text);
}

std::string CSyslogger::EscapeCEFExtension(const std::string& text)
{
    return EscapeExtension(text);
}

wxString CSyslogger::EscapeCEFPrefix(const wxString& text)
{
    return wxString(EscapePrefix(text.ToStdWstring()));
}

wxString CSyslogger::EscapeCEFExtension(const wxString& text)
{
    return wxString(EscapeExtension(text.ToStdWstring()));
}

}  // namespace OrvCore
