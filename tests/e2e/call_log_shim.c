/* Preloaded into a run of the program (LD_PRELOAD): records, in the order they happen, each
 * rename, each fsync (with the path of what was synced, "dir " before a folder) and each
 * POP3 command the program writes to a socket, one line each, to the file named by
 * VELLUMO_CALL_LOG. The calls themselves go on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int logFd = -2;

static void Log(const char* a, const char* b) {
    pthread_mutex_lock(&lock);
    if (logFd == -2) {
        const char* path = getenv("VELLUMO_CALL_LOG");
        logFd = path ? (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (logFd >= 0) {
        char line[4200];
        int n = snprintf(line, sizeof line, "%s %s\n", a, b);
        if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
        syscall(SYS_write, logFd, line, (size_t)n);
    }
    pthread_mutex_unlock(&lock);
}

/* The POP3 commands of a socket write, one line each (several may go in one write). */
static void LogCommand(int fd, const void* buf, size_t len) {
    struct stat st;
    if (len < 4 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    static const char* const commands[] = {"DELE", "QUIT", "RETR", "NOOP", "UIDL"};
    const char *p = (const char*)buf, *end = p + len;
    while (end - p >= 4) {
        const char* eol = memchr(p, '\n', (size_t)(end - p));
        size_t n = (size_t)((eol ? eol : end) - p);
        if (n > 0 && p[n - 1] == '\r') --n;
        for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i)
            if (n >= 4 && n < 64 && memcmp(p, commands[i], 4) == 0) {
                char text[64];
                memcpy(text, p, n);
                text[n] = 0;
                Log("send", text);
            }
        if (!eol) break;
        p = eol + 1;
    }
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int r = real(from, to);
    if (r == 0) Log("rename", to);
    return r;
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char link[64], path[4096] = "?";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n >= 0) path[n] = 0;
    struct stat st;
    int isDir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    int r = real(fd);
    if (r == 0) Log(isDir ? "fsync dir" : "fsync", path);
    return r;
}

ssize_t write(int fd, const void* buf, size_t len) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    LogCommand(fd, buf, len);
    return real(fd, buf, len);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
    LogCommand(fd, buf, len);
    return real(fd, buf, len, flags);
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (!real)
        real = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "sendto");
    LogCommand(fd, buf, len);
    return real(fd, buf, len, flags, to, tolen);
}
