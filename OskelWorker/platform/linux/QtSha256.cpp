// SPDX-License-Identifier: MIT
#include "platform/linux/QtSha256.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace oskel {

std::optional<std::string> QtSha256::hex(std::string_view bytes) const {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
    // Qt gives no error; a digest of another length is one all the same.
    if (digest.size() != 32)
        return std::nullopt;
    const QByteArray hex = digest.toHex();
    return std::string(hex.constData(), static_cast<std::size_t>(hex.size()));
}

} // namespace oskel
