// Line commands from the launcher on standard input ("go", "finalize"),
// read without blocking for longer than the poll interval, so an island can
// keep greeting its peers while it waits.
//
// End of input counts as every command: an island whose launcher went away
// goes on and ends instead of waiting for ever.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace islands {

class CControl_Channel {
  public:
    // Waits until the line `command` arrives (or end of input), `done`
    // returns true, or `timeout` passes; calls `done` about every `interval`.
    // An empty `command` leaves standard input unread. Returns false only
    // when the timeout ended the wait.
    bool Wait_For(const std::string& command, std::chrono::duration<double> timeout,
                  std::chrono::milliseconds interval, const std::function<bool()>& done);

  private:
    bool Take_Line(std::string& line);

    std::string mBuffer;
    bool mEnd_Of_Input = false;
};

}  // namespace islands
