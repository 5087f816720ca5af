// The network backings of a VM's NICs, with the port groups of the host-management service
// double's distributed-switch manager.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/halVmMonitorTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Tamsk::Vm::Device::VirtualDevice;
using Tamsk::Vm::Device::VirtualEthernetCard;
using Vask::Inventory::Vm;

using Devices = Pektra::DataArray<VirtualDevice>;

// Builds a card with one of three allocations: a set reservation, an allocation whose reservation
// is unset, or, with withAllocation false, none at all. Callers pass the pointer of a temporary
// Ref, so the card's own reference is what keeps the backing alive afterwards.
Ref<VirtualEthernetCard> Card(int32_t key, Tamsk::Vm::Device::VirtualDevice::BackingInfo *backing,
                              std::optional<int64_t> reservation = std::nullopt, bool withAllocation = true) {
   Ref<VirtualEthernetCard> card(new VirtualEthernetCard());
   card->key = key;
   card->backing = backing;
   if (withAllocation) {
      card->resourceAllocation = new VirtualEthernetCard::ResourceAllocation();
      if (reservation) {
         card->resourceAllocation->reservation = *reservation;
      }
   }
   return card;
}

// A nullopt leaves the key unset instead of setting an empty text, because the code under test
// looks at isSet for both keys.
Ref<VirtualEthernetCard::DistributedVirtualPortBackingInfo> Port(const std::string &switchUuid,
                                                                 const std::optional<std::string> &group,
                                                                 const std::optional<std::string> &portKey) {
   Ref<VirtualEthernetCard::DistributedVirtualPortBackingInfo> backing(
      new VirtualEthernetCard::DistributedVirtualPortBackingInfo());
   backing->port = new Tamsk::Dvs::PortConnection();
   backing->port->switchUuid = switchUuid;
   if (group) {
      backing->port->portgroupKey = *group;
   }
   if (portKey) {
      backing->port->portKey = *portKey;
   }
   return backing;
}

// Only the network id reaches the result; ReadNetworkBackings does not read the type.
Ref<VirtualEthernetCard::OpaqueNetworkBackingInfo> Opaque(const std::string &id) {
   Ref<VirtualEthernetCard::OpaqueNetworkBackingInfo> backing(new VirtualEthernetCard::OpaqueNetworkBackingInfo());
   backing->opaqueNetworkId = id;
   backing->opaqueNetworkType = "nsx.LogicalSwitch";
   return backing;
}

// An empty Ref is appended as a null entry, which lets a test put a hole in the device list.
Ref<Devices> List(const std::vector<Ref<VirtualDevice>> &devices) {
   Ref<Devices> list(new Devices());
   for (const auto &device : devices) {
      list->Append(device.GetPtr());
   }
   return list;
}

// A plain copy of a reservation's three fields. The map holds Refs to records, so comparing by
// value needs this type and its defaulted equality.
struct Reservation {
   std::string backingId;
   int64_t reservation;
   uint32_t switchType;
   bool operator==(const Reservation &) const = default;
};

class NetworkBackingsTest : public VmMonitorTesting::VmMonitorFixture {
protected:
   void Read(Devices *devices) {
      // ReadNetworkBackings only adds to the maps, so entries of an earlier Read would otherwise
      // survive into the next check.
      ports_.clear();
      reservations_.clear();
      Vask::HalVmMonitor::ReadNetworkBackings(devices, "/vmfs/volumes/ds1/vm-42/vm-42.vmx", ports_, reservations_);
   }
   // Searches with find, since operator[] would insert an empty entry and spoil the later size
   // checks. A missing key gives nullopt, which never equals an expected reservation.
   std::optional<Reservation> ReservationOf(int32_t key) {
      auto found = reservations_.find(key);
      if (found == reservations_.end()) {
         return std::nullopt;
      }
      return Reservation{found->second->_backingId, found->second->_reservation, found->second->_switchType};
   }
   // Counts the port-group lookups among the recorded method names, which shows when a card was
   // classified without asking the service.
   size_t Lookups() {
      std::vector<std::string> methods = Methods();
      return static_cast<size_t>(std::count(methods.begin(), methods.end(), "RetrieveDVPortgroupConfigSpec"));
   }

   Vm::DvsSwitchMap ports_;
   Vm::VnicReservationMap reservations_;
};

