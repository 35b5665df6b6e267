// What the library asks of the platform it runs on, checked there (under Wine for Windows): Asio
// itself on loopback, threads that used the library ending with their loops, and on Windows the
// thread_local objects of an ending thread destroyed in their own storage; writes made for a C
// library on the loop that cannot raise SIGPIPE.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/pump.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/event_loop_asio.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;

namespace {

// Asio's own loopback echo, accept, connect, read, write and a timer in one io_context: what the
// transport is built on works on this platform.
TEST(Platform, AsioEchoesOverLoopbackAndItsTimerFires) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket serverSide(io), client(io);
  std::array<char, 64> serverBuffer{}, clientBuffer{};
  const std::string text = "hello over loopback";
  std::string echoed;
  acceptor.async_accept(serverSide, [&](const asio::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    serverSide.async_read_some(asio::buffer(serverBuffer),
                               [&](const asio::error_code& e, std::size_t n) {
                                 ASSERT_FALSE(e) << e.message();
                                 asio::async_write(serverSide, asio::buffer(serverBuffer.data(), n),
                                                   [](const asio::error_code&, std::size_t) {});
                               });
  });
  client.async_connect(acceptor.local_endpoint(), [&](const asio::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_write(client, asio::buffer(text), [&](const asio::error_code& e, std::size_t) {
      ASSERT_FALSE(e) << e.message();
      asio::async_read(client, asio::buffer(clientBuffer.data(), text.size()),
                       [&](const asio::error_code& r, std::size_t n) {
                         ASSERT_FALSE(r) << r.message();
                         echoed.assign(clientBuffer.data(), n);
                       });
    });
  });
  // The clock starts before the timer does: the timer's 50 ms count from its construction.
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(io, 50ms);
  bool fired = false;
  timer.async_wait([&](const asio::error_code& ec) { fired = !ec; });
  io.run_for(10s);
  EXPECT_EQ(echoed, text);
  EXPECT_TRUE(fired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

/// On a thread of its own: a server, two clients, a broadcast relayed, everything dropped with
/// connections still draining; the thread then ends, and its EventLoop with it.
void ServeAndCallThenEnd(std::atomic<bool>& worked) {
  tolvern::test::ServerWithPeers site;
  tolvern::test::RecordingClient a, b;
  if (!a.ConnectTo(site.port) || !b.ConnectTo(site.port)) return;
  tolvern::Timer raising =
      tolvern::EventLoop::Current().Every(1ms, [&] { site.server->RaiseMessages(); });
  a.socket->SendMessage(1001, "to all", true);
  worked = tolvern::test::PumpUntil([&] { return b.received.size() == 1; });
}

// Threads that used the library end, and their loops (and Asio's threads behind them) with them.
TEST(Platform, AThreadThatUsedTheLibraryEnds) {
  std::atomic<bool> worked{false};
  std::thread thread([&] { ServeAndCallThenEnd(worked); });
  thread.join();
  EXPECT_TRUE(worked);
}

#if defined(_WIN32)
// A thread made with CreateThread, not through the C++ runtime, ends its thread_local objects
// under the system's loader lock: the EventLoop must not wait for Asio's threads there.
DWORD WINAPI ThreadMadeWithCreateThread(LPVOID worked) {
  ServeAndCallThenEnd(*static_cast<std::atomic<bool>*>(worked));
  return 0;
}

TEST(Platform, AThreadMadeWithCreateThreadEnds) {
  std::atomic<bool> worked{false};
  const HANDLE thread =
      ::CreateThread(nullptr, 0, &ThreadMadeWithCreateThread, &worked, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(::WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the thread did not end";
  ::CloseHandle(thread);
  EXPECT_TRUE(worked);
}
#endif

#if !defined(_WIN32)
bool SigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

struct PipeWrite {
  int fd = -1;
  ssize_t written = 0;
  int error = 0;
  bool blockedInside = false;
};

void WriteToPipe(void* arg) {
  auto* write = static_cast<PipeWrite*>(arg);
  write->blockedInside = SigpipeBlocked();
  write->written = ::write(write->fd, "x", 1);
  write->error = errno;
}

void Throw(void*) {
  throw std::runtime_error("thrown inside");
}

// A write(2) to a pipe nobody reads would end the process with SIGPIPE (its default action):
// inside CallWithoutSigpipe it fails with EPIPE, the signal it raised is taken back, and the
// thread's mask is as it was afterwards, also when the function throws.
TEST(Platform, CallWithoutSigpipeSparesTheProcessAndRestoresTheMask) {
  ASSERT_FALSE(SigpipeBlocked());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  PipeWrite write;
  write.fd = ends[1];
  tolvern::CallWithoutSigpipe(&WriteToPipe, &write);
  ::close(ends[1]);
  EXPECT_TRUE(write.blockedInside);
  EXPECT_EQ(write.written, -1);
  EXPECT_EQ(write.error, EPIPE);
  EXPECT_FALSE(SigpipeBlocked());
  EXPECT_FALSE(SigpipePending());

  EXPECT_THROW(tolvern::CallWithoutSigpipe(&Throw, nullptr), std::runtime_error);
  EXPECT_FALSE(SigpipeBlocked());
}
#else
void CountCall(void* calls) {
  ++*static_cast<int*>(calls);
}

// Winsock's writes raise no signal: the function is only called.
TEST(Platform, CallWithoutSigpipeCallsTheFunction) {
  int calls = 0;
  tolvern::CallWithoutSigpipe(&CountCall, &calls);
  EXPECT_EQ(calls, 1);
}
#endif

#if defined(__MINGW32__) && defined(__GNUC__) && !defined(__clang__)
// mingw-w64's GCC keeps thread_local objects in emulated TLS, each in a block of the heap whose
// address sits just before the object. The library makes sure a thread's objects are destroyed
// before that storage is freed (platform_winsock.cpp); a freed block would fail HeapValidate.
struct StorageWatch {
  bool* intact = nullptr;
  ~StorageWatch() {
    void* const block = reinterpret_cast<void* const*>(this)[-1];
    HANDLE heaps[64];
    const DWORD count = ::GetProcessHeaps(64, heaps);
    bool allocated = false;
    for (DWORD i = 0; i < count && i < 64; ++i)
      allocated = allocated || ::HeapValidate(heaps[i], 0, block);
    if (intact) *intact = allocated;
  }
};

TEST(Platform, ThreadLocalObjectsAreDestroyedInTheirOwnStorage) {
  bool intact = false;
  std::thread([&] {
    thread_local StorageWatch watch;
    watch.intact = &intact;
  }).join();
  EXPECT_TRUE(intact) << "a thread_local object was destroyed after its storage was freed";
}
#endif

}  // namespace
