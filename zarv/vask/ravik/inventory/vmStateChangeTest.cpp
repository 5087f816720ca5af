// The VM change records' text forms, as slaves send them to the master, and their renderings.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace {

using Brask::Ref;
using HostChangeTesting::ScopedRemotePlacement;
using Vask::StringKey;
using Vask::TriBool;
using Vask::TriState;
using Vask::Inventory::Vm;
using Vask::Notifications::ExecutionInterrupt;
using Vask::Notifications::NewVmAppStateChange;
using Vask::Notifications::NewVmHeartbeatStateChange;
using Vask::Notifications::NewVmStateChange;
using Vask::Notifications::VmAppStateChange;
using Vask::Notifications::VmHeartbeatStateChange;
using Vask::Notifications::VmStateChange;

// The output string starts filled, so a Serialize that appended instead of replacing would show up
// in the comparisons made through this helper.
template <class Record>
std::string TextOf(const Record &record) {
   std::string text = "left over";
   record.Serialize(text);
   return text;
}

// The text of a change of VM "a" with an empty MoId: elements 2 to 18 are "0" unless given;
// element 16 (the configured memory) is there only with the remote-placement switch on.
std::string Expected(const std::map<int, std::string> &elements, bool remotePlacement = true,
                     const std::string &start = "1 a0 ") {
   // The start ends in the space of the empty MoId "0 " and each element brings its own leading
   // space, hence the two spaces in "1 a0  0".
   std::string text = start;
   for (int element = 2; element <= 18; ++element) {
      // Left out, not written as 0: with the switch off the text has 16 elements after the MoId in
      // place of 17.
      if (element == 16 && !remotePlacement) {
         continue;
      }
      auto found = elements.find(element);
      text += " " + (found == elements.end() ? std::string("0") : found->second);
   }
   return text;
}

// Gives a new map with new key objects on each call, so two maps built from equal entries are
// distinct by pointer.
std::shared_ptr<const Vm::DatastoresInUse> Datastores(const std::map<std::string, bool> &entries) {
   auto map = std::make_shared<Vm::DatastoresInUse>();
   for (const auto &[id, swapOnly] : entries) {
      (*map)[std::make_shared<StringKey>(id)] = swapOnly;
   }
   return map;
}

// The map must not be null. Copying to plain strings lets tests compare by text; the keys
// themselves are shared pointers, which compare by address.
std::map<std::string, bool> Entries(const std::shared_ptr<const Vm::DatastoresInUse> &map) {
   std::map<std::string, bool> entries;
   for (const auto &[key, swapOnly] : *map) {
      entries[key->GetString()] = swapOnly;
   }
   return entries;
}

Ref<Vm::VnicReservation> Vnic(const std::string &backingId, int64_t reservation, uint32_t switchType) {
   Ref<Vm::VnicReservation> vnic(new Vm::VnicReservation());
   vnic->_backingId = backingId;
   vnic->_reservation = reservation;
   vnic->_switchType = switchType;
   return vnic;
}

class VmChangeTextTest : public HostChangeTesting::ChangeTextTest {};

