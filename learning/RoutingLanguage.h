// SPDX-License-Identifier: MIT
#pragma once

#include "learning/SeededRandom.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::learning::routing {

/// The teams requests go to, in the order routing tasks list them; the first is the fallback.
const std::vector<std::string>& teams();

/// One request as a customer might send it, with the team it belongs to and the intent it was drawn
/// from (what a task's checks are matched on).
struct Request {
    std::string text;
    std::string team;
    int intent = 0;
};

/// How many intents requests are drawn from.
std::size_t intentCount();

/// A request of any team. Requests come in the phrasing of a help form and outside it (topic first,
/// questions, fragments, two sentences, chatter around them), with words swapped for their synonyms,
/// products and order numbers of many kinds, another team's things named and typing slips, so that
/// one more request keeps telling a learner something new for a long while.
Request request(SeededRandom& random);

/// Whether `text` lies in the held-out part of the language: one text in five, by a fixed hash. The
/// held-out pools take only such texts and no training request is one, so the two never share a text,
/// also where a worker draws its own requests.
bool heldOut(std::string_view text);

/// Request `index` of the stream that `seed` names, drawn on its own so that anyone can draw one request
/// of it again cheaply; nullopt where it falls in the held-out part.
std::optional<Request> streamRequest(std::uint64_t seed, std::uint64_t index);

} // namespace oskel::learning::routing
