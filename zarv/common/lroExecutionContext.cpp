#include "zarv/common/lroExecutionContext.h"

#include "pektl/pektlTypes.h"

namespace Zarv::Common::Lro {

LroExecutionContext::~LroExecutionContext() {
   while (!_entries.empty()) {
      _entries.pop_back();
   }
}

void LroExecutionContext::Add(const std::string &name, LroExecutionElement *element) {
   _entries.emplace_back(name, Brask::Ref<LroExecutionElement>(element));
}

bool LroExecutionContext::Find(const std::string &name, Brask::Ref<LroExecutionElement> &out) const {
   for (const auto &entry : _entries) {
      if (entry.first == name) {
         out = entry.second;
         return true;
      }
   }
   return false;
}

void LroExecutionContext::EnterAll() {
   for (auto &entry : _entries) {
      entry.second->Enter();
   }
}

void LroExecutionContext::ExitAll() {
   for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
      it->second->Exit();
   }
}

}  // namespace Zarv::Common::Lro

ZarvWuntelHandler::ZarvWuntelHandler() : _messages(new Pektra::DataArray<Pektra::LocalizableMessage>()) {}

ZarvWuntelHandler::~ZarvWuntelHandler() { ClearMessages(); }

void ZarvWuntelHandler::CopyMessagesTo(Pektra::DataArray<Pektra::LocalizableMessage> &target) const {
   for (uint32_t i = 0; i < _messages->GetLength(); ++i) {
      target.Append(_messages->Get(i));
   }
}

void ZarvWuntelHandler::ClearMessages() { _messages->Clear(); }
