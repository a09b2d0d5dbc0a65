#include "NetSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The calling thread's last socket error as a Winsock code; WSAGetLastError's counterpart.
thread_local int lastError = 0;

struct ErrorEntry {
    int code;
    const char* text;
};

// Symbolic name, newline, description; these texts are shown and compared as they stand.
constexpr ErrorEntry errorTable[] = {
    {6, "WSA_INVALID_HANDLE\nSpecified event object handle is invalid"},
    {8, "WSA_NOT_ENOUGH_MEMORY\nInsufficient memory available"},
    {87, "WSA_INVALID_PARAMETER\nOne or more parameters are invalid"},
    {995, "WSA_OPERATION_ABORTED\nOverlapped operation aborted"},
    {996, "WSA_IO_INCOMPLETE\nOverlapped I/O event object not in signaled state"},
    {997, "WSA_IO_PENDING\nOverlapped operations will complete later"},
    {10004, "WSAEINTR\nInterrupted function call"},
    {10013, "WSAEACCES\nPermission Denied: Access in use"},
    {10014, "WSAEFAULT\nBad address"},
    {10022, "WSAEINVAL\nInvalid argument"},
    {10024, "WSAEMFILE\nToo many open files"},
    {10035, "WSAEWOULDBLOCK\nResource temporarily unavailable"},
    {10036, "WSAEINPROGRESS\nOperation now in progress"},
    {10037, "WSAEALREADY\nOperation already in progress"},
    {10038, "WSAENOTSOCK\nSocket operation on nonsocket"},
    {10039, "WSAEDESTADDRREQ\nDestination address required"},
    {10040, "WSAEMSGSIZE\nMessage too long"},
    {10041, "WSAEPROTOTYPE\nProtocol wrong type for socket"},
    {10042, "WSAENOPROTOOPT\nBad protocol option"},
    {10043, "WSAEPROTONOSUPPORT\nProtocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT\nSocket type not supported"},
    {10045, "WSAEOPNOTSUPP\nOperation not supported"},
    {10046, "WSAEPFNOSUPPORT\nProtocol family not supported"},
    {10047, "WSAEAFNOSUPPORT\nAddress family not supported by protocol family"},
    {10048, "WSAEADDRINUSE\nAddress already in use"},
    {10049, "WSAEADDRNOTAVAIL\nCannot assign requested address"},
    {10050, "WSAENETDOWN\nNetwork is down"},
    {10051, "WSAENETUNREACH\nNetwork is unreachable"},
    {10052, "WSAENETRESET\nNetwork dropped connection on reset"},
    {10053, "WSAECONNABORTED\nSoftware caused connection abort"},
    {10054, "WSAECONNRESET\nConnection reset by peer"},
    {10055, "WSAENOBUFS\nNo buffer space available"},
    {10056, "WSAEISCONN\nSocket is already connected"},
    {10057, "WSAENOTCONN\nSocket is not connected"},
    {10058, "WSAESHUTDOWN\nCannot send after socket shutdown"},
    {10060, "WSAETIMEDOUT\nConnection timed out"},
    {10061, "WSAECONNREFUSED\nConnection refused"},
    {10064, "WSAEHOSTDOWN\nHost is down"},
    {10065, "WSAEHOSTUNREACH\nNo route to host"},
    {10067, "WSAEPROCLIM\nToo many processes"},
    {10091, "WSASYSNOTREADY\nNetwork subsystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED\nWinsock.dll version out of range"},
    {10093, "WSANOTINITIALISED\nSuccessful WSAStartup not yet performed"},
    {10101, "WSAEDISCON\nGraceful shutdown in progress"},
    {10107, "WSASYSCALLFAILURE\nSystem call failure"},
    {10109, "WSATYPE_NOT_FOUND\nClass type not found"},
    {11001, "WSAHOST_NOT_FOUND\nHost not found"},
    {11002, "WSATRY_AGAIN\nNonauthoritative host not found"},
    {11003, "WSANO_RECOVERY\nThis is a nonrecoverable error"},
    {11004, "WSANO_DATA\nValid name, no data record of requested type"},
};

// The Winsock code for a getaddrinfo failure.
int LookupErrorCode(int eaiCode, int errnoValue) {
    switch (eaiCode) {
    case EAI_NONAME:
        return 11001;
    case EAI_AGAIN:
        return 11002;
    case EAI_FAIL:
        return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return 11004;
#endif
    case EAI_MEMORY:
        return 10055;
    case EAI_SYSTEM:
        return NetSocket::WinsockCodeOf(errnoValue);
    default:
        return 11003;
    }
}

sockaddr_in MakeAddress(const std::string& text, std::uint16_t port, bool emptyIsAny) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    // Text inet_addr cannot read gives INADDR_NONE, passed on as it is.
    result.sin_addr.s_addr =
        (emptyIsAny && text.empty()) ? htonl(INADDR_ANY) : inet_addr(text.c_str());
    return result;
}

std::string DottedQuad(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

} // namespace

NetSocket::NetSocket(int fd) : handle(fd) {}

NetSocket::~NetSocket() {
    if (handle != INVALID_SOCKET && !NetSocket::Close()) {
        ::close(handle);
        handle = INVALID_SOCKET;
    }
}

void NetSocket::MarkOpen() {
    active = true;
}

void NetSocket::MarkClosed() {
    active = false;
    address.clear();
    port = 0;
}

