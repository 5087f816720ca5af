#pragma once

// Resource-pool groups of the model. So far only what the other nodes need of their parent: its
// type and its node record; the reservation forms and checks of a group are not built yet.

#include "zarv/lodun/algo/kaspObject.h"

class KaspGroup : public KaspNode {
public:
   using KaspNode::KaspNode;

   uint32_t GetType() const override { return kKaspTypeGroup; }
   int32_t GetSize(uint32_t) const override { return 0; }
   int32_t GetReservation(uint32_t) const override { return 0; }
};
