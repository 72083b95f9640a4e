// The program's own known_hosts file: read, trusted on first use (which rewrites it), and
// read again. The rewrite must keep the new trust, and keep it through a second rewrite.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/ids.h"
#include "sshconn/host_keys.h"

using namespace quillo;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quillo-fuzz-hk-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) __builtin_trap();
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key =
      *base::Base64Decode("AAAAC3NzaC1lZDI1NTE5AAAAIHLJIpXn8eyV4YGfnRwCPHRFl5CntkXB81XKwqEr1JLB");
  static const std::string other =
      *base::Base64Decode("AAAAC3NzaC1lZDI1NTE5AAAAIL8/6QfMUkWOjlrVQXQyMLcGwtAs1v57XXfs58wQsJL3");
  static auto quiet = std::make_shared<base::Logger>(base::LogLevel::kError, [](std::string_view) {});
  const std::string path = Dir() + "/known_hosts";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

  auto first = sshconn::HostKeyChecker::Make(quiet, path, "");
  (void)first->KnownType("fuzz.test:22", "192.0.2.1:22");
  bool trusted = static_cast<bool>(first->Check("fuzz.test:2222", "192.0.2.1:2222", key));
  // A changed key accepted by the user rewrites the file again.
  auto changed = first->Check("fuzz.test:2222", "192.0.2.1:2222", other);
  if (!changed) (void)first->Accept("192.0.2.1:2222", sshconn::Fingerprint(other));

  auto again = sshconn::HostKeyChecker::Make(quiet, path, "");
  again->SetStrict(true);
  if (!changed && !again->Check("fuzz.test:2222", "192.0.2.1:2222", other)) __builtin_trap();
  if (changed && trusted && !again->Check("fuzz.test:2222", "192.0.2.1:2222", key)) __builtin_trap();
  return 0;
}
