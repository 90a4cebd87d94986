#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include "AppendFile.h"
#include "Classes.h"
#include "WkStrms.h"
#include "WkSliceStream.h"
#include "WkUtils.h"

namespace {
std::vector<AnsiString> ReadAllLines(TWkAnsiTextStream& t) {
    std::vector<AnsiString> v;
    AnsiString l;
    while (!t.Eof()) {
        t.ReadLine(l);
        v.push_back(l);
    }
    return v;
}

// Hides direct memory so the buffered read path is used.
struct OpaqueStream : TMemoryStream {
    char* DirectMemory() override { return nullptr; }
};
}  // namespace

TEST(TextStream, LineRulesOnBothReadPaths) {
    const AnsiString text = "a\r\nb\rx\n\nlast";
    for (int opaque = 0; opaque < 2; ++opaque) {
        TStream* m = opaque ? static_cast<TStream*>(new OpaqueStream) : new TMemoryStream;
        m->WriteBuffer(text.data(), int64_t(text.size()));
        m->SetPosition(0);
        TWkAnsiTextStream t(m);
        auto v = ReadAllLines(t);
        ASSERT_EQ(v.size(), 4u) << opaque;
        EXPECT_EQ(v[0], "a");
        EXPECT_EQ(v[1], "b\rx");
        EXPECT_EQ(v[2], "");
        EXPECT_EQ(v[3], "last");
        EXPECT_TRUE(t.Eof());
        EXPECT_EQ(t.ReadLine(), "");
    }
}

// The lines ScanLine finds, walked from the start: each as its text, "+" marking a CR LF end,
// "/" between lines.
std::string ScanAll(const std::string& text) {
    std::string r;
    size_t pos = 0;
    while (pos < text.size()) {
        TLineSpan l = ScanLine(text.data(), pos, text.size());
        if (!r.empty() || pos > 0) r += '/';
        r.append(text, pos, l.Len);
        if (l.CRLF) r += '+';
        EXPECT_GT(l.Next, pos) << "no progress in " << testing::PrintToString(text);
        pos = l.Next;
    }
    EXPECT_EQ(pos, text.size());
    return r;
}

