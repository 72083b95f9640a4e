/*
 * Joins prefix, service and operation and hashes the result; any change in spelling or case gives
 * the page another number.
 */
#include "framework/method_id.h"

#include "base/ids.h"

namespace quillo::framework {

std::string QualifiedMethodName(std::string_view service, std::string_view method) {
  std::string name(kMethodPrefix);
  name.append(service).append(".").append(method);
  return name;
}

std::uint32_t MethodId(std::string_view service, std::string_view method) {
  return base::Fnv1a32(QualifiedMethodName(service, method));
}

}  // namespace quillo::framework
