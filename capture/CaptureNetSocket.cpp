#include "CaptureNetSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "CaptureSocket.h"

CaptureNetSocket::CaptureNetSocket(std::unique_ptr<CaptureSocket> adopted, int error)
    : NetSocket(adopted != nullptr ? adopted->Descriptor() : INVALID_SOCKET),
      capture(std::move(adopted)), openError(error != 0 ? error : EBADF) {}

CaptureNetSocket::~CaptureNetSocket() {
    // The descriptor belongs to the capture socket: ~NetSocket must find none to close.
    if (handle != INVALID_SOCKET) {
        Close();
    }
    handle = INVALID_SOCKET;
}

bool CaptureNetSocket::FailWith(int errnoValue) {
    SetLastErrorFromErrno(errnoValue);
    errorText = ErrorText();
    return false;
}

bool CaptureNetSocket::Bind(const std::string& addressText, std::uint16_t portNumber) {
    if (capture == nullptr) {
        return FailWith(openError);
    }
    if (handle == INVALID_SOCKET) {
        return FailWith(EBADF);
    }
    // The kernel filter already keeps exactly this address; any other cannot be bound here.
    if (addressText != capture->Address()) {
        return FailWith(EADDRNOTAVAIL);
    }
    // A packet socket refuses listen as a raw socket does; recorded, not a failure.
    if (::listen(handle, backlog) != 0) {
        FailWith(errno);
    }
    MarkOpen();
    port = portNumber;
    return true;
}

bool CaptureNetSocket::IoControl(std::uint32_t command, std::uint32_t argument) {
    if (capture == nullptr) {
        return FailWith(openError);
    }
    if (command == SIO_RCVALL) {
        if (handle == INVALID_SOCKET) {
            return FailWith(EBADF);
        }
        // The ring receives everything on the address from the moment it was opened.
        return argument == RCVALL_ON || FailWith(EINVAL);
    }
    return NetSocket::IoControl(command, argument);
}

std::int32_t CaptureNetSocket::Receive(void* buffer, std::int32_t size) {
    if (size < 0 || (buffer == nullptr && size > 0)) {
        SetLastErrorFromErrno(EFAULT);
        return SOCKET_ERROR;
    }
    if (capture == nullptr) {
        SetLastErrorFromErrno(openError);
        return SOCKET_ERROR;
    }
    if (size > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(size));
    }
    const std::int32_t received = capture->Receive(static_cast<std::uint8_t*>(buffer), size);
    if (received < 0) {
        SetLastErrorFromErrno(errno);
        return SOCKET_ERROR;
    }
    return received;
}

bool CaptureNetSocket::Close() {
    if (capture == nullptr) {
        return FailWith(openError);
    }
    if (!capture->Close()) {
        return FailWith(errno);
    }
    handle = INVALID_SOCKET;
    MarkClosed();
    return true;
}
