// How the server scripts are run: one shell command, its output captured.
#pragma once

#include <string>

namespace testservers {

// Runs Command through the shell and returns what it wrote to its standard output. *Status,
// when given, gets the wait status (-1 when the command could not be started).
std::string RunCapture(const std::string& Command, int* Status = nullptr);
// S in single quotes for the shell.
std::string Quote(const std::string& S);
// Runs "<Script> start <Dir> 0" (a script of this folder), which prints the port and the
// process id of the server it started. False, with *Error set when given, when it did not.
bool StartServer(const std::string& Script, const std::string& Dir, int& Port, int& Pid, std::string* Error);
// Runs "<Script> stop <Dir>".
void StopServer(const std::string& Script, const std::string& Dir);

}  // namespace testservers
