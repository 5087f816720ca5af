/*
 * Wraps a model resource pool as an algorithm node and ranks consumers by weighted sums over the
 * chosen resources. The node copies the model's allocation when it is built.
 */
#include "zarv/lodun/algo/kaspRebalGroup.h"

KaspRebalGroup::KaspRebalGroup(const Brask::Ref<KaspGroup> &model)
    : KaspNode(model->_id, model->_moRef, model->_name, nullptr, KaspResourceConfigSpec()), _model(model) {
   _alloc = model->_alloc;
}

KaspRebalGroup::~KaspRebalGroup() = default;

KaspConsumerOrder::KaspConsumerOrder(const float weights[5], const std::vector<uint32_t> &resources)
    : _resources(resources) {
   for (int i = 0; i < 5; ++i) {
      _weights[i] = weights[i];
   }
}

bool KaspConsumerOrder::operator()(const Brask::Ref<KaspResourceConsumerInfo> &a,
                                   const Brask::Ref<KaspResourceConsumerInfo> &b) const {
   auto weighted = [&](const KaspResourceConsumerInfo &c, bool allocation) {
      int64_t sum = 0;
      for (uint32_t r : _resources) {
         bool memory = r == 1;
         int32_t v = allocation ? c.GetAllocation(memory) : c.GetEntitlement(memory);
         // Each product is cut to a whole number before it is added: at weight 0.5, values 3 and 2
         // both count as 1, and entitlement decides.
         sum += static_cast<int64_t>(static_cast<float>(v) * _weights[r]);
      }
      return sum;
   };
   int64_t allocA = weighted(*a, true);
   int64_t allocB = weighted(*b, true);
   if (allocA != allocB) {
      return allocA > allocB;
   }
   int64_t entA = weighted(*a, false);
   int64_t entB = weighted(*b, false);
   if (entA != entB) {
      return entA > entB;
   }
   // Without the id, distinct consumers with equal sums would count as duplicates in an ordered
   // set.
   return a->GetId() < b->GetId();
}
