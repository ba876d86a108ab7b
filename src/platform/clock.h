// Every "now", wait and time-out of the system goes through a Clock, so that tests can move
// time forward and check the waits that were asked for without sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace kavro {

using SystemTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() = 0;
  virtual void Sleep(Millis duration) = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime Now() override;
  void Sleep(Millis duration) override;
};

// Real time, but every pause returns at once: for dry runs and demonstrations of the programs
// (KAVRO_NO_PAUSES=1), never for production work.
class NoPauseClock final : public Clock {
 public:
  SystemTime Now() override;
  void Sleep(Millis) override {}
};

// The process-wide real clock; modules take a Clock& and default to this one.
Clock& RealClock();

// The clock for the pauses between requests: RealClock(), or a NoPauseClock when the environment
// has KAVRO_NO_PAUSES=1.
Clock& PauseClock();

}  // namespace kavro
