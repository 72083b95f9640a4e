// The SOCKS 5 server-side handshake on plain bytes.
#include "sshconn/socks5.h"

#include <gtest/gtest.h>

namespace quillo::sshconn::socks5 {
namespace {

// Feeds `in` to the reader and collects what is written.
struct Wire {
  std::string in;
  std::size_t pos = 0;
  std::string out;
  // The returned callable keeps a pointer to this Wire, so the Wire must outlive it and stay where
  // it is.
  ReadExactly Reader() {
    return [this](char* buf, std::size_t n) {
      // A read is all or nothing: when fewer than n bytes are left it fails and pos stays put.
      // This is how the truncated inputs below come to end in "read failed".
      if (in.size() - pos < n) return false;
      in.copy(buf, n, pos);
      pos += n;
      return true;
    };
  }
  WriteAll Writer() {
    return [this](std::string_view d) {
      out.append(d);
      return true;
    };
  }
};

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and zero bytes
// are kept because the string is built by push_back.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Socks5Test, Handshake) {
  struct Case {
    std::string in;
    std::string out;
    std::string error;  // empty: success
  };
  // Input is the version, the number of methods, then the methods. In {5, 3, 2, 1, 0} method 0
  // comes last of three and is still chosen.
  const Case cases[] = {
      {Bytes({5, 1, 0}), Bytes({5, 0}), ""},
      {Bytes({5, 3, 2, 1, 0}), Bytes({5, 0}), ""},
      {Bytes({5, 1, 2}), Bytes({5, 0xFF}), "no acceptable auth method"},
      {Bytes({5, 0}), Bytes({5, 0xFF}), "no acceptable auth method"},
      {Bytes({4, 1, 0}), "", "unsupported socks version"},
      {Bytes({5, 2, 0}), "", "socks request: read failed"},  // fewer methods than announced
      {Bytes({5}), "", "socks request: read failed"},
  };
  for (const Case& c : cases) {
    Wire w{c.in, 0, ""};
    base::Status st = Handshake(w.Reader(), w.Writer());
    // Checked for failures too: a refused method list must still send {5, 0xFF}, while a wrong
    // version or short input must send nothing.
    EXPECT_EQ(w.out, c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(Socks5Test, Requests) {
  std::string v6(16, '\0');
  v6[15] = 1;  // ::1
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = 10, mapped[13] = 0, mapped[14] = 0, mapped[15] = 7;
  struct Case {
    std::string in;
    std::string target;  // empty: an error
    std::string out;     // the reply the request step sent itself
    std::string error;
  };
  // Ports are high byte first: 0x1F, 0x90 is 31 * 256 + 144 = 8080. A type 3 address starts with
  // its length, 9 for "localhost".
  const Case cases[] = {
      {Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), "127.0.0.1:8080", "", ""},
      {Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80}), "localhost:80", "", ""},
      {Bytes({5, 1, 0, 3, 0, 0, 80}), ":80", "", ""},
      {Bytes({5, 1, 0, 4}) + v6 + Bytes({0xFF, 0xFF}), "[::1]:65535", "", ""},
      {Bytes({5, 1, 0, 4}) + mapped + Bytes({0, 22}), "10.0.0.7:22", "", ""},
      {Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), "", Reply(ReplyCode::kCommandNotSupported), "only CONNECT supported"},
      {Bytes({5, 1, 0, 2, 0, 0}), "", Reply(ReplyCode::kAddressTypeNotSupported), "unsupported address type"},
      {Bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "", "", "unsupported socks version"},
      {Bytes({5, 1, 0, 1, 127, 0}), "", "", "socks request: read failed"},
      {Bytes({5, 1, 0, 3, 5, 'a'}), "", "", "socks request: read failed"},
      {Bytes({5, 1, 0, 3, 10}) + std::string("evil\0.test", 10) + Bytes({0, 80}), "", Reply(ReplyCode::kGeneralFailure),
       "socks request: host name holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Wire w{c.in, 0, ""};
    Request r = ReadRequest(w.Reader(), w.Writer());
    EXPECT_EQ(w.out, c.out);
    // The flag must be set exactly when the request step wrote a reply, so read failures and a
    // wrong version leave it false.
    EXPECT_EQ(r.replied, !c.out.empty());
    if (c.target.empty()) {
      ASSERT_FALSE(r.target);
      EXPECT_EQ(r.target.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.target) << r.target.error().message();
      EXPECT_EQ(*r.target, c.target);
    }
  }
}

TEST(Socks5Test, ReplyLayout) {
  // Version, code, reserved byte and address type 1, then four address and two port bytes, all
  // zero: ten in total.
  EXPECT_EQ(Reply(ReplyCode::kHostUnreachable), Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Reply(ReplyCode::kSucceeded).size(), 10u);
}

}  // namespace
}  // namespace quillo::sshconn::socks5
