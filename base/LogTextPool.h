#pragma once
// Spare texts for log lines. A producer that logs a line per row allocates each text on its own
// thread while the log consumer frees it on another; the allocator's per-thread caches never
// refill then, and every line pays a slow allocation. Consumers hand written texts back here and
// producers take them again.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Spares kept at most (a few of the log consumer's batches); texts beyond are freed.
inline constexpr std::size_t kMaxSpareLogTexts = 4096;

// An empty text, reused when one is spare; never null.
std::unique_ptr<std::string> TakeLogText();

// Keeps the texts for reuse, up to a bounded number (large ones are freed); empties `texts`.
void RecycleLogTexts(std::vector<std::unique_ptr<std::string>>& texts);