// Gives each card a different path through the classification: no group, an Ombrix group, another
// backing type, a group without backing type, a group never defined, and an opaque network. The
// keys make each outcome traceable to its card.
TEST_F(NetworkBackingsTest, CardsByBacking) {
   Connect();
   // The groups are defined before Read, because the lookups happen while the devices are being
   // read.
   Command("dvs portgroup sw-1 pg-ombrix backing=Ombrix");
   Command("dvs portgroup sw-1 pg-standard backing=standard");
   Command("dvs portgroup sw-1 pg-unset");
   Ref<Devices> devices = List({
      Card(1, Port("sw-1", std::nullopt, std::string("p-1")).GetPtr(), 100),
      Card(2, Port("sw-1", std::string("pg-ombrix"), std::string("p-2")).GetPtr(), 200),
      Card(3, Port("sw-1", std::string("pg-standard"), std::nullopt).GetPtr(), std::nullopt),
      Card(4, Port("sw-1", std::string("pg-unset"), std::string("p-4")).GetPtr(), std::nullopt, false),
      Card(5, Port("sw-1", std::string("pg-unknown"), std::string("p-5")).GetPtr()),
      Card(6, Opaque("net-6").GetPtr(), 600),
      // Not a NIC, and a NIC without backing: skipped.
      Ref<VirtualDevice>(new Tamsk::Vm::Device::VirtualDisk()),
      Card(7, nullptr, 700),
      Ref<VirtualDevice>(),
   });
   Read(devices.GetPtr());

   EXPECT_EQ(ReservationOf(1), (Reservation{"sw-1", 100, Vm::VnicReservation::kDvs}));
   EXPECT_EQ(ReservationOf(2), (Reservation{"sw-1", 200, Vm::VnicReservation::kJorvex}));
   // Card 3 has an allocation with no reservation and card 4 has no allocation; both end at 0.
   EXPECT_EQ(ReservationOf(3), (Reservation{"sw-1", 0, Vm::VnicReservation::kDvs}));
   EXPECT_EQ(ReservationOf(4), (Reservation{"sw-1", 0, Vm::VnicReservation::kDvs}));
   EXPECT_EQ(ReservationOf(5), (Reservation{"sw-1", 0, Vm::VnicReservation::kDvs}));
   EXPECT_EQ(ReservationOf(6), (Reservation{"net-6", 600, Vm::VnicReservation::kOmbrix}));
   // Nine list entries go in; the disk, the card without backing and the null entry drop out,
   // leaving 6.
   EXPECT_EQ(reservations_.size(), 6u);
   // Only plain switch ports with a port key; an Ombrix-backed group's port is not one.
   EXPECT_EQ(ports_, (Vm::DvsSwitchMap{{1, {"p-1", "sw-1"}}, {4, {"p-4", "sw-1"}}, {5, {"p-5", "sw-1"}}}));
   // One lookup per card with a port-group key; none for card 1.
   EXPECT_EQ(Lookups(), 4u);
   // The undefined group of card 5 leaves no error line, so its lookup ended without a fault and
   // was simply answered with no.
   EXPECT_TRUE(Invt(kLogError).empty());
}

// A null list is valid input and adds nothing. For cards sharing a key the last one in the list
// decides the reservation.
TEST_F(NetworkBackingsTest, NoCardsAndALaterCardOfTheSameKey) {
   Connect();
   Read(nullptr);
   EXPECT_TRUE(ports_.empty());
   EXPECT_TRUE(reservations_.empty());

   Ref<Devices> devices = List(
      {Card(1, Port("sw-1", std::nullopt, std::string("p-1")).GetPtr(), 100), Card(1, Opaque("net-1").GetPtr(), 5)});
   Read(devices.GetPtr());
   // The port card first stores sw-1 with 100 under key 1; the opaque card then overwrites it with
   // net-1 and 5.
   EXPECT_EQ(ReservationOf(1), (Reservation{"net-1", 5, Vm::VnicReservation::kOmbrix}));
   EXPECT_EQ(reservations_.size(), 1u);
}

TEST_F(NetworkBackingsTest, WithoutTheManagerEveryPortIsAPlainSwitchPort) {
   // The service is started on its own here so that the manager is already off when the connection
   // is made.
   StartService();
   Command("dvs manager off");
   Command("dvs portgroup sw-1 pg-ombrix backing=Ombrix");
   Connect();
   Ref<Devices> devices = List({Card(1, Port("sw-1", std::string("pg-ombrix"), std::string("p-1")).GetPtr()),
                                Card(2, Port("sw-1", std::string("pg-ombrix"), std::string("p-2")).GetPtr())});
   Read(devices.GetPtr());
   EXPECT_EQ(ReservationOf(1), (Reservation{"sw-1", 0, Vm::VnicReservation::kDvs}));
   EXPECT_EQ(ReservationOf(2), (Reservation{"sw-1", 0, Vm::VnicReservation::kDvs}));
   // With no manager the group can't be recognised as Ombrix-backed, so both cards get port
   // entries that a lookup would have withheld.
   EXPECT_EQ(ports_.size(), 2u);
   EXPECT_EQ(Lookups(), 0u);
   // Two cards but one line: the manager is fetched before the loop, not per card.
   EXPECT_EQ(Invt(kLogError), std::vector<std::string>{"Cannot find DvsManager on host"}) << "once per call";
}

// Both cards name the same group, yet each makes its own lookup. The first fails and falls back to
// kDvs with a port entry; the second succeeds and finds the Ombrix backing, so a failure is
// neither remembered nor ends the reading.
TEST_F(NetworkBackingsTest, AFailedLookupCountsAsAPlainSwitchPort) {
   Connect();
   Command("dvs portgroup sw-1 pg-ombrix backing=Ombrix");
   Command("fail retrieveDVPortgroupConfigSpec fault=InvalidState");
   Ref<Devices> devices = List({Card(1, Port("sw-1", std::string("pg-ombrix"), std::string("p-1")).GetPtr()),
                                Card(2, Port("sw-1", std::string("pg-ombrix"), std::string("p-2")).GetPtr())});
   Read(devices.GetPtr());
   EXPECT_EQ(ReservationOf(1), (Reservation{"sw-1", 0, Vm::VnicReservation::kDvs}));
   EXPECT_EQ(ports_.count(1), 1u);
   // The hook failed the first call only.
   EXPECT_EQ(ReservationOf(2), (Reservation{"sw-1", 0, Vm::VnicReservation::kJorvex}));
   std::vector<std::string> errors = Invt(kLogError);
   ASSERT_EQ(errors.size(), 1u);
   // rfind with position 0 tests for a prefix. The text after it comes from the fault and is left
   // open; the switch id in it shows which lookup failed.
   EXPECT_EQ(errors[0].rfind("Failed to retrieve port group config spec for sw-1 caught exception ", 0), 0u)
      << errors[0];
}

}  // namespace
