// Appends "started <pid>" to the file named by UPDATE_PROBE_FILE and exits.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main() {
  const char* out = std::getenv("UPDATE_PROBE_FILE");
  if (out == nullptr) return 2;
  std::ofstream(out, std::ios::app) << "started " << ::getpid() << "\n";
  return 0;
}
