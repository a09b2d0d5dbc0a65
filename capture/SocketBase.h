#pragma once

#include <cstdint>
#include <string>

// One socket with its state and the text of its last failed call. Implementations turn every
// failed platform call into a fixed error text; none of the operations throws.
class SocketBase {
  public:
    SocketBase() = default;
    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;
    virtual ~SocketBase() = default;

    virtual void MarkOpen() = 0;
    virtual void MarkClosed() = 0;
    // Dotted-quad IPv4 address and port in host order.
    virtual bool Connect(const std::string& address, std::uint16_t port) = 0;
    // Bind on every local address.
    virtual bool BindAny(std::uint16_t port) = 0;
    // Bind, then listen with `backlog`; an empty address binds every local address. A refused
    // listen is only recorded in `errorText`.
    virtual bool Bind(const std::string& address, std::uint16_t port) = 0;
    virtual bool Close() = 0;
    // The platform's byte count, or -1 on failure; `errorText` is left alone.
    virtual std::int32_t Send(const void* data, std::int32_t length) = 0;
    // Zero-fills `size` bytes of `buffer` first; the platform's byte count, or -1 on failure.
    virtual std::int32_t Receive(void* buffer, std::int32_t size) = 0;
    // The host questions need no socket and never touch `errorText`; failure gives empty text.
    virtual std::string AddressOf(const std::string& hostName) = 0;
    virtual std::string NameOf(const std::string& address) = 0;
    virtual std::string HostName() = 0;
    // Dotted quads, each followed by one blank.
    virtual std::string LocalAddresses() = 0;
    virtual std::string PeerAddress() = 0;

    // Set by a successful Connect or Bind, cleared by a successful Close.
    bool active = false;
    // The address given to the last successful Connect.
    std::string address;
    // The port (host order) given to the last successful Connect or Bind.
    std::uint16_t port = 0;
    // Queue length passed to listen.
    std::uint16_t backlog = 10;
    // Error text of the last failed call; a later success does not clear it.
    std::string errorText;
};
