#include "tamsk/lib/brask/asio/genericServerSocket.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <typeinfo>
#include <utility>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/completionWaiter.h"
#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/demangle.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

using AcceptorRef = Ref<GenericServerSocket::Acceptor>;

std::string ListenFailureReason(const Exception &e) {
   if (dynamic_cast<const ResourceInUseException *>(&e) != nullptr) {
      return SystemErrorText(EADDRINUSE);
   }
   if (*e.what() != '\0') {
      return e.what();
   }
   // This reason is read by an operator on the start's one line: the name as the source writes it.
   int status = 0;
   return DemangledName(typeid(e).name(), status);
}

namespace {

constexpr int kTcpListen = 0x0A;
constexpr int kTcpTimeWait = 0x06;

struct TableSocket {
   int state;
   unsigned uid;
   unsigned long inode;
};

// The sockets of the table (/proc/net/tcp, udp or their IPv6 twins, which share one layout) whose
// local port is the one asked for.
void ReadSocketTable(const char *path, uint32_t port, std::vector<TableSocket> &out) {
   std::ifstream table(path);
   std::string line;
   std::getline(table, line);  // the heading
   while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned uid = 0;
      unsigned timeout = 0;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
         continue;
      }
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) {
         continue;
      }
      out.push_back({static_cast<int>(std::strtoul(state.c_str(), nullptr, 16)), uid, inode});
   }
}

std::string UserName(unsigned uid) {
   std::vector<char> buffer(16384);
   passwd entry{};
   passwd *found = nullptr;
   if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      return found->pw_name;
   }
   return std::to_string(uid);
}

// The processes that have one of the sockets open: pid -> its command name.
std::map<long, std::string> SocketOwners(const std::set<unsigned long> &inodes) {
   std::map<long, std::string> owners;
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return owners;
   }
   while (dirent *process = readdir(proc)) {
      char *end = nullptr;
      const long pid = std::strtol(process->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') {
         continue;
      }
      const std::string fdPath = std::string("/proc/") + process->d_name + "/fd";
      DIR *fds = opendir(fdPath.c_str());
      if (fds == nullptr) {
         continue;
      }
      while (dirent *fd = readdir(fds)) {
         char target[64];
         const ssize_t length = readlink((fdPath + "/" + fd->d_name).c_str(), target, sizeof target - 1);
         unsigned long inode = 0;
         if (length <= 0) {
            continue;
         }
         target[length] = '\0';
         if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
            std::ifstream comm(std::string("/proc/") + process->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            owners[pid] = name;
            break;
         }
      }
      closedir(fds);
   }
   closedir(proc);
   return owners;
}

}  // namespace

std::string PortHolder(uint32_t port, PortProtocol protocol, const std::vector<int> &ownSockets) {
   const bool udp = protocol == PortProtocol::kUdp;
   std::vector<TableSocket> sockets;
   ReadSocketTable(udp ? "/proc/net/udp" : "/proc/net/tcp", port, sockets);
   ReadSocketTable(udp ? "/proc/net/udp6" : "/proc/net/tcp6", port, sockets);
   std::set<unsigned long> own;
   for (const int fd : ownSockets) {
      struct stat status {};
      if (fd >= 0 && ::fstat(fd, &status) == 0) {
         own.insert(status.st_ino);
      }
   }
   std::map<unsigned, std::set<unsigned long>> listeners;  // uid -> inodes
   size_t closing = 0;
   for (const TableSocket &socket : sockets) {
      if (own.count(socket.inode) != 0) {
         continue;
      }
      // A UDP socket holds its port in every state: bound, or connected as well.
      if (udp || socket.state == kTcpListen) {
         listeners[socket.uid].insert(socket.inode);
      } else if (socket.state == kTcpTimeWait) {
         ++closing;
      }
   }
   std::ostringstream text;
   for (const auto &[uid, inodes] : listeners) {
      if (text.tellp() > 0) {
         text << "; ";
      }
      text << "user " << UserName(uid) << " (uid " << uid << ")";
      for (const auto &[pid, name] : SocketOwners(inodes)) {
         text << ", process " << pid << " (" << name << ")";
      }
   }
   if (listeners.empty() && closing > 0) {
      text << closing << " connections closed lately (TIME_WAIT)";
   }
   return text.str();
}