// Each case sets one field, or one group, on a fresh change and expects the default text to differ
// in that place alone. The expected text is then read into a new record and written again; equal
// bytes show that reader and writer agree on the position.
TEST_F(VmChangeTextTest, EachFieldIsWrittenInItsPlaceAndReadBackByteForByte) {
   using Setup = void (*)(VmStateChange &);
   struct Case {
      const char *name;
      Setup setup;
      std::map<int, std::string> elements;
      std::string start = "1 a0 ";
   };
   const Case cases[] = {
      {"nothing but the id", [](VmStateChange &) {}, {}},
      {"MoId right after the id", [](VmStateChange &c) { c._moId = "vm 7"; }, {}, "1 a4 vm 7"},
      {"empty id", [](VmStateChange &c) { c._id.clear(); }, {}, "0 0 "},
      {"power state", [](VmStateChange &c) { c._pwrState = 1; }, {{2, "1 1"}}},
      {"power-off reason", [](VmStateChange &c) { c._pwrStateReason = 0; }, {{3, "1 0"}}},
      {"FT state", [](VmStateChange &c) { c._ftState = 3; }, {{4, "1 3"}}},
      {"FT partner null", [](VmStateChange &c) { c._ftPaircfg.SetNull(); }, {{5, "1 1"}}},
      {"FT partner", [](VmStateChange &c) { c._ftPaircfg.SetValue("x"); }, {{5, "1 0 1 x"}}},
      {"FT partner empty", [](VmStateChange &c) { c._ftPaircfg.SetValue(""); }, {{5, "1 0 0 "}}},
      {"role", [](VmStateChange &c) { c._type = 3; }, {{6, "1 3"}}},
      {"CPT-FT false", [](VmStateChange &c) { c._isCptFt.Set(false); }, {{7, "1 0"}}},
      {"clean power-off null", [](VmStateChange &c) { c._cleanPwrOff.SetNull(); }, {{8, "1 1"}}},
      {"clean power-off true", [](VmStateChange &c) { c._cleanPwrOff.SetValue(true); }, {{8, "1 0 1"}}},
      {"memory reservation", [](VmStateChange &c) { c._memRes.SetValue(-5); }, {{9, "1 0 -5"}}},
      {"CPU reservation null", [](VmStateChange &c) { c._cpuRes.SetNull(); }, {{10, "1 1"}}},
      {"CPU reservation", [](VmStateChange &c) { c._cpuRes.SetValue(int64_t{1} << 40); }, {{10, "1 0 1099511627776"}}},
      {"overhead", [](VmStateChange &c) { c._overhead = int64_t{77}; }, {{11, "1 77"}}},
      {"removed", [](VmStateChange &c) { c._removed.Set(true); }, {{12, "1 1"}}},
      {"switch map flagged without a map",
       [](VmStateChange &c) { c._dvsSwitchMap = std::shared_ptr<const Vm::DvsSwitchMap>(); },
       {}},
      {"switch map in key order",
       [](VmStateChange &c) {
          // Given as 5, -2 and expected as -2, 5: the map's key order decides the text. "-2 0  1
          // p" is key -2, an empty string with its separator, then "p".
          c._dvsSwitchMap =
             std::shared_ptr<const Vm::DvsSwitchMap>(new Vm::DvsSwitchMap{{5, {"sw a", "port 1"}}, {-2, {"", "p"}}});
       },
       {{13, "1 2 -2 0  1 p 5 4 sw a 6 port 1"}}},
      {"empty switch map",
       [](VmStateChange &c) { c._dvsSwitchMap = std::make_shared<const Vm::DvsSwitchMap>(); },
       {{13, "1 0"}}},
      {"NIC reservations",
       [](VmStateChange &c) {
          // The entry for key 1 reads "1 0  -1 2": key, empty backing id, reservation -1, switch
          // type 2. A negative reservation must survive the trip.
          c._vnicResInfo = std::shared_ptr<const Vm::VnicReservationMap>(
             new Vm::VnicReservationMap{{4000, Vnic("b 1", 100, Vm::VnicReservation::kDvs)}, {1, Vnic("", -1, 2)}});
       },
       {{14, "1 2 1 0  -1 2 4000 3 b 1 100 1"}}},
      {"CPUs", [](VmStateChange &c) { c._numCpu = 4; }, {{15, "1 4"}}},
      {"configured memory", [](VmStateChange &c) { c._configuredMemoryMB = 2048; }, {{16, "1 2048"}}},
      {"fault domain", [](VmStateChange &c) { c._vmFaultDomainId = std::string("fd 1"); }, {{17, "1 4 fd 1"}}},
      {"empty fault domain", [](VmStateChange &c) { c._vmFaultDomainId = std::string(); }, {{17, "1 0 "}}},
      {"datastores by text",
       [](VmStateChange &c) {
          // Expected with "ds 2" first because a space sorts before a hyphen; the ids' text sets
          // the order, not the key pointers.
          c._datastoresInUse = Datastores({{"ds-1", false}, {"ds 2", true}});
       },
       {{18, "2 4 ds 2 1 4 ds-1 0"}}},
      {"empty datastore map", [](VmStateChange &c) { c._datastoresInUse = Datastores({}); }, {}},
      {"fields outside the text",
       [](VmStateChange &c) {
          c._pwrLocalHost.Set(true);
          c._protected.Set(true);
          c._desireProtected.Set(false);
          c._host = "host-2";
          c._unProtectReq.Set(true);
          c._cnxState = 3;
       },
       {}},
   };
   // Both switch positions run over the same cases, so the elements after the configured memory
   // are checked in both places they can stand.
   for (bool remotePlacement : {true, false}) {
      ScopedRemotePlacement scoped(remotePlacement);
      for (const Case &c : cases) {
         VmStateChange change("a");
         c.setup(change);
         std::map<int, std::string> elements = c.elements;
         const std::string expected = Expected(elements, remotePlacement, c.start);
         EXPECT_EQ(TextOf(change), expected) << c.name << (remotePlacement ? "" : " (switch off)");
         Ref<VmStateChange> read;
         // Parses the expected text rather than the written one, so an error in Serialize cannot
         // hide one in Deserialize.
         ASSERT_TRUE(NewVmStateChange(expected, read)) << c.name;
         EXPECT_EQ(TextOf(*read), expected) << c.name;
      }
   }
   // Literal texts pin the helper itself; if Expected were wrong, the comparisons above would
   // share its error.
   EXPECT_EQ(Expected({}), "1 a0  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
   EXPECT_EQ(Expected({}, false), "1 a0  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
}

// Compares the fields themselves after a round trip, which byte comparison alone cannot do: two
// swapped fields could still write back the same text. The values lean on edges such as 0, -1,
// null, false and blank-padded strings, where a present value is easily taken for an absent one.
TEST_F(VmChangeTextTest, EveryFieldOfTheTextReadsBack) {
   ScopedRemotePlacement on(true);
   VmStateChange change("/dunmar/volumes/ds 1/vm-42/vm-42.cfg");
   change._moId = "";
   // Zero is the powered-on state, which together with the empty MoId triggers the message checked
   // at the end.
   change._pwrState = 0;
   change._pwrStateReason = 1;
   change._ftState = 2;
   // The longest string shown to be accepted; the failure cases below refuse an id of 2049 bytes.
   change._ftPaircfg.SetValue(std::string(2048, 'p'));
   change._type = 0;
   change._isCptFt.Set(true);
   change._cleanPwrOff.SetValue(false);
   change._memRes.SetNull();
   change._cpuRes.SetValue(0);
   change._overhead = int64_t{-1};
   change._removed.Set(false);
   // Non-ASCII bytes and a lone space as a value: strings are cut by their length, not at blanks.
   change._dvsSwitchMap = std::shared_ptr<const Vm::DvsSwitchMap>(new Vm::DvsSwitchMap{{7, {"ü sw", " "}}});
   change._vnicResInfo =
      std::shared_ptr<const Vm::VnicReservationMap>(new Vm::VnicReservationMap{{7, Vnic("net 1", 1 << 20, 2)}});
   change._numCpu = -3;
   change._configuredMemoryMB = 0;
   change._vmFaultDomainId = std::string(" fd ");
   change._datastoresInUse = Datastores({{"", true}, {"ds-9", false}});

   Ref<VmStateChange> read;
   ASSERT_TRUE(NewVmStateChange(TextOf(change), read));
   EXPECT_EQ(read->_id, change._id);
   EXPECT_EQ(read->_moId, "");
   EXPECT_EQ(read->_pwrState, Pektra::Optional<uint32_t>(0));
   EXPECT_EQ(read->_pwrStateReason, Pektra::Optional<uint32_t>(1));
   EXPECT_EQ(read->_ftState, Pektra::Optional<uint32_t>(2));
   EXPECT_EQ(read->_ftPaircfg, change._ftPaircfg);
   EXPECT_EQ(read->_type, Pektra::Optional<uint32_t>(0));
   EXPECT_EQ(read->_isCptFt, TriBool(true));
   EXPECT_EQ(read->_cleanPwrOff, TriState<bool>(false));
   EXPECT_TRUE(read->_memRes.IsNull());
   EXPECT_EQ(read->_cpuRes, TriState<int64_t>(0));
   EXPECT_EQ(read->_overhead, Pektra::Optional<int64_t>(-1));
   EXPECT_EQ(read->_removed, TriBool(false));
   // Asserted before the dereferences below; a null map would end the process instead of failing
   // the test.
   ASSERT_TRUE(read->_dvsSwitchMap.isSet && read->_dvsSwitchMap.value);
   EXPECT_EQ(*read->_dvsSwitchMap.value, *change._dvsSwitchMap.value);
   ASSERT_TRUE(read->_vnicResInfo.isSet && read->_vnicResInfo.value);
   const Vm::VnicReservation &vnic = *read->_vnicResInfo.value->at(7);
   EXPECT_EQ(vnic._backingId, "net 1");
   EXPECT_EQ(vnic._reservation, 1 << 20);
   EXPECT_EQ(vnic._switchType, Vm::VnicReservation::kOmbrix);
   EXPECT_EQ(read->_numCpu, Pektra::Optional<int32_t>(-3));
   EXPECT_EQ(read->_configuredMemoryMB, Pektra::Optional<int32_t>(0));
   EXPECT_EQ(read->_vmFaultDomainId, Pektra::Optional<std::string>(" fd "));
   ASSERT_TRUE(read->_datastoresInUse);
   EXPECT_EQ(Entries(read->_datastoresInUse), (std::map<std::string, bool>{{"", true}, {"ds-9", false}}));
   // Not part of the text.
   EXPECT_FALSE(read->_pwrLocalHost.IsSet());
   EXPECT_FALSE(read->_protected.IsSet());
   EXPECT_FALSE(read->_cnxState.isSet);
   EXPECT_TRUE(read->_host.empty());
   // A powered-on VM without a MoId is taken, with a warning for placement.
   EXPECT_TRUE(
      Logged("MoID missing for powered on vm /dunmar/volumes/ds 1/vm-42/vm-42.cfg. If exists when "
             "processing a failure, the PM may make incorrect placements"));
}

// A second read into a used record merges: elements marked 0 keep what was there, while a map that
// is present is replaced by a new object.
TEST_F(VmChangeTextTest, WhatTheTextLeavesOutKeepsItsValueAndMapsAreNewEachRead) {
   ScopedRemotePlacement on(true);
   VmStateChange change("a");
   change._numCpu = 8;
   // The test keeps its own references to both maps, to see afterwards whether the same objects
   // are still in the record and unchanged.
   const auto datastores = Datastores({{"ds-1", true}});
   change._datastoresInUse = datastores;
   const auto shared = std::make_shared<const Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{1, {"s", "p"}}});
   change._dvsSwitchMap = shared;
   // Two entries of key 1: the second stays. An empty datastore list leaves the map.
   ASSERT_TRUE(change.Deserialize(Expected({{13, "1 2 1 1 a 1 b 1 1 c 1 d"}})));
   EXPECT_EQ(change._numCpu, Pektra::Optional<int32_t>(8));
   // Pointer comparison: the very map that was there, not an equal copy.
   EXPECT_EQ(change._datastoresInUse, datastores);
   EXPECT_NE(change._dvsSwitchMap.value, shared);
   EXPECT_EQ(*change._dvsSwitchMap.value, (Vm::DvsSwitchMap{{1, {"c", "d"}}}));
   // The reader must not write into a map that others may share; the old one still has its single
   // entry.
   EXPECT_EQ(*shared, (Vm::DvsSwitchMap{{1, {"s", "p"}}}));
   // Text after the last element is not read.
   VmStateChange trailing;
   // The count of 1 ends the reading after "ds-1 1"; what follows is neither stored nor a reason
   // to fail.
   EXPECT_TRUE(trailing.Deserialize(Expected({{18, "1 4 ds-1 1"}}) + " 1 trailing words"));
   EXPECT_EQ(Entries(trailing._datastoresInUse), (std::map<std::string, bool>{{"ds-1", true}}));
   // An empty map is written as none and read as none.
   VmStateChange empty("a");
   empty._datastoresInUse = Datastores({});
   Ref<VmStateChange> read;
   ASSERT_TRUE(NewVmStateChange(TextOf(empty), read));
   // The text cannot tell empty from null, so a new record ends up with no map at all.
   EXPECT_FALSE(read->_datastoresInUse);
   EXPECT_TRUE(ZarvTesting::Texts(capture_, Brask::Service::kLogError, "Invt").empty());
}

