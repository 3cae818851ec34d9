/*
 * Runs SocketAPI against real sockets, mostly on loopback, with the peer helpers playing the other
 * end. Connect tests check the result together with the handle left behind, and compare
 * peer::OpenFdCount before and after to find sockets left open. Elapsed time tells an immediate
 * failure from a time-out, as both give 0. The TimedIo fixture connects a pair for the send and
 * receive tests, and the multicast delivery test runs in a network namespace of its own.
 */
#include "support/socket_api.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/winsock_peer.h"
#include "tests/support/trace_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using peer::Fd;

// The steady clock does not jump with the system time, and the cast rounds down, so a result of
// 1000 means at least a full second has passed.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The caller's handle, closed at the end of a scope.
struct Handle {
  SOCKET s = 0;
  Handle() = default;
  explicit Handle(SOCKET v) : s(v) {}
  ~Handle() {
    // Both 0 and INVALID_SOCKET stand for no socket. A test that closes the socket itself must set
    // s to 0 first, or it is closed a second time here.
    if (s != 0 && s != INVALID_SOCKET) closesocket(s);
  }
  // A copy would close the same socket twice, and by then the number could belong to another one.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

int SockOpt(SOCKET s, int name) {
  // Stays -1 when the query fails, so a failure cannot pass for the expected option value.
  int value = -1;
  int len = sizeof value;
  ws2::getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &len);
  return value;
}

bool NonBlocking(SOCKET s) { return ::fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK; }

