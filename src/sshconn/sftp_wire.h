// The SFTP version 3 wire format: packet numbers, file attributes, and one encoder and one
// decoder for packet bodies. Every byte the server sends is parsed here, through
// SftpDecoder, which checks each length against what is left and never reads past it.
//
// Thread safety: plain values and functions; an encoder or decoder belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::sshconn::sftp {

enum class Packet : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum class StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags (SSH_FXF_*).
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// File attributes; a field counts only when its flag is set.
struct Attrs {
  static constexpr std::uint32_t kSize = 0x1, kUidGid = 0x2, kPermissions = 0x4, kTimes = 0x8,
                                 kExtended = 0x80000000u;
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t permissions = 0;  // the full st_mode, type bits included
  std::uint32_t atime = 0, mtime = 0;

  bool IsDir() const { return (flags & kPermissions) != 0 && (permissions & 0170000) == 0040000; }
  bool IsLink() const { return (flags & kPermissions) != 0 && (permissions & 0170000) == 0120000; }
  bool IsRegular() const { return (flags & kPermissions) != 0 && (permissions & 0170000) == 0100000; }
};

class Encoder {
 public:
  // Starts a packet of `type`; the length is filled in by Finish.
  explicit Encoder(Packet type);
  Encoder& U32(std::uint32_t v);
  Encoder& U64(std::uint64_t v);
  Encoder& String(std::string_view s);
  Encoder& Attributes(const Attrs& a);
  // The whole packet, length prefix included.
  std::string Finish();  // leaves the encoder empty

 private:
  std::string out_;
};

// Reads one packet body. Every read fails with kBadPacket once the body runs short.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : rest_(body) {}
  base::Result<std::uint8_t> U8();
  base::Result<std::uint32_t> U32();
  base::Result<std::uint64_t> U64();
  // A length-prefixed string, as a view into the body.
  base::Result<std::string_view> String();
  base::Result<Attrs> Attributes();
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// Checks that a reply's body (after its id) holds what its type promises, so later
// decoding of it cannot fail.
base::Status CheckReply(Packet type, std::string_view body);

extern const base::Error kBadPacket;  // "sftp: malformed packet from the server"

}  // namespace quillo::sshconn::sftp
