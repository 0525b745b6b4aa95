// SPDX-License-Identifier: MIT
#include "os/PrivateFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string TempFolder()
{
    const char* dir = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; when it is unset or relative, /tmp is used.
    return dir && dir[0] == '/' ? std::string(dir) : std::string("/tmp");
}

bool Alive(pid_t pid)
{
    // Signal 0 sends nothing and only checks the process. EPERM means the process exists but
    // belongs to another user, so it still counts as alive.
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string MakePrivateTempDir(const std::string& prefix, std::string& error)
{
    // mkdtemp replaces the six X's in place in pattern's buffer, so pattern itself becomes the
    // returned path.
    std::string pattern = TempFolder() + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    // mkdtemp makes it 0700: there is no moment in which another user could open it.
    if (!mkdtemp(pattern.data())) {
        error = "cannot make a directory in " + TempFolder() + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    // O_EXCL fails when anything already exists at the path, and O_NOFOLLOW refuses a final
    // symlink. 0600 lets only the owner read and write, and O_CLOEXEC keeps the descriptor out of
    // programs this process execs.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal before it wrote anything is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 with bytes still to go sets no errno, so it is reported as no
            // space left.
            error = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            close(fd);
            return false;
        }
        done += size_t(n);
    }
    if (close(fd) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int SweepDeadTempDirs(const std::string& prefix)
{
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    const std::string head = prefix + "-";
    for (const auto& entry : fs::directory_iterator(TempFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(head, 0) != 0)
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + head.size(), &end, 10);
        // Example: "prefix-4242-a1b2c3" gives pid 4242, with end at the '-'. Names without digits
        // give 0 and are skipped, as are this process and any live one.
        if (pid <= 0 || !end || *end != '-' || pid == getpid() || Alive(static_cast<pid_t>(pid)))
            continue;
        // Only a real folder of this user's: never a link, never another user's.
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        std::error_code gone;
        // remove_all returns how many entries it removed; a folder counts only when something went
        // and no error came.
        if (fs::remove_all(entry.path(), gone) > 0 && !gone)
            ++removed;
    }
    return removed;
}
