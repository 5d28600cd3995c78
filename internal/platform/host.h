// Facts about the machine the program runs on.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "internal/base/error.h"

namespace brennix::platform {

// The machine's own name (the computer name on Windows).
base::Result<std::string> Hostname();

// The value of an environment variable of the process; empty when it is not set.
std::string Getenv(const std::string& name);

// The value of an environment variable, or nothing when it is not set (set but empty is "").
std::optional<std::string> LookupEnv(const std::string& name);

// Sets an environment variable of the process (seen by child processes started afterwards).
base::Error Setenv(const std::string& name, const std::string& value);
// Removes an environment variable of the process; removing an unset one is no error.
base::Error Unsetenv(const std::string& name);

// The account the process runs as, for the records that name who acted: on Windows
// USERDOMAIN\USERNAME from the environment (USERNAME alone without a domain); on Linux, which
// sets neither, the login name of the process's user from the user database, else $USER or
// $LOGNAME. Empty when no name can be had.
std::string ProcessAccountName();

// The user's home directory ($HOME; %USERPROFILE% on Windows), or "$HOME is not defined".
base::Result<std::string> UserHomeDir();

// The folder a restore offers before the user picks one: "C:\restore" on Windows; on Linux
// "brennix-restore" in the home directory (in the temporary directory without a home), always an
// absolute path.
std::string DefaultRestoreDir();

// The process's standard output and error as its starter gave them (a terminal, a redirection, a
// pipe), for the command line's texts. On Windows the program is a windowed one without a
// console, and the C runtime need not have bound its streams to the handles it was given: these
// write to the handles themselves, the bytes as they are, flushed after every output operation;
// without a handle the text goes nowhere. On Linux they are std::cout and std::cerr.
std::ostream& StandardOutput();
std::ostream& StandardError();

// True when the program runs under wine rather than on Windows (never on Linux). Only tests ask:
// they skip what wine does not do faithfully, saying why.
bool RunningUnderWine();

}  // namespace brennix::platform
