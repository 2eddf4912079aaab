/*
 * Turns a worker's output text into a ResultObject, or into nothing when the text is not one JSON
 * object. It parses the text once, then looks up each member by its key.
 */
#include "records/ResultObject.h"

#include "protocol/Json.h"
#include "protocol/worker/ResultObjectKeys.h"

namespace oskel {

std::optional<ResultObject> parseResultObject(std::string_view output) {
    namespace key = protocol::worker::resultKey;
    const auto document = protocol::parseJson(output, protocol::IntegerRule::wholeValue);
    if (!document || !document->is_object())
        return std::nullopt;
    // Members are looked up independently, so `{}` still gives a ResultObject, with every member
    // empty.
    return ResultObject{
        .completed = protocol::integerMember(*document, key::completed),
        .accepted = protocol::integerMember(*document, key::accepted),
        .sharedRevision = protocol::integerMember(*document, key::sharedRevision),
        .rewards = protocol::stringMember(*document, key::rewards),
        .balance = protocol::stringMember(*document, key::balance),
        .accountId = protocol::stringMember(*document, key::accountId),
        .status = protocol::stringMember(*document, key::status),
        .message = protocol::stringMember(*document, key::message),
    };
}

} // namespace oskel
