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

// The process-wide real clock; modules take a Clock& and default to this one.
Clock& RealClock();

}  // namespace kavro
