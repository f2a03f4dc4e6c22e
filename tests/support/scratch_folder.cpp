/*
 * Makes unique temporary folders with mkdtemp and reads or writes whole files in binary;
 * ScratchFolder owns one such folder for its lifetime and deletes its whole tree when destroyed.
 */
#include "scratch_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace testsupport {

std::filesystem::path MakeScratchFolder(const std::string& prefix) {
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    // When the temporary folder cannot be found, /tmp is used; mkdtemp then replaces the six X's
    // in place, so pattern becomes the path it made.
    std::string pattern = ((error ? "/tmp" : temporary) / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream truncates the file and closes it at the end of the statement; a failure
    // is not reported.
    std::ofstream(path, std::ios::binary) << bytes;
}

ScratchFolder::ScratchFolder(const std::string& prefix) : path_(MakeScratchFolder(prefix)) {
    if (path_.empty()) {
        // The message reports errno as the failed folder creation left it.
        throw std::runtime_error("cannot make a scratch folder: " +
                                 std::string(std::strerror(errno)));
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws; every file written into the folder
    // goes with it.
    std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::Write(const std::string& name, const std::string& bytes) const {
    WriteFile(path_ / name, bytes);
}

std::string ScratchFolder::Read(const std::string& name) const {
    return ReadFile(path_ / name);
}

}  // namespace testsupport
