#include "zarv/vask/ravik/interfaces/agentEndpoints.h"

#include "zarv/common/zarvPublished.h"

namespace Vask {

namespace {

ZarvPublished<AgentEndpoints> gInstance;

}  // namespace

Brask::Ref<AgentEndpoints> AgentEndpoints::GetInstance() { return gInstance.Get(); }

void AgentEndpoints::Publish(const Brask::Ref<AgentEndpoints> &endpoints) { gInstance.Set(endpoints); }

}  // namespace Vask
