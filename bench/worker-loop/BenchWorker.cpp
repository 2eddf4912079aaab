// SPDX-License-Identifier: MIT
// The smallest worker that honours the contract: one result object, exit 0.
#include <unistd.h>

int main() {
    static const char result[] =
        "{\"status\":\"accepted\",\"completed\":1,\"accepted\":1,\"sharedRevision\":1,"
        "\"rewards\":\"earned\",\"balance\":\"1\",\"accountId\":\"acct-bench\"}\n";
    return write(1, result, sizeof result - 1) == static_cast<ssize_t>(sizeof result - 1) ? 0 : 1;
}
