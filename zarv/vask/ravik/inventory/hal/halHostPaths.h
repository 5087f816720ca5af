#pragma once

// The host properties the host proxy watches, in the order of its filter. The host monitor matches
// change names against the same texts.

#include <array>

namespace HalHostPaths {

inline constexpr const char *kCapability = "capability";
inline constexpr const char *kProductVersion = "summary.config.product.version";
inline constexpr const char *kInMaintenanceMode = "runtime.inMaintenanceMode";
inline constexpr const char *kNetwork = "config.network";
inline constexpr const char *kProxySwitch = "config.network.proxySwitch";
inline constexpr const char *kMaxVCpus = "capability.maxHostSupportedVcpus";
inline constexpr const char *kMaxRunningVms = "capability.maxHostRunningVms";
inline constexpr const char *kCpuHz = "hardware.cpuInfo.hz";
inline constexpr const char *kCpuCores = "hardware.cpuInfo.numCpuCores";
inline constexpr const char *kMemorySize = "hardware.memorySize";
inline constexpr const char *kPelvoMembership = "runtime.pelvoRuntimeInfo.membershipList";
inline constexpr const char *kPelvoAccessGen = "runtime.pelvoRuntimeInfo.accessGenNo";
inline constexpr const char *kOpaqueNetwork = "config.network.opaqueNetwork";
inline constexpr const char *kPnicResourceInfo = "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo";

inline constexpr std::array<const char *, 14> kWatched = {
   kCapability,    kProductVersion,   kInMaintenanceMode, kNetwork,
   kProxySwitch,   kMaxVCpus,         kMaxRunningVms,     kCpuHz,
   kCpuCores,      kMemorySize,       kPelvoMembership,   kPelvoAccessGen,
   kOpaqueNetwork, kPnicResourceInfo,
};

// The root resource pool's figures, which reach the host monitor through the pool's proxy.
inline constexpr const char *kCpuReservationUsed = "summary.runtime.cpu.reservationUsedForVm";
inline constexpr const char *kCpuUnreserved = "summary.runtime.cpu.unreservedForVm";
inline constexpr const char *kMemoryReservationUsed = "summary.runtime.memory.reservationUsedForVm";
inline constexpr const char *kMemoryUnreserved = "summary.runtime.memory.unreservedForVm";

}  // namespace HalHostPaths
