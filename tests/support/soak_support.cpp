/*
 * Converts between scores.bin images and a map of kills and deaths by address, and mounts folders
 * for tests. An image is 804 bytes: a 4-byte little-endian record count, then up to 100 eight-byte
 * records (4-byte address, 16-bit kills, 16-bit deaths), with every byte past the records in use
 * zero. Mount enters the private mount namespace first, then mounts over its folder; its
 * destructor undoes only a mount that was made.
 */
#include "soak_support.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace soak {

namespace {

// Little-endian: the byte at offset is the lowest, so bytes 01 02 00 00 give 0x0201.
std::uint32_t Get32(const std::string& image, std::size_t offset) {
    std::uint32_t value = 0;
    for (int index = 3; index >= 0; --index) {
        value = value << 8 | static_cast<std::uint8_t>(image[offset + index]);
    }
    return value;
}

}  // namespace

std::optional<Scores> ReadScores(const std::string& image) {
    if (image.size() != 804) {
        return std::nullopt;
    }
    const std::uint32_t count = Get32(image, 0);
    // 4 + 8 * 100 is 804, so 100 records fill the image, and with count 100 the search starts at
    // the end and finds nothing; any nonzero byte after the last record in use rejects the image.
    if (count > 100 || image.find_first_not_of('\0', 4 + 8 * count) != std::string::npos) {
        return std::nullopt;
    }
    Scores scores;
    for (std::uint32_t position = 0; position < count; ++position) {
        const std::size_t offset = 4 + 8 * position;
        // Kills are the low half of the record's second word (its bytes 4 and 5), deaths the high
        // half.
        const std::uint32_t counts = Get32(image, offset + 4);
        if (!scores.emplace(Get32(image, offset), Score{counts & 0xFFFF, counts >> 16}).second) {
            return std::nullopt;  // an address twice
        }
    }
    return scores;
}

std::string ScoresImage(const std::vector<std::pair<std::uint32_t, Score>>& records) {
    std::string image(804, '\0');
    auto put = [&](std::size_t offset, std::uint32_t value, int bytes) {
        for (int index = 0; index < bytes; ++index) {
            image[offset + index] = static_cast<char>(value >> (8 * index));
        }
    };
    put(0, static_cast<std::uint32_t>(records.size()), 4);
    for (std::size_t position = 0; position < records.size(); ++position) {
        put(4 + 8 * position, records[position].first, 4);
        put(8 + 8 * position, records[position].second.kills, 2);
        put(10 + 8 * position, records[position].second.deaths, 2);
    }
    return image;
}

std::string EnterPrivateMounts() {
    // The static runs the lambda once per process, so every later call returns the first result, a
    // failure included.
    static const std::string failure = []() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) {
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        }
        return {};
    }();
    return failure;
}

Mount::Mount(const std::filesystem::path& folder, long sizeBytes) : folder_(folder) {
    failure_ = EnterPrivateMounts();
    if (!failure_.empty()) {
        return;
    }
    const std::string path = folder.string();
    const bool mounted = sizeBytes > 0
                             ? mount("tmpfs", path.c_str(), "tmpfs", 0,
                                     ("size=" + std::to_string(sizeBytes)).c_str()) == 0
                             : mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                                   mount(nullptr, path.c_str(), nullptr,
                                         MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted) {
        failure_ = std::string("cannot mount over ") + path + ": " + std::strerror(errno);
        // errno is read on the line before, so this call cannot change the reason given; it undoes
        // the bind when only the read-only remount failed.
        umount2(path.c_str(), MNT_DETACH);
    }
}

Mount::~Mount() {
    if (failure_.empty()) {
        umount2(folder_.string().c_str(), MNT_DETACH);
    }
}

}  // namespace soak