size_t EndClosedConnections(uint32_t port) {
   const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   if (fd < 0) {
      return 0;
   }
   struct Request {
      nlmsghdr header;
      inet_diag_req_v2 body;
   };
   auto send = [fd](uint16_t type, uint16_t flags, const inet_diag_req_v2 &body) {
      Request request{};
      request.header.nlmsg_len = sizeof request;
      request.header.nlmsg_type = type;
      request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
      request.body = body;
      return ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
   };
   // Reads the answers to one request, each socket found, until its end: 0, or the error it ended
   // with (an acknowledgement is an error of 0).
   auto answers = [fd](const std::function<void(const inet_diag_msg &)> &found) {
      std::vector<char> buffer(65536);
      for (;;) {
         const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
         if (length <= 0) {
            return EIO;
         }
         int left = static_cast<int>(length);
         for (auto *header = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(header, left);
              header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
               return 0;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
               return -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && found) {
               found(*reinterpret_cast<const inet_diag_msg *>(NLMSG_DATA(header)));
            }
         }
      }
   };
   const uint32_t closing = 1u << kTcpTimeWait;
   size_t ended = 0;
   for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
      inet_diag_req_v2 query{};
      query.sdiag_family = family;
      query.sdiag_protocol = IPPROTO_TCP;
      query.idiag_states = closing;
      std::vector<inet_diag_sockid> found;
      if (!send(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, query)) {
         continue;
      }
      answers([&](const inet_diag_msg &socket) {
         if (ntohs(socket.id.idiag_sport) == port) {
            found.push_back(socket.id);
         }
      });
      for (const inet_diag_sockid &id : found) {
         inet_diag_req_v2 destroy = query;
         destroy.id = id;
         if (send(SOCK_DESTROY, NLM_F_ACK, destroy) && answers({}) == 0) {
            ++ended;
         }
      }
   }
   ::close(fd);
   return ended;
}

// One listening endpoint. It reaches its server socket only through the weak link, so a server
// socket that its users let go is destroyed even while an accept is outstanding.
class GenericServerSocket::Acceptor : public LockableObjectImpl {
public:
   Acceptor(SocketAcceptorObject *object, SocketFactory factory, int32_t priority)
       : acceptorObject(object), socketFactory(std::move(factory)), priority(priority) {
      GetStreamEnvironment().GetCurrentWorkQueue(workQueue);
   }
   ~Acceptor() override = default;

   std::string ToString() const override { return acceptorObject->ToString(); }

   // The server socket's lock is held.
   void Start(GenericServerSocket *owner) {
      LockHolder<Acceptor> lock(*this);
      Ref<StreamSocketObject> socket;
      socketFactory(socket);
      Service::Logger *io = GetIoLogger();
      if (io->level >= Service::kLogVerbose) {
         Service::Log(io, Service::kLogVerbose, "AsyncAccept;  %1", acceptorObject);
      }
      AcceptorRef self(this);
      WaitCompletion completion = [self](const boost::system::error_code &error) { self->OnAccepted(error); };
      acceptorObject->AsyncAccept(socket.GetPtr(),
                                  GetStreamEnvironment().BindWaitHandler(workQueue.GetPtr(), completion));
      accepting = true;
      ownerLink.Reset();
      if (owner != nullptr) {
         owner->GetWeakLink(ownerLink);
      }
      pendingSocket = socket;
   }