TEST(TextStream, ScanLineSplitsAtLfAndDropsOnlyTheCrBeforeIt) {
    const struct {
        std::string text, lines;
    } cases[] = {
        {"", ""},       {"a", "a"},    {"a\n", "a"},       {"a\r\n", "a+"},
        {"a\r", "a\r"}, {"\r\n", "+"}, {"a\rb\n", "a\rb"}, {"\n\n", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ScanAll(c.text), c.lines) << testing::PrintToString(c.text);
    // At the end: an empty line that ends there.
    TLineSpan end = ScanLine("a\n", 2, 2);
    EXPECT_EQ(end.Len, 0u);
    EXPECT_EQ(end.Next, 2u);
    EXPECT_FALSE(end.CRLF);
}

TEST(TextStream, NoPhantomLineAfterFinalLf) {
    TWkAnsiTextStream t(new TMemoryStream);
    t.WriteLine("one");
    t.WriteLine("two");
    t.SetPosition(0);
    EXPECT_EQ(ReadAllLines(t).size(), 2u);
    EXPECT_EQ(t.GetSize(), 10);
}

TEST(TextStream, LongLinesCrossTheBuffer) {
    auto* m = new OpaqueStream;
    AnsiString big(200000, 'x');
    AnsiString text = big + "\r\n" + big;
    m->WriteBuffer(text.data(), int64_t(text.size()));
    m->SetPosition(0);
    TWkAnsiTextStream t(m);
    EXPECT_EQ(t.ReadLine().size(), big.size());
    EXPECT_EQ(t.ReadLine().size(), big.size());
    EXPECT_TRUE(t.Eof());
}

TEST(TextStream, WithoutStorageReadsEmptyAndDropsWrites) {
    TWkAnsiTextStream t(nullptr);
    t.WriteLine("lost");
    EXPECT_TRUE(t.Eof());
    EXPECT_EQ(t.GetSize(), 0);
}

TEST(MemoryStream, CapacityIsNotSize) {
    TMemoryStream m;
    m.SetCapacity(1000);
    EXPECT_EQ(m.GetSize(), 0);
    char buf[4];
    EXPECT_EQ(m.Read(buf, 4), 0);
    m.SetPosition(10);
    m.WriteBuffer("ab", 2);
    EXPECT_EQ(m.GetSize(), 12);
    TMemoryStream c;
    c.CopyFrom(&m, 0);
    EXPECT_EQ(c.GetSize(), 12);
    EXPECT_EQ(AnsiString(c.Memory() + 10, 2), "ab");
}

TEST(MemMapStream, ReadOnlyMapsAndRejectsEmptyOrMissing) {
    AnsiString dir = GetTemporaryPath();
    AnsiString name = GetTemporaryFile(dir, "WK_");
    try {
        TWkMemMapStream s(name, true, false);
        s.Open();
        FAIL() << "empty file mapped";
    } catch (const EWkBaseException& e) {
        EXPECT_NE(AnsiString(e.what()).find(" Filename: " + name), AnsiString::npos);
    }
    WriteFileAtomic(name, "hello\r\nworld");
    {
        TWkMemMapStream s(name, true, false);
        s.Open();
        EXPECT_EQ(s.GetSize(), 12);
        EXPECT_EQ(AnsiString(s.Memory(), 5), "hello");
        EXPECT_EQ(s.Write("x", 1), 0);
    }
    EXPECT_TRUE(FileExists(name));
    DeleteFile(name);
    TWkMemMapStream missing(name, true, false);
    EXPECT_THROW(missing.Open(), EWkBaseException);
}

TEST(MemMapStream, AFileCutUnderItsMappingReadsAsZerosAndIsCounted) {
    // Another program cuts the file short: reading past its new end is a fault of the
    // mapping, never the end of the program.
    AnsiString name = GetTemporaryFile(GetTemporaryPath(), "WK_");
    WriteFileAtomic(name, std::string(1 << 20, 'm'));
    {
        TWkMemMapStream s(name, true, false);
        s.Open();
        const volatile char* p = s.Memory();
        EXPECT_EQ(p[700000], 'm');
        const int64_t before = WkMappingFaults();
        ASSERT_EQ(truncate(name.c_str(), 4096), 0);
        EXPECT_EQ(p[700000], 0);
        EXPECT_EQ(WkMappingFaults(), before + 1);
        EXPECT_EQ(p[800000], 0);  // the rest was replaced at once
        EXPECT_EQ(p[100], 'm');   // what the file still holds reads as before
        EXPECT_EQ(WkMappingFaults(), before + 1);
        char buf[16];
        s.SetPosition(1 << 19);
        EXPECT_EQ(s.Read(buf, 16), 16);
        EXPECT_EQ(std::string(buf, 16), std::string(16, '\0'));
    }
    // A mapping made afterwards at the same place is whole again.
    WriteFileAtomic(name, std::string(1 << 20, 'n'));
    {
        const int64_t before = WkMappingFaults();
        TWkMemMapStream s(name, true, false);
        s.Open();
        EXPECT_EQ(s.Memory()[(1 << 20) - 1], 'n');
        EXPECT_EQ(WkMappingFaults(), before);
    }
    DeleteFile(name);
}

// Bytes of a mapping handed to the system after its file was cut: the kernel cannot read them
// and says EFAULT where the program itself would have faulted. Every writer of the platform
// takes them as the program's own read would: zeros from the cut on, the mapping marked, and
// the rest written; bytes of no mapping still fail with the system's reason.
TEST(MemMapStream, BytesOfACutMappingWrittenByTheSystemAreAFaultOfThatMapping) {
    const int64_t size = 1 << 20;
    AnsiString name = GetTemporaryFile(GetTemporaryPath(), "WK_");
    AnsiString other = GetTemporaryFile(GetTemporaryPath(), "WK_");
    auto expectCutCopy = [&](const std::string& got) {
        ASSERT_EQ(int64_t(got.size()), size);
        EXPECT_EQ(got.substr(0, 4096), std::string(4096, 'm'));
        EXPECT_EQ(got.find_first_not_of('\0', 64 << 10), std::string::npos);
    };
    struct Case {
        const char* what;
        std::function<std::string(const char*)> write;  // gives what landed
    } cases[] = {
        {"WriteAll",
         [&](const char* p) {
             int fd = ::open(other.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             int err = 0;
             EXPECT_EQ(WriteAll(fd, p, size, &err), size);
             EXPECT_EQ(err, 0);
             ::close(fd);
             return std::string(ReadFileToString(other));
         }},
        {"WriteAllAt",
         [&](const char* p) {
             int fd = ::open(other.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             EXPECT_EQ(WriteAllAt(fd, p, size, 0), size);
             ::close(fd);
             return std::string(ReadFileToString(other));
         }},
        {"a temporary mapped file's large write",
         [&](const char* p) {
             std::unique_ptr<TWkMemMapStream> t = NewTemporaryMappedFile();
             EXPECT_NO_THROW(t->WriteBuffer(p, size));
             return std::string(t->Memory(), size_t(t->GetSize()));
         }},
        {"a file written whole",
         [&](const char* p) {
             TAtomicFile f(other);
             EXPECT_NO_THROW(f.Write(p, size));
             f.Commit();
             return std::string(ReadFileToString(other));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileAtomic(name, std::string(size_t(size), 'm'));
        TWkMemMapStream s(name, true, false);
        s.Open();
        EXPECT_FALSE(s.Faulted());
        ASSERT_EQ(truncate(name.c_str(), 4096), 0);
        const int64_t before = WkMappingFaults();
        expectCutCopy(c.write(s.Memory()));
        EXPECT_TRUE(s.Faulted());
        EXPECT_EQ(WkMappingFaults(), before + 1);
        s.Close();
        EXPECT_TRUE(s.Faulted()) << "kept after the mapping is gone";
    }
    // Bytes of no mapping at all: the system's reason, as before.
    int fd = ::open(other.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int err = 0;
    EXPECT_EQ(WriteAll(fd, reinterpret_cast<const void*>(uintptr_t(16)), 100, &err), 0);
    EXPECT_EQ(err, EFAULT);
    ::close(fd);
    DeleteFile(name);
    DeleteFile(other);
}

// Another mapping's fault marks only that mapping.
TEST(MemMapStream, AFaultMarksOnlyItsOwnMapping) {
    AnsiString a = GetTemporaryFile(GetTemporaryPath(), "WK_"), b = GetTemporaryFile(GetTemporaryPath(), "WK_");
    WriteFileAtomic(a, std::string(1 << 20, 'a'));
    WriteFileAtomic(b, std::string(1 << 20, 'b'));
    TWkMemMapStream ma(a, true, false), mb(b, true, false);
    ma.Open();
    mb.Open();
    ASSERT_EQ(truncate(a.c_str(), 4096), 0);
    EXPECT_EQ(static_cast<const volatile char*>(ma.Memory())[500000], 0);
    EXPECT_TRUE(ma.Faulted());
    EXPECT_FALSE(mb.Faulted());
    EXPECT_EQ(mb.Memory()[500000], 'b');
    // A slice of a mapping tells its mapping's fault, also once copied.
    auto shared = std::make_shared<TWkMemMapStream>(a, true, false);
    shared->Open();
    TWkSliceStream slice(shared, 0, 100);
    EXPECT_FALSE(slice.Faulted());
    ASSERT_EQ(truncate(a.c_str(), 0), 0);
    EXPECT_EQ(static_cast<const volatile char*>(shared->Memory())[10], 0);
    EXPECT_TRUE(slice.Faulted());
    slice.Write("x", 1);
    EXPECT_FALSE(slice.Shared());
    EXPECT_TRUE(slice.Faulted());
    DeleteFile(a);
    DeleteFile(b);
}

// The guard takes only faults of an access inside its mappings: a SIGBUS sent by kill or
// tgkill is no fault of a mapping, and ends the program as it would have without the guard
// (in a child process, where the handler before the guard is the default one).
TEST(MemMapStream, ABusSignalSentByAnotherIsNotSwallowed) {
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "tgkill" : "kill");
        pid_t pid = fork();
        if (pid == 0) {
            AnsiString name = GetTemporaryFile(GetTemporaryPath(), "WK_");
            WriteFileAtomic(name, std::string(1 << 20, 'm'));
            TWkMemMapStream s(name, true, false);
            s.Open();  // the guard is in place from here on
            DeleteFile(name);
            if (thread)
                ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGBUS);
            else
                ::kill(::getpid(), SIGBUS);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGBUS);
    }
}

TEST(MemMapStream, ReadWriteGrowsAndDeletesWhenFreed) {
    int fd = -1;
    AnsiString name = GetTemporaryFileFd(GetTemporaryPath(), "WK_", fd);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        TWkMemMapStream s(fd, name, true);
        s.Open();
        AnsiString chunk(100000, 'q');
        for (int i = 0; i < 30; ++i) s.WriteBuffer(chunk.data(), int64_t(chunk.size()));
        EXPECT_EQ(s.GetSize(), 3000000);
        // Unlinked as soon as it is open: the content lives on the descriptor alone.
        EXPECT_FALSE(FileExists(name));
        int open = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) {
                char link[4096];
                ssize_t n = readlink((AnsiString("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1);
                if (n > 0 && AnsiString(link, size_t(n)) == name + " (deleted)") ++open;
            }
            closedir(d);
        }
        EXPECT_EQ(open, 1);
        s.SetPosition(2999999);
        char c = 0;
        EXPECT_EQ(s.Read(&c, 1), 1);
        EXPECT_EQ(c, 'q');
    }
    EXPECT_FALSE(FileExists(name));
}

TEST(Files, AtomicWriteReplacesWholeFile) {
    AnsiString name = GetTemporaryPath() + "vellumo_atomic_test.dat";
    WriteFileAtomic(name, "first");
    WriteFileAtomic(name, "second", 0600);
    EXPECT_EQ(ReadFileToString(name), "second");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DeleteFile(name);
    EXPECT_THROW(WriteFileAtomic("/nonexistent-dir/x", "a"), EFCreateError);
    EXPECT_THROW(TFileStream("/nonexistent-dir/x", fmCreate), EFCreateError);
    EXPECT_THROW(TFileStream("/nonexistent-dir/x", fmOpenRead), EFOpenError);
}

// Files in a folder other than `keep`: what an atomic write left behind.
static std::vector<AnsiString> OtherFiles(const AnsiString& dir, const AnsiString& keep) {
    std::vector<AnsiString> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            AnsiString n = e->d_name;
            if (n != "." && n != ".." && n != keep) v.push_back(n);
        }
        closedir(d);
    }
    return v;
}

TEST(Files, AtomicStreamCommitsWholeOrLeavesTheOldFile) {
    const AnsiString dir = GetTemporaryPath() + "vellumo_atomic_stream/";
    ForceDirectories(dir);
    const AnsiString name = dir + "mail.dat";
    WriteFileAtomic(name, "old", 0640);
    struct Case {
        const char* what;
        bool commit;
        int mode;
        const char* text;
        unsigned perms;
    } cases[] = {
        {"abandoned", false, FileModeDefault, "old", 0640},
        {"committed, permissions kept", true, FileModeKeep, "new text", 0640},
        {"committed, exact permissions", true, 0600, "new text", 0600},
    };
    for (const Case& c : cases) {
        WriteFileAtomic(name, "old", 0640);
        {
            TAtomicFileStream out(name, c.mode);
            out.WriteBuffer("new ", 4);
            out.WriteBuffer("text", 4);
            EXPECT_EQ(out.GetPosition(), 8) << c.what;
            EXPECT_THROW(out.SetPosition(0), EWriteError) << c.what;
            if (c.commit) out.Commit();
        }
        EXPECT_EQ(ReadFileToString(name), c.text) << c.what;
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.perms) << c.what;
        EXPECT_TRUE(OtherFiles(dir, "mail.dat").empty()) << c.what;
    }
    DeleteFile(name);
    rmdir(dir.c_str());
}

