/*
 * Words the estimated download between two packages as a line of text and a JSON object. `add`
 * calls it before moving the new package into place, so `package` may still be a temporary file.
 */
#include "estimate.h"

#include <cstdio>
#include <iostream>

#include "fetch/delta.h"

namespace velmora::publish {

std::pair<std::string, nlohmann::json> delta_estimate(const std::string& previous,
                                                      const std::filesystem::path& old,
                                                      const std::filesystem::path& package) {
  using nlohmann::json;
  // `add` prints the text as it comes, so an empty one adds no line.
  if (!std::filesystem::exists(old)) return {"", nullptr};
  std::cerr << "velmora-publish: estimating what a player with " << previous << " downloads\n"
            << std::flush;
  auto estimate = logic::estimate_delta(old, package);
  // A failed estimate doesn't stop the command: it is reported as a download of the whole package,
  // with the error as the reason.
  if (!estimate) {
    return {
        "a player with " + previous + " downloads the whole package (" + estimate.error() + ")\n",
        json{{"previous", previous}, {"whole", true}, {"reason", estimate.error()}}};
  }
  // Converted to double before dividing, since integers would lose the fraction: 250 of 1000 gives
  // "25.0".
  char share[32];
  std::snprintf(
      share, sizeof share, "%.1f",
      100.0 * static_cast<double>(estimate->fetched) / static_cast<double>(estimate->size));
  // The text names pieces only when there are some; the JSON carries the count even at 0.
  return {"a player with " + previous + " downloads " + std::to_string(estimate->fetched) + " of " +
              std::to_string(estimate->size) + " bytes (" + share + "%) in " +
              std::to_string(estimate->requests) + " requests, " +
              std::to_string(estimate->round_trips) + " round trips one after another" +
              (estimate->pieces > 0
                   ? ", " + std::to_string(estimate->pieces) +
                         " bytes of pieces of changed files taken from " + previous + "'s package"
                   : std::string()) +
              "\n",
          json{{"previous", previous},
               {"whole", false},
               {"fetched", estimate->fetched},
               {"size", estimate->size},
               {"requests", estimate->requests},
               {"round_trips", estimate->round_trips},
               {"pieces", estimate->pieces}}};
}

}  // namespace velmora::publish