// Each text breaks at some element and must give that element's own message, or the general one
// when a number or flag is at fault, since those are judged at the end of the read.
TEST_F(VmChangeTextTest, TextsThatDoNotReadFailWithTheFieldsMessage) {
   ScopedRemotePlacement on(true);
   // One byte over the accepted length, with all 2049 bytes present, so it is the limit that fails
   // the read and not a short text.
   const std::string tooLong = "2049 " + std::string(2049, 'x');
   // substr(5) below strips the leading "1 a0 ", which lets a case put its own id in front of the
   // remaining elements.
   const std::string full = Expected({});
   struct Case {
      const char *name;
      std::string text;
      std::string message;
   };
   // Some messages are given just as far as the case needs. In "FT partner cut short" the length
   // says 5 and 2 bytes follow; in "second datastore id" the empty id and index 1 show that the
   // first entry was read. A flag of 2 fails as bool extraction takes just 0 and 1, and the last
   // text lacks its final " 0", the datastore count.
   const Case cases[] = {
      {"empty text", "", "Error deserializing vmId:  ()"},
      {"id of 2049 bytes", tooLong + "0 " + full.substr(5), "Error deserializing vmId:  (2049 xxx"},
      {"negative id length", "-1 a0 " + full.substr(5), "Error deserializing vmId: "},
      {"text ends in the id", "5 ab", "Error deserializing vmId: "},
      {"no MoId", "1 a", "Error deserializing calydMoId:  (1 a)"},
      {"FT partner cut short", "1 a0  0 0 0 1 0 5 ab", "Error deserializing ftPairCfg: unset (1 a0  0 0 0 1 0 5 ab)"},
      {"switch map count -1", Expected({{13, "1 -1"}}), "Error deserializing dvsSwitchMap. data=1 a0 "},
      {"switch map string cut short", Expected({{13, "1 1 3 99 x"}}), "Error deserializing dvsSwitchMap. data="},
      {"NIC list count -1", Expected({{14, "1 -1"}}), "Error deserializing vnic reservation list, data=1 a0 "},
      {"fault domain of 3000 bytes", Expected({{17, "1 3000 x"}}), "Error deserializing vmFdId. data=1 a0 "},
      {"second datastore id", Expected({{18, "2 4 ds-1 0 5000 x"}}), "Error deserializing datastoresInUse: , 1 (1 a0 "},
      {"letter in a number", Expected({{2, "1 x"}}), "Error deserializing vm state message: 1 a0  1 x 0"},
      {"flag of 2", Expected({{12, "2"}}), "Error deserializing vm state message: "},
      {"text ends before the datastores", full.substr(0, full.size() - 2),
       "Error deserializing vm state message: " + full.substr(0, full.size() - 2)},
   };
   for (const Case &c : cases) {
      // Without this a message from an earlier case could satisfy a later one.
      capture_.Clear();
      // The slot starts with the id "old", yet the messages show an empty current id: the factory
      // parses into a new record.
      Ref<VmStateChange> read(new VmStateChange("old"));
      EXPECT_FALSE(NewVmStateChange(c.text, read)) << c.name;
      ASSERT_TRUE(read) << c.name;
      EXPECT_TRUE(Logged(c.message)) << c.name << ": " << c.text.substr(0, 60);
   }
   // The current value is named: a record that had a partner says which.
   capture_.Clear();
   // Reads directly rather than through the factory, because a new record would have no partner to
   // name.
   VmStateChange partnered("a");
   partnered._ftPaircfg.SetValue("/vm-2.cfg");
   EXPECT_FALSE(partnered.Deserialize(std::string("1 a0  0 0 0 1 0 5 ab")));
   EXPECT_TRUE(Logged("Error deserializing ftPairCfg: /vm-2.cfg (1 a0 "));
   // A record read partly keeps what it read.
   EXPECT_EQ(partnered._id, "a");
}

