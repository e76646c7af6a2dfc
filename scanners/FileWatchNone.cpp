#include "scanners/FileWatch.h"

// No change reports on this platform: the scanner polls.
struct CFileWatch::Impl {};

CFileWatch::CFileWatch(const std::string& /*strPath*/, std::function<void(bool)> /*onChange*/) {}

CFileWatch::~CFileWatch() = default;

bool CFileWatch::Active() const { return false; }
