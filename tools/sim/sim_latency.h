// The player simulator's statistics: latencies in a histogram of a fixed size, and loss.
#pragma once

#include <array>
#include <cstdint>

// A histogram of latencies in microseconds that holds any run in a fixed size: values below
// 128 are counted exactly, larger ones in 64 steps per power of two (within 1.6 %).
inline constexpr int LATENCY_EXACT_BELOW = 128;
inline constexpr int LATENCY_STEPS_PER_OCTAVE = 64;
inline constexpr int LATENCY_BUCKETS = LATENCY_EXACT_BELOW + (64 - 7) * LATENCY_STEPS_PER_OCTAVE;

struct LatencyHistogram {
    std::array<std::uint64_t, LATENCY_BUCKETS> counts;
    std::uint64_t total;
    std::uint64_t maxMicros;
};

int LatencyBucket(std::uint64_t micros);
// The largest value that falls into a bucket.
std::uint64_t LatencyBucketTop(int bucket);

void AddLatency(LatencyHistogram& histogram, std::uint64_t micros);
void MergeLatency(LatencyHistogram& into, const LatencyHistogram& from);
// The nearest-rank percentile (percent from 0 to 100): the smallest value that at least that
// share of the samples does not exceed, as the top of its bucket but never above the maximum.
// 0 for an empty histogram.
std::uint64_t LatencyPercentile(const LatencyHistogram& histogram, double percent);

// The share of expected relays that did not come, from 0 to 1.
double LossRatio(std::uint64_t expected, std::uint64_t received);
