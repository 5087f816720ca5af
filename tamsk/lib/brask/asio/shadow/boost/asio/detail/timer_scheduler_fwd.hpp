// Timers wait in the same reactor as descriptors, so the timer services use the dynamic reactor too.
#ifndef BOOST_ASIO_DETAIL_TIMER_SCHEDULER_FWD_HPP
#define BOOST_ASIO_DETAIL_TIMER_SCHEDULER_FWD_HPP

#include <boost/asio/detail/config.hpp>

namespace boost {
namespace asio {
namespace detail {

typedef class dynamic_poll_reactor timer_scheduler;

}  // namespace detail
}  // namespace asio
}  // namespace boost

#endif  // BOOST_ASIO_DETAIL_TIMER_SCHEDULER_FWD_HPP
