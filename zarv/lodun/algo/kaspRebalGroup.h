#pragma once

// The algorithm's node for a resource pool, and the order of its ranked consumer sets.

#include <cstdint>
#include <vector>

#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspResourceConsumer.h"

class KaspRebalGroup final : public KaspNode {
public:
   explicit KaspRebalGroup(const Brask::Ref<KaspGroup> &model);
   ~KaspRebalGroup() override;

   uint32_t GetType() const override { return kKaspTypeGroup; }
   const std::string &GetName() const override { return _model->GetName(); }
   int32_t GetSize(uint32_t resource) const override { return _model->GetSize(resource); }
   int32_t GetReservation(uint32_t resource) const override { return _model->GetReservation(resource); }
   bool IsRoot() const { return _id == kKaspNoId; }

   Brask::Ref<KaspGroup> _model;
   KaspAllocation allocation;
   // Child pools and the VMs that take part in the run, in the model group's child order.
   std::vector<Brask::Ref<KaspNode>> children;
};

// Larger weighted allocation first, then larger weighted entitlement, then the smaller id.
class KaspConsumerOrder {
public:
   KaspConsumerOrder(const float weights[5], const std::vector<uint32_t> &resources);

   bool operator()(const Brask::Ref<KaspResourceConsumerInfo> &a, const Brask::Ref<KaspResourceConsumerInfo> &b) const;

private:
   float _weights[5];
   std::vector<uint32_t> _resources;
};
