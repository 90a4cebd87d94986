/*
 * Keeps one socket handle in FMainSocket, closing the previous one before each new connect; the
 * idle time-out calls pass that handle to the socket layer's sc functions.
 */
#include "WkCustomClient.h"

int TWkCustomClient::ccConnectSocket(const AnsiString& Host) {
    if (FMainSocket != -1) ccCloseSocket(FMainSocket);
    FMainSocket = -1;
    FMainSocket = OpenClientSocket(Host, DefaultPort);
    return FMainSocket;
}

bool TWkCustomClient::GetConnected() const { return FMainSocket != -1 && scIsConnected(FMainSocket); }

void TWkCustomClient::SetIdleTimeout(uint32_t Ms) { scSetIdleTimeout(FMainSocket, Ms); }

uint32_t TWkCustomClient::GetSocketIdleTimeout() const { return scGetIdleTimeout(FMainSocket); }

void TWkCustomClient::DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) {
    TWkSockControl::DoStatus(Socket, Status, Connection);
}
