// One tool definition as the model client sends it: name, description and a JSON-Schema
// object for the arguments, in that order ("name", "description", "parameters").
//
// A plain value; copy freely between threads.
#pragma once

#include <string>

#include "base/json.h"

namespace harness::llm {

struct Tool {
  std::string name;
  std::string description;
  quillo::base::Json parameters = quillo::base::Json::object();
};

inline quillo::base::Json ToJson(const Tool& t) {
  quillo::base::Json j = quillo::base::Json::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["parameters"] = t.parameters;
  return j;
}

}  // namespace harness::llm
