/*
 * Exercises a socket layer with Windows-style calls and error numbers that runs on the system's
 * own descriptors. In most tests the peer helpers build a loopback connection with plain system
 * calls, and one end is cast to SOCKET and handed to the layer, so the other end checks the result
 * independently. The layer keeps one last-error code per thread, which a failure sets and a later
 * success clears. It must therefore be read right after the call under test, before a WsSocket
 * destructor or another layer call replaces it.
 */
#include "platform/winsock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "tests/platform/winsock_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using peer::Fd;

// The cast drops fractions, so 599.9 ms counts as 599. A check for at least 600 therefore passes
// only after the full wait, and the steady clock keeps it immune to changes of the system time.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The port is given in host order. Port 0 is valid for bind and lets the system pick a free one,
// which peer::PortOf then reads back.
sockaddr_in Loopback4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Only reinterprets the address in place, so the argument must outlive the call that uses the
// pointer.
const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Closes a layer socket at the end of a scope.
struct WsSocket {
  SOCKET s = INVALID_SOCKET;
  explicit WsSocket(SOCKET v) : s(v) {}
  ~WsSocket() {
    // Both values stand for "no socket" here, and closesocket on either would fail and overwrite
    // the last error.
    if (s != INVALID_SOCKET && s != 0) closesocket(s);
  }
  // A copy would close the same number twice, and by then the second close could hit a newer
  // socket that had been given that number.
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;
};

// ---- Start-up --------------------------------------------------------------------------

TEST(WsaStartup, ReportsVersionsAndFailsWhenAsked) {
  WSADATA data;
  // Counts successful start-ups only, because each one needs its own WSACleanup. By the end it is
  // 3: version 2.2, version 1.1, and the 2.2 that follows the forced failure.
  int started = 0;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  ++started;
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));

  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  ++started;
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));

  // Start-up errors are checked in the return value, not through WSAGetLastError.
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);

  // The hook fails exactly the next start-up.
  PlatWsaFailNextStartup(WSASYSNOTREADY);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
  // The same arguments work again, which shows that the failed call used up the hook.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  ++started;

  // Three cleanups balance the three start-ups and the fourth must fail. This holds only while no
  // other start-up is outstanding in the process.
  for (int i = 0; i < started; ++i) EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// ---- Handles ---------------------------------------------------------------------------

