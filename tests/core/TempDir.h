// A fresh folder per test (tests/support/TestFiles.h) and small file helpers (no Qt: the core
// tests build without it).
#pragma once
#include "SysUtils.h"
#include "TestFiles.h"

#include <string>
#include <sys/stat.h>

using testfiles::TempDir;

inline void WriteFile(const std::string& path, const std::string& data) { WriteFileAtomic(path, data, 0644); }

// The permission bits of a file or folder; 0 when it is not there.
inline unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}
