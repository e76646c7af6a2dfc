#pragma once
// Reports changes of a database file and of its companions (name-wal, name-journal), the file
// being created, deleted or renamed over included, by calling onChange on a thread of its own.
// Its argument tells that the change ends a commit (the rollback journal deleted): the database
// can be read at once, with no further change of that commit to wait for.
// Only where the platform reports changes of files (Linux inotify); elsewhere, and on file systems
// that report nothing (a share written by another machine), nothing is reported and the scanner
// keeps polling at its interval.

#include <functional>
#include <memory>
#include <string>

class CFileWatch {
public:
    // Watches the folder of strPath for the three names. Never throws for a file system that
    // cannot be watched: the watch is then inactive.
    CFileWatch(const std::string& strPath, std::function<void(bool bCommitEnded)> onChange);
    ~CFileWatch();  // returns after onChange has run for the last time
    CFileWatch(const CFileWatch&) = delete;
    CFileWatch& operator=(const CFileWatch&) = delete;

    // Whether changes are reported at all.
    bool Active() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
