#include "scanners/OdbcLogin.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Shared by the waiter and the login's thread; the last of the two to let go frees it.
struct Login {
    std::mutex mutex;
    std::condition_variable_any ended;
    bool bEnded = false;
    bool bLeftBehind = false;
    std::unique_ptr<COdbcConnection> connection;
    std::exception_ptr failure;
};

std::atomic<int> g_nLeftBehind{0};

} // namespace

bool LoginsLeftBehind() noexcept
{
    return g_nLeftBehind.load() != 0;
}

bool OpenUnlessStopped(std::unique_ptr<COdbcConnection>& connection, const std::string& connectionString,
                       int nLoginTimeout, const std::stop_token& stop)
{
    if (!stop.stop_possible()) {
        connection->Open(connectionString, nLoginTimeout);
        return true;
    }
    auto login = std::make_shared<Login>();
    login->connection = std::move(connection);
    try {
        std::thread([login, connectionString, nLoginTimeout] {
            std::exception_ptr failure;
            try {
                login->connection->Open(connectionString, nLoginTimeout);
            } catch (...) {
                failure = std::current_exception();
            }
            std::unique_ptr<COdbcConnection> orphan;
            {
                const std::lock_guard lock(login->mutex);
                if (login->bLeftBehind) {
                    orphan = std::move(login->connection);
                }
                login->failure = failure;
                login->bEnded = true;
            }
            login->ended.notify_all();
            // Nobody waits for it any more: disconnected and freed here, outside the lock.
            if (orphan) {
                orphan.reset();
                --g_nLeftBehind;
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the login is waited for here, as it would be without a stop.
        connection = std::move(login->connection);
        connection->Open(connectionString, nLoginTimeout);
        return true;
    }
    std::unique_lock lock(login->mutex);
    if (!login->ended.wait(lock, stop, [&login] { return login->bEnded; })) {
        login->bLeftBehind = true;
        ++g_nLeftBehind;
        return false;
    }
    connection = std::move(login->connection);
    if (login->failure) {
        std::rethrow_exception(login->failure);
    }
    return true;
}
