/*
 * Runs the lookup, then hands out its endpoints one at a time as sockets to connect or as
 * acceptors. Resolve or a completed AsyncResolve fills _results, and GetNextSocket and
 * GetNextAcceptor take the entry at _nextIndex and call Advance. Advance empties the list after
 * the last entry, so an empty list is the one sign that nothing is left, and another lookup is
 * needed to go on.
 */
#include "tamsk/lib/brask/asio/tcpAddressResolver.h"

#include <netdb.h>
#include <strings.h>

#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/asio/tcpSocketObjectAsio.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {
namespace {

using boost::asio::ip::tcp;

constexpr int64_t kSlowLookupMicros = 1000000;

bool IsLocalhost(const std::string &host) { return strcasecmp(host.c_str(), "localhost") == 0; }

tcp ProtocolOf(const tcp::endpoint &endpoint) { return endpoint.address().is_v4() ? tcp::v4() : tcp::v6(); }

}  // namespace

// The flags are computed from the parameter, because _flags is initialised before _host.
TCPAddressResolver::TCPAddressResolver(const std::string &host, int port, bool passive)
    : _io(GetStreamEnvironment().GetIoService()),
      _resolver(_io),
      _flags(passive ? (IsLocalhost(host) ? AI_PASSIVE : AI_PASSIVE | AI_NUMERICSERV) : 0),
      _host(host),
      _service(std::to_string(port)) {
   // Remembers the queue of the constructing thread, where AsyncResolve later delivers its
   // completion.
   GetStreamEnvironment().GetCurrentWorkQueue(_completionQueue);
}

TCPAddressResolver::~TCPAddressResolver() = default;

std::string TCPAddressResolver::ToString() const {
   char address[24];
   snprintf(address, sizeof address, "%016llx",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(static_cast<const Object *>(this))));
   return "<resolver p:0x" + std::string(address) + ", '" + _host + ":" + _service + "'>";
}

void TCPAddressResolver::StoreResults(const tcp::resolver::results_type &results) {
   _results.clear();
   for (const auto &entry : results) {
      const tcp::endpoint &endpoint = entry.endpoint();
      if (endpoint.address().is_v4() || endpoint.address().is_v6()) {
         _results.push_back(endpoint);
      }
   }
   // Reset together with the list, so that _nextIndex is a valid index whenever the list is not
   // empty.
   _nextIndex = 0;
}

void TCPAddressResolver::LogIfSlow(const char *name, int64_t start) const {
   int64_t elapsed = GetMonotonicMicros() - start;
   Service::Logger *logger = Service::GetDefaultLogger();
   if (elapsed > kSlowLookupMicros && logger->level > 3) {
      Service::Log(logger, Service::kLogWarning, "%1 took %2 us, %3 (hh:mm:ss.us) on host %4", name, elapsed,
                   FormatTimeSpan(elapsed), _host);
   }
}

// Blocks until the answer is there. A failed lookup throws before StoreResults and LogIfSlow, so
// it keeps the earlier results and logs no slow lookup.
void TCPAddressResolver::Resolve() {
   int64_t start = GetMonotonicMicros();
   tcp::resolver::query query(_host, _service, static_cast<tcp::resolver::flags>(_flags));
   boost::system::error_code error;
   tcp::resolver::results_type results = _resolver.resolve(query, error);
   if (error) {
      throw boost::system::system_error(error, "resolve");
   }
   StoreResults(results);
   LogIfSlow("Resolve", start);
}

