/*
 * Adds the TCP-specific steps around the generic socket and acceptor objects: options right after
 * opening, an orderly shutdown before closing, and binding information in TCP form. Options need a
 * descriptor, so both Open methods call the base first, while Close calls the base last. Calls
 * made directly on the asio socket or acceptor run under the object's lock.
 */
#include "tamsk/lib/brask/asio/tcpSocketObjectAsio.h"

#include <cerrno>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"

namespace Brask {
namespace System {

namespace {

using boost::asio::ip::tcp;

// Asked before each log call so that ToString and the error text are built only when they will be
// used.
bool IoLogs(int32_t level) { return GetIoLogger()->level >= level; }

// What a caught system error would print: "<step>: <message>".
std::string ErrorText(const boost::system::error_code &error, const char *step) {
   return boost::system::system_error(error, step).what();
}

}  // namespace

void TCPSocketObjectAsio::Open() {
   StreamSocketObjectImpl::Open();
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "set_option; %1, 'no_delay'", ToString());
   }
   SetOption(tcp::no_delay(true));
}

void TCPSocketObjectAsio::Close() {
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "shutdown; %1", ToString());
   }
   boost::system::error_code error;
   {
      // The lock covers the cancel and both shutdown calls, and is released before the failure is
      // logged and the base Close runs.
      LockHolder<TCPSocketObjectAsio> lock(*this);
      // Pending operations end aborted before the shutdown can make them ready.
      CancelPendingLocked();
      _stream.shutdown(tcp::socket::shutdown_send, error);
      // Receiving is shut down only if sending was, so error keeps the first failure. A socket
      // that never connected already fails at sending with ENOTCONN.
      if (!error) {
         _stream.shutdown(tcp::socket::shutdown_receive, error);
      }
   }
   if (error && IoLogs(Service::kLogInfo)) {
      Service::Log(GetIoLogger(), Service::kLogInfo, "shutdown unsuccessful; %1, e: %2(%3)", ToString(), error.value(),
                   ErrorText(error, "shutdown"));
   }
   // Reached whether or not the shutdown worked, since a failed one must not keep the descriptor
   // open.
   StreamSocketObjectImpl::Close();
}

void TCPSocketObjectAsio::GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) {
   Endpoint localEndpoint;
   Endpoint remoteEndpoint;
   GetEndpoints(&localEndpoint, &remoteEndpoint);
   *type = &typeid(TCPBindingInfo);
   *local = Ref<BindingInfo>(new TCPBindingInfoAsio(localEndpoint));
   *peer = Ref<BindingInfo>(new TCPBindingInfoAsio(remoteEndpoint));
}

void TCPAcceptorObjectAsio::Open() {
   SocketAcceptorObjectImpl::Open();
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "set_option; %1, 'reuse_address'", ToString());
   }
   // The option has to be set before bind to have an effect there. It lets a listener take its
   // port again while old connections linger in TIME_WAIT.
   SetOption(boost::asio::socket_base::reuse_address(true));
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "set_option; %1, 'no_delay'", ToString());
   }
   SetOption(tcp::no_delay(true));
   if (_endpoint.address().is_v4()) {
      return;
   }
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "set_option 'v6_only'; %1", ToString());
   }
   // The non-throwing form is used because a refusal is not yet an error; the steps below decide
   // whether it matters.
   boost::system::error_code error;
   {
      LockHolder<TCPAcceptorObjectAsio> lock(*this);
      _acceptor.set_option(boost::asio::ip::v6_only(true), error);
   }
   if (!error) {
      return;
   }
   if (IoLogs(Service::kLogInfo)) {
      Service::Log(GetIoLogger(), Service::kLogInfo, "set_option 'v6_only' unsuccessful; %1, e: %2(%3)", ToString(),
                   error.value(), ErrorText(error, "set_option"));
   }
   // ENOPROTOOPT means the system does not know the option, and the listener goes on without it.
   if (error == boost::system::error_code(ENOPROTOOPT, boost::system::system_category())) {
      return;
   }
   // Without IPv4 the option means nothing; on a dual-stack host the listener must not take
   // IPv4 connections it was not asked for.
   boost::system::error_code probeError;
   {
      LockHolder<TCPAcceptorObjectAsio> lock(*this);
      // The probe is opened only to learn whether the host can create IPv4 sockets at all; it is
      // never bound or connected.
      tcp::socket probe(_acceptor.get_executor());
      probe.open(tcp::v4(), probeError);
      boost::system::error_code ignored;
      probe.close(ignored);
   }
   if (probeError) {
      if (IoLogs(Service::kLogInfo)) {
         Service::Log(GetIoLogger(), Service::kLogInfo, "Test open IPv4 socket unsuccessful; e: %1(%2)",
                      probeError.value(), probeError.message());
      }
      return;
   }
   // Here the option was refused for another reason and IPv4 works, so the listener might take
   // IPv4 connections as well.
   ThrowSocketError(error, "set_option");
}

void TCPAcceptorObjectAsio::GetBindingInfo(Ref<BindingInfo> *out) {
   tcp::endpoint endpoint = _endpoint;
   // Asked for any port, the listener tells the one the system chose while it is open.
   if (endpoint.port() == 0) {
      LockHolder<TCPAcceptorObjectAsio> lock(*this);
      boost::system::error_code error;
      tcp::endpoint bound = _acceptor.local_endpoint(error);
      // Open but not yet bound, it has no port of its own either.
      if (!error && bound.port() != 0) {
         endpoint = bound;
      }
   }
   *out = Ref<BindingInfo>(new TCPBindingInfoAsio(endpoint));
}

}  // namespace System
}  // namespace Brask
