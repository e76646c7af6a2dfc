#include "server/TCPServer.h"
// stub: to be written
struct CTCPServer::Impl {};
CTCPServer::CTCPServer(ILogChannel*) {}
CTCPServer::~CTCPServer() = default;
int CTCPServer::Start(const RouteTable&) { return 1; }
int CTCPServer::Stop() { return 1; }
void CTCPServer::Send(int, int, const char*, std::size_t) {}
