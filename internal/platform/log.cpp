/*
 * Stamps the text with the current local time and passes the finished line to WriteStderr in one
 * call.
 */
#include "platform/log.h"

#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/local_time.h"

namespace platform {

void LogLine(std::string_view text) {
  std::tm t = LocalTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &t);
  WriteStderr(std::string(stamp) + ' ' + std::string(text) + '\n');
}

}  // namespace platform
