/*
 * Tests a table that routes one parsed RTP packet to the parsers registered under its payload type
 * and then to those under key 0, which stands for any type. Recording parsers append to one shared
 * log, so a test registers entries, dispatches a packet and reads from the log who got it, in
 * which order and as which object. The later tests look at the bookkeeping instead: what Register
 * refuses, how entries are sorted, and how far removal and reset reach.
 */
#include "rtp/RtpPayloadTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/RtpFixtures.h"
#include "rtp/RtpParser.h"

namespace {

using namespace rtp_test;

/// Remembers which descriptors reached it, in a log shared by all receivers.
class ReceiverParser : public RtpParser {
public:
    // The descriptor is kept as an address to compare, not to follow: some tests dispatch a
    // temporary packet that is gone when the log is read. That is why the payload type is copied
    // at delivery.
    struct Delivery {
        const ReceiverParser* receiver;
        const RtpPacket* descriptor;
        uint8_t payloadType;
    };

    ReceiverParser(std::vector<Delivery>& log, int32_t payloadType = 0) : RtpParser(payloadType, 90000), log(log) {}
    void HandlePacket(const RtpPacket& packet) override { log.push_back({this, &packet, packet.PayloadType()}); }
    void Reset() override { ++resets; }

    std::vector<Delivery>& log;
    int resets = 0;
};

RtpPacket Descriptor(const Bytes& bytes) { return BuildRtpPacket(bytes).value(); }

class RtpPayloadTableTest : public testing::Test {
protected:
    // Declared before the receivers that hold a reference to it, so it outlives them; the table
    // comes last and goes before the parsers its entries point to.
    std::vector<ReceiverParser::Delivery> log;
    // All three are built with payload type 0, so only the key given at registration decides what
    // they receive.
    ReceiverParser a{log}, b{log}, c{log};
    RtpPayloadTable table;
};

TEST_F(RtpPayloadTableTest, ThreeReceiversShareOneDescriptor) {
    table.AddParser(96, &a);
    // Added between the other two and sorted first because its key is 0, yet its delivery is
    // expected last.
    table.AddParser(0, &c);
    table.AddParser(96, &b);
    Bytes bytes = MakeRtp({1, 2, false, 96, 1, {}});
    const RtpPacket packet = Descriptor(bytes);

    ASSERT_TRUE(table.DispatchPacket(packet));
    ASSERT_EQ(log.size(), 3u);
    // The type's own receivers in table order, then the wildcard one; none gets a copy.
    std::vector<const ReceiverParser*> order = {table.Entries()[1].parser == &a ? &a : &b,
                                                table.Entries()[1].parser == &a ? &b : &a, &c};
    // Entry 0 is c's, so entries 1 and 2 belong to a and b. Their order depends on the objects'
    // addresses, which is why it is read from the table.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(log[i].receiver, order[i]);
    for (const auto& d : log) EXPECT_EQ(d.descriptor, &packet);
}

TEST_F(RtpPayloadTableTest, NobodyReceivesLeavesThePacket) {
    table.AddParser(26, &a);
    Bytes bytes = MakeRtp({1, 2, false, 96, 1, {}});
    EXPECT_FALSE(table.DispatchPacket(Descriptor(bytes)));
    EXPECT_TRUE(log.empty());
}

TEST_F(RtpPayloadTableTest, WildcardReceivesEveryPayloadTypeOnce) {
    table.AddParser(0, &a);
    table.AddParser(0, &b);  // a PCMU parser sits under the same key
    // Type 0 equals the wildcard key itself, so a lookup by exact type followed by one for the
    // wildcard could deliver it twice.
    for (uint8_t pt : {uint8_t(0), uint8_t(26), uint8_t(96), uint8_t(127)}) {
        Bytes bytes = MakeRtp({1, 2, false, pt, 1, {}});
        ASSERT_TRUE(table.DispatchPacket(Descriptor(bytes)));
    }
    // Four packets for two receivers make 8; a double delivery of type 0 would make 10.
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_NE(log[i].receiver, log[i + 1].receiver);
        EXPECT_EQ(log[i].payloadType, log[i + 1].payloadType);
    }
}

