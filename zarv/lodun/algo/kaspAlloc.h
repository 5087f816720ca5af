#pragma once

// The compact CPU and memory allocation record of a model node, and the resource configuration
// it is converted from.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

enum KaspResource : uint32_t {
   kKaspCpu = 0,
   kKaspMem = 1,
   kKaspStorageIo = 2,
   kKaspReservedIops = 3,
   kKaspDisk = 4,
   kKaspNumResources = 5,
};

// Stands for unlimited in the model's limits and caps.
constexpr int32_t KaspUnlimited = 100000000;

// Shares levels in the order of the management API.
enum KaspSharesLevel : int32_t {
   kKaspSharesLow = 0,
   kKaspSharesNormal = 1,
   kKaspSharesHigh = 2,
   kKaspSharesCustom = 3
};

struct KaspSharesSpec {
   int32_t shares = 0;
   int32_t level = kKaspSharesNormal;
   bool operator==(const KaspSharesSpec &) const = default;
};

struct KaspResourceAllocationSpec {
   std::optional<int64_t> reservation;
   std::optional<bool> expandableReservation;
   std::optional<int64_t> limit;
   std::optional<int64_t> overheadLimit;
   std::optional<KaspSharesSpec> shares;
};

struct KaspResourceConfigSpec {
   KaspResourceAllocationSpec cpuAllocation;
   KaspResourceAllocationSpec memoryAllocation;
   std::optional<std::string> scaleDescendantsShares;

   // CPU and memory agree on reservation, expandable reservation, limit, overhead limit, shares and
   // level (the scale-descendants text is not compared).
   static bool Equals(const KaspResourceConfigSpec &a, const KaspResourceConfigSpec &b);
};

// The shares-scaling switch of the library; off unless the agent turns it on.
void KaspSetScaleDescendantsSharesEnabled(bool enabled);
bool KaspShouldScaleDescendantsShares(const KaspResourceConfigSpec &config);

struct KaspAlloc {
   struct Block {
      int32_t reservation = 0;
      bool reservationSet = false;
      int8_t expandable = -1;  // -1 unset, 0 no, 1 yes
      int32_t limit = 0;
      bool limitSet = false;
      int32_t overheadLimit = 0;
      bool overheadLimitSet = false;
      int32_t shares = 0;
      int32_t sharesLevel = kKaspSharesNormal;
      bool scaleDescendantsShares = false;
      bool operator==(const Block &) const = default;
   };

   KaspAlloc() = default;
   KaspAlloc(const KaspResourceConfigSpec &config, bool empty, uint64_t version);
   KaspAlloc(const KaspAlloc &) = default;
   KaspAlloc &operator=(const KaspAlloc &) = default;
   bool operator==(const KaspAlloc &) const = default;

   void InitDefaults();
   uint32_t GetShares(uint32_t resource, uint32_t units) const;

   void Dump(FILE *file) const;
   // False when the record does not match or a shares level is not one of the four.
   bool Read(FILE *file);

   bool empty = false;
   uint64_t version = UINT64_MAX;
   Block blocks[2];  // CPU, memory
};
