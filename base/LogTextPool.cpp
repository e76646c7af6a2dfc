#include "base/LogTextPool.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>

#include <pthread.h>

namespace {

// A text that once held a long line is not kept: spares stay small.
constexpr std::size_t kMaxSpareCapacity = 1024;
// Producers take spares this many at a time, so the shared lock is met once per so many lines.
constexpr std::size_t kTakeAtOnce = 256;

std::mutex g_mutex;
std::vector<std::unique_ptr<std::string>> g_spare;

using Spares = std::vector<std::unique_ptr<std::string>>;

// The calling thread's own spares, freed when it ends. Held under a thread key, not in a
// thread_local object: with mingw-w64's emulated thread storage, a thread_local's storage is freed
// before its destructor runs, and a thread that had taken texts crashed as it ended.
Spares& ThreadSpares()
{
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, [](void* pSpares) { std::unique_ptr<Spares>(static_cast<Spares*>(pSpares)); });
        return made;
    }();
    auto* pSpares = static_cast<Spares*>(pthread_getspecific(key));
    if (pSpares == nullptr) {
        auto made = std::make_unique<Spares>();
        pthread_setspecific(key, made.get());
        pSpares = made.release();
    }
    return *pSpares;
}

} // namespace

std::unique_ptr<std::string> TakeLogText()
{
    Spares& own = ThreadSpares();
    if (own.empty()) {
        std::lock_guard lock(g_mutex);
        const std::size_t n = std::min(kTakeAtOnce, g_spare.size());
        own.insert(own.end(), std::make_move_iterator(g_spare.end() - static_cast<std::ptrdiff_t>(n)),
                   std::make_move_iterator(g_spare.end()));
        g_spare.resize(g_spare.size() - n);
    }
    if (own.empty()) {
        return std::make_unique<std::string>();
    }
    std::unique_ptr<std::string> text = std::move(own.back());
    own.pop_back();
    return text;
}

void RecycleLogTexts(std::vector<std::unique_ptr<std::string>>& texts)
{
    for (auto& text : texts) {
        if (text && text->capacity() <= kMaxSpareCapacity) {
            text->clear();
        } else {
            text.reset();
        }
    }
    {
        std::lock_guard lock(g_mutex);
        for (auto& text : texts) {
            if (text && g_spare.size() < kMaxSpareLogTexts) {
                g_spare.push_back(std::move(text));
            }
        }
    }
    texts.clear();  // frees what the pool had no room for
}