TEST_F(VmChangeTextTest, HeartbeatAndApplicationChangesReadBackTheirText) {
   VmHeartbeatStateChange heartbeat("vm 1");
   EXPECT_EQ(TextOf(heartbeat), "4 vm 1 0 0 0 0 0");
   heartbeat._guestHeartbeatStatus = 3;
   heartbeat._guestKernelCrashed.Set(true);
   heartbeat._appHeartbeatStatus = 2;
   heartbeat._toolsStatus = 1;
   heartbeat._onlineStandby.Set(false);
   // Behind the id: "1 3" guest heartbeat, "1 1" kernel crash, "1 2" application heartbeat, "1 1"
   // tools, "1 0" online standby. Unset and false differ, as "0" and "1 0".
   EXPECT_EQ(TextOf(heartbeat), "4 vm 1 1 3 1 1 1 2 1 1 1 0");
   Ref<VmHeartbeatStateChange> readHeartbeat;
   ASSERT_TRUE(NewVmHeartbeatStateChange(TextOf(heartbeat), readHeartbeat));
   EXPECT_EQ(TextOf(*readHeartbeat), TextOf(heartbeat));
   EXPECT_EQ(readHeartbeat->_id, "vm 1");
   EXPECT_EQ(readHeartbeat->_guestHeartbeatStatus, Pektra::Optional<uint32_t>(3));
   EXPECT_EQ(readHeartbeat->_onlineStandby, TriBool(false));
   // The kernel-crash value is a number: any but 0 is true.
   ASSERT_TRUE(NewVmHeartbeatStateChange("1 v 0 1 5 0 0 0", readHeartbeat));
   EXPECT_EQ(readHeartbeat->_guestKernelCrashed, TriBool(true));
   EXPECT_FALSE(readHeartbeat->_guestHeartbeatStatus.isSet);

   VmAppStateChange app("");
   // Two spaces: one belongs to the empty string, the other separates the flag.
   EXPECT_EQ(TextOf(app), "0  0");
   app._id = "v";
   app._appState = 2;
   EXPECT_EQ(TextOf(app), "1 v 1 2");
   Ref<VmAppStateChange> readApp;
   ASSERT_TRUE(NewVmAppStateChange("1 v 1 2", readApp));
   EXPECT_EQ(readApp->_id, "v");
   EXPECT_EQ(readApp->_appState, Pektra::Optional<uint32_t>(2));
   ASSERT_TRUE(NewVmAppStateChange("0  0", readApp));
   EXPECT_EQ(readApp->_id, "");
   EXPECT_FALSE(readApp->_appState.isSet);

   struct Case {
      const char *name;
      bool heartbeat;
      std::string text;
      std::string message;
   };
   // "1 v 0 0 0 0" has four of the five flags, "1 v 1" a flag without its value; both are found by
   // the check after the last read, whereas a broken id fails at once.
   const Case cases[] = {
      {"heartbeat without id", true, "", "Error deserializing vmId from VmHeartbeatChange :  ()"},
      {"heartbeat id of 2049 bytes", true, "2049 " + std::string(2049, 'v') + " 0 0 0 0 0",
       "Error deserializing vmId from VmHeartbeatChange : "},
      {"heartbeat letter", true, "1 v 1 x 0 0 0 0", "Error deserializing VmHeartbeatStateChange message: 1 v 1 x"},
      {"heartbeat cut short", true, "1 v 0 0 0 0", "Error deserializing VmHeartbeatStateChange message: 1 v 0 0 0 0"},
      {"application without id", false, "3 v", "Error deserializing vmId from VmAppStateChange :  (3 v)"},
      {"application cut short", false, "1 v 1", "Error deserializing VmAppStateChange message: 1 v 1"},
      {"application flag of 7", false, "1 v 7 1", "Error deserializing VmAppStateChange message: 1 v 7 1"},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      const bool read = c.heartbeat ? NewVmHeartbeatStateChange(c.text, readHeartbeat)
                                    : NewVmAppStateChange(c.text, readApp);
      EXPECT_FALSE(read) << c.name;
      EXPECT_TRUE(Logged(c.message)) << c.name;
   }
}