// 0 means "no socket" to the component, so no socket may ever be 0, and none
// may take standard output or error either.
TEST(SocketHandles, NeverOnLowDescriptorsAndCloseOnExec) {
  // Standard input comes back whatever the test's outcome.
  struct StdinClosed {
    // The initializer runs before the constructor's body, so descriptor 0 is saved at 3 or higher
    // before it is closed. If 0 was already closed, saved is -1 and the destructor leaves it
    // closed.
    int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    StdinClosed() { ::close(0); }
    ~StdinClosed() {
      if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
      }
    }
  } closed;
  // With 0 free, the system's next new descriptor would be 0, which is the case the layer has to
  // handle.
  ASSERT_EQ(::fcntl(0, F_GETFD), -1);

  struct Kind {
    int family, type;
  };
  for (const Kind& k :
       {Kind{AF_INET, SOCK_STREAM}, Kind{AF_INET, SOCK_DGRAM}, Kind{AF_INET6, SOCK_STREAM}}) {
    WsSocket s(ws2::socket(k.family, k.type, 0));
    // Must come before the check against 2, since INVALID_SOCKET is a huge unsigned value that
    // would pass it.
    ASSERT_NE(s.s, INVALID_SOCKET);
    EXPECT_GT(s.s, 2u) << "family " << k.family << " type " << k.type;
    EXPECT_TRUE(::fcntl(static_cast<int>(s.s), F_GETFD) & FD_CLOEXEC);
    // Moving a socket to a higher number must also close the low one. A leftover copy would occupy
    // 0 and spoil the next round.
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 must be free again";
  }

  // accept hands out sockets too.
  WsSocket listener(ws2::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in any = Loopback4(0);
  ASSERT_EQ(ws2::bind(listener.s, Sa(any), sizeof any), 0);
  ASSERT_EQ(ws2::listen(listener.s, 4), 0);
  const uint16_t port = peer::PortOf(static_cast<int>(listener.s));
  // Fd moves the client off 0 too, so 0 is free again when accept needs a number.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The connection completes in the listener's backlog before accept is called, so the accept
  // below finds it waiting and does not block.
  ASSERT_TRUE(peer::ConnectWithin(client.Get(), AF_INET, port, 5000));
  sockaddr_in from{};
  int fromLen = sizeof from;
  WsSocket accepted(ws2::accept(listener.s, reinterpret_cast<sockaddr*>(&from), &fromLen));
  ASSERT_NE(accepted.s, INVALID_SOCKET);
  EXPECT_GT(accepted.s, 2u);
  EXPECT_TRUE(::fcntl(static_cast<int>(accepted.s), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fromLen, static_cast<int>(sizeof from));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(SocketHandles, CloseRefusesWhatIsNoSocket) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The pipe end is an open, valid descriptor that is not a socket, so checking only that the
  // number is open would not be enough to refuse it.
  for (SOCKET bad : {SOCKET(0), SOCKET(1), INVALID_SOCKET, static_cast<SOCKET>(pipeFds[0])}) {
    WSASetLastError(0);
    EXPECT_EQ(closesocket(bad), SOCKET_ERROR) << bad;
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK) << bad;
  }
  EXPECT_NE(::fcntl(pipeFds[0], F_GETFD), -1) << "a pipe is not closed by closesocket";
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  const SOCKET s = ws2::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(closesocket(s), 0);
  // The loop above left WSAENOTSOCK behind, so 0 shows that success clears the code.
  EXPECT_EQ(WSAGetLastError(), 0);
  // Nothing has opened a descriptor since the first close, so the number is still unused and
  // cannot name another socket.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// ---- Error codes -----------------------------------------------------------------------

TEST(WsaLastError, MapsEachFailureAndClearsOnSuccess) {
  struct Case {
    const char* name;
    std::function<int()> op;  // returns the call's result
    int code;
  };
  // The helper closes its socket before returning, so the port is known but has no listener.
  const uint16_t refused = peer::RefusedPort(AF_INET);
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  Fd resetClient, resetServer;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &resetClient, &resetServer));
  Fd taken = peer::BoundSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(taken.Valid());
  Fd udpIn = peer::BoundSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(udpIn.Valid());

  // Made before the calls: closing a socket is a success that clears the code.
  WsSocket connecting(ws2::socket(AF_INET, SOCK_STREAM, 0));
  WsSocket binding(ws2::socket(AF_INET, SOCK_STREAM, 0));

  // The cases run in order and share the sockets above by reference. The second one leaves client
  // non-blocking for those after it.
  const std::vector<Case> cases = {
      {"connect to a closed port",
       [&] {
         sockaddr_in to = Loopback4(refused);
         return ws2::connect(connecting.s, Sa(to), sizeof to);
       },
       WSAECONNREFUSED},
      {"recv with nothing there on a non-blocking socket",
       [&] {
         ULONG on = 1;
         ioctlsocket(static_cast<SOCKET>(client.Get()), FIONBIO, &on);
         char b[4];
         // Only this result is returned. The server end has sent nothing, so the call has no data
         // to give.
         return ws2::recv(static_cast<SOCKET>(client.Get()), b, sizeof b, 0);
       },
       WSAEWOULDBLOCK},
      {"recv after the peer reset the connection",
       [&] {
         // Lingering switched on with a time of 0 makes close send a reset instead of an orderly
         // end, which recv would report as 0.
         linger hard{1, 0};
         ::setsockopt(resetServer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         resetServer.Reset();
         // Waits until the reset has reached this end.
         pollfd p{resetClient.Get(), POLLIN, 0};
         ::poll(&p, 1, 5000);
         char b[4];
         return ws2::recv(static_cast<SOCKET>(resetClient.Get()), b, sizeof b, 0);
       },
       WSAECONNRESET},
      {"bind to a port in use",
       [&] {
         // The port counts as in use although its owner is only bound and not listening.
         sockaddr_in at = Loopback4(peer::PortOf(taken.Get()));
         return ws2::bind(binding.s, Sa(at), sizeof at);
       },
       WSAEADDRINUSE},
      {"send on handle 0", [] { return ws2::send(0, "x", 1, 0); }, WSAENOTSOCK},
      {"ioctl other than FIONBIO",
       [&] {
         ULONG v = 0;
         // The system itself accepts FIONREAD on a socket, so the refusal has to come from the
         // layer.
         return ioctlsocket(static_cast<SOCKET>(client.Get()), FIONREAD, &v);
       },
       WSAEINVAL},
      {"negative send length",
       [&] { return ws2::send(static_cast<SOCKET>(client.Get()), "x", -1, 0); }, WSAEINVAL},
  };
  for (const Case& c : cases) {
    // No case expects 4242, so a call that fails without setting a code is noticed. For the first
    // case the code goes from 4242 to WSAECONNREFUSED, then to 0 after getsockname.
    WSASetLastError(4242);
    EXPECT_EQ(c.op(), SOCKET_ERROR) << c.name;
    EXPECT_EQ(WSAGetLastError(), c.code) << c.name;
    // Any later success clears the code.
    sockaddr_in self{};
    int len = sizeof self;
    // No case touches udpIn, so this call succeeds whatever state the case left its own sockets
    // in.
    ASSERT_EQ(ws2::getsockname(static_cast<SOCKET>(udpIn.Get()), reinterpret_cast<sockaddr*>(&self),
                               &len),
              0);
    EXPECT_EQ(WSAGetLastError(), 0) << c.name;
  }
}

