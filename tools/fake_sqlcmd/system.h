// What the fake sqlcmd needs of the system beyond the platform layer, one file per system.
#pragma once

#include <cstdint>

namespace fake_sqlcmd {

// The switch a sleeper started by StartSleeper runs with, followed by its milliseconds.
inline constexpr const char* kSleeperSwitch = "--fake-sqlcmd-sleep";

// Makes standard output and error write bytes as they are: the fake writes the real tools'
// "\r\n" itself, which a Windows text stream would turn into "\r\r\n".
void UseBinaryOutput();

// True when standard input is the null device, as the real tools must be given.
bool StdinIsNull();

// Starts a child that sleeps for ms and belongs to us the way a tool's own helper would (in our
// process group; in our job on Windows), so that ending us and ours ends it too. Its process id,
// or 0 when it could not start.
int64_t StartSleeper(int ms);
// Waits for that child to end.
void WaitSleeper(int64_t pid);

}  // namespace fake_sqlcmd
