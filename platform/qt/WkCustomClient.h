// A component with a single connection.
#pragma once

#include <cstdint>

#include "WkSockControl.h"

// A single-connection client.
class TWkCustomClient : public TWkSockControl {
public:
    explicit TWkCustomClient(TObject* AOwner = nullptr) : TWkSockControl(AOwner) {}
    const char* ClassName() const override { return "TWkCustomClient"; }

    uint16_t DefaultPort = 0;

    // Closes a previous socket of the client (silently) and starts a new connect;
    // its end arrives as DoStatus(stConnect) or DoError. May raise EWkWinSockError.
    int ccConnectSocket(const AnsiString& Host);
    bool GetConnected() const;
    int GetSocketHandle() const override { return FMainSocket; }
    // Idle time-out of the connected socket, milliseconds, 0 = none.
    void SetIdleTimeout(uint32_t Ms);
    uint32_t GetSocketIdleTimeout() const;
    // Connect time-out of the next connects, milliseconds (default 30000, 0 = none).
    uint32_t GetConnectTimeout() const { return SocketDefaults.ConnectTimeout; }
    void SetConnectTimeout(uint32_t Ms) { SocketDefaults.ConnectTimeout = Ms; }

    void DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) override;
};
