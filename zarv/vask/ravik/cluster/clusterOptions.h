#pragma once

// The parsed advanced options of a cluster configuration. The options and their parsing come with
// the advanced-options code; until then the record carries nothing.

namespace Vask {

struct ClusterOptions {
   virtual ~ClusterOptions() = default;
};

}  // namespace Vask
