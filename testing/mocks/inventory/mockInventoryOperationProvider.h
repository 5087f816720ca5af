/*
 * Mocks two inventory interfaces, one for operations on the host's VMs and one for statistics,
 * without setting any default action. A call the test has not answered therefore returns
 * GoogleMock's default (false for bool) and leaves out parameters as the caller passed them.
 * Several operations exist in two forms: one hands back a Pektra::MoRef through a Brask::Ref out
 * parameter, the other takes a completion and an error callback. Nothing links the two forms, so a
 * test must set up the one the code under test really calls.
 */
#pragma once

// The inventory's operations towards the host and its statistics queries as mocks, for tests of
// the code that acts on the local host's VMs without a host agent behind it. A test answers a
// queued operation by calling the callback the mock was handed.

#include <gmock/gmock.h>

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/ravik/inventory/inventoryOperationProvider.h"
#include "zarv/vask/ravik/inventory/statsProvider.h"

namespace InventoryMocks {

// The callbacks arrive as const references, so an action that answers after the call has returned
// must keep a copy, as testing::SaveArg does. GoogleMock verifies expectations when the mock is
// destroyed; a reference still held elsewhere delays that check.
class MockInventoryOperationProvider : public Vask::Inventory::InventoryOperationProvider, public Brask::ObjectImpl {
public:
   using Vm = Vask::Inventory::Vm;

   // The reference is argument 1; an action such as testing::SetArgReferee<1> has to fill it if
   // the caller goes on to use it.
   MOCK_METHOD(void, PowerOnVm, (const std::string &, Brask::Ref<Pektra::MoRef> &), (override));
   // Completion is argument 1 and error argument 2. Neither runs by itself, so without an action
   // the operation stays pending for the caller.
   MOCK_METHOD(void, ShutdownGuestAsync, (const std::string &, const CompletionCallback &, const ErrorCallback &),
               (override));
   MOCK_METHOD(void, CreateScreenshot, (const std::string &, Brask::Ref<Pektra::MoRef> &), (override));
   MOCK_METHOD(void, ReconfigureVm, (const std::string &, Tamsk::Vm::ConfigSpec *, Brask::Ref<Pektra::MoRef> &),
               (override));
   MOCK_METHOD(void, RegisterVm,
               (const std::string &, const Pektra::Optional<std::string> &, Brask::Ref<Pektra::MoRef> &), (override));
   MOCK_METHOD(void, PowerOnAsync, (const std::string &, const CompletionCallback &, const ErrorCallback &),
               (override));
   MOCK_METHOD(void, PowerOffAsync, (const std::string &, const CompletionCallback &, const ErrorCallback &),
               (override));
   MOCK_METHOD(void, TerminateAsync, (const std::string &, const CompletionCallback &, const ErrorCallback &),
               (override));
   MOCK_METHOD(void, ResetAsync, (const std::string &, const CompletionCallback &, const ErrorCallback &), (override));
   // Takes a ScreenshotCallback where the other asynchronous calls take a CompletionCallback, so a
   // saved-callback variable of the common type may not fit.
   MOCK_METHOD(void, CreateScreenshotAsync, (const std::string &, const ScreenshotCallback &, const ErrorCallback &),
               (override));
   // The spec comes before the callbacks, which moves them to arguments 2 and 3; an action written
   // for PowerOnAsync would pick the wrong ones.
   MOCK_METHOD(void, ReconfigureAsync,
               (const std::string &, Tamsk::Vm::ConfigSpec *, const CompletionCallback &, const ErrorCallback &),
               (override));
   // Callbacks are arguments 2 and 3 here too, after the optional string.
   MOCK_METHOD(void, RegisterVmAsync,
               (const std::string &, const Pektra::Optional<std::string> &, const CompletionCallback &,
                const ErrorCallback &),
               (override));
   MOCK_METHOD(void, AnswerVmQuestion, (const std::string &, const std::string &, const std::string &), (override));
   MOCK_METHOD(bool, ConfigureFirewall, (bool, uint32_t, uint32_t), (override));
   MOCK_METHOD(void, RescheduleBackup, (), (override));
   MOCK_METHOD(void, StartSecondaryVm,
               (Vm *, const std::string &, const std::string &, int32_t, const std::string &,
                Brask::Ref<Pektra::MoRef> &),
               (override));
   // Same leading five arguments as StartSecondaryVm, but the outcome comes through the callbacks
   // at positions 5 and 6 instead of a reference at 5.
   MOCK_METHOD(void, StartSecondaryOnRemoteHost,
               (Vm *, const std::string &, const std::string &, int32_t, const std::string &,
                const CompletionCallback &, const ErrorCallback &),
               (override));
   MOCK_METHOD(void, UpdateSslThumbprintInfo, (Tamsk::Host::SslThumbprintInfo *, const Pektra::Optional<std::string> &),
               (override));
   // Unanswered, this and IsVmCleanlyPoweredOff return false, so a test that needs the positive
   // path must say so.
   MOCK_METHOD(bool, IsHostAgentApiCompatible, (const Pektra::Version *), (override));
   MOCK_METHOD(bool, IsVmCleanlyPoweredOff, (const std::string &), (override));
   MOCK_METHOD(void, ReloadVm, (const std::string &), (override));
   MOCK_METHOD(void, LoadDvsPorts, (const std::string &, const std::string &, const std::string &), (override));
   MOCK_METHOD(void, GetVmConfig, (const std::string &, Brask::Ref<Tamsk::Vm::ConfigInfo> &), (override));
   MOCK_METHOD(void, UnregisterVm, (const std::string &), (override));
};

class MockStatsProvider : public Vask::Inventory::StatsProvider, public Brask::ObjectImpl {
public:
   // Returns false unless told otherwise. To deliver statistics, a test saves argument 1 and calls
   // it later.
   MOCK_METHOD(bool, SubscribeForQuickStats, (const std::string &, const QuickStatsCallback &), (override));
   MOCK_METHOD(void, UnsubscribeForQuickStats, (const std::string &), (override));
   // The result goes only through the callback, argument 5; the metric array is a raw pointer, so
   // a plain matcher compares addresses and not contents.
   MOCK_METHOD(void, QueryStats,
               (const std::string &, const Brask::DateTime &, const Brask::DateTime &,
                const Pektra::Optional<int32_t> &, Pektra::DataArray<Tamsk::PerformanceManager::MetricId> *,
                const QueryCallback &),
               (override));
};

}  // namespace InventoryMocks
