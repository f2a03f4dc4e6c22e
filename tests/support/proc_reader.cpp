/*
 * Reads figures of a process from Linux's /proc afresh on every call: descriptor numbers from its
 * fd folder, memory lines from status, processor ticks from stat, and drop counts from the
 * system-wide UDP table. A missing process or figure gives an empty set, an empty path, -1 or 0
 * rather than an exception.
 */
#include "proc_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace testsupport {

namespace {

std::filesystem::path ProcessFolder(pid_t pid) {
    return std::filesystem::path("/proc") / std::to_string(pid);
}

// A "Name:  123 kB" line of /proc/PID/status, in KiB.
long StatusKiB(pid_t pid, const std::string& name) {
    std::ifstream status(ProcessFolder(pid) / "status");
    const std::string key = name + ":";
    for (std::string line; std::getline(status, line);) {
        // A prefix test; the colon in key keeps a name from matching a longer one, and strtol
        // skips the blanks and stops at " kB", so "VmRSS:   1234 kB" gives 1234.
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

std::set<int> DescriptorNumbers(pid_t pid) {
    std::set<int> numbers;
    std::error_code error;
    // A directory that cannot be read or listed ends the loop, leaving whatever numbers were
    // gathered.
    for (auto entry = std::filesystem::directory_iterator(ProcessFolder(pid) / "fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        // Each entry in the fd folder is named by its descriptor number in decimal.
        numbers.insert(std::atoi(entry->path().filename().c_str()));
    }
    return numbers;
}

int OpenDescriptors(pid_t pid) {
    return static_cast<int>(DescriptorNumbers(pid).size());
}

std::filesystem::path DescriptorTarget(pid_t pid, int fd) {
    std::error_code error;
    return std::filesystem::read_symlink(ProcessFolder(pid) / "fd" / std::to_string(fd), error);
}

long ResidentKilobytes(pid_t pid) {
    return StatusKiB(pid, "VmRSS");
}

long PeakResidentKiB(pid_t pid) {
    return StatusKiB(pid, "VmHWM");
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat(ProcessFolder(pid) / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields after it are plain.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skips the parenthesis and the blank after it, so "123 (a b) S 1" leaves "S 1" and field 3 is
    // the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (number == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    // Clock ticks over ticks per second: 250 ticks at 100 per second give 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t UdpSocketDrops(std::uint32_t address, int port) {
    char local[32];
    // The kernel prints the address as the 32-bit value it holds, the port in host order.
    std::snprintf(local, sizeof local, "%08X:%04X", address, port);
    std::ifstream table("/proc/net/udp");
    std::uint64_t drops = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot;
        std::string localAddress;
        fields >> slot >> localAddress;
        // The second column is the local address and port, so the port 5000 matches as 1388; the
        // table's header line never matches.
        if (localAddress != local) {
            continue;
        }
        std::string field;
        std::string last;
        // The drops count is the last column of the line; every matching line adds its count.
        while (fields >> field) {
            last = field;
        }
        drops += std::strtoull(last.c_str(), nullptr, 10);
    }
    return drops;
}

}  // namespace testsupport
