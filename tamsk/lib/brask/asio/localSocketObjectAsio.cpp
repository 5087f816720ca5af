#include "tamsk/lib/brask/asio/localSocketObjectAsio.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"

namespace Brask {
namespace System {

namespace {

bool IoLogs(int32_t level) { return GetIoLogger()->level >= level; }

std::string ErrorText(const boost::system::error_code &error, const char *step) {
   return boost::system::system_error(error, step).what();
}

}  // namespace

void LocalSocketObjectAsio::Close() {
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "shutdown; %1", ToString());
   }
   boost::system::error_code error;
   {
      LockHolder<LocalSocketObjectAsio> lock(*this);
      // Pending operations end aborted before the shutdown can make them ready.
      CancelPendingLocked();
      _stream.shutdown(boost::asio::socket_base::shutdown_both, error);
   }
   if (error && IoLogs(Service::kLogInfo)) {
      Service::Log(GetIoLogger(), Service::kLogInfo, "shutdown unsuccessful; %1, e: %2(%3)", ToString(), error.value(),
                   ErrorText(error, "shutdown"));
   }
   StreamSocketObjectImpl::Close();
}

void LocalSocketObjectAsio::AsyncConnect(const WaitCompletion &done) {
   StreamSocketObjectImpl::AsyncConnect([done](const boost::system::error_code &error) {
      if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
         done(boost::system::error_code(ENOBUFS, boost::system::system_category()));
      } else {
         done(error);
      }
   });
}

uint32_t LocalSocketObjectAsio::ReadPeerUid() {
   LockHolder<LocalSocketObjectAsio> lock(*this);
   struct ucred credentials {};
   socklen_t length = sizeof credentials;
   const int fd = Handle();
   if (fd == -1 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      // No credentials is an answer, not an error: the end is reported without a user.
      return LocalBindingInfoAsio::kNoUser;
   }
   if (length != sizeof credentials) {
      throw std::length_error("SO_PEERCRED socket option resize");
   }
   return credentials.uid;
}

void LocalSocketObjectAsio::GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local,
                                           Ref<BindingInfo> *peer) {
   Endpoint localEndpoint;
   Endpoint remoteEndpoint;
   GetEndpoints(&localEndpoint, &remoteEndpoint);
   const uint32_t peerUid = ReadPeerUid();
   *type = &typeid(NamedPipeBindingInfo);
   *local = Ref<BindingInfo>(new LocalBindingInfoAsio(localEndpoint));
   *peer = Ref<BindingInfo>(new LocalBindingInfoAsio(remoteEndpoint, peerUid));
}

void LocalAcceptorObjectAsio::BindAndListen() {
   SocketAcceptorObjectImpl::BindAndListen();
   if (!_worldAccessible) {
      return;
   }
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "chmod file; %1, access: S_IRWXU | S_IRWXG | S_IRWXO",
                   ToString());
   }
   if (::chmod(_endpoint.path().c_str(), S_IRWXU | S_IRWXG | S_IRWXO) != 0) {
      throw SystemException(errno);
   }
}

void LocalAcceptorObjectAsio::Close() {
   std::string path;
   {
      LockHolder<LocalAcceptorObjectAsio> lock(*this);
      boost::system::error_code error;
      if (_acceptor.is_open()) {
         const Endpoint bound = _acceptor.local_endpoint(error);
         if (!error) {
            path = bound.path();
         }
      }
   }
   SocketAcceptorObjectImpl::Close();
   if (path.empty()) {
      return;
   }
   if (IoLogs(Service::kLogVerbose)) {
      Service::Log(GetIoLogger(), Service::kLogVerbose, "unlink file; %1", ToString());
   }
   ::unlink(path.c_str());
}

void LocalAcceptorObjectAsio::GetBindingInfo(Ref<BindingInfo> *out) {
   *out = Ref<BindingInfo>(new LocalBindingInfoAsio(_endpoint));
}

}  // namespace System
}  // namespace Brask
