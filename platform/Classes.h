// Object base classes, string lists, collections and streams: one header each, included here
// for the code that takes them together.
#pragma once

#include "AtomicFileStream.h"
#include "Collection.h"
#include "FileStream.h"
#include "MemoryStream.h"
#include "Object.h"
#include "Persistent.h"
#include "Stream.h"
#include "StringList.h"
