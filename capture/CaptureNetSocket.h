#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "NetSocket.h"

class CaptureSocket;

// The receive-all socket of one packet listener: a NetSocket adopting the capture socket that
// was opened for its address (Linux has no SIO_RCVALL; the capture socket already delivers
// every IPv4 datagram sent or received on the address, one per receive).
//
//   Bind       succeeds for the capture socket's own address (the kernel filter is already
//              bound to it); its listen step is refused and only recorded in `errorText`.
//   IoControl  SIO_RCVALL with RCVALL_ON succeeds at once; other codes go to ioctl.
//   Receive    zero-fills the buffer, then hands out one datagram: its first bytes from the
//              IPv4 header on, and its real length as the result, which may exceed `size`.
//   Close      wakes a receive blocked on the socket, then releases it.
//
// Without a capture socket (its open failed), every call fails with the error of that open,
// so "WSAEACCES\nPermission Denied: Access in use" when the privilege was missing.
class CaptureNetSocket final : public NetSocket {
  public:
    // `capture` may be null; `openError` is then the errno of its failed open.
    CaptureNetSocket(std::unique_ptr<CaptureSocket> capture, int openError);
    ~CaptureNetSocket() override;

    bool Bind(const std::string& address, std::uint16_t port) override;
    bool Close() override;
    std::int32_t Receive(void* buffer, std::int32_t size) override;
    bool IoControl(std::uint32_t command, std::uint32_t argument) override;

    // The adopted capture socket (kernel counters, tests); null when its open failed.
    CaptureSocket* Capture() const { return capture.get(); }

  private:
    // Records `errnoValue` as the last error and its text in `errorText`; returns false.
    bool FailWith(int errnoValue);

    // Owned; lives until this object is destroyed, after the receive thread has ended, so a
    // Receive racing with Close always finds it.
    std::unique_ptr<CaptureSocket> capture;
    int openError = 0;
};