TEST(Files, AtomicWriteFailureNamesPathAndReason) {
    const AnsiString dir = GetTemporaryPath() + "vellumo_atomic_missing/";
    try {
        WriteFileAtomic(dir + "x.dat", "a", 1, FileModeDefault);
        FAIL() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message, "Cannot create file " + dir + "x.dat: No such file or directory");
    }
    // A write that fails midway raises with the path and the system's reason.
    TAtomicFile f(GetTemporaryPath() + "vellumo_atomic_reason.dat");
    try {
        f.RaiseWrite(ENOSPC);
        FAIL() << "no exception";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message, "Stream write error: No space left on device Filename: " + f.Path());
    }
}

// A write to a full disk reports how much went out and why the rest did not.
TEST(Files, WriteAllWritesWholeOrSaysWhy) {
    const AnsiString path = GetTemporaryPath() + "vellumo_write_all.dat";
    const std::string data(200000, 'x');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int err = 0;
    EXPECT_EQ(WriteAll(fd, data.data(), int64_t(data.size()), &err), int64_t(data.size()));
    EXPECT_EQ(err, 0);
    ::close(fd);
    EXPECT_EQ(ReadFileToString(path), data);
    DeleteFile(path);

    fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteAll(fd, data.data(), int64_t(data.size()), &err), 0);
    EXPECT_EQ(err, ENOSPC);
    ::close(fd);
}

