// What Linux tells of a process through /proc: the one place where the tests and the benchmark
// read it. Each reader gives -1 (or nothing) when the process or the figure is not there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>

namespace testsupport {

// The descriptors the process has open (their numbers), and how many.
std::set<int> DescriptorNumbers(pid_t pid);
int OpenDescriptors(pid_t pid);

// What descriptor fd of the process is open on (/proc/PID/fd/FD), empty when it is not open.
std::filesystem::path DescriptorTarget(pid_t pid, int fd);

// Resident memory now (VmRSS) and at its peak (VmHWM), in KiB.
long ResidentKilobytes(pid_t pid);
long PeakResidentKiB(pid_t pid);

// Processor time used so far, user and system (utime + stime of /proc/PID/stat), in seconds.
double CpuSeconds(pid_t pid);

// The "drops" count of the UDP socket bound to address:port in /proc/net/udp (datagrams the
// kernel threw away because the socket's buffer was full), 0 when there is none.
std::uint64_t UdpSocketDrops(std::uint32_t address, int port);

}  // namespace testsupport
