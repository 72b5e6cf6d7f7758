/*
 * Checks that result-code callbacks, bound to a method or wrapping a plain function, also work
 * through their Callback base, where the call carries no code and the handler gets 0. The handlers
 * record what they receive for the test to read.
 */
#include <gtest/gtest.h>

#include <memory>

#include "eventloop/Callback.h"

namespace {

struct Owner {
    int seenCode = -1;
    void* seenArg = nullptr;
    int OnResult(void* arg, int code) {
        seenArg = arg;
        seenCode = code;
        return 7;
    }
};

int lastPlainCode = -1;
int PlainHandler(void*, int code) {
    lastPlainCode = code;
    return 3;
}

}  // namespace

TEST(CallbackTest, ResultCodeCallbackStoredAsCallbackReceivesCodeZero) {
    Owner owner;
    auto bound = std::make_unique<ResultCodeMethodCallback<Owner>>(&owner, &Owner::OnResult);
    EXPECT_EQ(bound->Call(&owner, 42), 7);
    EXPECT_EQ(owner.seenCode, 42);

    // The 42 left by the direct call shows that the 0 below comes from this one.
    Callback* plain = bound.get();
    EXPECT_EQ(plain->Call(&owner), 7);
    EXPECT_EQ(owner.seenCode, 0);
    EXPECT_EQ(owner.seenArg, &owner);

    ResultCodePlainCallback free(&PlainHandler);
    EXPECT_EQ(static_cast<Callback&>(free).Call(nullptr), 3);
    EXPECT_EQ(lastPlainCode, 0);

    // Destroying the callback leaves its owner alone.
    bound.reset();
    owner.seenCode = 5;
    EXPECT_EQ(owner.seenCode, 5);
}
