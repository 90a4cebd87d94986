// ShellExecute "open" and "show this file in the file manager", never through a shell.
#pragma once
#include <string>

namespace Shell {
// Opens a local file (UTF-8 path) with the desktop's default application; result not examined.
void OpenFile(const std::string& path);
// Asks the desktop's file manager to show the file selected (D-Bus FileManager1.ShowItems);
// when no file manager answers, opens the folder instead. Does not wait for the result.
void ShowInFileManager(const std::string& path);
}  // namespace Shell
