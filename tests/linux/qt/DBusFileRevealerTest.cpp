// SPDX-License-Identifier: MIT
#include "platform/linux/DBusFileRevealer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QList>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace oskel {
namespace {

// One string serves as both names: the fake registers it as its bus name, and the URI test
// compares it with the interface of the call received.
const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
// Short, for the test of a file manager that never answers; the others wait far longer than any answer
// takes, so a slow bus cannot turn a reply into a time-out.
constexpr int timeoutMs = 300;
// qWaitFor gives up after five seconds by default, so a test with this limit fails in its own wait
// long before a time-out could open the folder for it.
constexpr int patientTimeoutMs = 60000;

// One application for the whole run: QtDBus keeps its connections across tests.
class QtApplication : public ::testing::Environment {
public:
    // Runs inside RUN_ALL_TESTS, before the first test, so the application exists by the time a
    // fixture asks for the session bus.
    void SetUp() override { app = std::make_unique<QGuiApplication>(argc, argv); }
    void TearDown() override { app.reset(); }

private:
    // Members rather than locals, because QGuiApplication holds argc by reference and needs argv
    // for its whole life. They stand before app, so they are also destroyed after it.
    int argc = 1;
    char arg0[32] = "oskel_dbus_file_revealer_tests";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QGuiApplication> app;
};

// Reply sends an empty method return and Error a QDBusError::Failed reply. Never records the call
// and sends nothing, which leaves the caller to its time-out.
enum class Answer { Reply, Error, Never };

// The file manager's side of the bus, on a connection of its own as a separate process would be.
class FakeFileManager final : public QDBusVirtualObject {
public:
    explicit FakeFileManager(Answer answer)
        : answer_(answer) {}

    // Records the message before answering, so whoever has seen the answer also finds the call in
    // calls(). The lock covers only the recording, not the sending.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(message);
        }
        if (answer_ == Answer::Reply)
            connection.send(message.createReply());
        else if (answer_ == Answer::Error)
            connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("cannot show")));
        // True for Never as well: returning false would make QtDBus answer with an error of its
        // own, and the silent case would turn into the error case.
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    // Returns a copy made under the lock, so a test can look through it while a further message is
    // being recorded.
    std::vector<QDBusMessage> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<QDBusMessage> calls_;
};

// Stands in for the desktop's default handler of file: URLs.
class FolderOpener final : public QObject {
    Q_OBJECT
public:
    // Keeps duplicates and order, so comparing it with a one-element list also proves that the
    // folder was not opened twice.
    QList<QUrl> opened;

public slots:
    // QDesktopServices finds this by the name "openFile" at run time. It must stay a slot taking a
    // QUrl; renaming it alone would still compile.
    void openFile(const QUrl& url) { opened.append(url); }
};

// Catches both outcomes of reveal(): a D-Bus call lands in fake, and a folder opened instead lands
// in opener. A test that does not call startFileManager has no owner for the service name, which
// is how the absent service is produced.
class DBusFileRevealerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Never reach a real file manager: the test bus has no service activation, and nothing owns the name.
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
        // Also fails if a preceding test left its fake registered, since the name would still be
        // owned.
        ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(fileManagerService));
        // From here on openUrl hands file: URLs to opener instead of starting a program.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "openFile");
    }

    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // Null unless the test started a file manager. The object and the name are withdrawn here
        // because the bus knows the fake only by pointer, and the fake dies with the fixture after
        // TearDown.
        if (fake) {
            QDBusConnection bus(QStringLiteral("fake"));
            bus.unregisterObject(fileManagerPath);
            bus.unregisterService(fileManagerService);
            // Frees the connection name. Otherwise the next connectToBus with "fake" would hand
            // back this old connection instead of opening a new one.
            QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
        }
    }

    // Registers the object before claiming the name, so a caller that finds the service also finds
    // something at its path.
    void startFileManager(Answer answer) {
        fake = std::make_unique<FakeFileManager>(answer);
        QDBusConnection bus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
        ASSERT_TRUE(bus.registerVirtualObject(fileManagerPath, fake.get()));
        ASSERT_TRUE(bus.registerService(fileManagerService));
    }

    // Each call's watcher belongs to the application and deletes itself once the answer or the time-out
    // has been handled, so none left means nothing more can happen.
    static bool callsHandled() {
        // deleteLater only posts an event, and a finished watcher stays a child of the application
        // until that event is delivered. Delivering it first keeps the search from counting it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return QCoreApplication::instance()->findChildren<QDBusPendingCallWatcher*>().isEmpty();
    }

    FolderOpener opener;
    std::unique_ptr<FakeFileManager> fake;
    // Takes a function that supplies the bus, not a connection, which lets the fallback test
    // substitute one that is not connected.
    DBusFileRevealer revealer{&QDBusConnection::sessionBus, patientTimeoutMs};
};

// The name becomes the suffix of the test's name, so it may hold only characters GoogleTest
// accepts there, such as letters and digits.
struct UriCase {
    const char* name;
    std::string path;
    QString uri;
};

void PrintTo(const UriCase& uriCase, std::ostream* os) {
    *os << uriCase.name;
}

class DBusFileRevealerUriTest : public DBusFileRevealerTest, public ::testing::WithParamInterface<UriCase> {};

