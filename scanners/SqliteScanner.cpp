#include "scanners/SqliteScanner.h"
// stub: to be written
CSqliteScanner::CSqliteScanner(ILogChannel* l, CTCPServer* s) : m_pLogWnd(l), m_pServer(s) {}
CSqliteScanner::~CSqliteScanner() = default;
int CSqliteScanner::Start() { return 0; }
void CSqliteScanner::Stop() {}
void CSqliteScanner::ScanThread() {}