// Checks what the factory does with the caller's reference, then the type numbers and the use of a
// change through its base.
TEST_F(VmChangeTextTest, FactoriesMakeANewRecordOfTheirType) {
   Ref<VmStateChange> slot(new VmStateChange("old"));
   slot->_numCpu = 2;
   VmStateChange *old = slot.GetPtr();
   // Holding the old record keeps its memory in use; otherwise the new one could land at the same
   // address and the comparison below would mean nothing.
   Ref<VmStateChange> keep = slot;
   ASSERT_TRUE(NewVmStateChange(Expected({}), slot));
   EXPECT_NE(slot.GetPtr(), old);
   EXPECT_EQ(slot->_id, "a");
   EXPECT_FALSE(slot->_numCpu.isSet);
   // The slot gave up its reference, which leaves this one alone.
   EXPECT_EQ(keep->GetRefCount(), 1u);
   EXPECT_EQ(slot->GetType(), 7u);
   EXPECT_EQ(VmHeartbeatStateChange().GetType(), 8u);
   EXPECT_EQ(VmAppStateChange().GetType(), 9u);
   // As the message layer finds them: through the base.
   const Vask::Notifications::Change &base = *slot;
   EXPECT_EQ(base.GetType(), VmStateChange::kType);
   std::ostringstream text;
   base.Serialize(text);
   EXPECT_EQ(text.str(), TextOf(*slot));

   ExecutionInterrupt interrupt("vm-1.cfg", "12");
   EXPECT_EQ(interrupt._id, "vm-1.cfg");
   EXPECT_EQ(interrupt._moId, "12");
   EXPECT_FALSE(interrupt._removed.IsSet());
   EXPECT_FALSE(interrupt._question);
}