// Checks the message as it crossed the bus, then waits for the reply to be handled, because a
// fallback could only show after that.
TEST_P(DBusFileRevealerUriTest, AsksTheFileManagerToShowThePercentEncodedUri) {
    startFileManager(Answer::Reply);
    revealer.reveal(GetParam().path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake->calls().empty(); }));

    const QDBusMessage call = fake->calls().front();
    EXPECT_EQ(call.path(), fileManagerPath);
    EXPECT_EQ(call.interface(), fileManagerService);
    EXPECT_EQ(call.member(), QStringLiteral("ShowItems"));
    // D-Bus notation for an array of strings ("as") followed by one string ("s").
    EXPECT_EQ(call.signature(), QStringLiteral("ass"));
    // Fatal, because the at() calls below need both arguments to be present.
    ASSERT_EQ(call.arguments().size(), 2);
    EXPECT_EQ(call.arguments().at(0).toStringList(), QStringList{GetParam().uri});
    EXPECT_EQ(call.arguments().at(1).toString(), QString());

    // Once the reply is handled, a wrong error path would have opened the folder.
    ASSERT_TRUE(QTest::qWaitFor(callsHandled));
    EXPECT_TRUE(opener.opened.isEmpty());
    EXPECT_EQ(fake->calls().size(), 1u);
}

// Encoding works on UTF-8 bytes: the bytes C3 AB become %C3%AB. In UrlDelimiters '#', '%' and '?'
// become %23, %25 and %3F, while the slashes stay as separators.
INSTANTIATE_TEST_SUITE_P(
    Paths, DBusFileRevealerUriTest,
    ::testing::Values(UriCase{"Blank", "/tmp/x/Oskel Worker/abc/contribution-proof.json",
                              "file:///tmp/x/Oskel%20Worker/abc/contribution-proof.json"},
                      UriCase{"NonAscii", "/home/zo\xc3\xab/data/contribution-proof.json",
                              "file:///home/zo%C3%AB/data/contribution-proof.json"},
                      UriCase{"UrlDelimiters", "/tmp/a#b/100%/c?d.json",
                              "file:///tmp/a%23b/100%25/c%3Fd.json"}),
    [](const auto& test) { return std::string(test.param.name); });

const std::string recordPath = "/tmp/x/Oskel Worker/abc/contribution-proof.json";
// The parent folder of recordPath; the two must be changed together.
const QUrl recordFolder = QUrl::fromLocalFile(QStringLiteral("/tmp/x/Oskel Worker/abc"));

enum class Failure { ServiceAbsent, ErrorReply, NoBus };

const char* nameOf(Failure failure) {
    switch (failure) {
    case Failure::ServiceAbsent:
        return "ServiceAbsent";
    case Failure::ErrorReply:
        return "ErrorReply";
    case Failure::NoBus:
        return "NoBus";
    }
    return "";
}

void PrintTo(Failure failure, std::ostream* os) {
    *os << nameOf(failure);
}

class DBusFileRevealerFallbackTest : public DBusFileRevealerTest,
                                     public ::testing::WithParamInterface<Failure> {};

// ServiceAbsent needs no setup, ErrorReply starts a fake that refuses, and NoBus swaps in a
// revealer without a connection. All three must end with the same single folder opened.
TEST_P(DBusFileRevealerFallbackTest, OpensTheFolderWhenTheFileManagerCannotShowTheFile) {
    // A QDBusConnection made from a name that was never connected is a valid object in the
    // disconnected state.
    DBusFileRevealer noBus{[] { return QDBusConnection(QStringLiteral("never-connected")); },
                           patientTimeoutMs};
    if (GetParam() == Failure::ErrorReply)
        startFileManager(Answer::Error);
    (GetParam() == Failure::NoBus ? noBus : revealer).reveal(recordPath);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.isEmpty(); }));
    // Waits on after the first opening, so that a second one caused by a late answer would still
    // be seen below.
    ASSERT_TRUE(QTest::qWaitFor(callsHandled));
    EXPECT_EQ(opener.opened, QList<QUrl>{recordFolder});
}

INSTANTIATE_TEST_SUITE_P(Failures, DBusFileRevealerFallbackTest,
                         ::testing::Values(Failure::ServiceAbsent, Failure::ErrorReply, Failure::NoBus),
                         [](const auto& test) { return std::string(nameOf(test.param)); });

TEST_F(DBusFileRevealerTest, ReturnsAtOnceAndOpensTheFolderAfterTheTimeoutWhenTheFileManagerNeverAnswers) {
    startFileManager(Answer::Never);
    DBusFileRevealer impatient{&QDBusConnection::sessionBus, timeoutMs};
    QElapsedTimer clock;
    clock.start();
    impatient.reveal(recordPath);
    // A blocking call would have timed out and fallen back before returning.
    EXPECT_TRUE(opener.opened.isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.isEmpty(); }));
    // 300 * 9 / 10 is 270 ms, which leaves 30 ms of slack for a timer that fires a little early.
    EXPECT_GE(clock.elapsed(), timeoutMs * 9 / 10);
    EXPECT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(opener.opened, QList<QUrl>{recordFolder});
}

} // namespace
} // namespace oskel

// The tests need their own main to register the environment. GoogleTest takes ownership of the
// pointer and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new oskel::QtApplication);
    return RUN_ALL_TESTS();
}

#include "DBusFileRevealerTest.moc"
