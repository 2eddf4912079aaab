// SPDX-License-Identifier: MIT
#include "ScriptedKey.h"
#include "ScriptedServer.h"
#include "WorkerHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/TaskMessage.h"

#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

namespace oskel::testing {
namespace {

/// What a coordinator answers at each step of a task run, before a case spoils one of them.
struct Script {
    // Derived from the credential in the request being answered, so it fits whichever credential
    // the worker sent.
    std::string accountId;
    nlohmann::json task;
    // Only borrowed: a Script lives for one call of the server's handler, and the key outlives the
    // servers.
    const ScriptedKey& key;
    std::string request; ///< The body of the request being answered.

    // The members that the hello, tasks and submit answers share. The balance is text, while the
    // revision is a number.
    nlohmann::json totals(std::int64_t revision, const char* balance) const {
        return {{"accountId", accountId}, {"balance", balance}, {"sharedRevision", revision}};
    }
    // Shows the same public key as the key proof does, so an unspoiled run sees one key
    // throughout.
    nlohmann::json hello() const {
        auto body = totals(0, "0");
        body["publicKey"] = key.publicKey();
        return body;
    }
    nlohmann::json tasks() const {
        // Read once, so that the expiry lies exactly 900 seconds after the server time in the same
        // reply.
        const std::int64_t now = std::time(nullptr);
        auto body = totals(0, "0");
        body.update({{"status", "assigned"},
                     {"assignment", 7},
                     {"baseRevision", 0},
                     {"expiresAt", now + 900},
                     {"serverTime", now},
                     {"task", task}});
        return body;
    }
    nlohmann::json submit() const {
        // Revision and balance go from 0 to 1 here, as if the submitted answer had been the first
        // one applied.
        auto body = totals(1, "1");
        body.update({{"status", "accepted"}, {"accuracy", 1.0}, {"reason", "the checks pass"}});
        return body;
    }
};

/// `body` with the value at `pointer` replaced by raw JSON text, for values no library would build.
std::string withRaw(nlohmann::json body, const std::string& pointer, const std::string& raw) {
    // Assigning through the pointer also creates a member that is not there yet. The body is taken
    // by value, so the caller's copy stays as it was.
    body[nlohmann::json::json_pointer(pointer)] = "@raw@";
    std::string text = body.dump();
    // The 7 characters are the placeholder with its quotes, so the raw text stands as a bare
    // value: "-5" at /sharedRevision gives "sharedRevision":-5.
    text.replace(text.find("\"@raw@\""), 7, raw);
    return text;
}

/// `text` in gzip's format, for a reply the worker never asked to be compressed.
std::string gzipped(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window bits is how zlib is told to write a gzip header and trailer in place
    // of its own.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    // The bound is asked for after the stream is set up, because it depends on those settings.
    // With that much room, a single call with Z_FINISH completes the stream.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer to what was written, and must come before deflateEnd, which releases the
    // stream's state.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A depth of 2 gives {"a":{"a":1}}. It is put together as text, so no JSON value of that depth has
// to be built or printed by the test itself.
std::string deeplyNested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

// Each row runs a real worker against a fresh scripted server that answers properly at every step
// but one. The checks then cover the exit status, the JSON the worker prints and, for a run that
// should succeed, the progress it saved.
TEST(WorkerHostileTest, HostileRepliesEndTheRunWithAClearAnswer) {
    ScratchFolder scratch;
    // The task goes through the coordinator's own parser and training form, so the scripted reply
    // carries a task shaped as a real one would be.
    const auto set = readJson(writeOneTaskSet(scratch.root() / "tasks") / "one.json");
    const auto training =
        protocol::coordinator::trainingJson(protocol::coordinator::parseTaskSet(set).front());
    using Answer = ScriptedServer::Answer;

    // Holds the bytes 0x01 to 0x1f, then DEL, then U+0085 and U+009B written as two UTF-8 bytes
    // each. They have to be valid UTF-8, since dump() throws on a stray byte. U+009B is the
    // one-character form of the escape that opens a terminal sequence.
    std::string control;
    for (int c = 1; c < 0x20; ++c)
        control += static_cast<char>(c);
    control += "\x7f\xc2\x85\xc2\x9b[31m";
    // One repeat is 12 bytes, so the loop stops at 4,194,312, the first multiple of 12 that
    // reaches 4 MiB.
    std::string flood;
    while (flood.size() < 4 * 1024 * 1024)
        flood += "\x1b[2J\r\nerror ";

    const ScriptedKey key;
    // Signs just as validly as the first key, but its public half is never the one shown to the
    // worker.
    const ScriptedKey otherKey;
    // A key-proof request with a fixed challenge, from which a row makes a proof that is correctly
    // signed but answers a question the worker did not ask.
    const std::string otherChallenge =
        nlohmann::json{{"challenge", protocol::coordinator::base64Encode(std::string(32, 'c'))}}.dump();

    // A server elsewhere on loopback, to which no request may be redirected.
    ScriptedServer elsewhere([](const ScriptedServer::Request&) { return ScriptedServer::json(200, "{}"); });
    // 3,221,225,472 bytes, or 49,152 repeats of the 64 KiB block below. The server sends one block
    // over and over, so it never holds the whole reply in memory.
    constexpr std::uint64_t threeGiB = 3ULL << 30;
    const std::string block(64 * 1024, 'x');

    const struct {
        // Also names the row's data folder, so it must be unique and free of slashes.
        const char* name;
        /// The request whose answer is spoiled: "key-proof", "hello", "tasks" or "submit".
        const char* step;
        // Called on the server's thread, with the script made for the request at hand.
        std::function<Answer(const Script&)> answer;
        // A run ended by SIGTERM is expected to give 143, which is 128 plus the signal's number,
        // 15.
        int exit;
        const char* hint;  ///< Part of the message, or the outcome when the run ends with 0.
        bool stop = false; ///< SIGTERM while the spoiled answer is awaited.
    } cases[] = {
        {"3 GiB announced by its length", "hello",
         [&](const Script&) {
             // The head gives the full size, so the excess is known before any of the body is
             // read.
             return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(threeGiB) + "\r\n\r\n",
                           block, threeGiB};
         },
         1, "too large"},
        {"3 GiB in chunks", "tasks",
         [&](const Script&) {
             // No total is announced here, so the excess shows only by counting what arrives.
             return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", block, threeGiB, true};
         },
         1, "too large"},
        {"3 GiB ended by closing the connection", "submit",
         [&](const Script&) {
             // With neither a length nor chunks, the body lasts until the connection closes.
             return Answer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", block, threeGiB};
         },
         1, "too large"},
        {"3 GiB of headers", "hello",
         [&](const Script&) {
             // The head lacks its closing blank line, so the repeated line of 1,012 bytes extends
             // the headers and the body never begins.
             return Answer{"HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n", threeGiB};
         },
         1, "too large"},
        {"a compressed reply it never asked for", "hello",
         [&](const Script& s) {
             // The content would be a proper hello once unpacked, and the length is that of the
             // packed bytes, so the encoding is the only thing wrong.
             return ScriptedServer::json(200, gzipped(s.hello().dump()), "Content-Encoding: gzip\r\n");
         },
         1, "does not understand"},
        {"a redirect to another server", "hello",
         [&](const Script&) {
             // A 307 asks the client to repeat the same method and body at the new address, so
             // following it would show up in the request count of `elsewhere`.
             return ScriptedServer::json(307, "{}", "Location: " + elsewhere.url() + "/v1/hello\r\n");
         },
         1, "HTTP 307"},
        {"a stop while the coordinator is silent", "tasks",
         [](const Script& s) {
             // The reply itself is proper and only late, so nothing but the signal should end this
             // run.
             auto answer = ScriptedServer::json(200, s.tasks().dump());
             answer.stall = 20s;
             return answer;
         },
         143, "stopped", true},
        {"a valid task with a member nested 65,581 levels deep", "tasks",
         [](const Script& s) {
             // The nested text is 6 bytes a level plus one, 393,487 in all. The row expects the
             // complaint about content, not the one about size.
             return ScriptedServer::json(200, withRaw(s.tasks(), "/task/notes", deeplyNested(65581)));
         },
         1, "does not understand"},
        // The worker's limit is 32 levels in all: the reply, its task, then the member's own.
        {"a task member nested to the depth limit", "tasks",
         [](const Script& s) {
             return ScriptedServer::json(200, withRaw(s.tasks(), "/task/notes", deeplyNested(30)));
         },
         0, "accepted"},
        // Brackets in a string, after an escaped quote, nest nothing.
        {"a task member whose text holds brackets past the depth limit", "tasks",
         [](const Script& s) {
             // The JSON text is a quote, an escaped quote, 40 brackets, an escaped backslash and
             // the closing quote. A scan that ends the string at the escaped quote would count the
             // brackets, and one that takes the last backslash as escaping the closing quote would
             // run on past the string.
             return ScriptedServer::json(
                 200, withRaw(s.tasks(), "/task/notes", "\"\\\"" + std::string(40, '[') + "\\\\\""));
         },
         0, "accepted"},
        {"a task member nested one level past the depth limit", "tasks",
         [](const Script& s) {
             // One level for the reply, one for the task and 31 here make 33.
             return ScriptedServer::json(200, withRaw(s.tasks(), "/task/notes", deeplyNested(31)));
         },
         1, "does not understand"},
        {"the public key shown without a proof", "key-proof",
         [](const Script& s) {
             // Has no challenge, nonce or signature: anyone who has seen the public key could send
             // this.
             return ScriptedServer::json(
                 200, nlohmann::json{{"algorithm", "Ed25519"}, {"publicKey", s.key.publicKey()}}.dump());
         },
         1, "could not prove"},
        {"a proof made for another challenge", "key-proof",
         [&](const Script& s) { return ScriptedServer::json(200, s.key.proof(otherChallenge).dump()); }, 1,
         "could not prove"},
        {"a proof signed by another key than the one shown", "key-proof",
         [&](const Script& s) {
             // The signature covers the worker's own challenge and is valid for the other key.
             // Only the swapped public key makes it wrong, so the check has to use the key that is
             // shown.
             auto proof = otherKey.proof(s.request);
             proof["publicKey"] = key.publicKey();
             return ScriptedServer::json(200, proof.dump());
         },
         1, "could not prove"},
        {"a negative shared revision", "hello",
         [](const Script& s) {
             return ScriptedServer::json(200, withRaw(s.hello(), "/sharedRevision", "-5"));
         },
         1, "revision"},
        {"a shared revision past the signed range", "hello",
         [](const Script& s) {
             // This is 2 to the power 64, less one. It fits an unsigned 64-bit integer, so it
             // parses as a whole number, but turned into a signed one it would become -1.
             return ScriptedServer::json(200, withRaw(s.hello(), "/sharedRevision", "18446744073709551615"));
         },
         1, "revision"},
        {"an assignment past the signed range", "tasks",
         [](const Script& s) {
             // One more than 9,223,372,036,854,775,807, the largest signed 64-bit value.
             return ScriptedServer::json(200, withRaw(s.tasks(), "/assignment", "9223372036854775808"));
         },
         1, "assignment"},
        {"an accuracy of the wrong type", "submit",
         [](const Script& s) {
             // The status still says accepted, so the run is expected to succeed although the
             // member beside it cannot be used.
             return ScriptedServer::json(200, withRaw(s.submit(), "/accuracy", "\"high\""));
         },
         0, "accepted"},
        {"a reason of the wrong type", "submit",
         [](const Script& s) { return ScriptedServer::json(200, withRaw(s.submit(), "/reason", "5")); }, 0,
         "accepted"},
        {"a busy answer whose status is not text", "tasks",
         [](const Script&) { return ScriptedServer::json(503, R"({"status":5})"); }, 1, "internal error"},
        {"control characters in the coordinator's error", "tasks",
         [&](const Script&) {
             // dump() writes the bytes below 0x20 as escapes, so the reply is valid JSON and the
             // control characters appear only once the worker has parsed it.
             return ScriptedServer::json(400, nlohmann::json{{"error", control}}.dump());
         },
         1, "The coordinator said: "},
        {"a 4 MiB error with escape sequences", "hello",
         [&](const Script&) {
             return ScriptedServer::json(401, nlohmann::json{{"error", flood}}.dump());
         },
         1, "The coordinator said: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because the handler raises it on the server's thread, and declared before the
        // server so that it outlives that thread.
        std::atomic<int> credentials{0};
        ScriptedServer server([&](const ScriptedServer::Request& request) {
            const std::string authorization = request.header("Authorization");
            credentials += authorization.empty() ? 0 : 1;
            // Drops the 7 characters of "Bearer ". A request without the header leaves the
            // credential empty.
            const std::string credential = authorization.size() > 7 ? authorization.substr(7) : "";
            const Script script{protocol::coordinator::accountIdFor(credential), training, key, request.body};
            // Any path other than these three counts as the submit step.
            const std::string step = request.path == "/v1/key-proof" ? "key-proof"
                                     : request.path == "/v1/hello"   ? "hello"
                                     : request.path == "/v1/tasks"   ? "tasks"
                                                                     : "submit";
            if (step == c.step)
                return c.answer(script);
            return ScriptedServer::json(200, (step == "key-proof" ? key.proof(request.body)
                                              : step == "hello"   ? script.hello()
                                              : step == "tasks"   ? script.tasks()
                                                                  : script.submit())
                                                 .dump());
        });
        const auto folder = scratch.root() / "worker" / c.name;
        Child worker(OSKEL_WORKER_EXE, workerArguments(folder, server.url(), false));
        if (c.stop) {
            // The third request is the one for tasks, after the key proof and the hello. The count
            // rises before the stall begins, so the worker is now waiting for the reply.
            ASSERT_TRUE(waitFor([&] { return server.requests() == 3; }));
            // Gives the worker time to settle into its wait for the reply before the signal comes.
            std::this_thread::sleep_for(200ms);
            worker.signal(SIGTERM);
        }
        // A stopped worker ends on the signal, well before the 20 s the coordinator stays silent.
        const WorkerResult result{worker.wait(c.stop ? 15s : 30s).value_or(-999), worker.output()};
        // Output that is not JSON gives a discarded value instead of an exception, and the object
        // check below then fails.
        const auto json = result.json();
        // Every row runs, so that one report shows each case that fails.
        EXPECT_EQ(result.status, c.exit) << result.output.substr(0, 2000);
        EXPECT_TRUE(json.is_object()) << result.output.substr(0, 2000);
        // The checks below read members of the object and assume the expected ending, so they
        // would only add noise.
        if (result.status != c.exit || !json.is_object())
            continue;
        const auto message = json.value("message", "");
        if (c.exit == 0) {
            EXPECT_EQ(json["status"], c.hint);
            const auto saved = readJson(folder / "workflow-state.json");
            EXPECT_EQ(saved["completed"], 1) << "the answer is applied and reported as applied";
            EXPECT_EQ(json["completed"], 1);
            continue;
        }
        // This server is shared by all rows, so its count must stay 0 from the first row to the
        // last.
        EXPECT_EQ(elsewhere.requests(), 0) << "nothing is sent anywhere but to the coordinator";
        if (std::string(c.step) == "key-proof") {
            EXPECT_EQ(credentials, 0) << "no credential before the key is proved";
        }
        EXPECT_NE(message.find(c.hint), std::string::npos) << message.substr(0, 2000);
        // Whatever the coordinator said reaches the window as one short line of plain text.
        EXPECT_LT(message.size(), 1500u);
        // The cast matters where char is signed: the bytes of U+FFFD and of the ellipsis would
        // otherwise be negative and count as below 0x20.
        EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
        })) << message;
        // Looks for the two-byte form, since 0x85 or 0x9b alone may be part of another, harmless
        // character.
        EXPECT_EQ(message.find("\xc2\x85"), std::string::npos);
        EXPECT_EQ(message.find("\xc2\x9b"), std::string::npos);
        if (std::string(c.hint) == "The coordinator said: ") {
            EXPECT_NE(message.find("\xef\xbf\xbd"), std::string::npos) << "control characters show as U+FFFD";
            // Holds both ways: the 4 MiB text must end in an ellipsis, and the short text of
            // control characters must not.
            const bool cut = c.name == std::string("a 4 MiB error with escape sequences");
            EXPECT_EQ(message.size() >= 3 && message.compare(message.size() - 3, 3, "\xe2\x80\xa6") == 0, cut)
                << message;
        }
    }
}

