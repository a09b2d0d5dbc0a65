// Decoding the socket diagnostics' reply from crafted bytes: the fields of a found socket, its
// cgroup attribute among others, errors, and replies that are short, cut or malformed.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/SocketOwnerLookup.h"

namespace {

constexpr std::uint16_t kError = 2;     // NLMSG_ERROR
constexpr std::uint16_t kDone = 3;      // NLMSG_DONE
constexpr std::uint16_t kSockDiag = 20; // SOCK_DIAG_BY_FAMILY
constexpr std::uint16_t kPad = 14;      // INET_DIAG_PAD
constexpr std::uint16_t kCgroupId = 21; // INET_DIAG_CGROUP_ID
// `Decode` asks for this number and `Message` stamps it by default, so a message belongs to
// another request only where a test passes a different one.
constexpr std::uint32_t kSequence = 77;

// Grows the buffer when the value would end past it, so the same call appends a field or
// overwrites one in place. The copy keeps host byte order, as netlink does, and needs no alignment
// of `at`.
template <class T> void Put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
    if (bytes.size() < at + sizeof value) {
        bytes.resize(at + sizeof value);
    }
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void Attribute(std::vector<std::uint8_t>& body, std::uint16_t type,
               const std::vector<std::uint8_t>& payload) {
    const std::size_t at = body.size();
    // The length counts the four header bytes and the payload but not the padding added below: one
    // payload byte gives 5, though the attribute then takes 8 bytes.
    Put<std::uint16_t>(body, at, static_cast<std::uint16_t>(4 + payload.size()));
    Put<std::uint16_t>(body, at + 2, type);
    body.insert(body.end(), payload.begin(), payload.end());
    // Rounds up to a multiple of four, where the next attribute has to start: 81 becomes 84, and
    // 84 stays.
    body.resize((body.size() + 3) & ~std::size_t{3});
}

std::vector<std::uint8_t> U64(std::uint64_t value) {
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// struct inet_diag_msg: state at 1, uid at 64, inode at 68; 72 bytes.
std::vector<std::uint8_t> SocketBody(std::uint8_t state, std::uint32_t uid, std::uint32_t inode) {
    // The zeroed body already reaches the inode's end at 72, so neither `Put` below grows it and
    // attributes start right behind it.
    std::vector<std::uint8_t> body(72);
    body[0] = 2; // AF_INET
    body[1] = state;
    Put(body, 64, uid);
    Put(body, 68, inode);
    return body;
}

std::vector<std::uint8_t> Message(std::uint16_t type, const std::vector<std::uint8_t>& body,
                                  std::uint32_t sequence = kSequence) {
    std::vector<std::uint8_t> bytes(16);
    // Covers header and body, 88 for a bare socket. The bodies used here are multiples of four, so
    // messages can be joined without padding between them.
    Put<std::uint32_t>(bytes, 0, static_cast<std::uint32_t>(16 + body.size()));
    Put<std::uint16_t>(bytes, 4, type);
    Put<std::uint32_t>(bytes, 8, sequence);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::vector<std::uint8_t> ErrorMessage(std::int32_t error) {
    // The code, a negative errno, comes first; the other 16 bytes are the place of the failed
    // request's header and stay zero.
    std::vector<std::uint8_t> body(20);
    Put(body, 0, error);
    return Message(kError, body);
}

SocketOwnerLookup::Owner Decode(const std::vector<std::uint8_t>& bytes) {
    return SocketOwnerLookup::DecodeReply(bytes, kSequence);
}

TEST(SocketReply, GivesUidInodeAndTheCgroupIdAmongOtherAttributes) {
    std::vector<std::uint8_t> body = SocketBody(1, 1000, 424242);
    Attribute(body, kPad, {});
    Attribute(body, 10, {17}); // INET_DIAG_PROTOCOL, one byte padded to four
    // Starts at 84, after the pad at 72 and the protocol at 76, so only steps of rounded lengths
    // reach it. The id needs more than 32 bits, so a truncated read would show.
    Attribute(body, kCgroupId, U64(0x1234567890ULL));
    const SocketOwnerLookup::Owner owner = Decode(Message(kSockDiag, body));
    EXPECT_TRUE(owner.found) << owner.reason;
    EXPECT_EQ(owner.uid, 1000u);
    EXPECT_EQ(owner.inode, 424242u);
    EXPECT_EQ(owner.cgroupId, 0x1234567890ULL);
    EXPECT_EQ(owner.reason, "");
}

TEST(SocketReply, WithoutTheCgroupAttributeTheIdIsZero) {
    const SocketOwnerLookup::Owner owner = Decode(Message(kSockDiag, SocketBody(1, 0, 9)));
    EXPECT_TRUE(owner.found);
    EXPECT_EQ(owner.cgroupId, 0u);
}

TEST(SocketReply, SkipsOtherRequestsMessagesInTheSameDatagram) {
    // Stamped 76 instead of 77: the decoder has to step over its 88 bytes and carry on to the
    // message behind it.
    std::vector<std::uint8_t> bytes = Message(kSockDiag, SocketBody(1, 5, 111), kSequence - 1);
    const std::vector<std::uint8_t> mine = Message(kSockDiag, SocketBody(1, 6, 222));
    bytes.insert(bytes.end(), mine.begin(), mine.end());
    const SocketOwnerLookup::Owner owner = Decode(bytes);
    EXPECT_TRUE(owner.found);
    EXPECT_EQ(owner.inode, 222u);
}

TEST(SocketReply, ClosedSocketsErrorsAndMalformedRepliesAreNotFound) {
    std::vector<std::uint8_t> overrunning = SocketBody(1, 0, 9);
    Attribute(overrunning, kCgroupId, U64(5));
    // Offset 72 holds the attribute's length: 200 is claimed where only 12 bytes remain.
    Put<std::uint16_t>(overrunning, 72, 200);
    std::vector<std::uint8_t> zeroLength = SocketBody(1, 0, 9);
    Attribute(zeroLength, kCgroupId, U64(5));
    // A length of 0 would keep a walk over the attributes on the same spot, so it has to end as
    // malformed.
    Put<std::uint16_t>(zeroLength, 72, 0);
    std::vector<std::uint8_t> cut = Message(kSockDiag, SocketBody(1, 0, 9));
    // One byte less than the 88 its header still announces.
    cut.resize(cut.size() - 1);
    std::vector<std::uint8_t> lengthBelowHeader = Message(kSockDiag, SocketBody(1, 0, 9));
    Put<std::uint32_t>(lengthBelowHeader, 0, 8);

    // `reason` is a fragment to be found in the decoder's text. The TIME_WAIT and closed cases
    // both have inode 0, so it is the state that picks the text.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string reason;
    } cases[] = {
        {"no socket", ErrorMessage(-ENOENT), "no such socket"},
        {"other error", ErrorMessage(-EINVAL), std::strerror(EINVAL)},
        {"error without its code", Message(kError, {}), "short error reply"},
        {"done", Message(kDone, std::vector<std::uint8_t>(4)), "no such socket"},
        {"in TIME_WAIT", Message(kSockDiag, SocketBody(6, 0, 0)), "TIME_WAIT"},
        {"no inode", Message(kSockDiag, SocketBody(7, 0, 0)), "closed"},
        {"empty", {}, "too short"},
        {"header cut", std::vector<std::uint8_t>(10), "too short"},
        {"message cut", cut, "bad length"},
        {"length below the header", lengthBelowHeader, "bad length"},
        {"body short of a socket", Message(kSockDiag, std::vector<std::uint8_t>(40)),
         "too short for a socket"},
        {"attribute past the end", Message(kSockDiag, overrunning), "malformed attribute"},
        {"attribute of length 0", Message(kSockDiag, zeroLength), "malformed attribute"},
        {"another request's reply", Message(kSockDiag, SocketBody(1, 0, 9), kSequence + 1),
         "no reply to this request"},
    };
    for (const auto& c : cases) {
        const SocketOwnerLookup::Owner owner = Decode(c.bytes);
        EXPECT_FALSE(owner.found) << c.what;
        EXPECT_NE(owner.reason.find(c.reason), std::string::npos)
            << c.what << ": \"" << owner.reason << '"';
    }
}

} // namespace
