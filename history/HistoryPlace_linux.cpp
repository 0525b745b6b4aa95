// SPDX-License-Identifier: MIT
// The XDG state directory, else the home directory's .local/state.
#include "history/HistoryPlace.h"
#include "history/ServerHistory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "history/History.h"

const char NO_HISTORY_PLACE[] = "no place for the history: neither XDG_STATE_HOME nor HOME is set";

namespace {

std::string WithoutTrailingSlashes(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

}  // namespace

// mkdir -p, with mode 0700.
bool MakeParentDirectories(const std::string& path, std::string& error)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create directory " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string SystemErrorText(int code)
{
    return std::strerror(code);
}

std::string HistoryServerSettingsPath()
{
    return "/etc/q7-upgrade/history-server.conf";
}

std::string DefaultHistoryPath()
{
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else {
        std::string home;
        if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
            home = env;
        } else {
            // No usable $HOME (a service, a stripped environment): the account's own.
            char buffer[4096];
            passwd pw;
            passwd* found = nullptr;
            if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
                found->pw_dir[0] == '/')
                home = found->pw_dir;
        }
        if (home.empty())
            return {};
        base = WithoutTrailingSlashes(home) + "/.local/state";
    }
    return WithoutTrailingSlashes(base) + "/q7-upgrade/history.sqlite3";
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

bool LocalTimeOf(long long t, std::tm& local)
{
    const time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, &local) != nullptr;
}

std::string RefusedPathText(const std::string& path, bool folder)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return {};  // nothing there yet, or nothing that can be there: the open says why
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link, which the history never follows";
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "it is not a directory" : "it is not a regular file";
    if (st.st_uid != geteuid())
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return {};
}

std::unique_ptr<CSpoolFile> CSpoolFile::Open(const std::string& path, bool create, int waitMs, std::string& error)
{
    // Never through a link: as root, a spool linked to a system file would append to it.
    constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), kFlags);  // another process made it meanwhile
    }
    if (fd < 0) {
        error = errno == ELOOP ? "it is a symbolic link, which the history never follows" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        error = !S_ISREG(st.st_mode) ? "it is not a regular file"
                                     : "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        close(fd);
        return nullptr;
    }
    // Polled, not blocking: a holder that was stopped (SIGSTOP) must not hold us.
    bool locked = false;
    for (int waited = 0;; waited += 5) {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (locked || errno != EWOULDBLOCK || waited >= waitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::unique_ptr<CSpoolFile>(new CSpoolFile(fd, locked));
}

CSpoolFile::~CSpoolFile()
{
    close(static_cast<int>(m_handle));  // also releases the lock
}

bool CSpoolFile::ReadAll(std::string& text, std::string& error)
{
    const int fd = static_cast<int>(m_handle);
    text.clear();
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text.append(buffer, size_t(n));
        at += n;
    }
}

bool CSpoolFile::Append(const std::string& text, std::string& error)
{
    const int fd = static_cast<int>(m_handle);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A line torn by an append that failed (a full disk, a crash) is closed
    // first: the new line must never become part of it.
    std::string data = text;
    char last = '\n';
    if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        data.insert(data.begin(), '\n');
    // O_APPEND: each write lands whole at the end, even beside another process's.
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : ENOSPC;
            error = std::strerror(code);
            // Taken back, unless another process has appended after it since.
            struct stat now {};
            if (done > 0 && fstat(fd, &now) == 0 && now.st_size == st.st_size + off_t(done) &&
                ftruncate(fd, st.st_size) != 0)
                error += "; a part of the line stays in the file";
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool CSpoolFile::Replace(const std::string& text, std::string& error)
{
    if (!m_locked) {
        error = "the spool is locked by another process";
        return false;
    }
    if (ftruncate(static_cast<int>(m_handle), 0) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return Append(text, error);
}

std::string OpenFailureText(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // What creating it would say, without leaving a file behind.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
            return {};
        }
    }
    if (fd >= 0) {
        close(fd);
        return {};
    }
    return std::strerror(errno);
}
