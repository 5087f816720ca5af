#pragma once

// The network model: physical NICs of a host with their bandwidth, and the vNICs of a VM with their
// reservations, so that placement can respect network bandwidth reservations.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

using KaspPnicUsage = std::map<std::string, int64_t>;

enum KaspSwitchType : int32_t { kKaspSwitchDvs = 0, kKaspSwitchOmbrix = 1 };

struct KaspVnicResource {
   int64_t _reservation = 0;
   std::list<std::string> _uplinkTeam;
   std::string _opaqueNetworkId;

   void Dump(FILE *file) const;
   bool Read(FILE *file);
};

class KaspVnic : public Brask::ObjectImpl {
public:
   void Dump(FILE *file) const;
   bool Read(FILE *file);

   std::string _name;
   KaspVnicResource _resource;
   std::string _uuid;
   std::list<std::string> _candidatePnics;
   int32_t _switchType = kKaspSwitchDvs;
};

class KaspNetVm : public Brask::ObjectImpl {
public:
   KaspNetVm(const std::string &name = std::string(), bool translateUplinks = false)
       : _name(name), _translateUplinks(translateUplinks) {}

   // Kept in descending order of reservation; equal reservations in order of addition.
   void AddVnic(int32_t key, int64_t reservation, int32_t switchType, const std::list<std::string> &uplinkTeam,
                const std::string &uuid, const std::string &opaqueNetworkId);
   // The sum of the vNIC reservations in 32 bits (it wraps).
   uint32_t GetReservation() const;

   void Dump(FILE *file) const;
   bool Read(FILE *file);

   std::string _name;
   std::vector<Brask::Ref<KaspVnic>> _vnics;
   bool _isViolatingReservation = false;
   bool _translateUplinks;
};

class KaspNetHost : public Brask::ObjectImpl {
public:
   KaspNetHost() = default;
   KaspNetHost(const std::string &name, const KaspPnicUsage &pnicCapacity,
               const std::map<std::string, std::string> &vnicToPnic);
   KaspNetHost(const KaspNetHost &other);

   // Assigns the VM's vNICs to pNICs and reserves their bandwidth; violations go to the flags.
   void AddVm(const Brask::Ref<KaspNetVm> &netVm);
   void RemoveVm(const Brask::Ref<KaspNetVm> &netVm);
   // Whether every vNIC fits on top of usage, to which the tested reservations are added.
   bool CheckVm(const Brask::Ref<KaspNetVm> &netVm, KaspPnicUsage &usage) const;

   void SetVnicCandidatePnics(const KaspNetVm &netVm) const;
   bool CanPlaceVnicOnPnic(const std::string &pnic, const KaspVnic &vnic, const KaspPnicUsage &usage) const;
   bool PlacementAlgo(const KaspVnic &vnic, const KaspPnicUsage &usage, std::string &pnic) const;
   void AdjustPnicUsage(const std::string &pnic, int64_t amount, bool remove);

   void Dump(FILE *file) const;
   bool Read(FILE *file);

   std::string _name;
   bool _isViolatingReservation = false;
   std::vector<Brask::Ref<KaspNetVm>> _netVms;
   KaspPnicUsage _pnicCapacity;
   std::map<std::string, std::string> _vnicToPnic;
   std::map<std::string, std::string> _vnicAssignment;
   std::map<std::string, std::map<std::string, std::string>> _switchUplinkPnics;
   std::map<std::string, std::list<std::string>> _opaqueNetworkPnics;
   std::map<std::string, std::list<std::string>> _proxySwitchPnics;
   KaspPnicUsage _pnicReservedUsage;

private:
   // The pNIC a vNIC goes to on top of usage: its current one when it has room, else the one with
   // the most free bandwidth; false when even that has no room (pnic then still names it).
   bool ChoosePnic(const KaspVnic &vnic, const KaspPnicUsage &usage, std::string &pnic) const;
};
