// The syslog sender against a resolver that does not answer.
//
// This test program interposes getaddrinfo (the sender's library calls the
// first definition in the process, which is this one): the name
// "stuck-resolver.test" waits until a test releases it and then resolves as
// 127.0.0.1; every other name goes to the C library unchanged.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/Dom.h"
#include "core/Syslogger.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;

namespace {

const char* const kStuckName = "stuck-resolver.test";

struct StuckResolver
{
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;  // calls inside the resolver now
    int calls = 0;    // calls for the stuck name so far
};

StuckResolver& Resolver()
{
    static StuckResolver* resolver = new StuckResolver();  // never destroyed: a sender thread may be inside
    return *resolver;
}

}  // namespace

// Visible to the libraries of the process although the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** result)
{
    typedef int (*Real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && strcmp(node, kStuckName) == 0) {
        StuckResolver& r = Resolver();
        std::unique_lock<std::mutex> lock(r.mutex);
        ++r.calls;
        ++r.waiting;
        r.changed.notify_all();
        r.changed.wait(lock, [&] { return r.released; });
        --r.waiting;
        r.changed.notify_all();
        node = "127.0.0.1";
    }
    return real(node, service, hints, result);
}

namespace {

const int kWaitMs = 5000;

class SyslogResolver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        StuckResolver& r = Resolver();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.released = false;
        r.calls = 0;
        ASSERT_EQ(0, r.waiting) << "a call of an earlier test is still inside the resolver";
        m_collector = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(0, bind(m_collector, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(0, getsockname(m_collector, reinterpret_cast<sockaddr*>(&address), &length));
        m_port = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        Release();
        WaitUntilNoneWaiting();
        if (m_collector >= 0) close(m_collector);
    }

    // Lets every call waiting in the resolver (and every later one) go on.
    void Release()
    {
        StuckResolver& r = Resolver();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.released = true;
        r.changed.notify_all();
    }
    bool WaitUntilCalled()
    {
        StuckResolver& r = Resolver();
        std::unique_lock<std::mutex> lock(r.mutex);
        return r.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return r.calls > 0; });
    }
    bool WaitUntilNoneWaiting()
    {
        StuckResolver& r = Resolver();
        std::unique_lock<std::mutex> lock(r.mutex);
        return r.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return r.waiting == 0; });
    }
    // Next datagram's message text (after the RFC 5424 header), or "" after timeoutMs.
    std::string Receive(int timeoutMs = kWaitMs)
    {
        pollfd p = {m_collector, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return std::string();
        char buffer[4096];
        ssize_t n = recv(m_collector, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::string();
        std::string datagram(buffer, static_cast<size_t>(n));
        size_t body = datagram.find(" - - ");
        return body == std::string::npos ? datagram : datagram.substr(body + 5);
    }

    CDom Settings()
    {
        CDom dom = CDom::CreateIsolated();
        dom.Set("app.syslog.host", kStuckName);
        dom.Set("app.syslog.port", m_port);
        dom.Set("app.syslog.protocol", "udp");
        dom.Set("app.syslog.closeTimeoutMs", 100);
        return dom;
    }

    int m_collector = -1;
    int m_port = -1;
};

}  // namespace

// Name resolution is the sender thread's work: Send returns while the
// resolver has not answered, and the messages go out, in order, once it does.
TEST_F(SyslogResolver, SendDoesNotWaitForTheResolver)
{
    CSyslogger sender("integrity", Settings());
    std::atomic<int> returned{0};
    std::thread caller([&] {
        for (int i = 0; i < 3; ++i) {
            sender.Send("message " + std::to_string(i), 5);
            ++returned;
        }
    });
    bool allReturned = OrvTest::WaitFor([&] { return returned == 3; }, std::chrono::milliseconds(kWaitMs));
    int returnedInTime = returned;
    EXPECT_TRUE(WaitUntilCalled());
    Release();  // lets a blocked Send go on so the test ends
    caller.join();
    ASSERT_TRUE(allReturned) << "Send waited for the resolver: " << returnedInTime << " of 3 calls returned";

    for (int i = 0; i < 3; ++i) EXPECT_EQ("message " + std::to_string(i), Receive()) << "message " << i;
}

// Close never hangs on a sender thread caught in the resolver: it gives the
// thread up after its close time, counts what was queued as dropped, and the
// thread, once the resolver answers, leaves without sending.
TEST_F(SyslogResolver, CloseDoesNotWaitForTheResolver)
{
    CSyslogger sender("integrity", Settings());
    std::atomic<bool> closed{false};
    std::thread owner([&] {
        sender.Send(std::string("never sent"), 5);
        sender.Close();
        closed = true;
    });
    bool closedInTime = OrvTest::WaitFor([&] { return closed.load(); }, std::chrono::milliseconds(kWaitMs));
    EXPECT_TRUE(WaitUntilCalled());
    uint64_t dropped = sender.GetDroppedCount();
    Release();
    owner.join();
    ASSERT_TRUE(closedInTime) << "Close waited for the resolver";
    EXPECT_EQ(1u, dropped);
    EXPECT_EQ(0u, sender.GetQueuedCount());
    EXPECT_TRUE(WaitUntilNoneWaiting());
    EXPECT_EQ("", Receive(300)) << "a sender thread that was given up sent its message";

    // The sender starts a new thread on the next Send.
    EXPECT_TRUE(sender.Send(std::string("after the close"), 5));
    EXPECT_EQ("after the close", Receive());
}
