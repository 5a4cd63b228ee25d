#pragma once
// Plain JSON array payloads kept in settings, columns and command arguments: vectors of 32-bit floats
// (any JSON number, to the nearest float), nested vectors and lists of names. One wrong element fails
// the whole payload with the element's error.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/record.h"

namespace zembra::records {

using FloatVector = std::vector<float>;             // cached query vector, PQ search query
using IvfCentroids = std::vector<std::vector<float>>;  // setting `ivf_centroids`: one vector per cell
using ToolList = std::vector<std::string>;          // overlay `allowed_tools`

// Setting `pq16_codebook`: per sub-space, per centroid, the centroid's floats. The sizes are not
// checked here; the codebook's owner does that.
struct PQCodebook {
  std::vector<std::vector<std::vector<float>>> centroids;
  bool operator==(const PQCodebook&) const = default;
};
constexpr auto record_description(std::type_identity<PQCodebook>) {
  return record<PQCodebook>("PQCodebook", field("centroids", &PQCodebook::centroids));
}

}  // namespace zembra::records
