// Timers wait in the same reactor as descriptors (see timer_scheduler_fwd.hpp).
#ifndef BOOST_ASIO_DETAIL_TIMER_SCHEDULER_HPP
#define BOOST_ASIO_DETAIL_TIMER_SCHEDULER_HPP

#include <boost/asio/detail/timer_scheduler_fwd.hpp>

#include "tamsk/lib/brask/asio/dynamicPollReactor.h"

#endif  // BOOST_ASIO_DETAIL_TIMER_SCHEDULER_HPP
