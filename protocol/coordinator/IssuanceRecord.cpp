// SPDX-License-Identifier: MIT
#include "protocol/coordinator/IssuanceRecord.h"

#include "protocol/Json.h"
#include "protocol/coordinator/Crypto.h"

namespace oskel::protocol::coordinator {

// Builds the text that an issuance signature covers, and carries a record with its signature to
// and from JSON. A record leaves through toJson and comes back through parseSignedRecord;
// signedText then rebuilds the same bytes from the parsed fields, so changing a label, the order
// or a line end makes signatures over the old text fail. The evidence is not part of those bytes.
// Reading checks the form of the fields and leaves comparing the signature with the text to the
// caller.
std::string IssuanceRecord::signedText() const {
    return "oskel-issuance-v1\nseq=" + std::to_string(seq) + "\naccount=" + accountId + "\ntask=" + taskId +
           "\nrevision=" + std::to_string(revision) + "\nunits=" + std::to_string(units) +
           "\nissuedAt=" + std::to_string(issuedAt) + "\n";
}

bool isPlainToken(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

nlohmann::json toJson(const Evidence& evidence) {
    return {{"solutionRight", evidence.solutionRight},
            {"solutionTotal", evidence.solutionTotal},
            {"checkpointRight", evidence.checkpointRight},
            {"checkpointTotal", evidence.checkpointTotal}};
}

nlohmann::json toJson(const IssuanceRecord& record, std::string_view signatureBase64) {
    nlohmann::json out = {{"seq", record.seq},           {"accountId", record.accountId},
                          {"taskId", record.taskId},     {"revision", record.revision},
                          {"units", record.units},       {"issuedAt", record.issuedAt},
                          {"signature", signatureBase64}};
    // Without evidence the key is absent, not null.
    if (record.evidence)
        out["evidence"] = toJson(*record.evidence);
    return out;
}

std::optional<SignedRecord> parseSignedRecord(const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto seq = integerMember(value, "seq");
    const auto accountId = stringMember(value, "accountId");
    const auto taskId = stringMember(value, "taskId");
    const auto revision = integerMember(value, "revision");
    const auto units = integerMember(value, "units");
    const auto issuedAt = integerMember(value, "issuedAt");
    const auto signature = stringMember(value, "signature");
    if (!seq || !accountId || !taskId || !revision || !units || !issuedAt || !signature)
        return std::nullopt;
    // signedText puts both ids between line ends, so an id such as "a\nunits=9" would add a line
    // of its own.
    if (!isPlainToken(*accountId) || !isPlainToken(*taskId))
        return std::nullopt;
    auto raw = base64Decode(*signature);
    if (!raw)
        return std::nullopt;
    // The nullopt is the evidence: a message may carry that key, but it is not read here. The
    // values are matched by position, so they must follow the member order of IssuanceRecord.
    return SignedRecord{{*seq, *accountId, *taskId, *revision, *units, *issuedAt, std::nullopt},
                        std::move(*raw)};
}

} // namespace oskel::protocol::coordinator
