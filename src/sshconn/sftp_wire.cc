/*
 * Packets are built by appending big-endian fields to one string, and replies are taken apart by
 * shrinking a view from its front. The wider reads rest on Decoder::U32, so a short body surfaces
 * as kBadPacket from the innermost read and is passed up unchanged. A failed compound read may
 * already have consumed its first part, so a caller has to stop at the first error. CheckReply
 * runs the same decoder over a reply and keeps none of the values.
 */
#include "sshconn/sftp_wire.h"

namespace quillo::sshconn::sftp {

const base::Error kBadPacket("sftp: malformed packet from the server");

Encoder::Encoder(Packet type) {
  // Four placeholder bytes hold the length's place until Finish knows it.
  out_.assign(4, '\0');
  out_.push_back(static_cast<char>(type));
}

Encoder& Encoder::U32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

Encoder& Encoder::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  return U32(static_cast<std::uint32_t>(v));
}

Encoder& Encoder::String(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

Encoder& Encoder::Attributes(const Attrs& a) {
  // Attrs keeps no extended pairs, so the flag is cleared: sent without the count that must follow
  // it, it would make the receiver misread the packet.
  std::uint32_t flags = a.flags & ~Attrs::kExtended;
  U32(flags);
  if ((flags & Attrs::kSize) != 0) U64(a.size);
  if ((flags & Attrs::kUidGid) != 0) U32(a.uid).U32(a.gid);
  if ((flags & Attrs::kPermissions) != 0) U32(a.permissions);
  if ((flags & Attrs::kTimes) != 0) U32(a.atime).U32(a.mtime);
  return *this;
}

std::string Encoder::Finish() {
  // The length counts the type byte but not itself: a type and one U32 make 9 bytes, with a prefix
  // of 5.
  std::uint32_t len = static_cast<std::uint32_t>(out_.size() - 4);
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
  return std::move(out_);
}

base::Result<std::uint8_t> Decoder::U8() {
  if (rest_.empty()) return base::Fail(kBadPacket);
  auto v = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

base::Result<std::uint32_t> Decoder::U32() {
  if (rest_.size() < 4) return base::Fail(kBadPacket);
  std::uint32_t v = 0;
  // The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
  rest_.remove_prefix(4);
  return v;
}

base::Result<std::uint64_t> Decoder::U64() {
  auto hi = U32();
  if (!hi) return base::Fail(hi.error());
  auto lo = U32();
  if (!lo) return base::Fail(lo.error());
  return (static_cast<std::uint64_t>(*hi) << 32) | *lo;
}

base::Result<std::string_view> Decoder::String() {
  auto len = U32();
  if (!len) return base::Fail(len.error());
  // Checked before the view is cut, since substr would quietly shorten it and remove_prefix past
  // the end is undefined.
  if (*len > rest_.size()) return base::Fail(kBadPacket);
  // The view borrows the body's memory and must not outlive it.
  std::string_view s = rest_.substr(0, *len);
  rest_.remove_prefix(*len);
  return s;
}

base::Result<Attrs> Decoder::Attributes() {
  Attrs a;
  auto flags = U32();
  if (!flags) return base::Fail(flags.error());
  a.flags = *flags;
  auto field32 = [&](std::uint32_t& out) -> base::Status {
    auto v = U32();
    if (!v) return base::Fail(v.error());
    out = *v;
    return base::Ok();
  };
  if ((a.flags & Attrs::kSize) != 0) {
    auto v = U64();
    if (!v) return base::Fail(v.error());
    a.size = *v;
  }
  if ((a.flags & Attrs::kUidGid) != 0) {
    if (auto st = field32(a.uid); !st) return base::Fail(st.error());
    if (auto st = field32(a.gid); !st) return base::Fail(st.error());
  }
  if ((a.flags & Attrs::kPermissions) != 0) {
    if (auto st = field32(a.permissions); !st) return base::Fail(st.error());
  }
  if ((a.flags & Attrs::kTimes) != 0) {
    if (auto st = field32(a.atime); !st) return base::Fail(st.error());
    if (auto st = field32(a.mtime); !st) return base::Fail(st.error());
  }
  if ((a.flags & Attrs::kExtended) != 0) {
    auto count = U32();
    if (!count) return base::Fail(count.error());
    // The pairs are dropped but must be stepped over, so that in a name reply the next entry
    // starts at the right byte.
    for (std::uint32_t i = 0; i < *count; ++i) {
      // Each pair takes at least 8 bytes, so a huge count runs out of body at once.
      if (auto k = String(); !k) return base::Fail(k.error());
      if (auto v = String(); !v) return base::Fail(v.error());
    }
  }
  return a;
}

base::Status CheckReply(Packet type, std::string_view body) {
  Decoder d(body);
  auto need = [](const auto& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  switch (type) {
    case Packet::kStatus: {
      if (auto st = need(d.U32()); !st) return st;
      if (d.left() == 0) return base::Ok();  // old servers send the code alone
      if (auto st = need(d.String()); !st) return st;
      // The language tag may be missing after the message, but if bytes follow they must form a
      // whole string.
      return d.left() == 0 ? base::Ok() : need(d.String());
    }
    case Packet::kHandle:
    case Packet::kData:
      return need(d.String());
    case Packet::kAttrs:
      return need(d.Attributes());
    case Packet::kName: {
      auto count = d.U32();
      if (!count) return base::Fail(count.error());
      // Each entry is a name, a long listing line and attributes; a count of 0 passes.
      for (std::uint32_t i = 0; i < *count; ++i) {
        if (auto st = need(d.String()); !st) return st;
        if (auto st = need(d.String()); !st) return st;
        if (auto st = need(d.Attributes()); !st) return st;
      }
      return base::Ok();
    }
    case Packet::kExtendedReply:
      // The layout depends on the request, so nothing is checked here.
      return base::Ok();
    default:
      return base::Fail(base::Error::Wrapping("sftp: unknown reply type " + std::to_string(static_cast<int>(type)),
                                              kBadPacket));
  }
}

}  // namespace quillo::sshconn::sftp
