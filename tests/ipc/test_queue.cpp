// The queue files: what a writer leaves, what a reader dispatches and deletes,
// the bound of a queue whose product stays down, and a writer killed at random
// moments leaving the old file or the new one, never a torn one.
#include "agent/layout.h"
#include "common/log.h"
#include "ipc/queue.h"
#include "platform/files/files.h"
#include "platform/machine/os_version.h"
#include "platform/threads/sync.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Rules;
using namespace Common;

namespace fs = std::filesystem;

namespace {

const std::string kHead = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

class Queue : public ::testing::Test {
protected:
    void SetUp() override { Machine(""); }
    void TearDown() override { Rules::ReloadInstallationLayout(); }

    // A machine whose machine.ini ends with the extra text.
    void Machine(const std::string& extra) {
        root.WriteFile("machine.ini",
                       "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n[Drives]\nC=fixed\n" +
                           extra);
        fs::create_directories(root / "drives/c/Program Files/Morvik");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }

    fs::path Core() const { return root / "drives/c/Program Files/Morvik/CORE.xad"; }
    std::string CoreText() const { return TestSupport::ReadBytes(Core()); }

    // A user message with the text, from this module to the agent core.
    static XmlElement Note(const std::string& text) {
        CXMLMessage payload;
        payload.message = text;
        payload.level = 3;
        return BuildMessage(3, 31, kMessageUserMessage, &payload);
    }

    // The texts of the queued messages, in file order, as DrainQueue hands them over.
    std::vector<std::string> Drain(std::uint32_t product = 31,
                                   std::vector<std::uint32_t>* products = nullptr) {
        std::vector<std::string> texts;
        DrainQueue(product, [&](const XmlElement& message, const PeerRef& peer, std::int32_t client) {
            EXPECT_EQ(client, -1);
            CMessageHeader header;
            CXMLMessage payload;
            LoadFrom(payload, OpenEnvelope(message, header).Child("Action"));
            texts.push_back(payload.message.str());
            if (products != nullptr)
                products->push_back(peer.product);
        });
        return texts;
    }

    TestSupport::TempRoot root;
};

TEST_F(Queue, TwoMessagesMakeOneFileOfTwo) {
    QueueMessage(31, Note("one"));
    QueueMessage(31, Note("two & more"));

    const std::string text = CoreText();
    ASSERT_EQ(text.compare(0, kHead.size(), kHead), 0) << text;
    const XmlElement document = XmlElement::ParseDocument(text);
    const XmlElement top = document.Child();
    EXPECT_TRUE(top.Name() == "CORE");
    int count = 0;
    for (XmlElement message = top.Child(); message; message = message.NextSibling(), ++count) {
        EXPECT_EQ(message.Name(), "Message");
        // Header, Data, then TimeStamp and Product.
        std::vector<std::string> names;
        for (XmlElement child = message.Child(); child; child = child.NextSibling())
            names.emplace_back(child.Name());
        EXPECT_EQ(names, (std::vector<std::string>{"Header", "Data", "TimeStamp", "Product"}));
        EXPECT_TRUE(message.Child("Product").Text()->Same("31"));
        // A FILETIME of this century.
        EXPECT_GT(std::stoll(message.Child("TimeStamp").Text()->str()), 130000000000000000LL);
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(text.find('\n', kHead.size()), std::string::npos) << "no indentation";
    EXPECT_NE(Platform::GetFileAttributes("C:\\Program Files\\Morvik\\CORE.xad") &
                  Platform::FILE_ATTRIBUTE_HIDDEN,
              0u);

    std::vector<std::uint32_t> products;
    EXPECT_EQ(Drain(31, &products), (std::vector<std::string>{"one", "two & more"}));
    EXPECT_EQ(products, (std::vector<std::uint32_t>{31, 31}));
    EXPECT_FALSE(fs::exists(Core()));
}

TEST_F(Queue, AMutexHeldTooLongCostsOnePassNotTheThread) {
    QueueMessage(31, Note("waiting"));
    struct stat info {};
    ASSERT_EQ(::stat(Core().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Another process of the machine's own (root) holds the queue's mutex and
    // does not let go.
    TestSupport::ChildProcess holder([](TestSupport::ChildProcess& self) {
        Platform::HANDLE mutex = Platform::CreateMutex("CORE.xad_MUTEX", false);
        if (mutex == nullptr || Platform::WaitForSingleObject(mutex, 0) != Platform::WAIT_OBJECT_0)
            return 1;
        self.Send('h');
        self.Receive(60000);
        return 0;
    });
    ASSERT_EQ(holder.Receive(), 'h');
    CLogFile log;
    log.Open((root / "Rules.log").string());
    int dispatched = 0;
    DrainQueue(
        31, [&](const XmlElement&, const PeerRef&, std::int32_t) { ++dispatched; }, &log);
    EXPECT_EQ(dispatched, 0);
    EXPECT_TRUE(fs::exists(Core()));
    const std::string logged = TestSupport::ReadBytes(root / "Rules.log");
    EXPECT_NE(logged.find("WARNING: The mutex CORE.xad_MUTEX was not taken in 5000 ms"), std::string::npos)
        << logged;

    holder.Send('g');
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"waiting"}));
}

TEST_F(Queue, AFileThatIsNotAQueueIsReplacedByTheWriterAndLeftByTheReader) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not XML", "this is not XML <"},
        {"another top element", kHead + "<RULES><Message/></RULES>"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::WriteBytes(Core(), c.text);
        EXPECT_TRUE(Drain().empty());
        EXPECT_EQ(CoreText(), c.text);

        QueueMessage(31, Note("fresh"));
        EXPECT_EQ(Drain(), (std::vector<std::string>{"fresh"}));
    }

