#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"

#include "tamsk/lib/brask/main/exception.h"

namespace Pektra {

PektraSoapRequestHandler::PektraSoapRequestHandler(Brask::Service::Logger *logger) : _logger(logger) {}

void PektraSoapRequestHandler::Insert(Map &map, const std::string &key,
                                      Brask::Soap::BodyHandler *handler) {
   if (!map.emplace(key, Brask::Ref<Brask::Soap::BodyHandler>(handler)).second) {
      throw Brask::AlreadyExistsException(key);
   }
}

void PektraSoapRequestHandler::AddBinding(Brask::Soap::BodyHandler *handler) {
   std::string key;
   std::lock_guard<std::mutex> lock(_mutex);
   if (handler->GetNamespaceKey(key)) {
      Insert(_byNamespace, key, handler);
   }
   if (handler->GetVersionKey(key)) {
      Insert(_byVersion, key, handler);
   }
}

void PektraSoapRequestHandler::AddDefaultBinding(Brask::Soap::BodyHandler *handler) {
   std::string key;
   handler->GetNamespaceKey(key);
   std::lock_guard<std::mutex> lock(_mutex);
   Insert(_defaults, key, handler);
}

Brask::Soap::BodyHandler *PektraSoapRequestHandler::Find(const Map &map, const std::string &key) const {
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = map.find(key);
   return it == map.end() ? nullptr : it->second.GetPtr();
}

Brask::Soap::BodyHandler *PektraSoapRequestHandler::FindByNamespace(const std::string &key) const {
   return Find(_byNamespace, key);
}
Brask::Soap::BodyHandler *PektraSoapRequestHandler::FindByVersion(const std::string &key) const {
   return Find(_byVersion, key);
}
Brask::Soap::BodyHandler *PektraSoapRequestHandler::FindDefault(const std::string &key) const {
   return Find(_defaults, key);
}

void PektraSoapRequestHandler::HandleRequest(Brask::Soap::SoapRequest *, Brask::Soap::Reply *reply,
                                             Brask::Session *, std::string *) {
   reply->ResetToErrorAndClose();
   reply->WriteFault(Brask::Soap::kServerFault, "Not Supported", "", nullptr);
}

}  // namespace Pektra