TEST(WsaLastError, IsPerThread) {
  // Set on the main thread and read again at the end. The peer helper in between uses system calls
  // only, which leave the layer's code alone.
  WSASetLastError(777);
  const uint16_t refused = peer::RefusedPort(AF_INET);
  std::atomic<int> arrived{0};
  // A meeting point for two threads: each adds one and spins until the count is 2. Neither reads
  // its code before both have made their socket calls, so a code shared between threads would show
  // up as a wrong value.
  auto meet = [&] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  };
  int failedCode = -1;
  int okCode = -1;
  std::thread failing([&] {
    WsSocket s(ws2::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = Loopback4(refused);
    ws2::connect(s.s, Sa(to), sizeof to);
    meet();  // the other thread succeeds meanwhile
    // Must be read while s is still open, because its destructor's successful close would clear
    // the code.
    failedCode = WSAGetLastError();
  });
  std::thread succeeding([&] {
    // Starts from an error so that the 0 read later must come from the successful socket call.
    WSASetLastError(WSAEINVAL);
    WsSocket s(ws2::socket(AF_INET, SOCK_DGRAM, 0));
    meet();
    okCode = WSAGetLastError();
  });
  failing.join();
  succeeding.join();
  EXPECT_EQ(failedCode, WSAECONNREFUSED);
  EXPECT_EQ(okCode, 0);
  EXPECT_EQ(WSAGetLastError(), 777);
}

// ---- Sending and receiving ------------------------------------------------------------

