/*
 * Supplies the process-wide real clock and a variant without pauses, each a function-local static
 * created on first use.
 */
#include "platform/clock.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace kavro {

SystemTime SystemClock::Now() {
  return std::chrono::system_clock::now();
}

void SystemClock::Sleep(Millis duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

SystemTime NoPauseClock::Now() {
  return std::chrono::system_clock::now();
}

Clock& PauseClock() {
  static NoPauseClock no_pauses;
  const char* env = std::getenv("KAVRO_NO_PAUSES");
  // The variable is read at each call; a value other than exactly "1" keeps real pauses.
  return env && std::string(env) == "1" ? static_cast<Clock&>(no_pauses) : RealClock();
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kavro
