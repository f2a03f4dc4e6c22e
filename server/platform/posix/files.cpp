// The platform layer's files on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

bool PlatformSyncFile(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool PlatformReplaceFile(const char* from, const char* to) {
    if (std::rename(from, to) != 0) {
        return false;
    }
    // Make the rename itself durable: sync the folder that holds both names.
    std::string folder = to;
    const std::size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
    const int handle = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        fsync(handle);
        close(handle);
    }
    return true;
}

bool PlatformResolveFile(const char* path, std::string& resolved) {
    struct stat link {};
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) {
        // Missing, unreachable or a plain file: the caller's own open says what it is.
        resolved = path;
        return true;
    }
    // realpath follows every link to the end and fails on a link to nothing (ENOENT) or a loop
    // (ELOOP).
    char* real = realpath(path, nullptr);
    if (real == nullptr) {
        return false;
    }
    resolved = real;
    std::free(real);
    return true;
}

void PlatformCopyFileAttributes(std::FILE* file, const char* like) {
    struct stat original {};
    if (stat(like, &original) != 0) {
        return;
    }
    const int handle = fileno(file);
    // Owner and group together (root), else the group alone (a member of it); a change of owner
    // can clear the set-id bits, so the mode follows it.
    if (fchown(handle, original.st_uid, original.st_gid) != 0) {
        static_cast<void>(fchown(handle, static_cast<uid_t>(-1), original.st_gid));
    }
    static_cast<void>(fchmod(handle, original.st_mode & 07777));
}
