#include "app/TransportWords.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The -s parser, the JSON and the playing line read one table: each row's own word must lead
// back to it (a prefix rule must not swallow another row's word) and no two rows may share a
// word or a transport.
TEST(TransportWordsTest, EveryRowIsReachedByItsOwnWordAndTransport) {
    std::set<std::string> options;
    std::set<std::string> spoken;
    std::set<int32_t> transports;
    for (const TransportWords& row : AllTransportWords()) {
        EXPECT_EQ(ParseTransportWord(row.option), &row) << row.option;
        EXPECT_EQ(FindTransportWords(int32_t(row.transport)), &row) << row.option;
        EXPECT_TRUE(options.insert(row.option).second) << row.option;
        EXPECT_TRUE(spoken.insert(row.spoken).second) << row.spoken;
        EXPECT_TRUE(transports.insert(int32_t(row.transport)).second) << row.option;
    }
}

TEST(TransportWordsTest, TransportsWithoutAWordFindNothing) {
    for (StreamTransport transport : {StreamTransport::PlainRtpMulticast, StreamTransport::HttpCommands})
        EXPECT_EQ(FindTransportWords(int32_t(transport)), nullptr) << int32_t(transport);
    EXPECT_EQ(FindTransportWords(0), nullptr);
}

}  // namespace