TEST(Send, ToAPeerThatLeftFailsWithoutSigpipe) {
  ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  server.Reset();
  const SOCKET s = static_cast<SOCKET>(client.Get());
  char chunk[1024] = {};
  int result = 0;
  // The first send usually succeeds, because the data is only queued locally and the peer's reset
  // comes back afterwards. Up to 200 rounds of 10 ms give it about two seconds to arrive.
  for (int i = 0; i < 200 && result != SOCKET_ERROR; ++i) {
    result = ws2::send(s, chunk, sizeof chunk, 0);
    if (result != SOCKET_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  // Linux can report this failure as EPIPE, but callers must see the Windows code for a reset
  // connection.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(Recv, DatagramLongerThanBufferFailsWithMsgSize) {
  Fd in = peer::BoundSocket(AF_INET, SOCK_DGRAM);
  Fd out = peer::BoundSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(in.Valid() && out.Valid());
  sockaddr_in to = Loopback4(peer::PortOf(in.Get()));
  const char big[100] = "0123456789abcdefghij";
  // Both datagrams are queued before any read. The first is cut to 10 of its 100 bytes and the
  // other 90 are lost, so the next read must return "short" and not the remainder.
  ASSERT_EQ(::sendto(out.Get(), big, sizeof big, 0, Sa(to), sizeof to), 100);
  ASSERT_EQ(::sendto(out.Get(), "short", 5, 0, Sa(to), sizeof to), 5);

  char buf[10] = {};
  sockaddr_in from{};
  int fromLen = sizeof from;
  const SOCKET s = static_cast<SOCKET>(in.Get());
  EXPECT_EQ(ws2::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buf, sizeof buf), "0123456789") << "the buffer is filled";

  // The length is both input and output, so it is set back to the full size before each use.
  fromLen = sizeof from;
  EXPECT_EQ(ws2::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 5);
  EXPECT_EQ(fromLen, static_cast<int>(sizeof from));
  EXPECT_EQ(ntohs(from.sin_port), peer::PortOf(out.Get()));

  // A source address record shorter than the address is never overrun.
  ASSERT_EQ(::sendto(out.Get(), "again", 5, 0, Sa(to), sizeof to), 5);
  // Six marked bytes are passed as a record of 4. Bytes 0 to 3 may be written, while 4 and 5 must
  // keep 0xEE.
  unsigned char small[6];
  std::memset(small, 0xEE, sizeof small);
  int smallLen = 4;
  EXPECT_EQ(ws2::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(small), &smallLen), 5);
  // The system's own recvfrom would report the full address length of 16 here. The layer must not
  // claim more than the record holds.
  EXPECT_EQ(smallLen, 4);
  EXPECT_EQ(small[4], 0xEE);
  EXPECT_EQ(small[5], 0xEE);
}