bool NetSocket::Connect(const std::string& addressText, std::uint16_t portNumber) {
    const sockaddr_in target = MakeAddress(addressText, portNumber, false);
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        Fail();
        return false;
    }
    MarkOpen();
    address = addressText;
    port = portNumber;
    return true;
}

bool NetSocket::BindAny(std::uint16_t portNumber) {
    return Bind(std::string(), portNumber);
}

bool NetSocket::Bind(const std::string& addressText, std::uint16_t portNumber) {
    const sockaddr_in local = MakeAddress(addressText, portNumber, true);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        Fail();
        return false;
    }
    // Datagram and raw sockets refuse listen; that is recorded but does not fail the bind.
    if (::listen(handle, backlog) != 0) {
        Fail();
    }
    MarkOpen();
    port = portNumber;
    return true;
}

bool NetSocket::Close() {
    if (::shutdown(handle, SHUT_WR) != 0) {
        Fail();
        return false;
    }
    if (::close(handle) != 0) {
        // Linux releases the descriptor even when close reports an error, so it is not kept.
        handle = INVALID_SOCKET;
        Fail();
        return false;
    }
    handle = INVALID_SOCKET;
    MarkClosed();
    return true;
}

std::int32_t NetSocket::Send(const void* data, std::int32_t length) {
    if (length < 0) {
        lastError = WinsockCodeOf(EFAULT);
        return SOCKET_ERROR;
    }
    const ssize_t sent = ::send(handle, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0) {
        lastError = WinsockCodeOf(errno);
        return SOCKET_ERROR;
    }
    return static_cast<std::int32_t>(sent);
}

std::int32_t NetSocket::Receive(void* buffer, std::int32_t size) {
    if (size < 0 || (buffer == nullptr && size > 0)) {
        lastError = WinsockCodeOf(EFAULT);
        return SOCKET_ERROR;
    }
    if (size > 0) {
        std::memset(buffer, 0, static_cast<size_t>(size));
    }
    const ssize_t received = ::recv(handle, buffer, static_cast<size_t>(size), 0);
    if (received < 0) {
        lastError = WinsockCodeOf(errno);
        return SOCKET_ERROR;
    }
    return static_cast<std::int32_t>(received);
}

std::string NetSocket::AddressOf(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* answers = nullptr;
    const int result = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &answers);
    if (result != 0) {
        lastError = LookupErrorCode(result, errno);
        return {};
    }
    std::string text;
    if (answers != nullptr && answers->ai_family == AF_INET && answers->ai_addr != nullptr) {
        sockaddr_in first{};
        std::memcpy(&first, answers->ai_addr, sizeof first);
        text = DottedQuad(first.sin_addr);
    }
    ::freeaddrinfo(answers);
    return text;
}

std::string NetSocket::NameOf(const std::string&) {
    return {};
}

std::string NetSocket::HostName() {
    // One byte more than gethostname may fill, so the name is always terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        lastError = WinsockCodeOf(errno);
        return {};
    }
    return name;
}

std::string NetSocket::LocalAddresses() {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        lastError = WinsockCodeOf(errno);
        return {};
    }
    std::string text;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, entry->ifa_addr, sizeof ipv4);
        const std::string quad = DottedQuad(ipv4.sin_addr);
        if (!quad.empty()) {
            text += quad;
            text += ' ';
        }
    }
    ::freeifaddrs(interfaces);
    return text;
}

std::string NetSocket::PeerAddress() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        lastError = WinsockCodeOf(errno);
        return {};
    }
    if (peer.ss_family != AF_INET) {
        return {};
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &peer, sizeof ipv4);
    return DottedQuad(ipv4.sin_addr);
}

bool NetSocket::IoControl(std::uint32_t command, std::uint32_t argument) {
    // Winsock passes a 32-bit argument by pointer; so do the Linux socket ioctls that take one.
    unsigned int value = argument;
    if (::ioctl(handle, static_cast<unsigned long>(command), &value) != 0) {
        Fail();
        return false;
    }
    return true;
}

bool NetSocket::SetOption(int level, int option, std::uint32_t value) {
    if (::setsockopt(handle, level, option, &value, sizeof value) != 0) {
        Fail();
        return false;
    }
    return true;
}

std::string NetSocket::ErrorText() {
    const int code = lastError;
    for (const ErrorEntry& entry : errorTable) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    lastError = 0;
    return {};
}

int NetSocket::LastError() {
    return lastError;
}

void NetSocket::SetLastError(int code) {
    lastError = code;
}

void NetSocket::SetLastErrorFromErrno(int errnoValue) {
    lastError = WinsockCodeOf(errnoValue);
}

int NetSocket::WinsockCodeOf(int errnoValue) {
    switch (errnoValue) {
    case 0:
        return 0;
    case EBADF:
    case ENOTSOCK:
        return 10038;
    case EACCES:
    case EPERM:
        return 10013;
    case EINVAL:
        return 10022;
    case EADDRNOTAVAIL:
        return 10049;
    case EADDRINUSE:
        return 10048;
    case EAFNOSUPPORT:
        return 10047;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case ENOTCONN:
        return 10057;
    case ECONNREFUSED:
        return 10061;
    case ETIMEDOUT:
        return 10060;
    case EMFILE:
        return 10024;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EINTR:
        return 10004;
    case EFAULT:
        return 10014;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPFNOSUPPORT:
        return 10046;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case EISCONN:
        return 10056;
    case ESHUTDOWN:
        return 10058;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    default:
        return kUnmappedErrnoBase + errnoValue;
    }
}

void NetSocket::Fail() {
    lastError = WinsockCodeOf(errno);
    errorText = ErrorText();
}