void TCPAddressResolver::AsyncResolve(const ResolveCompletion &done) {
   // The handler captures this reference, which keeps the resolver alive until the completion has
   // run.
   Ref<TCPAddressResolver> self(this);
   LockHolder<TCPAddressResolver> lock(*this);
   int64_t start = GetMonotonicMicros();
   // Results of an earlier lookup go at once, so none of them is handed out while the new one is
   // pending.
   _results.clear();
   _nextIndex = 0;

   // asio hands the answer to an I/O thread; it travels to the completion queue beside the code.
   auto answer = std::make_shared<tcp::resolver::results_type>();
   WaitCompletion internal = [self, done, start, answer](const boost::system::error_code &error) {
      // Logged before the error check, so slow failures are reported too.
      self->LogIfSlow("AsyncResolve", start);
      {
         // Held only while the results change; the block ends before done runs, so the callback
         // may use the resolver.
         LockHolder<TCPAddressResolver> relock(*self);
         if (error) {
            self->_results.clear();
            self->_nextIndex = 0;
         } else {
            self->StoreResults(*answer);
         }
      }
      done(error);
   };
   WaitCompletion bound = GetStreamEnvironment().BindWaitHandler(_completionQueue.GetPtr(), internal);
   tcp::resolver::query query(_host, _service, static_cast<tcp::resolver::flags>(_flags));
   _resolver.async_resolve(
      query, [bound, answer](const boost::system::error_code &error, tcp::resolver::results_type results) {
         *answer = std::move(results);
         bound(error);
      });
}

void TCPAddressResolver::Advance() {
   // With two results the index goes from 0 to 1, then reaches 2 and the list is emptied. Callers
   // make sure the list is not empty.
   if (++_nextIndex >= _results.size()) {
      _results.clear();
      _nextIndex = 0;
   }
}

bool TCPAddressResolver::GetNextSocket(BindingInfo *localBinding, Ref<StreamSocketObject> &out) {
   if (_results.empty()) {
      return false;
   }
   tcp::endpoint local;
   if (localBinding != nullptr) {
      auto *tcpBinding = dynamic_cast<TCPBindingInfoAsio *>(localBinding);
      // Checked before Advance, so a binding of the wrong type throws without using up an
      // endpoint.
      if (tcpBinding == nullptr) {
         ThrowTypeMismatchException(typeid(TCPBindingInfoAsio), typeid(*localBinding));
      }
      local = tcpBinding->GetEndpoint();
   }
   const tcp::endpoint &remote = _results[_nextIndex];
   out = Ref<StreamSocketObject>(new TCPSocketObjectAsio(_io, ProtocolOf(remote), local, remote));
   // Comes last because remote refers into _results, which Advance may clear.
   Advance();
   return true;
}

bool TCPAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject> &out, SocketFactory &socketFactory, int &priority) {
   if (IsLocalhost(_host)) {
      while (!_results.empty()) {
         std::string text = TCPBindingInfoAsio(_results[_nextIndex]).GetHost();
         if (text == "::1" || text.rfind("127.", 0) == 0) {
            break;
         }
         Service::Logger *io = GetIoLogger();
         if (io->level > 3) {
            Service::Log(io, Service::kLogWarning, "Skip non-loopback interface address; %1, address: '%2'", this,
                         text);
         }
         Advance();
      }
   }
   if (_results.empty()) {
      return false;
   }
   // A copy, unlike in GetNextSocket; the factory below captures only the protocol and the
   // io_context pointer, so it does not need the resolver, but the io_context must outlive it.
   const tcp::endpoint endpoint = _results[_nextIndex];
   out = Ref<SocketAcceptorObject>(new TCPAcceptorObjectAsio(_io, endpoint));
   boost::asio::io_context *io = &_io;
   tcp protocol = ProtocolOf(endpoint);
   socketFactory = [io, protocol](Ref<StreamSocketObject> &socket) {
      socket = Ref<StreamSocketObject>(new TCPSocketObjectAsio(*io, protocol));
   };
   priority = endpoint.address().is_v4() ? 1 : 10;
   Advance();
   return true;
}

void TCPAddressResolver::Cancel() {
   LockHolder<TCPAddressResolver> lock(*this);
   // A pending lookup then completes with asio's operation_aborted, and its handler clears the
   // results and passes the error to done.
   _resolver.cancel();
}

}  // namespace System
}  // namespace Brask