   Ref<SocketAcceptorObject> acceptorObject;
   SocketFactory socketFactory;
   int32_t priority;
   bool accepting = false;  // under the server socket's lock for readers, this lock for writers
   Ref<WeakLink> ownerLink;
   Ref<StreamSocketObject> pendingSocket;
   Ref<WorkQueue> workQueue;

private:
   void OnAccepted(const boost::system::error_code &error) {
      if (error) {
         Service::Logger *logger = Service::GetDefaultLogger();
         if (logger->level >= Service::kLogWarning) {
            Service::Log(logger, Service::kLogWarning, "Failed to accept connection; %1, e: %2(%3)", acceptorObject,
                         error.value(), error.message());
         }
      }
      Ref<StreamSocketObject> socket;
      Ref<GenericServerSocket> owner;
      {
         LockHolder<Acceptor> lock(*this);
         socket = std::move(pendingSocket);
         if (ownerLink) {
            Ref<Object> object;
            ownerLink->Get(object);
            owner = DynamicCast<GenericServerSocket>(object);
         }
         ownerLink.Reset();
         accepting = false;
      }
      if (owner) {
         owner->AcceptCb(error, socket.GetPtr(), this);
      }
   }
};

GenericServerSocket::GenericServerSocket() { GetStreamEnvironment().GetCurrentWorkQueue(_workQueue); }

GenericServerSocket::~GenericServerSocket() = default;

std::vector<AcceptorRef> GenericServerSocket::SnapshotAcceptors() const {
   auto *self = const_cast<GenericServerSocket *>(this);
   LockHolder<GenericServerSocket> lock(*self);
   return _acceptors;
}

std::string GenericServerSocket::ToString() const {
   // The acceptors' texts take their objects' locks, so they are written without ours.
   std::string text = "<server ";
   for (const AcceptorRef &acceptor : SnapshotAcceptors()) {
      text += acceptor->ToString();
      text += ", ";
   }
   return text + ">";
}

void GenericServerSocket::BindAndListen(SocketAddressResolver *resolver) {
   LockHolder<GenericServerSocket> lock(*this);
   if (!_acceptors.empty()) {
      throw AlreadyInitializedException("Already initialized");
   }
   Service::Logger *io = GetIoLogger();
   std::vector<AcceptorRef> bound;
   std::shared_ptr<Exception> skipped;
   try {
      if (io->level >= Service::kLogVerbose) {
         Service::Log(io, Service::kLogVerbose, "Resolve; %1", resolver);
      }
      resolver->Resolve();
      Ref<SocketAcceptorObject> object;
      SocketFactory factory;
      int priority = 0;
      while (resolver->GetNextAcceptor(object, factory, priority)) {
         AcceptorRef acceptor(new Acceptor(object.GetPtr(), factory, priority));
         try {
            object->Open();
            const int on = 1;
            const SharedPort shared = _sharedPort.load();
            if (shared == SharedPort::kFirst) {
               object->ShareAfterBind();
            } else if (shared == SharedPort::kJoin &&
                       object->SetSockOpt(SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
               throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                                 "setsockopt");
            }
            if (io->level >= Service::kLogVerbose) {
               Service::Log(io, Service::kLogVerbose, "Opened; %1", object);
               Service::Log(io, Service::kLogVerbose, "BindAndListen; %1", object);
            }
            object->BindAndListen();
         } catch (const boost::system::system_error &e) {
            int value = e.code().value();
            if (value == EADDRINUSE) {
               std::string text = object->ToString();
               object->Close();
               throw ResourceInUseException(text);
            }
            if (value != EAFNOSUPPORT && value != EADDRNOTAVAIL) {
               object->Close();
               throw;
            }
            SystemErrorToException(e, skipped);
            object->Close();
            continue;
         }
         bound.push_back(acceptor);
      }
   } catch (const boost::system::system_error &e) {
      for (const AcceptorRef &acceptor : bound) {
         acceptor->acceptorObject->Close();
      }
      ThrowSystemError(e);
   } catch (...) {
      for (const AcceptorRef &acceptor : bound) {
         acceptor->acceptorObject->Close();
      }
      throw;
   }
   if (bound.empty()) {
      if (skipped) {
         skipped->Throw();
      }
      throw InvalidArgumentException(FormatToString("No endpoints found; %1", resolver));
   }
   _acceptors.insert(_acceptors.end(), bound.begin(), bound.end());
}