    // A queue inside another element is still found; a missing file drains to nothing.
    TestSupport::WriteBytes(Core(),
                            kHead + "<Outer><core><Message><Data><Action><Message>inner</Message></Action>"
                                    "</Data></Message></core></Outer>");
    EXPECT_EQ(Drain(), (std::vector<std::string>{"inner"}));
    EXPECT_TRUE(Drain().empty());
    EXPECT_FALSE(fs::exists(Core()));
}

TEST_F(Queue, ThreeDrainInOrderAndADispatchThatQueuesAgainKeepsItsMessage) {
    for (const char* text : {"a", "b", "c"})
        QueueMessage(31, Note(text));
    std::vector<std::string> seen;
    DrainQueue(31, [&](const XmlElement& message, const PeerRef&, std::int32_t) {
        CMessageHeader header;
        CXMLMessage payload;
        LoadFrom(payload, OpenEnvelope(message, header).Child("Action"));
        seen.push_back(payload.message.str());
        if (payload.message == "b") // the mutex is re-entered by its owner
            QueueMessage(31, Note("again"));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Drain(), (std::vector<std::string>{"again"}));
}

TEST_F(Queue, AProductThatStaysDownKeepsOnlyTheNewestWithinTheBound) {
    Machine("[Queue]\nMaxBytes=4000\n");
    EXPECT_EQ(QueueBound(), 4000u);
    CLogFile log;
    log.Open((root / "queue.log").string().c_str());
    for (int i = 0; i < 60; ++i)
        QueueMessage(31, Note("message " + std::to_string(i)), &log);
    EXPECT_LE(CoreText().size(), 4000u);

    const std::vector<std::string> kept = Drain();
    ASSERT_GT(kept.size(), 5u);
    EXPECT_EQ(kept.back(), "message 59");
    for (std::size_t i = 0; i < kept.size(); ++i) // the newest, in order, without gaps
        EXPECT_EQ(kept[i], "message " + std::to_string(60 - kept.size() + i));
    EXPECT_NE(root.ReadFile("queue.log").find("oldest message(s) dropped"), std::string::npos);

    // A message larger than the bound on its own is still kept.
    QueueMessage(31, Note(std::string(5000, 'x')));
    EXPECT_EQ(Drain().size(), 1u);

    // A setting that is not a positive number gives the default.
    for (const char* setting : {"0", "-5", "lots", ""}) {
        Machine(std::string("[Queue]\nMaxBytes=") + setting + "\n");
        EXPECT_EQ(QueueBound(), kDefaultQueueBytes) << setting;
    }
}

// Writers killed at random moments: after each kill the file holds the
// messages queued before it, in order, none torn and none lost, and the next
// writer gets the mutex the dead one held. The seed is printed; set
// MORVIK_QUEUE_KILL_SEED to replay a run.
TEST_F(Queue, AKilledWriterLeavesTheOldFileOrTheNew) {
    Machine("[Queue]\nMaxBytes=67108864\n");
    const char* replay = std::getenv("MORVIK_QUEUE_KILL_SEED");
    const unsigned seed =
        replay != nullptr ? static_cast<unsigned>(std::stoul(replay)) : std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    const std::string padding(4000, 'p');

    std::size_t queued = 0;
    for (int round = 0; round < 40; ++round) {
        const std::size_t from = queued;
        auto writer = std::make_unique<TestSupport::ChildProcess>([&](TestSupport::ChildProcess& self) {
            Platform::ReloadMachineFacts();
            Rules::ReloadInstallationLayout();
            self.Send('r');
            for (std::size_t n = from;; ++n)
                QueueMessage(31, Note(std::to_string(n) + " " + padding));
            return 0;
        });
        ASSERT_EQ(writer->Receive(), 'r');
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        writer->Kill();

        // Read as DrainQueue would, without deleting: parse and count.
        const XmlElement top = XmlElement::ParseDocument(CoreText(), kMaxQueueFileBytes).Child("CORE");
        std::size_t count = 0;
        if (fs::exists(Core())) {
            ASSERT_FALSE(top.IsEmpty()) << "round " << round << ": a torn file";
            for (XmlElement message = top.Child("Message"); message;
                 message = message.NextSibling("Message")) {
                CMessageHeader header;
                CXMLMessage payload;
                LoadFrom(payload, OpenEnvelope(message, header).Child("Action"));
                ASSERT_EQ(payload.message, std::to_string(count) + " " + padding) << "round " << round;
                ++count;
            }
        }
        ASSERT_GE(count, queued) << "round " << round << ": messages lost";
        queued = count;
    }

    std::cout << queued << " messages queued by killed writers\n";
    // The next writer takes the abandoned mutex and sweeps away dead writers' temporary files.
    QueueMessage(31, Note(std::to_string(queued) + " " + padding));
    for (const auto& entry : fs::directory_iterator(Core().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".CORE.xad."), std::string::npos) << entry.path();
    EXPECT_EQ(Drain().size(), queued + 1);
}

} // namespace
