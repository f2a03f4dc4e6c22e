// Scratch folders and whole files: the one place where the tests, the benchmark and the fuzz
// harnesses make a temporary folder or read and write a file at once.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A new, empty folder named prefix-XXXXXX in the system's temporary folder ($TMPDIR, else
// /tmp), or an empty path (errno says why).
std::filesystem::path MakeScratchFolder(const std::string& prefix);

// The whole file, or nothing when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes the file anew with these bytes.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A scratch folder, removed with everything in it.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix = "nightcomet-test");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    void Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
