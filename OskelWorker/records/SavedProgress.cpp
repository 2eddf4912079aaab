#include "records/SavedProgress.h"

#include "records/StrictJson.h"

namespace oskel {

SavedProgress readSavedProgress(const std::optional<std::string>& content) {
    SavedProgress progress;
    if (!content)
        return progress;
    const auto document = parseStrictJson(*content);
    if (!document || !document->is_object())
        return progress;

    progress.completed = wholeNumberMember(*document, "completed").value_or(progress.completed);
    progress.accepted = wholeNumberMember(*document, "accepted").value_or(progress.accepted);
    progress.sharedRevision =
        wholeNumberMember(*document, "sharedRevision").value_or(progress.sharedRevision);

    // The balance, the account and the reward status only count together, inside a balance object.
    const auto balanceObject = document->find("oskelTestBalance");
    if (balanceObject == document->end() || !balanceObject->is_object())
        return progress;
    progress.testBalance = stringMember(*balanceObject, "balance").value_or(progress.testBalance);
    progress.accountId = stringMember(*balanceObject, "accountId").value_or(progress.accountId);
    progress.rewardStatus = stringMember(*document, "rewardStatus").value_or(progress.rewardStatus);
    return progress;
}

} // namespace oskel
