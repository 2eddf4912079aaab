// SPDX-License-Identifier: MIT
#include "records/SavedProgress.h"

#include "protocol/Json.h"
#include "protocol/worker/SavedProgressKeys.h"

namespace oskel {

// Begins with the defaults and overwrites what the content supplies, so each early return hands
// back a usable value and the caller never has to handle a failure.
SavedProgress readSavedProgress(const std::optional<std::string>& content) {
    namespace key = protocol::worker::savedProgressKey;
    SavedProgress progress;
    if (!content)
        return progress;
    const auto document = protocol::parseJson(*content, protocol::IntegerRule::wholeValue);
    if (!document || !document->is_object())
        return progress;

    // Falling back to the value already in `progress` keeps one missing or mistyped count from
    // disturbing the others: content with only a completed count of 3 gives 3, 0 and 0.
    progress.completed = protocol::integerMember(*document, key::completed).value_or(progress.completed);
    progress.accepted = protocol::integerMember(*document, key::accepted).value_or(progress.accepted);
    progress.sharedRevision =
        protocol::integerMember(*document, key::sharedRevision).value_or(progress.sharedRevision);

    // The balance, the account and the reward status only count together, inside a balance object.
    const auto balanceObject = document->find(key::testBalance);
    // The counts read above are kept here; only the balance, the account and the reward status
    // stay at their defaults.
    if (balanceObject == document->end() || !balanceObject->is_object())
        return progress;
    progress.testBalance =
        protocol::stringMember(*balanceObject, key::balance).value_or(progress.testBalance);
    progress.accountId = protocol::stringMember(*balanceObject, key::accountId).value_or(progress.accountId);
    // Looked up in the document itself, not in the balance object, though it is reached only when
    // that object exists.
    progress.rewardStatus =
        protocol::stringMember(*document, key::rewardStatus).value_or(progress.rewardStatus);
    return progress;
}

std::optional<LastVerdict> readLastVerdict(const std::optional<std::string>& content) {
    namespace key = protocol::worker::savedProgressKey;
    namespace verdictKey = key::lastVerdictKey;
    if (!content)
        return std::nullopt;
    const auto document = protocol::parseJson(*content, protocol::IntegerRule::wholeValue);
    if (!document || !document->is_object())
        return std::nullopt;
    // The end check has to come before the iterator is dereferenced.
    const auto verdict = document->find(key::lastVerdict);
    if (verdict == document->end() || !verdict->is_object())
        return std::nullopt;
    // These initialisers are positional and must follow the order of LastVerdict's fields: the
    // four counts share one type, so swapping two would still compile.
    return LastVerdict{
        protocol::stringMember(*verdict, verdictKey::outcome),
        protocol::stringMember(*verdict, verdictKey::reason),
        protocol::integerMember(*verdict, verdictKey::solutionRight),
        protocol::integerMember(*verdict, verdictKey::solutionTotal),
        protocol::integerMember(*verdict, verdictKey::checkpointRight),
        protocol::integerMember(*verdict, verdictKey::checkpointTotal),
    };
}

} // namespace oskel
