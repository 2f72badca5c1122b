#include "localweb/connection.h"

namespace localweb::internal {

void Connection::Arm(Clock::time_point when) {
  armed = when;
  timer.expires_at(when);  // an earlier wait ends as cancelled and is ignored
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->OnTimer();
  });
}

void Connection::OnTimer() {
  armed = Clock::time_point::max();
  if (deadline == Clock::time_point::max()) return;
  if (Clock::now() < deadline) return Arm(deadline);
  // Closing ends whatever operation is waiting, with an error, as the limit requires.
  deadline = Clock::time_point::max();
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace localweb::internal
