#include "tamsk/lib/brask/http/strangerLines.h"

#include <memory>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/http/request.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"

namespace Brask {
namespace Http {
namespace {

std::mutex gGateMutex;
std::shared_ptr<const StrangerLineGate> gGate;  // under gGateMutex

}  // namespace

const std::vector<StrangerLineKind> &StrangerLineKinds() {
   static const std::vector<StrangerLineKind> kinds{
      {Service::kLogWarning, "HTTP requests were refused"},
      {Service::kLogError, "HTTP requests or connections failed before an answer"},
      {Service::kLogInfo, "HTTP connections failed while waiting for further requests"},
      {Service::kLogWarning, "SOAP requests named an unsupported version"},
      {Service::kLogError, "SOAP requests were refused"},
      {Service::kLogWarning, "HTTP connections timed out"},
   };
   return kinds;
}

void SetStrangerLineGate(StrangerLineGate gate) {
   std::shared_ptr<const StrangerLineGate> next;
   if (gate) {
      next = std::make_shared<const StrangerLineGate>(std::move(gate));
   }
   std::lock_guard<std::mutex> hold(gGateMutex);
   gGate.swap(next);
}

bool NoteStrangerLine(StrangerLine kind, const std::string &address) {
   std::shared_ptr<const StrangerLineGate> gate;
   {
      std::lock_guard<std::mutex> hold(gGateMutex);
      gate = gGate;
   }
   // Called outside the lock: the gate may write a summary, and a summary may be a line of its own.
   return !gate || (*gate)(kind, address);
}

namespace {

// Binding is called as (type, local, peer) and says whether it had the type.
template <class Binding>
std::string AddressOf(const Binding &binding) {
   try {
      Ref<System::BindingInfo> local, peer;
      if (binding(typeid(System::TCPBindingInfo), local, peer)) {
         if (auto *tcp = dynamic_cast<System::TCPBindingInfo *>(peer.GetPtr())) {
            return tcp->GetHost();
         }
      }
      if (binding(typeid(System::NamedPipeBindingInfo), local, peer)) {
         if (auto *pipe = dynamic_cast<System::NamedPipeBindingInfo *>(peer.GetPtr())) {
            return pipe->GetPath();
         }
      }
   } catch (const std::exception &) {
      // A connection closed meanwhile has no peer to name.
   }
   return std::string();
}

// A session's or a request's binding, which says nothing of whether it had the type.
template <class Holder>
std::string AddressOfHolder(Holder *holder, void (Holder::*get)(const std::type_info &, Ref<System::BindingInfo> &,
                                                                Ref<System::BindingInfo> &)) {
   if (holder == nullptr) {
      return std::string();
   }
   return AddressOf(
      [holder, get](const std::type_info &type, Ref<System::BindingInfo> &local, Ref<System::BindingInfo> &peer) {
         (holder->*get)(type, local, peer);
         return true;
      });
}

}  // namespace

std::string PeerAddress(System::Stream *stream) {
   if (stream == nullptr) {
      return std::string();
   }
   return AddressOf([stream](const std::type_info &type, Ref<System::BindingInfo> &local,
                             Ref<System::BindingInfo> &peer) { return stream->GetBindingInfo(type, &local, &peer); });
}

std::string PeerAddress(Session *session) { return AddressOfHolder(session, &Session::GetBinding); }

std::string PeerAddress(Request *request) { return AddressOfHolder(request, &Request::GetBindingInfo); }

}  // namespace Http
}  // namespace Brask
