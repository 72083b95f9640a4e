// The public image registry's search: repositories by a query and the tags of one
// repository, over HTTPS with 15 s per request. The registry's address is read once at
// start from QUILLO_DOCKER_HUB_BASE (tests point it at a loopback server), else the public
// one.
//
// Thread safety: free functions; each request is independent; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::docker {

struct HubImage {
  std::string name;
  std::string description;
  std::int64_t stars = 0;
  std::int64_t pulls = 0;
  bool official = false;
};

// The registry's base address, without a final "/".
const std::string& HubBase();

// At most 15 hits; "empty query" for a blank query.
base::Result<std::vector<HubImage>> SearchHub(const std::string& query, const std::string& base = HubBase());
// At most 30 tag names; an official repository (no "/") is asked as "library/NAME";
// "empty repository" for a blank one. Each path segment is escaped, so a repository
// name can only name a repository.
base::Result<std::vector<std::string>> SearchTags(const std::string& repository, const std::string& filter,
                                                  const std::string& base = HubBase());

}  // namespace quillo::docker
