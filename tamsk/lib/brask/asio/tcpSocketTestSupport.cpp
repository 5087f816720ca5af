/*
 * Turns asynchronous socket operations into steps a test can wait for. The handlers built by Wait
 * and Io both end in Record, which stores the outcome under a mutex and wakes WaitDone; the
 * getters read that state under the same mutex. A handler keeps a bare pointer to its Completion,
 * which therefore has to outlive the operation. ConnectLoopback waits on two of them, so other
 * threads must already be running the io_context it is given.
 */
#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace Brask {
namespace System {
namespace Testing {

using boost::asio::ip::tcp;

// The guard counts as outstanding work; without it run() would return at once on an idle
// io_context and the threads would end.
IoThreads::IoThreads() : _guard(_io.get_executor()) {
   for (int i = 0; i < 2; ++i) {
      _threads.emplace_back([this] { _io.run(); });
   }
}

IoThreads::~IoThreads() {
   _guard.reset();
   // Makes run() return even with operations still pending, so the joins below cannot hang on
   // them.
   _io.stop();
   for (std::thread &thread : _threads) {
      thread.join();
   }
}

WaitCompletion Completion::Wait(LockableObject *object) {
   return [this, object](const boost::system::error_code &error) { Record(object, error, 0); };
}

IoCompletion Completion::Io(LockableObject *object) {
   return [this, object](const boost::system::error_code &error, size_t count) { Record(object, error, count); };
}

void Completion::Record(LockableObject *object, const boost::system::error_code &error, size_t count) {
   // Asked before _mutex is taken and on the completing thread, because the answer concerns that
   // thread.
   bool locked = object != nullptr && object->IsLockedByCurrentThread();
   std::lock_guard<std::mutex> lock(_mutex);
   ++_calls;
   _error = error;
   _count = count;
   _lockedInside = locked;
   _changed.notify_all();
}

bool Completion::WaitDone() {
   std::unique_lock<std::mutex> lock(_mutex);
   // The predicate also covers a completion that arrived before the wait began.
   return _changed.wait_for(lock, std::chrono::seconds(30), [this] { return _calls > 0; });
}

boost::system::error_code Completion::Error() {
   std::lock_guard<std::mutex> lock(_mutex);
   return _error;
}

size_t Completion::Count() {
   std::lock_guard<std::mutex> lock(_mutex);
   return _count;
}

int Completion::Calls() {
   std::lock_guard<std::mutex> lock(_mutex);
   return _calls;
}

bool Completion::LockedInside() {
   std::lock_guard<std::mutex> lock(_mutex);
   return _lockedInside;
}

TcpPair ConnectLoopback(boost::asio::io_context &io, bool v6) {
   TcpPair pair;
   const tcp::endpoint listen(v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                 : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                              0);
   pair.acceptor = Ref<ProbeAcceptor>(new ProbeAcceptor(io, listen));
   pair.acceptor->Open();
   // Port 0 leaves the choice to the system, so Bound() gives the client a usable port only after
   // this call.
   pair.acceptor->BindAndListen();
   pair.server = Ref<TCPSocketObjectAsio>(new TCPSocketObjectAsio(io, listen.protocol()));
   pair.client =
      Ref<TCPSocketObjectAsio>(new TCPSocketObjectAsio(io, listen.protocol(), tcp::endpoint(), pair.acceptor->Bound()));
   Completion accepted;
   Completion connected;
   pair.acceptor->AsyncAccept(pair.server.GetPtr(), accepted.Wait());
   pair.client->Open();
   pair.client->AsyncConnect(connected.Wait());
   EXPECT_TRUE(accepted.WaitDone());
   EXPECT_TRUE(connected.WaitDone());
   EXPECT_FALSE(accepted.Error()) << accepted.Error().message();
   EXPECT_FALSE(connected.Error()) << connected.Error().message();
   return pair;
}

int GetIntOption(int fd, int level, int name) {
   int value = -1;
   socklen_t length = sizeof value;
   if (getsockopt(fd, level, name, &value, &length) != 0) {
      return -1;
   }
   return value;
}

}  // namespace Testing
}  // namespace System
}  // namespace Brask
