/*
 * Buckets latencies into a fixed set of counts and reads statistics back from them. LatencyBucket
 * and LatencyBucketTop map a value to its bucket and a bucket to its largest value; AddLatency and
 * MergeLatency fill the counts and keep the maximum; LatencyPercentile walks the counts up to the
 * bucket that holds the wanted rank.
 */
#include "sim_latency.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

int LatencyBucket(std::uint64_t micros) {
    if (micros < LATENCY_EXACT_BELOW) {
        return static_cast<int>(micros);
    }
    // The six bits below the leading one pick the step: 1000 has bit_width 10, so octave 9, 1000
    // >> 3 is 125, step 61, bucket 128 + 2 * 64 + 61 = 317.
    const int octave = std::bit_width(micros) - 1;  // 7 to 63
    const int step = static_cast<int>((micros >> (octave - 6)) & (LATENCY_STEPS_PER_OCTAVE - 1));
    return LATENCY_EXACT_BELOW + (octave - 7) * LATENCY_STEPS_PER_OCTAVE + step;
}

std::uint64_t LatencyBucketTop(int bucket) {
    if (bucket < LATENCY_EXACT_BELOW) {
        return static_cast<std::uint64_t>(bucket);
    }
    const int octave = 7 + (bucket - LATENCY_EXACT_BELOW) / LATENCY_STEPS_PER_OCTAVE;
    const int step = (bucket - LATENCY_EXACT_BELOW) % LATENCY_STEPS_PER_OCTAVE;
    const int shift = octave - 6;
    const std::uint64_t next = static_cast<std::uint64_t>(LATENCY_STEPS_PER_OCTAVE + step + 1);
    // Only the last bucket (octave 63, step 63, so 128 << 57) would run past 64 bits, and it
    // reports the largest 64-bit value instead.
    if (shift + std::bit_width(next) > 64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // For bucket 317: octave 9, step 61, next 126, shift 3, so the top is 1007 and the bucket
    // holds 1000 to 1007.
    return (next << shift) - 1;
}

void AddLatency(LatencyHistogram& histogram, std::uint64_t micros) {
    ++histogram.counts[LatencyBucket(micros)];
    ++histogram.total;
    histogram.maxMicros = std::max(histogram.maxMicros, micros);
}

void MergeLatency(LatencyHistogram& into, const LatencyHistogram& from) {
    for (int bucket = 0; bucket < LATENCY_BUCKETS; ++bucket) {
        into.counts[bucket] += from.counts[bucket];
    }
    into.total += from.total;
    into.maxMicros = std::max(into.maxMicros, from.maxMicros);
}

std::uint64_t LatencyPercentile(const LatencyHistogram& histogram, double percent) {
    if (histogram.total == 0) {
        return 0;
    }
    const double share = std::clamp(percent, 0.0, 100.0) / 100.0;
    // The rank is at least 1, so that percent 0 gives the smallest sample's bucket; p99 of 200
    // samples is rank 198.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(histogram.total))));
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < LATENCY_BUCKETS; ++bucket) {
        seen += histogram.counts[bucket];
        if (seen >= rank) {
            return std::min(LatencyBucketTop(bucket), histogram.maxMicros);
        }
    }
    return histogram.maxMicros;
}

double LossRatio(std::uint64_t expected, std::uint64_t received) {
    if (expected == 0 || received >= expected) {
        return 0;
    }
    return static_cast<double>(expected - received) / static_cast<double>(expected);
}
