#pragma once

// For socket and TLS tests: an I/O service run by two threads, completions that can be waited on,
// and a connected pair of TCP socket objects over loopback.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/asio/tcpSocketObjectAsio.h"

namespace Brask {
namespace System {
namespace Testing {

class IoThreads {
public:
   IoThreads();
   ~IoThreads();
   boost::asio::io_context &Io() { return _io; }

private:
   boost::asio::io_context _io;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
   std::vector<std::thread> _threads;
};

// One completion: what it delivered, and whether the object's lock was free while it ran.
class Completion {
public:
   WaitCompletion Wait(LockableObject *object = nullptr);
   IoCompletion Io(LockableObject *object = nullptr);
   // False when nothing arrived within 30 seconds.
   bool WaitDone();
   boost::system::error_code Error();
   size_t Count();
   int Calls();
   bool LockedInside();

private:
   void Record(LockableObject *object, const boost::system::error_code &error, size_t count);

   std::mutex _mutex;
   std::condition_variable _changed;
   int _calls = 0;
   boost::system::error_code _error;
   size_t _count = 0;
   bool _lockedInside = false;
};

// An acceptor whose bound address and descriptor a test can read.
class ProbeAcceptor : public TCPAcceptorObjectAsio {
public:
   using TCPAcceptorObjectAsio::TCPAcceptorObjectAsio;
   boost::asio::ip::tcp::endpoint Bound() { return _acceptor.local_endpoint(); }
   int Fd() { return _acceptor.native_handle(); }
};

struct TcpPair {
   Ref<ProbeAcceptor> acceptor;
   Ref<TCPSocketObjectAsio> client;
   Ref<TCPSocketObjectAsio> server;
};

// Listens on the loopback address of the family, connects a client and accepts it; fails the
// calling test when a step fails.
TcpPair ConnectLoopback(boost::asio::io_context &io, bool v6 = false);

// An integer socket option as the system reports it.
int GetIntOption(int fd, int level, int name);

}  // namespace Testing
}  // namespace System
}  // namespace Brask
