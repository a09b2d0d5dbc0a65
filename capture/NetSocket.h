#pragma once

#include <cstdint>
#include <string>

#include "SocketBase.h"

// Socket handles are POSIX descriptors; these keep the Winsock names the callers use.
inline constexpr int INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
// Receive-all control code and its "on" argument. Linux has no such ioctl: a capture socket
// derived from NetSocket accepts it in its IoControl override; a plain NetSocket passes it to
// ioctl, which refuses it.
inline constexpr std::uint32_t SIO_RCVALL = 0x98000001u;
inline constexpr std::uint32_t RCVALL_ON = 1;

// One IPv4 socket descriptor, owned. Every failed call in Connect, Bind, Close, IoControl and
// SetOption leaves a fixed text in `errorText` (see ErrorText) and returns false; nothing throws.
// The host questions (AddressOf, NameOf, HostName, LocalAddresses, PeerAddress) work without a
// socket. Used by one thread at a time, except that a listener may Close the socket while its
// receive thread is blocked in Receive on it.
//
// Not final: the packet capture socket derives from it and overrides Receive, Close, Bind and
// IoControl. A derived class must release its own resources in its own destructor, because the
// Close run by ~NetSocket is NetSocket's.
class NetSocket : public SocketBase {
  public:
    // Holds no socket. Linux needs no socket library start, so `errorText` stays empty.
    NetSocket() = default;
    // Takes `fd` as its own (INVALID_SOCKET is accepted: every call then fails with
    // "WSAENOTSOCK").
    explicit NetSocket(int fd);
    // Closes a held socket; if that Close fails the descriptor is released anyway, so no
    // descriptor outlives its object.
    ~NetSocket() override;

    void MarkOpen() override;
    void MarkClosed() override;
    bool Connect(const std::string& address, std::uint16_t port) override;
    bool BindAny(std::uint16_t port) override;
    bool Bind(const std::string& address, std::uint16_t port) override;
    // shutdown for sending, then close. A failed shutdown keeps the socket open.
    bool Close() override;
    std::int32_t Send(const void* data, std::int32_t length) override;
    std::int32_t Receive(void* buffer, std::int32_t size) override;
    // First IPv4 answer of getaddrinfo as a dotted quad; empty when the lookup fails.
    std::string AddressOf(const std::string& hostName) override;
    // Always empty: reverse lookups are not offered.
    std::string NameOf(const std::string& address) override;
    std::string HostName() override;
    // Every IPv4 address of every interface that is up and not a loopback interface, in the
    // kernel's order, each followed by one blank; empty when there is none or the listing fails.
    std::string LocalAddresses() override;
    std::string PeerAddress() override;

    // ioctl(handle, command, &argument); virtual so that a capture socket can take over control
    // codes Linux does not know (SIO_RCVALL).
    virtual bool IoControl(std::uint32_t command, std::uint32_t argument);
    // setsockopt with a 4-byte value.
    bool SetOption(int level, int option, std::uint32_t value);

    // The table text of the calling thread's last socket error. A code the table does not know
    // resets the last error to 0 and gives empty text.
    static std::string ErrorText();
    // The calling thread's last socket error as a Winsock code (0: none). Every failed call of
    // this class sets it from errno (or from the getaddrinfo result for lookups).
    static int LastError();
    static void SetLastError(int code);
    // Records `errnoValue` as the calling thread's last error; for classes that make their own
    // system calls on the socket.
    static void SetLastErrorFromErrno(int errnoValue);
    // The Winsock code of the same meaning as `errnoValue`. An errno without one maps to
    // kUnmappedErrnoBase + errnoValue, which no table entry uses.
    static int WinsockCodeOf(int errnoValue);
    static constexpr int kUnmappedErrnoBase = 100000;

    // The socket; INVALID_SOCKET when the object holds none.
    int handle = INVALID_SOCKET;

  private:
    // Records errno as the last error and stores its text in `errorText`.
    void Fail();
};
