#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"

#include <cerrno>
#include <cstdlib>

#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

namespace {

bool ParseInteger(const std::string &text, int64_t &out) {
   if (text.empty()) {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   long long value = std::strtoll(text.c_str(), &end, 10);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   out = value;
   return true;
}

}  // namespace

PektraSoapRequestHandler::PektraSoapRequestHandler(Brask::Service::Logger *logger, Brask::Service::Config *config)
    : _logger(logger ? logger : Brask::Service::GetDefaultLogger()) {
   if (config == nullptr && Brask::Service::IsAppInitialized()) {
      config = Brask::Service::GetApp()->GetConfig();
   }
   if (config != nullptr) {
      ReadLimits(config);
   }
}

void PektraSoapRequestHandler::ReadLimits(Brask::Service::Config *config) {
   Brask::Ref<Brask::Service::Config::View> view;
   if (config->GetView("pektra/soapRequest", view) && view) {
      view->GetLong("maxDocSize", _limits.maxDocSize);
      view->GetInt("maxDepth", _limits.maxDepth);
      view->GetInt("maxElements", _limits.maxElements);
      view->GetLong("maxUnauthenticatedDocSize", _limits.maxUnauthenticatedDocSize);
      view->GetLong("maxTokenSize", _limits.maxTokenSize);
   } else if (config->GetView("brask/xml/doc", view) && view) {
      // The XML layer's own limits count only while the SOAP group is missing as a whole.
      view->GetLong("maxChars", _limits.maxDocSize);
      view->GetInt("maxDepth", _limits.maxDepth);
      view->GetInt("maxNodes", _limits.maxElements);
   }
   std::string text;
   if (config->GetView("pektra/sso", view) && view && view->GetString("clockTolerance", text)) {
      int64_t tolerance = 0;
      if (!ParseInteger(text, tolerance)) {
         Brask::Service::Log(_logger, Brask::Service::kLogWarning,
                             "Invalid pektra/sso/clockTolerance (must be integer value)");
      } else if (tolerance <= 0) {
         Brask::Service::Log(_logger, Brask::Service::kLogWarning,
                             "Invalid pektra/sso/clockTolerance (should be positive integer)");
      } else {
         _limits.clockTolerance = tolerance;
      }
   }
}

void PektraSoapRequestHandler::Insert(Map &map, const std::string &key, Brask::Soap::BodyHandler *handler) {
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

void PektraSoapRequestHandler::HandleRequest(Brask::Soap::SoapRequest *request, Brask::Soap::Reply *reply,
                                             Brask::Session *session, std::string *context) {
   int64_t limit = _limits.maxDocSize;
   // The limit before login only ever narrows the one for everybody.
   if (_limits.maxUnauthenticatedDocSize > 0 && session && !session->IsAuthenticated() &&
       (limit <= 0 || _limits.maxUnauthenticatedDocSize < limit)) {
      limit = _limits.maxUnauthenticatedDocSize;
   }
   Brask::Ref<RequestDispatcher> dispatcher(
      new RequestDispatcher(request, reply, session, _logger.GetPtr(), limit, _limits.maxDepth, _limits.maxElements,
                            _limits.maxTokenSize, _limits.clockTolerance, context ? *context : std::string()));
   Brask::Ref<PektraSoapRequestHandler> self(this);
   const std::string from = Brask::Http::PeerAddress(session);
   dispatcher->Start([self, from](const std::optional<std::string> &headerVersionUri, const std::string &bodyNamespace,
                                  Brask::Soap::SoapRequest *r, Brask::Ref<EnvelopeHandlerImpl> &handler,
                                  std::string &error, HttpFault &fault, std::string &applied) {
      return self->SelectEnvelopeHandler(headerVersionUri, bodyNamespace, r, handler, error, fault, applied, from);
   });
}

bool PektraSoapRequestHandler::SelectEnvelopeHandler(const std::optional<std::string> &headerVersionUri,
                                                     const std::string &bodyNamespace,
                                                     Brask::Soap::SoapRequest *request,
                                                     Brask::Ref<EnvelopeHandlerImpl> &handler, std::string &error,
                                                     HttpFault &fault, std::string &appliedVersion,
                                                     const std::string &from) {
   std::string uri;
   if (headerVersionUri) {
      uri = *headerVersionUri;
   } else {
      request->GetSoapAction(&uri);
      if (uri.size() >= 2 && uri.front() == '"' && uri.back() == '"') {
         uri = uri.substr(1, uri.size() - 2);
      }
   }
   if (!uri.empty()) {
      if (!headerVersionUri && GetFssEnabled()) {
         if (Brask::Ref<CompositeVersion> composite = ResolveCompositeVersion(uri)) {
            std::string prefix = Version::GetWireNamespace(composite.GetPtr()) + "/";
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto &entry : _byVersion) {
               if (entry.first.size() >= 4 && entry.first.compare(4, prefix.size(), prefix) == 0) {
                  auto *base = dynamic_cast<EnvelopeHandlerImpl *>(entry.second.GetPtr());
                  handler = new EnvelopeHandlerImpl(composite.GetPtr(), base->GetOwner(), _logger.GetPtr(),
                                                    base->GetServerGuid(), false);
                  return true;
               }
            }
            return false;
         }
      }
      Brask::Soap::BodyHandler *found = FindByVersion(uri);
      if (found) {
         handler = dynamic_cast<EnvelopeHandlerImpl *>(found);
         if (found->GetHandlerFlag()) {
            error = Brask::FormatToString("Disabled version URI \"%1\"", uri);
            if (Brask::Http::NoteStrangerLine(Brask::Http::StrangerLine::kRefusedSoapRequest, from)) {
               Brask::Service::Log(_logger, Brask::Service::kLogError, "%1", error);
            }
            return false;
         }
      } else {
         Brask::Soap::BodyHandler *fallback = headerVersionUri ? nullptr : FindDefault(bodyNamespace);
         if (!fallback) {
            error = Brask::FormatToString("Unsupported version URI \"%1\"", uri);
            if (Brask::Http::NoteStrangerLine(Brask::Http::StrangerLine::kUnsupportedVersion, from)) {
               Brask::Service::Log(_logger, Brask::Service::kLogWarning, "%1", error);
            }
            fault = kHttpVersionMismatch;
            return false;
         }
         handler = dynamic_cast<EnvelopeHandlerImpl *>(fallback);
         fallback->GetVersionKey(appliedVersion);
         if (_logger->level >= Brask::Service::kLogVerbose) {
            Brask::Service::Log(_logger, Brask::Service::kLogVerbose,
                                "Unrecognized version URI \"%1\"; using default handler for \"%2\"", uri,
                                appliedVersion);
         }
      }
   }
   if (handler) {
      return true;
   }
   if (bodyNamespace.empty()) {
      error = "Unspecified namespace in content of SOAP Body";
      return false;
   }
   Brask::Soap::BodyHandler *byNamespace = FindByNamespace(bodyNamespace);
   if (!byNamespace) {
      error = Brask::FormatToString("Unsupported namespace \"%1\" in content of SOAP body", bodyNamespace);
      return false;
   }
   handler = dynamic_cast<EnvelopeHandlerImpl *>(byNamespace);
   return true;
}

}  // namespace Pektra