// What an append adds stays until CutBack takes the file back to its length when opened; a
// failing write or a missing folder is said by the result and the errno, never raised.
TEST(Files, AppendFileAddsAtTheEndAndCutsBackToWhereItWas) {
    const AnsiString path = GetTemporaryPath() + "vellumo_append.dat";
    DeleteFile(path);
    {
        TAppendFile f(path);
        ASSERT_TRUE(f.IsOpen());
        EXPECT_TRUE(f.Append("a\r\n"));
        EXPECT_TRUE(f.Sync());
    }
    {
        TAppendFile f(path);
        EXPECT_TRUE(f.Append("b\r\n"));
        EXPECT_EQ(ReadFileToString(path), "a\r\nb\r\n");
        EXPECT_TRUE(f.Append("c"));
        f.CutBack();
        EXPECT_EQ(f.Error(), 0);
    }
    EXPECT_EQ(ReadFileToString(path), "a\r\n");
    DeleteFile(path);

    TAppendFile full("/dev/full");
    ASSERT_TRUE(full.IsOpen());
    EXPECT_FALSE(full.Append("x"));
    EXPECT_EQ(full.Error(), ENOSPC);

    TAppendFile missing(GetTemporaryPath() + "vellumo_append_missing/x.dat");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.Append("x"));
    EXPECT_EQ(missing.Error(), ENOENT);
}

TEST(Version, ShortVersionIsWindows1252) { EXPECT_EQ(WkShortVersion(), "v1,16\xDF"); }