void GenericServerSocket::PostRefusal(const AcceptDone &done, const Exception &refusal) {
   Ref<GenericServerSocket> self(this);
   GetStreamEnvironment().PostCompletion(
      refusal.Clone(), 0, [self, done](Exception *error, int32_t) { done(self.GetPtr(), error, nullptr); });
}

void GenericServerSocket::AsyncAcceptFor(ServerSocket *server, const ServerSocket::AcceptCompletion &completion) {
   Ref<ServerSocket> self(server);
   AsyncAccept([self, completion](GenericServerSocket *, Exception *error, Stream *stream) {
      completion(self.GetPtr(), error, stream);
   });
}

void GenericServerSocket::AsyncAccept(const AcceptDone &done) {
   LockHolder<GenericServerSocket> lock(*this);
   if (_pendingAccept) {
      PostRefusal(done, InProgressException("Operation is already in progress"));
      return;
   }
   if (_closed.load(std::memory_order_acquire)) {
      PostRefusal(done, InvalidStateException("Invalid state"));
      return;
   }
   if (_completedAccepts.empty()) {
      for (const AcceptorRef &acceptor : _acceptors) {
         if (!acceptor->accepting) {
            acceptor->Start(this);
         }
      }
   } else {
      Ref<GenericServerSocket> self(this);
      auto result = std::make_shared<Completed>(std::move(_completedAccepts.front()));
      _completedAccepts.pop_front();
      GetStreamEnvironment().PostCompletion(
         nullptr, 0, [self, result](Exception *, int32_t) { self->CompleteAccept(std::move(*result)); });
   }
   _pendingAccept = done;
}

void GenericServerSocket::AcceptCb(const boost::system::error_code &error, StreamSocketObject *socket,
                                   Acceptor *acceptor) {
   Completed result{error, {}, {}};
   if (socket != nullptr) {
      // A stream that cannot be made must neither escape into the pool's worker nor leave the
      // accepted connection open: the request gets the failure instead.
      try {
         CreateStream(socket, _workQueue.GetPtr(), result.stream);
      } catch (const Exception &e) {
         result.failure.reset(e.Clone());
      } catch (const std::exception &e) {
         result.failure = std::make_shared<Exception>(e.what());
      }
      if (result.failure) {
         result.stream.Reset();
         socket->Close();
      }
   }
   AcceptDone done;
   {
      LockHolder<GenericServerSocket> lock(*this);
      bool known = std::any_of(_acceptors.begin(), _acceptors.end(),
                               [acceptor](const AcceptorRef &a) { return a.GetPtr() == acceptor; });
      if (!known) {
         return;
      }
      if (_pendingAccept) {
         done = std::move(_pendingAccept);
         _pendingAccept = nullptr;
      } else {
         _completedAccepts.push_back(std::move(result));
         return;
      }
   }
   Deliver(done, result);
}

void GenericServerSocket::CompleteAccept(Completed result) {
   AcceptDone done;
   {
      LockHolder<GenericServerSocket> lock(*this);
      if (!_pendingAccept) {
         _completedAccepts.push_back(std::move(result));
         return;
      }
      done = std::move(_pendingAccept);
      _pendingAccept = nullptr;
   }
   Deliver(done, result);
}

void GenericServerSocket::Deliver(const AcceptDone &done, const Completed &result) {
   std::shared_ptr<Exception> exception = result.failure;
   if (!exception && result.error) {
      ErrorCodeToException(result.error, exception);
   }
   done(this, exception.get(), result.stream.GetPtr());
}

void GenericServerSocket::Close() { CloseInternal(false); }

