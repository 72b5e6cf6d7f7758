#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "common/Hashmod.h"

namespace {

// Computed apart from this code with Python's hashlib, as Prometheus's hashmod reads the digest:
//   int.from_bytes(hashlib.md5(s.encode()).digest()[8:], 'big'), and that % 3.
struct HashCase {
    const char* text;
    uint64_t sum64;
    uint64_t modulo3;
};

const HashCase kHashes[] = {
    {"", 0xe9800998ecf8427e, 1},
    {"a", 0x31c399e269772661, 1},
    {"10.0.0.1", 0x221c1226360de7dc, 0},
    {"10.0.0.2", 0xd42e42af495c4248, 1},
    {"10.0.0.7", 0xdf517e3fe763da5c, 2},
    {"127.0.0.1", 0xb32c21fbca0cb8d6, 0},
    {"192.168.0.90", 0x7c26e0ec94e67f36, 2},
    {"foo:9100", 0x8f86d69b2a9ee5fd, 2},
    {"rtsp://10.0.0.1:8554/live", 0x0df990e7760aa8fd, 1},
    {"http://cam.example/mjpg", 0xbfc12727c8147599, 1},
};

TEST(HashmodSum64Test, LastEightDigestBytesBigEndian) {
    for (const HashCase& c : kHashes) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HashmodSum64(c.text), c.sum64);
        EXPECT_EQ(HashmodSum64(c.text) % 3, c.modulo3);
        // The shard of 3 that takes it, and no other.
        for (uint32_t index = 1; index <= 3; ++index)
            EXPECT_EQ(InShard(Shard{index, 3}, ShardBy::Hash, c.text, 0, 1), index - 1 == c.modulo3) << index;
    }
}

TEST(InShardTest, SlicesFollowShardSliceAndOutOfRangeShardsTakeNothing) {
    for (uint32_t index = 1; index <= 4; ++index) {
        const auto [first, end] = ShardSlice(Shard{index, 4}, 10);
        for (size_t job = 0; job < 10; ++job)
            EXPECT_EQ(InShard(Shard{index, 4}, ShardBy::Slice, "10.0.0.1", job, 10), job >= first && job < end)
                << index << " " << job;
    }
    for (ShardBy by : {ShardBy::Slice, ShardBy::Hash}) {
        EXPECT_FALSE(InShard(Shard{0, 3}, by, "10.0.0.1", 0, 3));
        EXPECT_FALSE(InShard(Shard{4, 3}, by, "10.0.0.1", 0, 3));
        EXPECT_FALSE(InShard(Shard{1, 0}, by, "10.0.0.1", 0, 3));
    }
}

TEST(TargetKeyTest, AddressOrWholeUrl) {
    struct Case {
        const char* url;
        const char* key;
    };
    const Case cases[] = {
        {"", "10.0.0.9"},
        {"rtsp://10.0.0.1:8554/live", "rtsp://10.0.0.1:8554/live"},
        {"http://cam.example/mjpg", "http://cam.example/mjpg"},
        {"/x", "10.0.0.9"},  // a path goes to the address
    };
    for (const Case& c : cases) {
        JobRequest request;
        request.address = htonl(0x0a000009);
        request.options.url = c.url;
        EXPECT_EQ(TargetKey(request), c.key) << c.url;
    }
}

}  // namespace