TEST_F(RtpPayloadTableTest, ManyReceiversAndATableChangedDuringDispatch) {
    // The first receiver empties the table while it handles the packet.
    class Clearing : public ReceiverParser {
    public:
        Clearing(std::vector<Delivery>& log, RtpPayloadTable& table) : ReceiverParser(log), table(table) {}
        void HandlePacket(const RtpPacket& packet) override {
            // Walks a copy, because RemoveParser changes the list that Entries() exposes.
            for (const auto& e : std::vector<RtpPayloadTable::Entry>(table.Entries())) table.RemoveParser(e.parser);
            ReceiverParser::HandlePacket(packet);
        }
        RtpPayloadTable& table;
    } clearing(log, table);
    std::vector<std::unique_ptr<ReceiverParser>> others;
    table.AddParser(96, &clearing);
    for (int i = 0; i < 11; ++i) {
        others.push_back(std::make_unique<ReceiverParser>(log));
        table.AddParser(0, others.back().get());
    }
    Bytes bytes = MakeRtp({1, 2, false, 96, 1, {}});
    const RtpPacket packet = Descriptor(bytes);
    ASSERT_TRUE(table.DispatchPacket(packet));
    // The one receiver under 96 and the eleven wildcard ones still get the packet although the
    // table is empty after the first call, so dispatch must not depend on the live list.
    ASSERT_EQ(log.size(), 12u);
    EXPECT_EQ(log[0].receiver, &clearing);
    EXPECT_EQ(log.back().descriptor, &packet);
    EXPECT_TRUE(table.Entries().empty());
}

TEST_F(RtpPayloadTableTest, RegisterAddsOnlyWhatIsNotYetReceived) {
    EXPECT_TRUE(table.Register(96, &a));
    EXPECT_FALSE(table.Register(96, &a));  // already there
    EXPECT_TRUE(table.Register(26, &a));   // a second key of its own
    EXPECT_FALSE(table.Register(0, &a));   // the wildcard would deliver twice
    EXPECT_TRUE(table.Register(0, &b));
    EXPECT_FALSE(table.Register(96, &b));  // the wildcard already covers it
    EXPECT_TRUE(table.Register(96, &c));

    // What remains is b under 0, a under 26, and a and c under 96.
    ASSERT_EQ(table.Entries().size(), 4u);
    for (size_t i = 1; i < table.Entries().size(); ++i) {
        const auto& before = table.Entries()[i - 1];
        const auto& entry = table.Entries()[i];
        // Strictly ascending, so equal entries are excluded too. std::less gives a total order
        // even for pointers to unrelated objects, which a plain < does not promise.
        EXPECT_TRUE(before.payloadType < entry.payloadType ||
                    (before.payloadType == entry.payloadType && std::less<>()(before.parser, entry.parser)));
    }
    EXPECT_TRUE(table.HasEntry(26, &a));
    EXPECT_TRUE(table.HasAnyEntry(&b));
}

TEST_F(RtpPayloadTableTest, RemoveParserTakesAllItsEntries) {
    table.Register(96, &a);
    table.Register(26, &a);
    table.Register(96, &b);
    EXPECT_TRUE(table.HasParserFor(26));
    // One call drops the entries under both 96 and 26; the second call finds nothing and says so.
    EXPECT_TRUE(table.RemoveParser(&a));
    EXPECT_FALSE(table.RemoveParser(&a));
    ASSERT_EQ(table.Entries().size(), 1u);
    EXPECT_EQ(table.Entries()[0].parser, &b);
    EXPECT_FALSE(table.HasParserFor(26));
    table.Register(0, &c);
    EXPECT_TRUE(table.HasParserFor(26));  // a wildcard receiver counts for every type
}

TEST_F(RtpPayloadTableTest, ResetParsersTouchesOnlyThatExactType) {
    table.Register(96, &a);
    table.Register(26, &b);
    table.Register(0, &c);
    // c would receive packets of type 96 through the wildcard, but a reset goes by the key alone
    // and leaves it untouched.
    table.ResetParsers(96);
    EXPECT_EQ(a.resets, 1);
    EXPECT_EQ(b.resets, 0);
    EXPECT_EQ(c.resets, 0);
}

}  // namespace
