/*
 * Builds a disk record from four plain data structs plus an object base, so that Dump and Read see
 * one flat set of fields although they are declared in groups.
 */
#pragma once

// Virtual disks of a model VM with their backing chains; they come into a domain through the VM
// record and are written back with it.

#include <cstdint>
#include <cstdio>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/lodun/algo/kaspIdSet.h"

class KaspDiskBacking : public Brask::ObjectImpl {
public:
   virtual void Dump(FILE *file) const;
   virtual bool Read(FILE *file);

   std::string _backingName;
   std::string _backingText;
   int32_t _backingValue = 0;
   // Null ends the chain. The chain must not loop, because KaspDisk::Dump follows it until null.
   Brask::Ref<KaspDiskBacking> _next;
};

// Copying this struct copies only the reference in _backing, so both copies share one backing
// chain.
struct CadrimoDiskConfigData {
   int32_t _diskValue1 = 0;
   int32_t _diskConfigValueA = 21;
   int32_t _diskConfigValueB = 0;
   int32_t _diskValue8 = 8;
   int32_t _moveOption = 7;
   uint32_t _requiredFeatures = 0;
   std::string _diskText;
   std::string _sivtraDiskId;
   std::string _profileId;
   Brask::Ref<KaspDiskBacking> _backing;
};

struct CadrimoDiskIormConfig {
   int32_t _diskValue11 = 200;
   int32_t _diskValue12 = 0;
};

struct CadrimoDiskUsage {
   int32_t _diskValue6 = 0;
   int32_t _diskValue7 = 0;
   int32_t _diskValue13 = 0;
   int32_t _diskValue14 = 0;
};

// The sizes start at the largest value and not at 0, so a size of zero can be told from a field
// that was not filled.
struct CadrimoFileUsage {
   uint64_t _diskSize2 = UINT64_MAX;
   uint64_t _diskSize3 = UINT64_MAX;
   uint64_t _diskSize4 = UINT64_MAX;
   uint64_t _diskSize5 = UINT64_MAX;
   uint64_t _diskSize9 = UINT64_MAX;
   bool _diskFlag10 = true;
};

class KaspDisk : public CadrimoDiskConfigData,
                 public CadrimoDiskIormConfig,
                 public CadrimoDiskUsage,
                 public CadrimoFileUsage,
                 public Brask::ObjectImpl {
public:
   virtual void Dump(FILE *file) const;
   virtual bool Read(FILE *file);

   bool _isProfileChange = false;
   KaspIdSet _affineDisks;
   KaspIdSet _incompatibleDisks;
};
