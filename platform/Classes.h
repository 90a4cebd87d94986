// Object base classes, string lists, collections and streams.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
    virtual const char* ClassName() const { return "TObject"; }
};

class TPersistent : public TObject {
public:
    const char* ClassName() const override { return "TPersistent"; }
    // Default: Source->AssignTo(this), which raises
    // EConvertError "Cannot assign a <Source class> to a <this class>".
    virtual void Assign(TPersistent* Source);

protected:
    virtual void AssignTo(TPersistent* Dest);
};

class TStream;

// Ordered list of strings with an optional object per line.
// IndexOf ignores case; the text form ends every line with CR LF; setting the
// text splits at CR LF, a lone CR or a lone LF (a final line end adds no line).
class TStrings : public TPersistent {
public:
    TStrings() = default;
    const char* ClassName() const override { return "TStringList"; }

    int Count() const { return int(FLines.size()); }
    int GetCount() const { return Count(); }
    const AnsiString& Get(int index) const;  // EStringListError "List index out of bounds (%d)"
    void Put(int index, const AnsiString& s);
    const AnsiString& operator[](int index) const { return Get(index); }

    int Add(const AnsiString& s);  // never splits
    int Add(AnsiString&& s);       // the same, taking the text over
    void Insert(int index, const AnsiString& s);
    void Delete(int index);
    void Clear();
    void Exchange(int a, int b);
    int IndexOf(const AnsiString& s) const;  // ignoring A-Z case, -1 when absent
    void AddStrings(const TStrings& other);
    void Assign(TPersistent* Source) override;
    void Assign(const TStrings& other);

    AnsiString GetText() const;
    void SetText(const AnsiString& text);
    AnsiString Text() const { return GetText(); }

    // "name=value" helpers (first "=" splits).
    AnsiString Names(int index) const;
    AnsiString Values(const AnsiString& name) const;
    int IndexOfName(const AnsiString& name) const;

    void LoadFromStream(TStream* stream);  // from the stream's position to its end
    void SaveToStream(TStream* stream) const;
    void LoadFromFile(const AnsiString& path);      // EFOpenError when it cannot be read
    void SaveToFile(const AnsiString& path) const;  // written whole, then renamed into place

    std::vector<AnsiString>& Lines() { return FLines; }
    const std::vector<AnsiString>& Lines() const { return FLines; }

private:
    std::vector<AnsiString> FLines;
};

class TStringList : public TStrings {};

// Owned items; an item's constructor appends it to its collection and its
// destructor removes it.
class TCollection;

class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* Collection);
    ~TCollectionItem() override;
    const char* ClassName() const override { return "TCollectionItem"; }
    TCollection* GetCollection() const { return FCollection; }
    void SetCollection(TCollection* c);
    int GetIndex() const;

private:
    TCollection* FCollection = nullptr;
    friend class TCollection;
};

class TCollection : public TPersistent {
public:
    TCollection() = default;
    ~TCollection() override;
    const char* ClassName() const override { return "TCollection"; }
    int Count() const { return int(FItems.size()); }
    int GetCount() const { return Count(); }
    TCollectionItem* GetItem(int index) const;  // EListError "List index out of bounds (%d)"
    void Clear();                               // frees every item
    void Delete(int index);
    // Clear, then for each source item a new item (made by NewItem) Assign'ed from it.
    void Assign(TPersistent* Source) override;

protected:
    // Creates an item of the collection's class, already appended.
    virtual TCollectionItem* NewItem();

private:
    void InsertItem(TCollectionItem* item);
    void RemoveItem(TCollectionItem* item);
    std::vector<TCollectionItem*> FItems;
    friend class TCollectionItem;
};

// ------------------------------------------------------------------ streams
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

// Bytes in memory. Memory() is valid for Size() bytes; the capacity grows
// geometrically; a write past the end grows the stream.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;
    const char* ClassName() const override { return "TMemoryStream"; }
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    void SetSize(int64_t newSize) override;
    int64_t GetSize() override { return FSize; }

    char* DirectMemory() override { return FMemory; }
    char* Memory() { return FMemory; }
    const char* Memory() const { return FMemory; }
    int64_t GetCapacity() const { return FCapacity; }
    void SetCapacity(int64_t capacity);  // raises the capacity only (never below Size)
    // Like SetSize, but bytes added are not cleared: for a writer that fills them at once.
    void SetSizeUninitialized(int64_t newSize);
    void Clear();
    void LoadFromStream(TStream* stream);  // whole stream from 0
    void SaveToStream(TStream* stream);
    void LoadFromFile(const AnsiString& path);
    void SaveToFile(const AnsiString& path);

private:
    char* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
    int64_t FCapacity = 0;
};

// File modes as the class library knows them.
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFFFF,
};

// A POSIX file. fmCreate creates or truncates ("Cannot create file %s" on failure);
// the open modes raise EFOpenError "Cannot open file %s".
class TFileStream : public TStream {
public:
    TFileStream(const AnsiString& fileName, uint16_t mode, unsigned createPerms = 0644);
    ~TFileStream() override;
    const char* ClassName() const override { return "TFileStream"; }
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    void SetSize(int64_t newSize) override;
    int Handle() const { return FHandle; }
    const AnsiString& FileName() const { return FFileName; }

private:
    int FHandle = -1;
    AnsiString FFileName;
};

// A write-only stream into a TAtomicFile: what is written lands in the temporary file, Commit
// puts the whole file in place, and a stream destroyed uncommitted leaves the old file as it
// was. A failed write raises at once with the path and the system's reason; only the position
// can be asked for, any other seek raises EWriteError.
class TAtomicFileStream : public TStream {
public:
    explicit TAtomicFileStream(const AnsiString& path, int mode = FileModeDefault) : FFile(path, mode) {}
    const char* ClassName() const override { return "TAtomicFileStream"; }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t GetSize() override { return FFile.Written(); }
    void Commit() { FFile.Commit(); }

private:
    TAtomicFile FFile;
};
