#pragma once

// A loopback listener whose first accepts fail as a full descriptor table makes them fail (EMFILE)
// while the process still has descriptors to spare: the error path then runs where the sanitizers
// can check every object it touches (the undefined-behaviour checker needs descriptors of its own
// to look at an object's type, and reports sound objects as bad ones without them).

#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "tamsk/lib/brask/asio/socketAddressResolver.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/asio/tcpSocketObjectAsio.h"

namespace Brask {
namespace System {
namespace Testing {

class AcceptFailingAcceptor : public TCPAcceptorObjectAsio {
public:
   AcceptFailingAcceptor(boost::asio::io_context &io, int port, int failures)
       : TCPAcceptorObjectAsio(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port))),
         failuresLeft(failures) {}

   void AsyncAccept(StreamSocketObject *peer, const WaitCompletion &done) override {
      if (failuresLeft.fetch_sub(1) > 0) {
         boost::asio::post(_acceptor.get_executor(), [done] { done(boost::asio::error::no_descriptors); });
         return;
      }
      TCPAcceptorObjectAsio::AsyncAccept(peer, done);
   }

   std::atomic<int> failuresLeft;
};

// Yields the one failing acceptor, on 127.0.0.1 and the port (0: one the system chooses).
class AcceptFailingResolver : public SocketAddressResolver, public ObjectImpl {
public:
   AcceptFailingResolver(int port, int failures)
       : _io(GetStreamEnvironment().GetIoService()), _acceptor(new AcceptFailingAcceptor(_io, port, failures)) {}

   void Resolve() override {}
   void AsyncResolve(const ResolveCompletion &done) override {
      GetStreamEnvironment().PostCompletion(nullptr, 0, [done](Exception *, int32_t) { done({}); });
   }
   bool GetNextSocket(BindingInfo *, Ref<StreamSocketObject> &) override { return false; }
   bool GetNextAcceptor(Ref<SocketAcceptorObject> &out, SocketFactory &socketFactory, int &priority) override {
      if (_given) {
         return false;
      }
      _given = true;
      out = _acceptor;
      boost::asio::io_context *io = &_io;
      socketFactory = [io](Ref<StreamSocketObject> &socket) {
         socket = Ref<StreamSocketObject>(new TCPSocketObjectAsio(*io, boost::asio::ip::tcp::v4()));
      };
      priority = 1;
      return true;
   }
   void Cancel() override {}
   std::string ToString() const override { return "<failing accepts>"; }

private:
   boost::asio::io_context &_io;
   Ref<AcceptFailingAcceptor> _acceptor;
   bool _given = false;
};

}  // namespace Testing
}  // namespace System
}  // namespace Brask
