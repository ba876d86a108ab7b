#include "platform/clock.h"

#include <thread>

namespace kavro {

SystemTime SystemClock::Now() {
  return std::chrono::system_clock::now();
}

void SystemClock::Sleep(Millis duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kavro
