#pragma once

// Host names and ports into TCP endpoints, looked up with getaddrinfo through asio's resolver
// service: synchronously on the caller's thread, or on the service's background thread with the
// completion brought back to a work queue. A listener for "localhost" gets loopback addresses only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tamsk/lib/brask/asio/socketAddressResolver.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class TCPAddressResolver : public SocketAddressResolver, public LockableObjectImpl {
public:
   using Endpoint = boost::asio::ip::tcp::endpoint;

   // On a thread of no pool: WrongThreadException "Wrong Thread". passive: for a listener.
   TCPAddressResolver(const std::string &host, int port, bool passive);
   ~TCPAddressResolver() override;

   void Resolve() override;
   void AsyncResolve(const ResolveCompletion &done) override;
   // localBinding must be TCP binding information (TypeMismatchException otherwise).
   bool GetNextSocket(BindingInfo *localBinding, Ref<StreamSocketObject> &out) override;
   // IPv6 endpoints have priority 10, IPv4 ones 1.
   bool GetNextAcceptor(Ref<SocketAcceptorObject> &out, SocketFactory &socketFactory, int &priority) override;
   void Cancel() override;

   // "<resolver p:0x%1, '%2:%3'>".
   std::string ToString() const override;

   int GetFlags() const { return _flags; }

protected:
   // Stands in for an answer of the system, which tests cannot choose.
   void SetResults(std::vector<Endpoint> results) {
      _results = std::move(results);
      _nextIndex = 0;
   }

private:
   void Advance();
   void StoreResults(const boost::asio::ip::tcp::resolver::results_type &results);
   void LogIfSlow(const char *name, int64_t start) const;

   boost::asio::io_context &_io;
   boost::asio::ip::tcp::resolver _resolver;
   int _flags;
   std::string _host;
   std::string _service;
   std::vector<Endpoint> _results;
   size_t _nextIndex = 0;
   Ref<WorkQueue> _completionQueue;
};

}  // namespace System
}  // namespace Brask
