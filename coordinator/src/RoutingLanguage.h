// SPDX-License-Identifier: MIT
#pragma once

#include "SeededRandom.h"

#include <cstddef>
#include <string>
#include <vector>

namespace oskel::coordinator::routing {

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

} // namespace oskel::coordinator::routing
