#pragma once

#include <nlohmann/json.hpp>

namespace bv {

// Objects keep their members in insertion order: answers such as the update
// check result have a fixed key order that pages may rely on.
using Json = nlohmann::ordered_json;

}  // namespace bv