// Goes from a change with just an id to one with all rendered fields set, then to codes that have
// no name. Order and spacing are compared exactly, since the rendering is one string.
TEST_F(VmChangeTextTest, ToStringNamesThePresentFieldsInItsOwnOrder) {
   VmStateChange change("vm-1");
   EXPECT_EQ(change.ToString(), "id=vm-1 host=");
   change._moId = "7";
   change._host = "host-2";
   change._removed.Set(false);
   change._pwrState = 0;
   change._pwrStateReason = 1;
   // Null and unset render differently: "(null)" here, no key at all when unset.
   change._cleanPwrOff.SetNull();
   change._pwrLocalHost.Set(true);
   change._protected.Set(true);
   change._desireProtected.Set(false);
   change._unProtectReq.Set(true);
   change._cnxState = 3;
   change._memRes.SetValue(10);
   change._cpuRes.SetNull();
   change._overhead = int64_t{5};
   change._type = 3;
   change._ftState = 2;
   change._ftPaircfg.SetValue("p");
   change._isCptFt.Set(false);
   change._dvsSwitchMap = std::shared_ptr<const Vm::DvsSwitchMap>(new Vm::DvsSwitchMap{{1, {"s", "q"}}});
   // Switch type 1 has a name, 7 has none and shows as "unknown".
   change._vnicResInfo = std::shared_ptr<const Vm::VnicReservationMap>(
      new Vm::VnicReservationMap{{4, Vnic("b", 9, 1)}, {5, Vnic("c", 1, 7)}});
   change._numCpu = 2;
   change._configuredMemoryMB = 512;
   change._vmFaultDomainId = std::string("fd");
   change._datastoresInUse = Datastores({{"ds-1", false}, {"ds-2", true}});
   const std::string head =
      "id=vm-1 moId=7 host=host-2 removed=0 pwrState=powered on pwrStateReason=ravik power off cleanPwrOff=(null) "
      "pwrLocalHost=1 protected=1 desireProtected=0 unProtectReq=1 cnxState=inaccessible memRes=10 cpuRes=(null) "
      "overhead=5 type=non ft ftState=2 ftPaircfg=p isCptFt=0 dvsSwitchMap= [1 : s : q] vnicResInfo= [4 : b : 9 : "
      "DVS] [5 : c : 1 : unknown] numCpu=2";
   // "4 ds-14 ds-2" is two length-prefixed ids with nothing between them: 4 and ds-1, then 4 and
   // ds-2.
   const std::string tail = " vmFaultDomainId=fd datastoresInUse:4 ds-14 ds-2 SwapOnly";
   {
      // The inner block ends this override before the next one begins, so the two do not overlap.
      ScopedRemotePlacement on(true);
      EXPECT_EQ(change.ToString(), head + " configuredMemoryMB=512" + tail);
   }
   ScopedRemotePlacement off(false);
   EXPECT_EQ(change.ToString(), head + tail);

   // Codes without a name leave the key with an empty value, so pwrState 7, reason 2 and type 4
   // still show that something was set. The empty datastore map is left out altogether.
   VmStateChange unknown("vm-2");
   unknown._pwrState = 7;
   unknown._pwrStateReason = 2;
   unknown._type = 4;
   unknown._cnxState = 1;
   unknown._datastoresInUse = Datastores({});
   EXPECT_EQ(unknown.ToString(), "id=vm-2 host= pwrState= pwrStateReason= cnxState=disconnected type=");
}

