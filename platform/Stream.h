// The abstract stream: read, write, seek, copy.
#pragma once

#include <cstdint>

#include "Object.h"

enum TSeekOrigin { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class TStream : public TObject {
public:
    const char* ClassName() const override { return "TStream"; }
    // Read returns the number of bytes read (fewer at the end); Write the number written.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, int origin) = 0;
    virtual void SetSize(int64_t newSize);
    // The stream's bytes in place, when it keeps them in memory (memory and mapped
    // streams); nullptr otherwise. Valid for GetSize() bytes until the next write.
    virtual char* DirectMemory() { return nullptr; }
    // Whether bytes read from it may be wrong: its storage could not be read where it lay (a
    // mapped file cut short under its mapping, a disk error), and zeros were read instead.
    virtual bool Faulted() { return false; }

    int64_t GetPosition() { return Seek(0, soFromCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soFromBeginning); }
    virtual int64_t GetSize();
    int64_t Position() { return GetPosition(); }
    int64_t Size() { return GetSize(); }

    void ReadBuffer(void* buffer, int64_t count);         // EReadError "Stream read error"
    void WriteBuffer(const void* buffer, int64_t count);  // EWriteError "Stream write error"
    // Copies count bytes from source's position; count 0 copies the whole source from 0.
    int64_t CopyFrom(TStream* source, int64_t count);
};
