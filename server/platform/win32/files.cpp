// The platform layer's files on Windows.
#include "platform/win32/windows_headers.h"

#include <io.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace {

// The errno value for a failed file call, so that callers report Windows and POSIX failures
// alike with strerror.
int ToErrno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

// A virus scanner or an indexer that holds the old file open for a moment makes the replace
// fail with a sharing or access error; it is tried again a few times before it counts.
constexpr int REPLACE_TRIES = 10;
constexpr DWORD REPLACE_RETRY_MS = 50;

bool IsTransientReplaceError(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool PlatformSyncFile(std::FILE* file) {
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

bool PlatformReplaceFile(const char* from, const char* to) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (attempt == REPLACE_TRIES || !IsTransientReplaceError(error)) {
            errno = ToErrno(error);
            return false;
        }
        Sleep(REPLACE_RETRY_MS);
    }
}

bool PlatformResolveFile(const char* path, std::string& resolved) {
    // A symbolic link on Windows needs a privilege or developer mode to make, and nobody keeps
    // a game's scores behind one: the save replaces the name in the game's folder, as always.
    resolved = path;
    return true;
}

void PlatformCopyFileAttributes(std::FILE*, const char*) {
    // The new file takes the permissions of its folder, as the old one did.
}