// Uses snapshots from one record: first with several optional parts missing, then after those are
// filled in and the datastore map is removed.
TEST(VmSnapshotChangeTest, CarriesTheRecordsStateAndItsOwnDatastoreKeys) {
   Ref<Vm> vm(new Vm());
   vm->id = "/vm-1.cfg";
   vm->moId = "12";
   vm->powerState = Vm::kPoweredOn;
   vm->ftState = 2;
   vm->type = Vm::kNonFt;
   vm->memReservation = 1024;
   vm->cpuReservation = 500;
   vm->memOverhead = 64;
   vm->actualProtected = true;
   vm->configuredMemoryMB = 4096;
   vm->dvsSwitchMap = std::make_shared<const Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{1, {"s", "p"}}});
   vm->datastoresInUse = Datastores({{"ds-1", true}});

   VmStateChange change(*vm);
   EXPECT_EQ(change._id, "/vm-1.cfg");
   EXPECT_EQ(change._moId, "12");
   EXPECT_EQ(change._pwrState, Pektra::Optional<uint32_t>(Vm::kPoweredOn));
   // No local power state in the record, so this stays unset rather than false.
   EXPECT_FALSE(change._pwrLocalHost.IsSet());
   EXPECT_EQ(change._ftState, Pektra::Optional<uint32_t>(2));
   EXPECT_TRUE(change._ftPaircfg.IsNull());
   EXPECT_EQ(change._type, Pektra::Optional<uint32_t>(Vm::kNonFt));
   EXPECT_FALSE(change._isCptFt.IsSet());
   EXPECT_TRUE(change._cleanPwrOff.IsNull());
   EXPECT_EQ(change._memRes, TriState<int64_t>(1024));
   EXPECT_EQ(change._cpuRes, TriState<int64_t>(500));
   EXPECT_EQ(change._overhead, Pektra::Optional<int64_t>(64));
   EXPECT_EQ(change._protected, TriBool(true));
   EXPECT_EQ(change._desireProtected, TriBool(false));
   EXPECT_EQ(change._dvsSwitchMap.value, vm->dvsSwitchMap);
   // Set but null: the constructor assigns the pointer without looking at it. The writer treats
   // this as absent.
   EXPECT_TRUE(change._vnicResInfo.isSet);
   EXPECT_FALSE(change._vnicResInfo.value);
   EXPECT_FALSE(change._numCpu.isSet);
   EXPECT_EQ(change._configuredMemoryMB, Pektra::Optional<int32_t>(4096));
   EXPECT_FALSE(change._vmFaultDomainId.isSet);
   EXPECT_FALSE(change._removed.IsSet());
   EXPECT_FALSE(change._pwrStateReason.isSet);
   EXPECT_TRUE(change._host.empty());
   ASSERT_TRUE(change._datastoresInUse);
   EXPECT_NE(change._datastoresInUse, vm->datastoresInUse);
   // The key objects are new too, not just the map around them.
   EXPECT_NE(change._datastoresInUse->begin()->first, vm->datastoresInUse->begin()->first);
   EXPECT_EQ(Entries(change._datastoresInUse), Entries(vm->datastoresInUse));

   vm->localPowerState = Vm::kPoweredOff;
   vm->ftPairCfg = std::string("/vm-2.cfg");
   vm->cleanPowerOff.Set(false);
   vm->numCpu = 2;
   vm->faultDomainId = "fd-1";
   vm->hasFaultDomainId = true;
   // A record without a map must still give a map, empty, as checked below.
   vm->datastoresInUse = nullptr;
   VmStateChange second(*vm);
   EXPECT_EQ(second._pwrLocalHost, TriBool(false));
   EXPECT_EQ(second._ftPaircfg, TriState<std::string>("/vm-2.cfg"));
   EXPECT_EQ(second._cleanPwrOff, TriState<bool>(false));
   EXPECT_EQ(second._numCpu, Pektra::Optional<int32_t>(2));
   EXPECT_EQ(second._vmFaultDomainId, Pektra::Optional<std::string>("fd-1"));
   ASSERT_TRUE(second._datastoresInUse);
   EXPECT_TRUE(second._datastoresInUse->empty());
   vm->localPowerState = Vm::kPoweredOn;
   EXPECT_EQ(VmStateChange(*vm)._pwrLocalHost, TriBool(true));
}

}  // namespace