TEST(Ioctl, FionbioSwitchesBlockingBothWays) {
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  const SOCKET s = static_cast<SOCKET>(client.Get());
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
  // Reads the flag from the descriptor itself, so the check does not depend on the layer's own
  // view.
  EXPECT_TRUE(::fcntl(client.Get(), F_GETFL) & O_NONBLOCK);
  ULONG off = 0;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
  EXPECT_FALSE(::fcntl(client.Get(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(ioctlsocket(s, FIONBIO, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// A thread blocked on a socket must wake when another thread closes it.
TEST(CloseSocket, WakesAThreadBlockedInRecv) {
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  // Ownership passes to closesocket. If client kept the number, its destructor would close it a
  // second time.
  const SOCKET s = static_cast<SOCKET>(client.Release());
  std::atomic<bool> returned{false};
  int result = 1;
  std::thread reader([&] {
    char b[16];
    result = ws2::recv(s, b, sizeof b, 0);
    returned = true;
  });
  // Gives the reader time to enter recv. The check that follows confirms it is still blocked
  // before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());
  // On Linux, closing a descriptor does not by itself wake a thread blocked in recv on it, so
  // closesocket has to do more than that.
  EXPECT_EQ(closesocket(s), 0);
  const auto start = Clock::now();
  // Polls for up to five seconds before joining, so that a recv that never wakes fails the test
  // instead of hanging it.
  while (!returned.load() && MsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned.load()) << "recv still blocked after closesocket";
  // The blocked call still holds the socket: data from the peer ends it.
  if (!returned.load()) ::send(server.Get(), "x", 1, MSG_NOSIGNAL);
  reader.join();
  // An end of stream (0) and an error are both accepted. A recv that ended only through the rescue
  // byte returns 1 and fails here too.
  EXPECT_LE(result, 0);
}

// ---- Interrupted calls -------------------------------------------------------------------

void OnSignal(int) {}

// Delivers SIGUSR1 (installed without SA_RESTART) to one thread now and then.
class Interrupter {
 public:
  // The handler is installed before the thread starts, because SIGUSR1 would by default end the
  // process. The target thread must outlive this object.
  explicit Interrupter(pthread_t target) : m_target(target) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked system call returns EINTR instead of resuming by itself, so the
    // layer's own retry is what gets tested.
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &m_old);
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!m_stop.load()) ::pthread_kill(m_target, SIGUSR1);
      }
    });
  }
  ~Interrupter() {
    // The order matters: stop, join, then restore the old action. Restoring first could let a late
    // signal meet the default action. The join may take up to about 50 ms while the thread
    // finishes its sleep.
    m_stop = true;
    m_thread.join();
    ::sigaction(SIGUSR1, &m_old, nullptr);
  }

 private:
  pthread_t m_target;
  struct sigaction m_old {};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST(Interrupted, SelectKeepsItsTimeOut) {
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  ws2::fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(static_cast<SOCKET>(client.Get()), &readSet);
  // With a signal about every 50 ms, a 600 ms wait is interrupted roughly eleven times. Giving up
  // on the first signal would end it far too early, and restarting the full time after each one
  // would never end it.
  timeval tv{0, 600 * 1000};
  int result;
  int64_t elapsed;
  {
    Interrupter signals(::pthread_self());
    const auto start = Clock::now();
    result = ws2::select(64, &readSet, nullptr, nullptr, &tv);
    // Taken inside the block, so the time spent joining the signal thread is not counted.
    elapsed = MsSince(start);
  }
  EXPECT_EQ(result, 0);
  EXPECT_GE(elapsed, 600);
  EXPECT_EQ(readSet.fd_count, 0u);
}

TEST(Interrupted, BlockingRecvWaitsForTheData) {
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  std::thread sender([&] {
    // The data comes after about seven signals, so recv must go back to waiting each time instead
    // of returning an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::send(server.Get(), "late", 4, MSG_NOSIGNAL);
  });
  char buf[8] = {};
  int result;
  {
    Interrupter signals(::pthread_self());
    result = ws2::recv(static_cast<SOCKET>(client.Get()), buf, sizeof buf, 0);
  }
  sender.join();
  EXPECT_EQ(result, 4);
  EXPECT_EQ(std::string(buf, 4), "late");
}

// ---- select and fd_set ----------------------------------------------------------------------

TEST(FdSet, HoldsFdSetSizeSocketsInOrder) {
  static_assert(FD_SETSIZE == 128);
  ws2::fd_set set;
  FD_ZERO(&set);
  // The numbers 100 to 227 fill all 128 places. They need not be open sockets, since the set only
  // stores values.
  for (SOCKET s = 100; s < 228; ++s) FD_SET(s, &set);
  FD_SET(100, &set);  // already there
  EXPECT_EQ(set.fd_count, 128u);
  FD_SET(5000, &set);  // one past the size is ignored, as on Windows
  EXPECT_EQ(set.fd_count, 128u);
  EXPECT_FALSE(FD_ISSET(5000, &set));
  EXPECT_TRUE(FD_ISSET(227, &set));

  // Socket 110 sits at index 10. Once it is removed, index 9 still holds 109 and 111 moves down
  // into index 10.
  FD_CLR(110, &set);
  EXPECT_EQ(set.fd_count, 127u);
  EXPECT_FALSE(FD_ISSET(110, &set));
  EXPECT_EQ(set.fd_array[9], 109u);
  EXPECT_EQ(set.fd_array[10], 111u) << "later sockets move up";
  FD_CLR(9999, &set);
  EXPECT_EQ(set.fd_count, 127u);
  // The same number was ignored while the set was full.
  FD_SET(5000, &set);
  EXPECT_TRUE(FD_ISSET(5000, &set)) << "room again after a removal";
}

// glibc's fd_set is a 1024-bit map; ours takes any descriptor value.
TEST(Select, ReportsASocketAboveDescriptor1024) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  // 2100 leaves room for a descriptor at 2000 or just above. Where the limit cannot be raised, the
  // test is skipped.
  if (lim.rlim_cur < 2100) {
    lim.rlim_cur = 2100;
    if (lim.rlim_max < 2100) lim.rlim_max = 2100;  // root may raise the hard limit
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  }
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  // A second descriptor for the same connection, numbered 2000 or higher, so the byte sent by the
  // server makes it readable.
  Fd high(::fcntl(client.Get(), F_DUPFD_CLOEXEC, 2000));
  ASSERT_GE(high.Get(), 2000);
  ASSERT_EQ(::send(server.Get(), "x", 1, MSG_NOSIGNAL), 1);

  Fd idleClient, idleServer;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &idleClient, &idleServer));
  ws2::fd_set readSet;
  FD_ZERO(&readSet);
  // The idle socket goes in first, so select has to drop the first entry and keep the second.
  FD_SET(static_cast<SOCKET>(idleClient.Get()), &readSet);
  FD_SET(static_cast<SOCKET>(high.Get()), &readSet);
  timeval tv{2, 0};
  // The first argument, 64, is far below the descriptor in the set, so it must not limit which
  // sockets are looked at.
  EXPECT_EQ(ws2::select(64, &readSet, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(static_cast<SOCKET>(high.Get()), &readSet));
  EXPECT_FALSE(FD_ISSET(static_cast<SOCKET>(idleClient.Get()), &readSet));
  high.Reset();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Select, CountsReadyOverAllSetsAndEmptiesThemOnTimeOut) {
  Fd client, server;
  ASSERT_TRUE(peer::ConnectedPair(AF_INET, &client, &server));
  const SOCKET s = static_cast<SOCKET>(client.Get());
  ws2::fd_set readSet, writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_SET(s, &readSet);
  FD_SET(s, &writeSet);
  // Reused for every select below. The system's own select on Linux writes the remaining time
  // back, but the later check for a full 300 ms needs this value to stay unchanged.
  timeval tv{0, 300 * 1000};
  EXPECT_EQ(ws2::select(64, &readSet, &writeSet, nullptr, &tv), 1) << "writable only";
  EXPECT_EQ(readSet.fd_count, 0u);
  EXPECT_TRUE(FD_ISSET(s, &writeSet));

  ASSERT_EQ(::send(server.Get(), "x", 1, MSG_NOSIGNAL), 1);
  // The previous select removed s from readSet because nothing was readable, so it must be added
  // again. It is still in writeSet.
  FD_SET(s, &readSet);
  EXPECT_EQ(ws2::select(64, &readSet, &writeSet, nullptr, &tv), 2) << "one socket, two sets";
  EXPECT_EQ(WSAGetLastError(), 0);

  char b;
  // Takes the byte with the system's recv so that the socket has nothing to read in the time-out
  // check.
  ASSERT_EQ(::recv(client.Get(), &b, 1, 0), 1);
  FD_SET(s, &readSet);
  const auto start = Clock::now();
  EXPECT_EQ(ws2::select(64, &readSet, nullptr, nullptr, &tv), 0);
  EXPECT_GE(MsSince(start), 300);
  EXPECT_EQ(readSet.fd_count, 0u);

  // A closed peer reads as readable (recv then gives 0).
  server.Reset();
  FD_SET(s, &readSet);
  EXPECT_EQ(ws2::select(64, &readSet, nullptr, nullptr, &tv), 1);
  EXPECT_EQ(ws2::recv(s, &b, 1, 0), 0);
}

