#include "records/ResultObject.h"

#include "records/StrictJson.h"

namespace oskel {

std::optional<ResultObject> parseResultObject(std::string_view output) {
    const auto document = parseStrictJson(output);
    if (!document || !document->is_object())
        return std::nullopt;
    return ResultObject{
        .completed = wholeNumberMember(*document, "completed"),
        .accepted = wholeNumberMember(*document, "accepted"),
        .sharedRevision = wholeNumberMember(*document, "sharedRevision"),
        .rewards = stringMember(*document, "rewards"),
        .balance = stringMember(*document, "balance"),
        .accountId = stringMember(*document, "accountId"),
        .status = stringMember(*document, "status"),
        .message = stringMember(*document, "message"),
    };
}

} // namespace oskel
