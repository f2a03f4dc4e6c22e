// Pieces shared by the fault and soak tests: the scores file as a table of counts, and folders
// mounted for a test; and, by their names in this namespace, the shared helpers they use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server_process.h"

namespace soak {

using testsupport::Address;
using testsupport::DescriptorNumbers;
using testsupport::FIRST_PLAYER_OCTET;
using testsupport::KilledBy;
using testsupport::OpenDescriptors;
using testsupport::ResidentKilobytes;

// Kills and deaths of one address.
struct Score {
    std::uint32_t kills = 0;
    std::uint32_t deaths = 0;
    bool operator==(const Score&) const = default;
};
using Scores = std::map<std::uint32_t, Score>;

// The records in use of a scores.bin image; an image that is not 804 bytes, or that holds
// anything beyond its records in use, gives nothing.
std::optional<Scores> ReadScores(const std::string& image);

// A scores.bin image holding records in the given order.
std::string ScoresImage(const std::vector<std::pair<std::uint32_t, Score>>& records);

// Mounts are made in a mount namespace of the test's own, so nothing that it mounts is seen
// outside it and nothing is left behind if it dies. Empty when it can enter one; else why not.
std::string EnterPrivateMounts();

// A mount over a folder, undone when it goes (the servers in the folder must be gone first).
class Mount {
public:
    // A tmpfs of the given size; or, with size 0, the folder itself again, read-only.
    Mount(const std::filesystem::path& folder, long sizeBytes);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    // Empty when the mount was made, else the reason it was not.
    const std::string& Failure() const { return failure_; }

private:
    std::filesystem::path folder_;
    std::string failure_;
};

}  // namespace soak