TEST(Select, FailedConnectIsWritableWithItsErrorInSoError) {
  const uint16_t refused = peer::RefusedPort(AF_INET);
  WsSocket s(ws2::socket(AF_INET, SOCK_STREAM, 0));
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(s.s, FIONBIO, &on), 0);
  sockaddr_in to = Loopback4(refused);
  const int r = ws2::connect(s.s, Sa(to), sizeof to);
  // On loopback the refusal may arrive during connect itself. That is a correct result too, but it
  // leaves nothing to wait for.
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED) {
    SUCCEED() << "refused at once";
    return;
  }
  ASSERT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "a connect in progress";
  ws2::fd_set writeSet, exceptSet;
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  FD_SET(s.s, &writeSet);
  FD_SET(s.s, &exceptSet);
  timeval tv{5, 0};
  // The count is per set: 1 if the socket is only writable, 2 if it is also reported in exceptSet.
  EXPECT_GE(ws2::select(64, nullptr, &writeSet, &exceptSet, &tv), 1);
  EXPECT_TRUE(FD_ISSET(s.s, &writeSet));
  int err = 0;
  int len = sizeof err;
  ASSERT_EQ(ws2::getsockopt(s.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
  // The system stores its own number for the refusal, so getsockopt has to translate the value and
  // not just copy it.
  EXPECT_EQ(err, WSAECONNREFUSED) << "SO_ERROR gives the Windows number";
}

TEST(Select, RejectsEmptySetsAndClosedSockets) {
  ws2::fd_set empty;
  FD_ZERO(&empty);
  timeval tv{0, 0};
  // With no socket to wait for, the system's select would act as a plain sleep. Here both empty
  // and null sets are errors, even with a zero time-out.
  EXPECT_EQ(ws2::select(64, &empty, &empty, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(ws2::select(64, nullptr, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  const SOCKET s = ws2::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(closesocket(s), 0);
  ws2::fd_set gone;
  FD_ZERO(&gone);
  // Adding a closed number to the set works, since FD_SET does not check it. The failure must come
  // from select.
  FD_SET(s, &gone);
  EXPECT_EQ(ws2::select(64, &gone, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // The socket used with this is open and valid, so only the negative time can cause the error.
  timeval negative{-1, 0};
  Fd udp = peer::BoundSocket(AF_INET, SOCK_DGRAM);
  ws2::fd_set one;
  FD_ZERO(&one);
  FD_SET(static_cast<SOCKET>(udp.Get()), &one);
  EXPECT_EQ(ws2::select(64, &one, nullptr, nullptr, &negative), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// ---- Addresses and names -----------------------------------------------------------------

TEST(InetAddr, ParsesIpv4TextsOnly) {
  struct Case {
    const char* text;
    ULONG expected;
  };
  // Results are in network order. In "0x7f.1" the first part is hexadecimal and the last fills the
  // remaining 24 bits, giving 0x7F000001. Among the refused texts, 256 does not fit one byte and
  // "1.2.3.4.5" has a part too many.
  const Case cases[] = {
      {"1.2.3.4", htonl(0x01020304)},
      {"10.0.0.5", htonl(0x0A000005)},
      {"127.0.0.1", htonl(0x7F000001)},
      {"0x7f.1", htonl(0x7F000001)},
      {"", INADDR_NONE},
      {"1..2", INADDR_NONE},
      {"256.0.0.1", INADDR_NONE},
      {"host1", INADDR_NONE},
      {"1.2.3.4.5", INADDR_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(ws2::inet_addr(c.text), c.expected) << c.text;
  EXPECT_EQ(ws2::inet_addr(nullptr), INADDR_NONE);
}

TEST(Resolver, NumericLookupsAndWindowsErrorNumbers) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Rules out name lookups, so the test needs no name server and a text that is not an address
  // fails at once.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  ASSERT_EQ(ws2::getaddrinfo("127.0.0.1", "554", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  // Points into the list, so it must not be used after freeaddrinfo.
  const auto* a = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  EXPECT_EQ(ntohs(a->sin_port), 554);
  EXPECT_EQ(a->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  EXPECT_EQ(ws2::getnameinfo(list->ai_addr, static_cast<int>(list->ai_addrlen), host, sizeof host,
                             serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(serv, "554");
  char tiny[3];
  EXPECT_EQ(ws2::getnameinfo(list->ai_addr, static_cast<int>(list->ai_addrlen), tiny, sizeof tiny,
                             nullptr, 0, NI_NUMERICHOST),
            WSAEFAULT);
  ws2::freeaddrinfo(list);
  ws2::freeaddrinfo(nullptr);

  hints.ai_family = AF_INET6;
  list = nullptr;
  ASSERT_EQ(ws2::getaddrinfo("::1", "80", &hints, &list), 0);
  EXPECT_EQ(list->ai_family, AF_INET6);
  ws2::freeaddrinfo(list);

  // Drops the pointer to the freed list, so the null check below shows that a failed lookup
  // returns none.
  list = nullptr;
  EXPECT_EQ(ws2::getaddrinfo("not an address", nullptr, &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
}

TEST(FormatMessage, GivesOneLineTextsOfSystemCodes) {
  // The width mask asks for the text without line breaks of its own. The second call below omits
  // it and must end in "\r\n".
  const DWORD oneLine =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  struct Case {
    DWORD code;
    const char* contains;
  };
  // Each entry is only a fragment of the text. "nvalid argument" lacks its first letter so that
  // either case matches.
  const Case cases[] = {
      {WSAECONNREFUSED, "refused"},   {WSAETIMEDOUT, "timed out"},
      {WSAECONNRESET, "reset"},       {WSAEWOULDBLOCK, "unavailable"},
      {WSANOTINITIALISED, "started"}, {WSAHOST_NOT_FOUND, "not known"},
      {WSAEINVAL, "nvalid argument"}, {ERROR_INVALID_PARAMETER, "nvalid argument"},
  };
  for (const Case& c : cases) {
    char text[1024];
    const DWORD n = FormatMessageA(oneLine, nullptr, c.code, 0, text, sizeof text, nullptr);
    ASSERT_GT(n, 0u) << c.code;
    // The returned length excludes the terminator.
    EXPECT_EQ(n, std::strlen(text)) << c.code;
    EXPECT_NE(std::string(text).find(c.contains), std::string::npos) << c.code << ": " << text;
    EXPECT_EQ(std::string(text).find_first_of("\r\n"), std::string::npos) << c.code;
  }

  char text[1024];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNREFUSED, 0, text,
                                 sizeof text, nullptr);
  // Also keeps n - 2 below from wrapping round, as n is unsigned.
  ASSERT_GT(n, 2u);
  EXPECT_EQ(std::string(text).substr(n - 2), "\r\n") << "system texts end a line without a width";

  struct Failure {
    DWORD flags, code, size;
    DWORD lastError;
  };
  // In order: a code without a text, a buffer of 5 characters that is too small, and two flag
  // combinations the layer refuses. Each returns 0 and leaves its reason in GetLastError.
  const Failure failures[] = {
      {oneLine, 4242, sizeof text, ERROR_MR_MID_NOT_FOUND},
      {oneLine, WSAECONNREFUSED, 5, ERROR_INSUFFICIENT_BUFFER},
      {FORMAT_MESSAGE_FROM_STRING, WSAECONNREFUSED, sizeof text, ERROR_INVALID_PARAMETER},
      {oneLine | FORMAT_MESSAGE_ALLOCATE_BUFFER, WSAECONNREFUSED, sizeof text,
       ERROR_INVALID_PARAMETER},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(FormatMessageA(f.flags, nullptr, f.code, 0, text, f.size, nullptr), 0u) << f.code;
    EXPECT_EQ(GetLastError(), f.lastError) << f.code;
  }
}

}  // namespace