void GenericServerSocket::CloseInternal(bool destroying) {
   AcceptDone done;
   std::deque<Completed> queued;
   {
      LockHolder<GenericServerSocket> lock(*this);
      done = std::move(_pendingAccept);
      _pendingAccept = nullptr;
      queued.swap(_completedAccepts);
   }
   if (done) {
      try {
         if (destroying) {
            GetStreamEnvironment().PostCompletion(new CanceledException("Operation was canceled"), 0,
                                                  [done](Exception *error, int32_t) { done(nullptr, error, nullptr); });
         } else {
            PostRefusal(done, CanceledException("Operation was canceled"));
         }
      } catch (const Exception &e) {
         Service::Logger *logger = Service::GetDefaultLogger();
         if (logger->level >= Service::kLogWarning) {
            Service::Log(logger, Service::kLogWarning, "Failed to post canceled accept while closing; %1, e: %2",
                         ToString(), &e);
         }
      }
   }
   for (Completed &record : queued) {
      if (record.stream) {
         record.stream->Close();
      }
   }
   queued.clear();
   Service::Logger *io = GetIoLogger();
   for (const AcceptorRef &acceptor : SnapshotAcceptors()) {
      if (io->level >= Service::kLogVerbose) {
         Service::Log(io, Service::kLogVerbose, "Close; %1", acceptor->acceptorObject);
      }
      acceptor->acceptorObject->Close();
   }
   _closed.store(true, std::memory_order_release);
}

namespace {

class AcceptWaiter : public CompletionWaiter {
public:
   Ref<Stream> stream;
};

}  // namespace

void GenericServerSocket::Accept(Ref<Stream> &out) {
   Ref<AcceptWaiter> waiter(new AcceptWaiter());
   AsyncAccept([waiter](GenericServerSocket *, Exception *error, Stream *stream) {
      // Written before Complete takes the waiter's lock, read after Wait has taken it.
      waiter->stream = stream;
      waiter->Complete(error);
   });
   waiter->Wait();
   out = waiter->stream;
}

void GenericServerSocket::GetBindingInfo(Ref<BindingInfo> &out) {
   int32_t best = -1;
   for (const AcceptorRef &acceptor : SnapshotAcceptors()) {
      Ref<BindingInfo> binding;
      acceptor->acceptorObject->GetBindingInfo(&binding);
      if (acceptor->priority > best) {
         best = acceptor->priority;
         out = binding;
      }
   }
}

void GenericServerSocket::SetBufferSize(int32_t size, bool receive) {
   LockHolder<GenericServerSocket> lock(*this);
   if (_acceptors.empty()) {
      throw InvalidStateException("TCP server socket not bound");
   }
   try {
      for (const AcceptorRef &acceptor : _acceptors) {
         if (receive) {
            acceptor->acceptorObject->SetReceiveBufferSize(size);
         } else {
            acceptor->acceptorObject->SetSendBufferSize(size);
         }
      }
   } catch (const boost::system::system_error &e) {
      ThrowSystemError(e);
   }
}

void GenericServerSocket::SetReceiveBufferSize(int32_t size) { SetBufferSize(size, true); }

void GenericServerSocket::SetSendBufferSize(int32_t size) { SetBufferSize(size, false); }

int32_t GenericServerSocket::SetSockOpt(int32_t level, int32_t name, const void *value, uint32_t length) {
   int32_t result = 0;
   for (const AcceptorRef &acceptor : SnapshotAcceptors()) {
      result = acceptor->acceptorObject->SetSockOpt(level, name, value, length);
   }
   return result;
}

void GenericServerSocket::CreateStream(StreamSocketObject *socket, WorkQueue *queue, Ref<Stream> &out) {
   Ref<GenericStream> stream(new GenericStream(socket, queue));
   const boost::system::error_code endOfFile = boost::asio::error::eof;
   stream->SetEndOfStreamErrors(&endOfFile, 1);
   out = stream;
}

}  // namespace System
}  // namespace Brask
