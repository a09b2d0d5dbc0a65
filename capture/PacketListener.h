#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "NetSocket.h"
#include "WorkerThread.h"

// Packet callback: the received bytes (IPv4 header first) and the receive result, a datagram
// length or -1. Runs on the listener's receive thread; it gets no context argument.
using PacketCallback = void (*)(const std::uint8_t* packet, std::int32_t length);

// Captures every IPv4 packet that passes one local address: owns that address's receive-all
// socket and a receive thread that hands each received buffer, unexamined, to the callback.
//
// States: idle (no socket, no thread), started (socket bound and receiving, thread running),
// failed (socket kept, no thread, `lastError` set). Start, Stop and the destructor run on the
// controlling thread.
class PacketListener final : public WorkerThread {
  public:
    // Bytes of the receive buffer, which belongs to the receive thread.
    static constexpr std::int32_t kBufferSize = 2048;

    explicit PacketListener(PacketCallback callback);
    // Stops the receive thread and releases the socket.
    ~PacketListener() override;

    // Takes the capture socket opened for `address` (dotted quad), binds it, switches it to
    // receive-all mode and starts the receive thread. A started listener is stopped first.
    // False with the failing call's error text in `lastError`; the socket is then kept until
    // the next Stop.
    bool Start(const std::string& address, std::int32_t port);
    // Ends the receive thread (waking a blocked receive) and releases the socket; does nothing
    // when there is no socket.
    void Stop();

    // The receive socket; null while idle. Written by the controlling thread only while no
    // receive thread runs.
    std::unique_ptr<NetSocket> socket;
    // Error text of the last failed Start; empty after a successful one.
    std::string lastError;
    PacketCallback packetCallback = nullptr;

  protected:
    // The receive loop: one datagram per receive, every result passed to the callback.
    void Run() override;
};
