// scores.bin on the POSIX platform's files: a symbolic link to the scores elsewhere is saved
// through, the file keeps its owner, group and permission bits across saves, and a link that
// leads nowhere stops the load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console.h"
#include "scores/scores.h"

namespace {

// Longer than the console's writer ever needs to write a line.
constexpr std::uint32_t CONSOLE_FLUSH_MS = 30000;

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A table image with one record: address 10.0.0.1 with count kills and count deaths.
std::string Image(std::uint16_t count) {
    ScoreTable table{};
    table.recordCount = 1;
    table.records[0] = ScoreRecord{0x0100000Au, count, count};
    std::array<std::uint8_t, SCORES_FILE_SIZE> image{};
    EncodeScoreTable(table, image);
    return {image.begin(), image.end()};
}

// Two scratch folders: the game's, which is the current folder while the test runs, and a
// storage folder beside it where an operator keeps the scores.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nightcomet-files-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder in /tmp");
        }
        root_ = pattern;
        fs::create_directory(root_ / "game");
        fs::create_directory(root_ / "storage");
        previous_ = fs::current_path();
        fs::current_path(root_ / "game");
        previousMask_ = umask(022);
        CreateScoreTable();
    }
    void TearDown() override {
        umask(previousMask_);
        fs::current_path(previous_);
        fs::remove_all(root_);
    }

    // Loads, scores 10.0.0.1 killing itself, saves; returns the console of the save.
    std::string LoadKillAndSave() {
        int error = 0;
        EXPECT_TRUE(LoadScores(error)) << std::strerror(error);
        ScoreKill(0x0100000Au, 0x0100000Au);
        // The console writes on a thread of its own: everything before the save is out before the
        // capture, and the save's line is out before it ends.
        EXPECT_TRUE(FlushConsole(CONSOLE_FLUSH_MS));
        testing::internal::CaptureStdout();
        DumpScores();
        EXPECT_TRUE(FlushConsole(CONSOLE_FLUSH_MS));
        return testing::internal::GetCapturedStdout();
    }

    fs::path root_;
    fs::path previous_;
    mode_t previousMask_ = 0;
};

// A group that the process may give a file other than its own: any group for root, else one
// of its other groups; -1 when it has none.
gid_t OtherGroup() {
    if (geteuid() == 0) {
        return 4242;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(
        static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    for (const gid_t group : groups) {
        if (group != getegid()) {
            return group;
        }
    }
    return static_cast<gid_t>(-1);
}

struct LinkCase {
    const char* name;
    const char* link;  // what scores.bin holds; empty: scores.bin is the file itself
    const char* file;  // where the scores are, from the game's folder
};

void PrintTo(const LinkCase& value, std::ostream* out) {
    *out << value.name;
}

class SaveTest : public FilesTest, public testing::WithParamInterface<LinkCase> {};

// Two saves in a row: each writes the scores to the file that scores.bin is or leads to, leaves
// the link as it was, leaves no temporary file, and keeps the file's mode 0640 (the umask would
// give 0644) and its group.
TEST_P(SaveTest, WritesWhereTheScoresAreAndKeepsModeAndGroup) {
    const LinkCase& param = GetParam();
    const fs::path file = fs::absolute(param.file);
    std::string link = param.link;
    if (link.find("ROOT") == 0) {
        link = (root_ / link.substr(5)).string();
    }
    Write(file, Image(3));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const gid_t group = OtherGroup();
    if (group != static_cast<gid_t>(-1)) {
        ASSERT_EQ(chown(file.c_str(), static_cast<uid_t>(-1), group), 0) << std::strerror(errno);
    }
    if (!link.empty()) {
        fs::create_symlink(link, SCORES_FILE);
    }
    for (int save = 1; save <= 2; ++save) {
        SCOPED_TRACE("save " + std::to_string(save));
        EXPECT_EQ(LoadKillAndSave(), "Dumping score records\n");
        EXPECT_EQ(Read(file), Image(static_cast<std::uint16_t>(3 + save)));
        if (!link.empty()) {
            ASSERT_TRUE(fs::is_symlink(SCORES_FILE));
            EXPECT_EQ(fs::read_symlink(SCORES_FILE).string(), link);
        }
        struct stat saved {};
        ASSERT_EQ(stat(file.c_str(), &saved), 0);
        EXPECT_EQ(saved.st_mode & 07777, 0640u);
        if (group != static_cast<gid_t>(-1)) {
            EXPECT_EQ(saved.st_gid, group);
        }
        EXPECT_EQ(saved.st_uid, geteuid());
        EXPECT_EQ(
            std::distance(fs::directory_iterator(root_ / "storage"), fs::directory_iterator()),
            link.empty() ? 0 : 1);
        EXPECT_FALSE(fs::exists(SCORES_TEMP_FILE));
        CreateScoreTable();
    }
}

INSTANTIATE_TEST_SUITE_P(
    ScoresFile, SaveTest,
    testing::Values(LinkCase{"PlainFile", "", "scores.bin"},
                    LinkCase{"AbsoluteLink", "ROOT/storage/ctf.bin", "../storage/ctf.bin"},
                    LinkCase{"RelativeLink", "../storage/ctf.bin", "../storage/ctf.bin"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// A link that leads to no file (the storage not mounted, a link made wrong) or round in a loop is
// not a missing file: the load fails, so start-up stops, and the link is left as it is.
TEST_F(FilesTest, LinkToNoFileFailsTheLoadAndStaysAsItIs) {
    struct Case {
        const char* name;
        const char* link;
        int error;
    };
    for (const Case& item :
         {Case{"dangling", "../storage/ctf.bin", ENOENT}, Case{"loop", "scores.bin", ELOOP}}) {
        SCOPED_TRACE(item.name);
        fs::create_symlink(item.link, SCORES_FILE);
        scoreTable->recordCount = 5;
        int error = 0;
        EXPECT_FALSE(LoadScores(error));
        EXPECT_EQ(error, item.error);
        EXPECT_EQ(scoreTable->recordCount, 0u);
        EXPECT_FALSE(ScoresLoaded());
        EXPECT_EQ(fs::read_symlink(SCORES_FILE).string(), item.link);
        EXPECT_FALSE(fs::exists(root_ / "storage" / "ctf.bin"));
        fs::remove(SCORES_FILE);
    }
}

}  // namespace
