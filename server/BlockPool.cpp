/*
 * Lends out string blocks through shared_ptrs whose deleter calls Put, so releasing the last
 * reference refills the idle list that Get draws from. The mutex guards only that list; new blocks
 * are allocated outside it.
 */
#include "server/BlockPool.h"

std::shared_ptr<std::string> CBlockPool::Get(std::size_t nBytes)
{
    if (nBytes > kBlockBytes) {
        auto block = std::make_shared<std::string>();
        block->reserve(nBytes);
        return block;
    }
    std::unique_ptr<std::string> block;
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            block = std::move(m_idle.back());
            m_idle.pop_back();
        }
    }
    if (!block) {
        block = std::make_unique<std::string>();
        block->reserve(kBlockBytes);
    }
    // The deleter holds the pool, so a block released after its server is gone still has a home.
    return std::shared_ptr<std::string>(block.release(), [pool = shared_from_this()](std::string* released) {
        pool->Put(std::unique_ptr<std::string>(released));
    });
}

void CBlockPool::Put(std::unique_ptr<std::string> block)
{
    block->clear();
    std::lock_guard lock(m_mutex);
    // Beyond the limit of 512 blocks, the returned one is simply freed.
    if (m_idle.size() < kMaxIdleBlocks) {
        m_idle.push_back(std::move(block));
    }
}
