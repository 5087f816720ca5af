#pragma once

// What a long-running operation carries from thread to thread: a named list of execution
// elements, entered when its body resumes on a thread and exited when the body leaves the thread
// without finishing. Only the thread that runs or resumes the operation uses it, so it has no lock.

#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Pektra {
class LocalizableMessage;
template <class T>
class DataArray;
}  // namespace Pektra

namespace Zarv::Common::Lro {

class LroExecutionElement : public Brask::ObjectImpl {
public:
   virtual void Enter() = 0;
   virtual void Exit() = 0;
};

class LroExecutionContext : public Brask::ObjectImpl {
public:
   ~LroExecutionContext() override;

   void Add(const std::string &name, LroExecutionElement *element);
   // The element first added under the name; false, out untouched, when there is none.
   bool Find(const std::string &name, Brask::Ref<LroExecutionElement> &out) const;
   void EnterAll();
   void ExitAll();

private:
   std::vector<std::pair<std::string, Brask::Ref<LroExecutionElement>>> _entries;
};

}  // namespace Zarv::Common::Lro

// The operation's handler of the hypervisor's event observation. The agent observes nothing, so
// entering and exiting do nothing and its message list stays empty; the finish and error steps
// still move the messages into the fault or drop them, as other programs of the common code need.
class ZarvWuntelHandler : public Zarv::Common::Lro::LroExecutionElement {
public:
   ZarvWuntelHandler();
   ~ZarvWuntelHandler() override;

   void Enter() override {}
   void Exit() override {}

   void CopyMessagesTo(Pektra::DataArray<Pektra::LocalizableMessage> &target) const;
   void ClearMessages();

private:
   Brask::Ref<Pektra::DataArray<Pektra::LocalizableMessage>> _messages;
};
