// A fresh folder per test, removed afterwards (see TestFiles.h).
#pragma once
#include "TestFiles.h"

using testfiles::TempDir;
