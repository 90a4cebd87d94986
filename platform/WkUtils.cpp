/*
 * Works out the temporary folder and creates uniquely named temporary files with mkostemp. A
 * caller either keeps the open descriptor or gets only the name, with the descriptor closed. A
 * failed creation raises EWkBaseException.
 */
#include "WkUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

AnsiString GetTemporaryPath() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR is treated the same as an unset one.
    AnsiString dir = (t && *t) ? t : "/tmp";
    return IncludeTrailingPathDelimiter(dir);
}

AnsiString GetTemporaryFileFd(const AnsiString& path, const AnsiString& prefix, int& fd) {
    AnsiString tmpl = IncludeTrailingPathDelimiter(path) + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkostemp replaces the six X's inside buf in place, so the created name must be read back
    // from buf, not from tmpl.
    fd = mkostemp(buf.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) throw EWkBaseException(AnsiString(std::strerror(errno)) + " Filename: " + tmpl);
    return AnsiString(buf.data());
}

AnsiString GetTemporaryFile(const AnsiString& path, const AnsiString& prefix) {
    int fd = -1;
    AnsiString name = GetTemporaryFileFd(path, prefix, fd);
    ::close(fd);
    return name;
}

AnsiString WkShortVersion() { return "v1,16\xDF"; }
