/*
 * Finds the socket of the instance running on a profiles directory and asks it to save. The path
 * comes from the directory's lock key, so both sides reach the same socket however they spell the
 * directory. AskToSave connects, checks who serves the socket, sends one line and gathers the
 * reply until a newline, a closed connection or the deadline. Its result separates no instance
 * from one that did not answer.
 */
#include "app/InstanceSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/DirectoryLock.h"

namespace {

// The request's connection, closed however the wait ends.
class Connection final {
  public:
    Connection() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Get() const { return fd; }

  private:
    int fd = -1;
};

} // namespace

std::string InstanceSocket::PathFor(const std::string& profileDirectory) {
    const std::string runtime = DirectoryLock::RuntimeDirectory();
    return runtime.empty()
               ? std::string()
               : runtime + "/ratewick-" + DirectoryLock(profileDirectory).Key() + ".socket";
}

bool InstanceSocket::PeerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // A failed or short credentials read counts as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}

InstanceSocket::SaveAnswer InstanceSocket::AskToSave(const std::string& profileDirectory,
                                                     int waitMs) {
    using Clock = std::chrono::steady_clock;
    // Set before connecting, so time spent there shortens the wait for the answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const std::string path = PathFor(profileDirectory);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, as its closing null byte would not fit.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return SaveAnswer::NoInstance;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Connection fd;
    if (fd.Get() < 0) {
        return SaveAnswer::NoInstance;
    }
    // A listening instance takes the connection at once while its backlog has room; when the
    // backlog is full (a flood of connections) the connect waits, at most the whole wait. No
    // socket, or a dead instance's, refuses it.
    const timeval connectWait{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &connectWait, sizeof connectWait);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EAGAIN is the send timeout running out on a full backlog, so something does listen
        // there.
        return errno == EAGAIN || errno == EINPROGRESS ? SaveAnswer::NoAnswer
                                                       : SaveAnswer::NoInstance;
    }
    if (!PeerIsThisUser(fd.Get())) {
        return SaveAnswer::OtherUser;
    }
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
    static constexpr char kRequest[] = "save\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here; otherwise SIGPIPE
    // could end the process.
    if (::send(fd.Get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kRequest - 1)) {
        return SaveAnswer::NoAnswer;
    }
    std::string answer;
    for (;;) {
        // Worked out anew each round, so interrupts and partial reads cannot stretch the wait:
        // with waitMs 3000 and 1200 ms gone, poll gets at most 1800. Less than a millisecond left
        // rounds down to 0 and ends it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return SaveAnswer::NoAnswer;
        }
        pollfd wait{fd.Get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return SaveAnswer::NoAnswer;
        }
        char bytes[64];
        const ssize_t got = ::recv(fd.Get(), bytes, sizeof bytes, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            return SaveAnswer::NoAnswer; // closed without an answer (an older Ratewick)
        }
        answer.append(bytes, static_cast<std::size_t>(got));
        // A stream may split the reply, such as "sav" and then "ed\n", so the search covers
        // everything received so far.
        const std::size_t end = answer.find('\n');
        if (end != std::string::npos) {
            const std::string line = answer.substr(0, end);
            return line == "saved" ? SaveAnswer::Saved : SaveAnswer::Failed;
        }
        // Bounds a reply that never ends its line: 64 bytes without a newline may still go on, 65
        // may not.
        if (answer.size() > 64) {
            return SaveAnswer::Failed;
        }
    }
}