// The rows share one real coordinator and differ in what lies in the data folder, or in the umask,
// when the worker starts. A failing row must name its reason and leave the outside file's mode
// alone; a succeeding one must leave the folder at 0700 and its files at 0600.
TEST(WorkerHostileTest, HostileFilesInTheDataFolderAreRefusedOrMadePrivate) {
    ScratchFolder scratch;
    Coordinator coordinator(scratch.root() / "coordinator", writeOneTaskSet(scratch.root() / "tasks"));
    const auto outside = scratch.root() / "outside";
    // A credential of the proper form, so that a refusal comes from the kind of file or its links
    // and not from its content.
    const std::string credential =
        protocol::toHex(protocol::coordinator::randomBytes(protocol::coordinator::credentialBytes).value());
    std::ofstream(outside) << credential << "\n";
    fs::permissions(outside, fs::perms(0644));

    using Prepare = std::function<void(const fs::path& folder)>;
    // Opening a FIFO to read normally blocks until someone opens it to write, so a worker that
    // opened it plainly would hang until the wait below runs out.
    const auto fifo = [](const char* name) {
        // The assertion returns from the lambda alone, so after a failed mkfifo the row still runs
        // its worker.
        return Prepare(
            [name](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0); });
    };
    // A hard link is the same file under a second name, so a chmod inside the folder would change
    // the mode of `outside` as well. The name is captured by value because the parameter is gone
    // when the row runs.
    const auto hardLink = [&](const char* name) {
        return Prepare([&, name](const fs::path& folder) { fs::create_hard_link(outside, folder / name); });
    };
    const struct {
        const char* name;
        Prepare prepare; ///< Run in an existing, empty data folder of mode 0700.
        mode_t umask;
        int exit;
        const char* hint; ///< Part of the message when the run fails.
    } cases[] = {
        {"a FIFO for the saved progress", fifo("workflow-state.json"), 022, 1, "not a regular file"},
        {"a FIFO for the credential", fifo("worker-credential"), 022, 1, "not a regular file"},
        {"a FIFO for the pinned key", fifo("coordinator-key.json"), 022, 1, "not a regular file"},
        {"a credential linked to a file outside", hardLink("worker-credential"), 022, 1, "hard link"},
        {"saved progress linked to a file outside", hardLink("workflow-state.json"), 022, 1, "hard link"},
        {"a loosened credential of one link",
         [&](const fs::path& folder) {
             // A copy is a new file with a single link, so unlike the linked rows this one can be
             // tightened without touching anything outside.
             fs::copy_file(outside, folder / "worker-credential");
             fs::permissions(folder / "worker-credential", fs::perms(0644));
         },
         022, 0, ""},
        {"a data folder anyone may write to",
         [](const fs::path& folder) { fs::permissions(folder, fs::perms(0777)); }, 022, 0, ""},
        {"a umask that takes every permission away", nullptr, 0777, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parent = scratch.root() / c.name / "Oskel Worker";
        const auto folder = parent / "key";
        // Set again for each row, so that a worker that changed the mode in one row does not fail
        // the rows after it.
        fs::permissions(outside, fs::perms(0644));
        // Without a preparation neither the folder nor its parent exists, and the worker has to
        // create both under the row's umask.
        if (c.prepare) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms(0700));
            c.prepare(folder);
        }
        // A child process inherits the umask in force when it starts. It belongs to the whole test
        // process, so it is put back at once, before the test creates files of its own.
        const mode_t previous = ::umask(c.umask);
        Child worker(OSKEL_WORKER_EXE, workerArguments(folder, coordinator.url(), false));
        ::umask(previous);
        // A worker that hangs gives an empty result, which equals no exit status and so fails the
        // row.
        const auto status = worker.wait(20s);
        EXPECT_EQ(status, c.exit) << "it must not hang on a file either: " << worker.output();
        if (status != c.exit)
            continue;
        const auto json = nlohmann::json::parse(worker.output(), nullptr, false);
        EXPECT_NE(json.value("message", "").find(c.hint), std::string::npos) << worker.output();
        // Checked for refused and accepted rows alike, as a refusal that comes after a chmod
        // through the link would be too late.
        EXPECT_EQ(modeOf(outside), 0644u) << "a file outside the folder keeps its mode";
        if (c.exit != 0)
            continue;
        EXPECT_EQ(modeOf(folder), 0700u);
        // Only here did the worker make the parent; in the other rows the test made it, with
        // whatever mode its own umask gave.
        if (!c.prepare) {
            EXPECT_EQ(modeOf(parent), 0700u);
        }
        // Covers the credential that was put there with 0644 and files created under a umask of
        // 0777, so the mode cannot come from the umask alone.
        for (const char* file : {"worker-credential", "workflow-state.json", "coordinator-key.json"})
            EXPECT_EQ(modeOf(folder / file), 0600u) << file;
    }
}

} // namespace
} // namespace oskel::testing