bool Connected(SOCKET s) {
  sockaddr_storage ss;
  int len = sizeof ss;
  // getpeername fails on a socket without a peer; the address it fills in is not used.
  return ws2::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

std::string Sized(size_t length, const std::string& tail) {
  return std::string(length - tail.size(), '0') + tail;
}

// ---- Pure functions -----------------------------------------------------------------------

TEST(IsNumericHost, DigitsAndDotsOnly) {
  struct Case {
    const char* host;
    int expected;
  };
  // The check looks at characters, not at validity: "1..2" and the empty text count as numeric
  // (2), while one trailing blank is enough for 1.
  const Case cases[] = {
      {"", 2},      {"1.2.3.4", 2}, {"10.0.0.5", 2}, {"1..2", 2},
      {"host1", 1}, {"::1", 1},     {"1.2.3.4a", 1}, {"10.0.0.5 ", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketAPI::IsNumericHost(c.host), c.expected) << c.host;
}

TEST(SockAddrIn, FillsFamilyPortAndAddress) {
  struct Case {
    const char* text;
    WORD port;
    ULONG address;
  };
  // Addresses are in network byte order. Text that is no address gives INADDR_NONE, but family and
  // port are still filled in, so callers have to look at the address itself.
  const Case cases[] = {
      {"10.0.0.5", 554, htonl(0x0A000005)},
      {"127.0.0.1", 80, htonl(INADDR_LOOPBACK)},
      {"1..2", 9, INADDR_NONE},
      {"", 1, INADDR_NONE},
  };
  for (const Case& c : cases) {
    const SockAddrIn a(c.text, c.port);
    EXPECT_EQ(a.sin_family, AF_INET) << c.text;
    EXPECT_EQ(a.sin_port, htons(c.port)) << c.text;
    EXPECT_EQ(a.sin_addr.s_addr, c.address) << c.text;
    for (unsigned char z : a.sin_zero) EXPECT_EQ(z, 0) << c.text;
  }
}

TEST(GetHostByName, ResolvesIntoTheCallersRecord) {
  sockaddr_in a{};
  ASSERT_EQ(SocketAPI::GetHostByName("localhost", 8080, &a), 1);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(a.sin_port, htons(8080));
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // Numeric texts resolve without any lookup; leading zeros make the first
  // field octal (0127 is 87).
  const std::string longest = Sized(127, "127.0.0.1");
  ASSERT_EQ(SocketAPI::GetHostByName(longest.c_str(), 1, &a), 1);
  // Octal 0127 is 64 + 16 + 7 = 87, or 0x57, which becomes the first byte of the address.
  EXPECT_EQ(a.sin_addr.s_addr, htonl(0x57000001));

  // One character more used to be cut to the text above and resolve to that
  // other address.
  const std::string tooLong = Sized(128, "127.0.0.12");
  sockaddr_in untouched{};
  // A marker value: if it is still 77 after the failed call, the port in the caller's record was
  // left alone.
  untouched.sin_port = 77;
  EXPECT_EQ(SocketAPI::GetHostByName(tooLong.c_str(), 1, &untouched), 0);
  EXPECT_EQ(untouched.sin_port, 77);
  EXPECT_EQ(SocketAPI::GetHostByName("", 1, &a), 0);
}

// ---- IPv4 connect ---------------------------------------------------------------------------

TEST(ConnectIpv4, ReachesALoopbackListenerByAddressAndName) {
  // The first host is numeric, the second needs a name lookup; both must end at the same listener.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Fd listener = peer::Listener(AF_INET);
    ASSERT_TRUE(listener.Valid());
    Handle h;
    // Plants an old error, so the 0 expected below shows that a successful connect clears it.
    WSASetLastError(4242);
    ASSERT_EQ(
        SocketAPI::connect(&h.s, host, peer::PortOf(listener.Get()), SocketAPI::kKindTcp, 0, 3, 0),
        1)
        << host;
    // Descriptors 0 to 2 are normally the standard streams, so a real new socket lies above them.
    EXPECT_GT(h.s, 2u);
    EXPECT_TRUE(NonBlocking(h.s)) << "later sends and receives wait with select";
    EXPECT_EQ(WSAGetLastError(), 0);
    EXPECT_TRUE(peer::AcceptWithin(listener.Get(), 2000).Valid()) << host;
  }
}

TEST(ConnectIpv4, UsesTheCallersSocketUnchanged) {
  Fd listener = peer::Listener(AF_INET);
  Handle h(ws2::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(h.s, INVALID_SOCKET);
  const SOCKET mine = h.s;
  ASSERT_EQ(SocketAPI::connect(&h.s, "127.0.0.1", peer::PortOf(listener.Get()), SocketAPI::kKindTcp,
                               0, 3, 0),
            1);
  // The same value must come back: a socket passed in is connected, not replaced, on this path.
  EXPECT_EQ(h.s, mine);
  EXPECT_TRUE(peer::AcceptWithin(listener.Get(), 2000).Valid());
}

// Every failure leaves the handle 0 and no socket open, the caller's own included.
TEST(ConnectIpv4, FailuresLeaveNoSocket) {
  TraceCapture trace;
  const uint16_t refused = peer::RefusedPort(AF_INET);
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    const char* traced;  // expected in the trace, or null
  };
  // The first three hosts yield no address, so they fail without a trace. Just the last one gets
  // as far as a refused connection and reports it.
  const Case cases[] = {
      {"empty host", "", refused, nullptr},
      {"numeric text that is no address", "1..2", refused, nullptr},
      {"numeric field above 255", "999.1.1.1", refused, nullptr},
      // Linux reports a refused connect as writable: only SO_ERROR tells.
      {"refused port", "127.0.0.1", refused, "WSAGetLastError is 10061. \n"},
  };
  for (const Case& c : cases) {
    for (bool callerSocket : {false, true}) {
      trace.Clear();
      // Counted before the caller's socket is made. Equal counts afterwards therefore require
      // connect to have closed that socket as well.
      const int before = peer::OpenFdCount();
      SOCKET h = callerSocket ? ws2::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : 0;
      const auto start = Clock::now();
      EXPECT_EQ(SocketAPI::connect(&h, c.host, c.port, SocketAPI::kKindTcp, 0, 5, 0), 0) << c.name;
      // The time-out is 5 s, so staying under 4 s shows that the failure itself ended the wait.
      EXPECT_LT(MsSince(start), 4000) << c.name << ": fails at once, not by the time-out";
      EXPECT_EQ(h, 0u) << c.name;
      EXPECT_EQ(peer::OpenFdCount(), before)
          << c.name << (callerSocket ? " (caller's socket)" : "");
      if (c.traced != nullptr) {
        EXPECT_NE(trace.Text().find(c.traced), std::string::npos) << trace.Text();
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
      } else {
        EXPECT_EQ(trace.Count(), 0) << c.name;
      }
    }
  }
}

TEST(ConnectSilentPeer, EndsByTheTimeOutOnBothPaths) {
  TraceCapture trace;
  struct Case {
    int family;
    const char* host;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    // A peer whose accept queue is full leaves new connection attempts unanswered, which forces
    // the time-out instead of a refusal.
    peer::SilentPeer silent;
    ASSERT_TRUE(silent.Start(c.family)) << c.host << ": could not fill the accept queue";
    trace.Clear();
    // Taken after the silent peer has started, so its own descriptors are part of the baseline.
    const int before = peer::OpenFdCount();
    SOCKET h = 0;
    const auto start = Clock::now();
    EXPECT_EQ(SocketAPI::connect(&h, c.host, silent.port, SocketAPI::kKindTcp, 0, 1, 0), 0);
    const int64_t elapsed = MsSince(start);
    // The time-out passed in is 1 s: the lower limit shows the wait was not cut short, and the
    // wide upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 1000) << c.host;
    EXPECT_LT(elapsed, 10000) << c.host << ": the time-out must bound the wait";
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(peer::OpenFdCount(), before) << c.host;
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << c.host;
    // The trace line with the host and the error text is checked for the IPv6 path alone.
    if (c.family == AF_INET6) {
      EXPECT_NE(trace.Text().find("SocketAPI::connect connect() to ::1 failed with error 10060: "),
                std::string::npos)
          << trace.Text();
    }
  }
}

// ---- IPv6 connect ---------------------------------------------------------------------------

TEST(ConnectIpv6, ReachesLoopbackAndStaysNonBlocking) {
  // A scope of 0 and a positive one must both reach loopback; negative values are covered by the
  // next test.
  for (int scope : {0, 3}) {
    Fd listener = peer::Listener(AF_INET6);
    ASSERT_TRUE(listener.Valid());
    Handle h;
    ASSERT_EQ(SocketAPI::connect(&h.s, "::1", peer::PortOf(listener.Get()), SocketAPI::kKindTcp,
                                 scope, 3, 0),
              1)
        << scope;
    EXPECT_GT(h.s, 2u);
    EXPECT_EQ(SockOpt(h.s, SO_DOMAIN), AF_INET6);
    EXPECT_TRUE(NonBlocking(h.s));
    EXPECT_TRUE(peer::AcceptWithin(listener.Get(), 2000).Valid());
  }
}

TEST(ConnectIpv6, NegativeScopeFailsAtOnce) {
  Fd listener = peer::Listener(AF_INET6);
  for (bool callerSocket : {false, true}) {
    // Taken before the caller's socket exists, so that socket too must be gone when connect fails.
    const int before = peer::OpenFdCount();
    SOCKET h = callerSocket ? ws2::socket(AF_INET6, SOCK_STREAM, 0) : 0;
    EXPECT_EQ(
        SocketAPI::connect(&h, "::1", peer::PortOf(listener.Get()), SocketAPI::kKindTcp, -1, 3, 0),
        0);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(peer::OpenFdCount(), before);
  }
  EXPECT_FALSE(peer::AcceptWithin(listener.Get(), 100).Valid()) << "nothing was connected";
}

TEST(ConnectIpv6, RefusedPortIsTracedWithAddressAndText) {
  TraceCapture trace;
  SOCKET h = 0;
  const auto start = Clock::now();
  EXPECT_EQ(
      SocketAPI::connect(&h, "::1", peer::RefusedPort(AF_INET6), SocketAPI::kKindTcp, 0, 5, 0), 0);
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_EQ(h, 0u);
  const std::regex line(
      R"(\?#\d+ ZUL: SocketAPI::connect connect\(\) to ::1 failed with error 10061: Connection refused\. \n)");
  // The whole trace has to match, so a second message would fail the test as well.
  EXPECT_TRUE(std::regex_match(trace.Text(), line)) << trace.Text();
}

// The path makes IPv6 sockets of its own; a caller's IPv4 socket must not leak.
TEST(ConnectIpv6, ReplacesACallersIpv4Socket) {
  Fd listener = peer::Listener(AF_INET6);
  Handle h(ws2::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // Here the caller's IPv4 socket is already counted. An unchanged number after the connect means
  // one socket was closed and one opened.
  const int before = peer::OpenFdCount();
  ASSERT_EQ(
      SocketAPI::connect(&h.s, "::1", peer::PortOf(listener.Get()), SocketAPI::kKindTcp, 0, 3, 0),
      1);
  // The family shows that the handle now names a different kind of socket than the one passed in.
  EXPECT_EQ(SockOpt(h.s, SO_DOMAIN), AF_INET6);
  EXPECT_EQ(peer::OpenFdCount(), before);
  EXPECT_TRUE(peer::AcceptWithin(listener.Get(), 2000).Valid());
}

// ---- Other kinds and the skip-resolve flag ---------------------------------------------------

TEST(ConnectUdpKind, MakesASocketAndSendsNothing) {
  // Bound to the port that the calls below are given, so a datagram sent to loopback would land
  // here.
  Fd watcher = peer::BoundSocket(AF_INET, SOCK_DGRAM);
  const uint16_t port = peer::PortOf(watcher.Get());
  struct Case {
    const char* host;
    int skipResolve;
  };
  // 10.0.0.5 is never contacted: this kind neither connects nor sends.
  for (const Case& c : {Case{"127.0.0.1", 0}, Case{"10.0.0.5", 0}, Case{"NAT:unused", 1}}) {
    Handle h;
    ASSERT_EQ(SocketAPI::connect(&h.s, c.host, port, SocketAPI::kKindUdp, 0, 1, c.skipResolve), 1)
        << c.host;
    EXPECT_GT(h.s, 2u);
    EXPECT_EQ(SockOpt(h.s, SO_TYPE), SOCK_DGRAM);
    EXPECT_FALSE(Connected(h.s)) << c.host;
  }
  pollfd p{watcher.Get(), POLLIN, 0};
  // poll gives 0 when nothing became readable within the 200 ms.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a datagram arrived";
}

TEST(ConnectSkipResolve, TcpNeedsAConnectedCallerSocket) {
  // Handle 0: nothing to connect, nothing made.
  const int before = peer::OpenFdCount();
  SOCKET none = 0;
  EXPECT_EQ(SocketAPI::connect(&none, "NAT:device", 80, SocketAPI::kKindTcp, 0, 1, 1), 0);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(peer::OpenFdCount(), before);

  // A socket connected by other means is taken as it is.
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  // Release hands the descriptor over to the Handle; if client kept it too, both would close it.
  Handle relayed(static_cast<SOCKET>(client.Release()));
  const SOCKET mine = relayed.s;
  EXPECT_EQ(SocketAPI::connect(&relayed.s, "NAT:device", 80, SocketAPI::kKindTcp, 0, 1, 1), 1);
  EXPECT_EQ(relayed.s, mine);

  // An unconnected one is no connection.
  SOCKET bare = ws2::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(SocketAPI::connect(&bare, "NAT:device", 80, SocketAPI::kKindTcp, 0, 1, 1), 0);
  EXPECT_EQ(bare, 0u);
  // The baseline was taken before the pair was made, so its two ends are the whole difference: the
  // bare socket must have been closed by the failed call.
  EXPECT_EQ(peer::OpenFdCount(), before + 2);  // the pair's two ends
}

TEST(ConnectOtherKind, DoesNothing) {
  const int before = peer::OpenFdCount();
  SOCKET h = 0;
  // Kind 3 returns 1 although the handle stays 0, so a result of 1 alone does not prove that there
  // is a socket.
  EXPECT_EQ(SocketAPI::connect(&h, "127.0.0.1", 80, 3, 0, 1, 0), 1);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(peer::OpenFdCount(), before);
}

// ---- Timed sends and receives ----------------------------------------------------------------

// A connection as the component makes it, with the peer's end.
class TimedIo : public ::testing::Test {
 protected:
  // Connecting through SocketAPI gives m_sock the same non-blocking state that the timed calls
  // meet in use. The listener closes when this returns; the accepted connection lives on in
  // m_peer. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    Fd listener = peer::Listener(AF_INET);
    ASSERT_TRUE(listener.Valid());
    ASSERT_EQ(SocketAPI::connect(&m_sock.s, "127.0.0.1", peer::PortOf(listener.Get()),
                                 SocketAPI::kKindTcp, 0, 3, 0),
              1);
    m_peer = peer::AcceptWithin(listener.Get(), 2000);
    ASSERT_TRUE(m_peer.Valid());
  }

  // m_sock is the end under test; m_peer is driven with plain system calls, so both ends do not
  // depend on the same code.
  Handle m_sock;
  Fd m_peer;
};

TEST_F(TimedIo, SendOfNothingGivesZero) {
  char b = 0;
  EXPECT_EQ(SocketAPI::sendTimeout(m_sock.s, &b, 0, 1), 0);
  EXPECT_EQ(SocketAPI::sendTimeout(m_sock.s, nullptr, 5, 1), 0);
}

TEST_F(TimedIo, SendsMoreThanTheSocketBuffersHoldToAReadingPeer) {
  const int small = 16 * 1024;
  ::setsockopt(static_cast<int>(m_sock.s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(m_peer.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 8 MiB is far more than the small buffers hold, so the call has to send in many parts and wait
  // for room between them.
  std::vector<char> data(8 * 1024 * 1024);
  // i * 7 alone repeats after 256 bytes. Adding i >> 12 shifts the pattern by one every 4096
  // bytes, so byte 0 is 0 and byte 4096 is 1, and lost or swapped pieces show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  std::vector<char> got;
  got.reserve(data.size());
  // Reading has to go on in parallel: the send cannot finish until the peer makes room.
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < data.size()) {
      const ssize_t n = ::recv(m_peer.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(SocketAPI::sendTimeout(m_sock.s, data.data(), static_cast<int>(data.size()), 5),
            static_cast<int>(data.size()));
  // Join before comparing, because the reader thread writes to got until it ends.
  reader.join();
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

TEST_F(TimedIo, SendToAPeerThatStopsReadingEndsByTheTimeOut) {
  const int small = 16 * 1024;
  ::setsockopt(static_cast<int>(m_sock.s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(m_peer.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<char> data(32 * 1024 * 1024, 'x');
  const auto start = Clock::now();
  // The result is 0 although the buffers took some of the data, so a caller cannot tell from it
  // how much was sent.
  EXPECT_EQ(SocketAPI::sendTimeout(m_sock.s, data.data(), static_cast<int>(data.size()), 1), 0);
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 10000);
}

TEST_F(TimedIo, SendAfterThePeerClosedFailsAndTheProcessLives) {
  ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
  m_peer.Reset();
  const char chunk[1024] = {};
  int result = 1;
  // The first sends after the close may still succeed, as the system takes the bytes before the
  // peer's reset arrives. Up to 200 tries with 10 ms pauses give the reset about 2 s.
  for (int i = 0; i < 200 && result != 0; ++i) {
    result = SocketAPI::sendTimeout(m_sock.s, chunk, sizeof chunk, 1);
    if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, 0);
}

TEST_F(TimedIo, ReceiveOfNothingEndsByTheTimeOut) {
  char buf[16];
  const auto start = Clock::now();
  EXPECT_EQ(SocketAPI::recvTimeout(m_sock.s, buf, sizeof buf, 1), 0);
  EXPECT_GE(MsSince(start), 1000);
  // A time-out and an orderly close both give 0 with no socket error; in these tests only the
  // elapsed time tells them apart.
  EXPECT_EQ(WSAGetLastError(), 0) << "a time-out is no socket error";
}

TEST_F(TimedIo, ReceiveAfterThePeerClosedGivesZeroAtOnce) {
  m_peer.Reset();
  char buf[16];
  const auto start = Clock::now();
  EXPECT_EQ(SocketAPI::recvTimeout(m_sock.s, buf, sizeof buf, 5), 0);
  // Under the 5 s time-out, so the close itself must have ended the wait.
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_EQ(WSAGetLastError(), 0) << "an orderly close is no socket error";
}

TEST_F(TimedIo, ReceiveTakesOneRecvOfAtMostTheCapacity) {
  std::string sent(100, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('A' + i % 26);
  ASSERT_EQ(::send(m_peer.Get(), sent.data(), sent.size(), MSG_NOSIGNAL), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of it arrives
  std::string got;
  char buf[40];
  // 100 bytes through a 40-byte buffer come as 40, 40 and 20: the last call returns what is there
  // instead of waiting to fill the buffer.
  for (int expected : {40, 40, 20}) {
    const int n = SocketAPI::recvTimeout(m_sock.s, buf, sizeof buf, 1);
    EXPECT_EQ(n, expected);
    if (n > 0) got.append(buf, n);
  }
  EXPECT_EQ(got, sent);
  const auto start = Clock::now();
  EXPECT_EQ(SocketAPI::recvTimeout(m_sock.s, buf, sizeof buf, 0), 0) << "0 s polls once";
  EXPECT_LT(MsSince(start), 500);
}

TEST_F(TimedIo, ReceiveWakesWhenAnotherThreadClosesTheSocket) {
  std::atomic<bool> returned{false};
  int result = -1;
  // The reader uses its own copy, because m_sock.s is set to 0 while that thread may still be
  // running.
  const SOCKET s = m_sock.s;
  std::thread reader([&] {
    char buf[16];
    result = SocketAPI::recvTimeout(s, buf, sizeof buf, 10);
    returned = true;
  });
  // Gives the reader time to enter its wait, so that the close meets a sleeping call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());
  const auto start = Clock::now();
  EXPECT_EQ(closesocket(s), 0);
  // The socket is closed already; clearing the handle keeps its destructor from closing it again.
  m_sock.s = 0;
  // The limit of 5 s is below the 10 s time-out of the receive, so waking by time-out does not
  // pass for waking by the close.
  while (!returned.load() && MsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned.load()) << "recvTimeout slept on after closesocket";
  // result is a plain int, and the join makes it safe to read.
  reader.join();
  EXPECT_EQ(result, 0);
}

// ---- Multicast ----------------------------------------------------------------------------------

TEST(ConnectUdpMulticast, GroupTextThatIsNoAddressFails) {
  const int before = peer::OpenFdCount();
  // Starts with a value other than 0, so the 0 expected below shows that the failed call cleared
  // the handle.
  SOCKET h = 12345;
  EXPECT_EQ(SocketAPI::connectUDP(&h, "not.a.group", 5004), 0);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(SocketAPI::connectUDP(&h, nullptr, 5004), 0);
  EXPECT_EQ(peer::OpenFdCount(), before);
}

// Joins happen only inside a namespace of the test's own, so no membership
// report leaves this machine.
TEST(ConnectUdpMulticast, MembersOnOnePortGetTheirOwnGroupsDatagrams) {
  // CI runs as root; without it the test fails rather than pass unseen.
  ASSERT_EQ(::geteuid(), 0u) << "a network namespace needs root";
  // The body runs in the new namespace, and its outcome comes back as text that must be empty for
  // the test to pass.
  const std::string error = peer::RunInNewNetns([] {
    const WORD port = 5004;
    Handle first, second, other;
    ASSERT_EQ(SocketAPI::connectUDP(&first.s, "239.255.10.1", port), 1);
    // A second socket on the same group and port can only be bound if connectUDP allows address
    // reuse.
    ASSERT_EQ(SocketAPI::connectUDP(&second.s, "239.255.10.1", port), 1) << "address reuse";
    ASSERT_EQ(SocketAPI::connectUDP(&other.s, "239.255.10.2", port), 1);

    Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sender.Valid());
    auto sendTo = [&](const char* group, const char* text) {
      const SockAddrIn to(group, port);
      return ::sendto(sender.Get(), text, std::strlen(text), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    // sendto returns the number of bytes sent, and the text has 6 characters.
    ASSERT_EQ(sendTo("239.255.10.1", "to-one"), 6);
    char buf[64];
    // Each member gets its own copy, so reading from the first does not take it from the second.
    for (SOCKET member : {first.s, second.s}) {
      const int n = SocketAPI::recvTimeout(member, buf, sizeof buf, 2);
      // A failed receive becomes an empty text, which keeps a negative length away from the string
      // constructor.
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to-one");
    }
    // A member of another group on the same port must not see that stream.
    EXPECT_EQ(SocketAPI::recvTimeout(other.s, buf, sizeof buf, 1), 0);

    ASSERT_EQ(sendTo("239.255.10.2", "to-two"), 6);
    const int n = SocketAPI::recvTimeout(other.s, buf, sizeof buf, 2);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to-two");
    // The datagram has already reached its proper member, so one poll with 0 s is enough to see
    // whether this group got a copy too.
    EXPECT_EQ(SocketAPI::recvTimeout(first.s, buf, sizeof buf, 0), 0);
  });
  EXPECT_EQ(error, "");
}

}  // namespace
